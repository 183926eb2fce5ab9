#include "installplan/userpath.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testutil.h"

namespace deck::installplan {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// A user PATH in memory, with the removals recorded.
struct FakePath {
  std::vector<std::string> entries;
  std::vector<std::string> removed;
  std::optional<std::string> fail_read;
  std::string fail_remove;  // this entry cannot be removed

  Deps DepsFor(std::map<std::string, std::string> vars = {{"USERPROFILE", "C:\\Users\\alice"}}) {
    Deps d;
    d.GOOS = "windows";
    d.Getenv = [vars](const std::string& n) {
      auto it = vars.find(n);
      return it == vars.end() ? std::string() : it->second;
    };
    d.UserPath = [this]() -> deck::Result<std::vector<std::string>> {
      if (fail_read) return Fail(*fail_read);
      return entries;
    };
    d.RemoveUserPath = [this](const std::string& e) -> deck::Result<void> {
      if (e == fail_remove) return Fail("cannot remove " + e);
      removed.push_back(e);
      std::erase(entries, e);
      return {};
    };
    return d;
  }
};

TEST(UserPath, NormalisedFormsExpandAndFold) {
  FakePath p;
  const Deps d = p.DepsFor();
  EXPECT_EQ(normPathEntry(d, "  %USERPROFILE%/.local/bin/ "), "c:\\users\\alice\\.local\\bin");
  EXPECT_EQ(normPathEntry(d, "C:/Tools/X/"), normPathEntry(d, "c:\\tools\\x"));
  EXPECT_EQ(expandPathEntry(d, "%NOPE%\\bin"), "%NOPE%\\bin");  // unset: kept as written
  EXPECT_EQ(expandPathEntry(d, "%USERPROFILE%%NOPE%"), "C:\\Users\\alice%NOPE%");
}

TEST(UserPath, Ownership) {
  FakePath p;
  const Deps d = p.DepsFor();
  const std::vector<std::string> file = {"C:\\Users\\alice\\.local\\bin\\tool.exe"};
  const std::vector<std::string> folder = {"C:\\Users\\alice\\.tool"};
  struct Case {
    std::string entry;
    const std::vector<std::string>* footprint;
    bool owned;
  } cases[] = {
      {"%USERPROFILE%\\.local\\bin", &file, true},  // the file's folder
      {"C:\\Users\\alice\\.local\\bin\\tool.exe", &file, true},
      {"C:\\Users\\alice\\.local", &file, false},
      {"C:\\Users\\alice\\.tool\\bin", &folder, true},
      {"C:\\Users\\alice", &folder, true},  // the folder that holds it
      {"C:\\Users\\alice\\.toolbox", &folder, false},
      {"%NOPE%\\bin", &folder, false},
      {"", &folder, false},
  };
  for (const auto& c : cases) EXPECT_EQ(pathEntryOwned(d, c.entry, *c.footprint), c.owned) << c.entry;
  const std::vector<std::string> odd = {"%NOPE%\\bin\\x.exe"};
  EXPECT_TRUE(pathEntryOwned(d, "%NOPE%\\bin", odd));  // spelt the same way
}

TEST(UserPath, TheUndoRemovesOnlyOwnedEntriesAddedMeanwhile) {
  FakePath p;
  p.entries = {"C:\\Windows", "%USERPROFILE%\\.tool\\bin"};
  const Deps d = p.DepsFor();
  std::set<std::string> before;
  auto first = userPathSet(d);
  ASSERT_TRUE(first);
  for (const auto& [norm, text] : *first) before.insert(norm);
  // The installer adds its own folder again in another spelling, and more.
  p.entries = {"C:\\Windows", "%USERPROFILE%\\.tool\\bin", "c:/users/alice/.tool/bin/", "C:\\Users\\alice\\.tool\\lib",
               "C:\\Other"};
  const std::vector<std::string> footprint = {"C:\\Users\\alice\\.tool"};
  auto r = removeAddedUserPath(d, before, footprint);
  EXPECT_FALSE(r.err);
  // The later spelling of a form that was there before is left, like the first.
  EXPECT_THAT(r.removed, ElementsAre("C:\\Users\\alice\\.tool\\lib"));
  EXPECT_THAT(p.entries, ElementsAre("C:\\Windows", "%USERPROFILE%\\.tool\\bin", "c:/users/alice/.tool/bin/", "C:\\Other"));
}

TEST(UserPath, AFailedRemovalKeepsTheFirstErrorAndGoesOn) {
  FakePath p;
  p.entries = {"C:\\T\\a", "C:\\T\\b", "C:\\T\\c"};
  p.fail_remove = "C:\\T\\b";
  const Deps d = p.DepsFor();
  auto r = removeAddedUserPath(d, {}, {"C:\\T"});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "cannot remove C:\\T\\b");
  EXPECT_THAT(r.removed, UnorderedElementsAre("C:\\T\\a", "C:\\T\\c"));

  p.fail_read = "failed to read HKCU\\Environment\\Path: broken";
  auto unread = removeAddedUserPath(d, {}, {"C:\\T"});
  ASSERT_TRUE(unread.err);
  EXPECT_EQ(unread.err->message(), *p.fail_read);
  EXPECT_TRUE(unread.removed.empty());
}

TEST(UserPath, PruneRemovesOwnedEntriesWhoseFolderIsGoneOrEmpty) {
  testutil::TempDir dir;
  const std::string full = dir.path() + "/tool/full", empty = dir.path() + "/tool/empty",
                    gone = dir.path() + "/tool/gone";
  std::filesystem::create_directories(full);
  std::filesystem::create_directories(empty);
  std::ofstream(full + "/tool") << "x";
  FakePath p;
  p.entries = {full, empty, gone, dir.path() + "/elsewhere"};
  Deps d = p.DepsFor();
  auto r = PruneUserPath(d, {dir.path() + "/tool"});
  EXPECT_FALSE(r.err);
  EXPECT_THAT(r.removed, UnorderedElementsAre(empty, gone));
  EXPECT_THAT(p.entries, ElementsAre(full, dir.path() + "/elsewhere"));

  // Not a Windows target: nothing is read or removed.
  p.entries = {gone};
  d.GOOS = "linux";
  auto none = PruneUserPath(d, {dir.path() + "/tool"});
  EXPECT_FALSE(none.err);
  EXPECT_TRUE(none.removed.empty());
  EXPECT_THAT(p.entries, ElementsAre(gone));
}

TEST(UserPath, DirMissingOrEmpty) {
  testutil::TempDir dir;
  EXPECT_TRUE(dirMissingOrEmpty(dir.path()));
  EXPECT_TRUE(dirMissingOrEmpty(dir.path() + "/none"));
  std::ofstream(dir.path() + "/f") << "x";
  EXPECT_FALSE(dirMissingOrEmpty(dir.path()));
  if (::geteuid() != 0) {
    std::filesystem::create_directories(dir.path() + "/locked/x");
    std::filesystem::permissions(dir.path() + "/locked", std::filesystem::perms::none);
    EXPECT_FALSE(dirMissingOrEmpty(dir.path() + "/locked"));  // unreadable is neither
    std::filesystem::permissions(dir.path() + "/locked", std::filesystem::perms::owner_all);
  }
}

}  // namespace
}  // namespace deck::installplan
