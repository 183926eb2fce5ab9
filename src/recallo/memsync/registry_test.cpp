#include "recallo/memsync/registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"

namespace deck::recallo::memsync {
namespace {

using testutil::TempDir;

TEST(SelfSessions, NormalisedIdsStampedCompactAndPrivate) {
  TempDir tmp;
  FakeClock clock(Time::FromUnix(1700000000));
  const std::string path = tmp.path() + "/self-sessions.json";
  SelfSessions reg(path, 0, &clock);
  EXPECT_TRUE(reg.Ready());
  EXPECT_EQ(reg.Len(), 0u);
  EXPECT_FALSE(Exists(path)) << "nothing is written before an id is added";
  ASSERT_TRUE(reg.AddAll({"  S1 ", "s1", "", "Other"}));
  EXPECT_TRUE(reg.Has("s1"));
  EXPECT_TRUE(reg.Has(" S1"));
  EXPECT_FALSE(reg.Has(""));
  EXPECT_EQ(reg.Len(), 2u);
  EXPECT_EQ(*ReadFile(path), R"({"sessions":{"other":1700000000,"s1":1700000000}})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A hand-written file in other letter cases still answers.
  ASSERT_TRUE(atomicfile::WriteFile(path, R"({"sessions":{"MiXeD":5}})", 0600));
  SelfSessions again(path, 0, &clock);
  EXPECT_TRUE(again.Has("mixed"));
  auto checked = again.HasChecked("MIXED");
  ASSERT_TRUE(checked);
  EXPECT_TRUE(*checked);
}

TEST(SelfSessions, TheCapEvictsTheOldestAndTiesGoByID) {
  TempDir tmp;
  FakeClock clock(Time::FromUnix(100));
  SelfSessions reg(tmp.path() + "/r.json", 3, &clock);
  ASSERT_TRUE(reg.AddAll({"b", "a"}));
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(reg.Add("c"));
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(reg.Add("d"));  // a and b are equally old: a goes first
  EXPECT_FALSE(reg.Has("a"));
  EXPECT_TRUE(reg.Has("b"));
  ASSERT_TRUE(reg.Add("e"));
  EXPECT_FALSE(reg.Has("b"));
  EXPECT_EQ(*ReadFile(tmp.path() + "/r.json"), R"({"sessions":{"c":101,"d":102,"e":102}})");
}

TEST(SelfSessions, ADamagedFileIsKeptAsideAndBlocksUntilReset) {
  TempDir tmp;
  FakeClock clock(Time::FromUnix(1714550400));  // 2024-05-01T08:00:00Z
  const std::string path = tmp.path() + "/self-sessions.json";
  ASSERT_TRUE(atomicfile::WriteFile(path, "{\"sessions\": {\"a\": ", 0600));
  SelfSessions reg(path, 0, &clock);
  auto ready = reg.Ready();
  ASSERT_FALSE(ready);
  EXPECT_TRUE(ready.error().Is(ErrRegistryUnreadable()));
  const std::string copy = path + ".corrupt-20240501T080000Z";
  EXPECT_TRUE(HasPrefix(ready.error().message(), "memsync: session registry is unreadable: " + path + " is corrupt ("))
      << ready.error().message();
  EXPECT_TRUE(HasSuffix(ready.error().message(), "); a copy was saved as " + copy +
                                                      ". Restore the file from a .corrupt-* backup, or reset it in "
                                                      "the memory settings, to continue"))
      << ready.error().message();
  EXPECT_TRUE(Exists(copy));
  EXPECT_FALSE(reg.Has("a"));
  auto checked = reg.HasChecked("a");
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().Is(ErrRegistryUnreadable()));
  EXPECT_EQ(reg.Len(), 0u);
  EXPECT_FALSE(reg.Add("x"));
  EXPECT_EQ(*ReadFile(path), "{\"sessions\": {\"a\": ") << "the damaged file is left for the user";

  // Set aside by hand: still refused while a copy remains.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  auto missing = SelfSessions(path, 0, &clock).Ready();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "memsync: session registry is unreadable: " + path + " is missing but damaged copies of it remain (" +
                copy + "); restore it from a .corrupt-* backup, or reset it in the memory settings, to continue");

  auto reset = reg.ResetDamaged();
  ASSERT_TRUE(reset);
  EXPECT_TRUE(*reset);
  EXPECT_FALSE(Exists(copy));
  EXPECT_TRUE(reg.Ready());
  ASSERT_TRUE(reg.Add("x"));
  EXPECT_TRUE(reg.Has("x"));
  auto nothing = reg.ResetDamaged();
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
}

TEST(SelfSessions, WrongTypesAreDamageToo) {
  TempDir tmp;
  for (const char* body : {R"({"sessions":["a"]})", R"([1])", R"({"sessions":{"a":"yesterday"}})"}) {
    const std::string path = tmp.path() + "/r.json";
    ASSERT_TRUE(atomicfile::WriteFile(path, body, 0600));
    SelfSessions reg(path);
    EXPECT_FALSE(reg.Ready()) << body;
    ASSERT_TRUE(reg.ResetDamaged());
  }
}

TEST(SelfSessions, AFailedSaveTakesTheNewIdsOutAgain) {
  TempDir tmp;
  const std::string path = tmp.path() + "/r.json";
  SelfSessions reg(path);
  ASSERT_TRUE(reg.Add("kept"));
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_TRUE(MkdirAll(path + "/blocker"));  // nothing can be renamed over a full folder
  auto added = reg.AddAll({"lost", "kept"});
  ASSERT_FALSE(added);
  EXPECT_FALSE(reg.Has("lost"));
  EXPECT_TRUE(reg.Has("kept"));
  EXPECT_EQ(reg.Len(), 1u);
}

TEST(SelfSessions, AnUnreadableFileIsNotTakenForAMissingOne) {
  TempDir tmp;
  const std::string path = tmp.path() + "/r.json";
  ASSERT_TRUE(MkdirAll(path));  // a folder where the file should be
  SelfSessions reg(path);
  auto ready = reg.Ready();
  ASSERT_FALSE(ready);
  EXPECT_TRUE(HasPrefix(ready.error().message(), "memsync: session registry is unreadable: read " + path + ": "))
      << ready.error().message();
}

}  // namespace
}  // namespace deck::recallo::memsync
