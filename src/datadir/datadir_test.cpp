#include "datadir/datadir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>

#include "base/files.h"
#include "base/testutil.h"

namespace deck::datadir {
namespace {

TEST(AppDataBaseDir, PicksFolderByEnvironment) {
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    std::string want;
  };
  const Case cases[] = {
      {{{"APPDATA", "/tmp/roam"}, {"XDG_CONFIG_HOME", "/x"}, {"HOME", "/home/u"}}, "/tmp/roam/kavra-deck"},
      {{{"APPDATA", "/tmp/roam/"}}, "/tmp/roam/kavra-deck"},
      {{{"APPDATA", ""}, {"XDG_CONFIG_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/xdg/kavra-deck"},
      {{{"XDG_CONFIG_HOME", "relative"}, {"HOME", "/home/u"}}, "/home/u/.config/kavra-deck"},
      {{{"HOME", "/home/u"}}, "/home/u/.config/kavra-deck"},
  };
  for (const auto& c : cases) {
    auto restore = SetEnvLookupForTest(EnvFromMap(c.env));
    EXPECT_EQ(AppDataBaseDir(), c.want);
  }
}

TEST(MakePrivate, NarrowsTheFolderAndWhatIsInItButNotThroughLinks) {
  testutil::TempDir tmp;
  const std::string dir = tmp.path() + "/kavra-deck";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir + "/logs").c_str(), 0755), 0);
  const std::string outside = tmp.path() + "/outside.txt";
  struct File {
    std::string path;
    mode_t before, after;
  };
  const File files[] = {
      {dir + "/deck.db", 0644, 0600},
      {dir + "/deck.db-wal", 0644, 0600},
      {dir + "/budget.json", 0664, 0600},
      {dir + "/logs/deck.log", 0644, 0600},
      {dir + "/run.sh", 0755, 0700},  // the owner keeps what it had
      {dir + "/already.json", 0600, 0600},
      {outside, 0644, 0644},  // reached only through a link: untouched
  };
  for (const File& f : files) {
    std::FILE* out = std::fopen(f.path.c_str(), "w");
    ASSERT_NE(out, nullptr) << f.path;
    std::fclose(out);
    ASSERT_EQ(::chmod(f.path.c_str(), f.before), 0);
  }
  ASSERT_EQ(::symlink(outside.c_str(), (dir + "/link.json").c_str()), 0);

  ASSERT_TRUE(MakePrivate(dir));
  auto mode = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(dir), 0700u);
  EXPECT_EQ(mode(dir + "/logs"), 0700u);
  for (const File& f : files) EXPECT_EQ(mode(f.path), f.after) << f.path;

  // A missing folder is made private.
  const std::string fresh = tmp.path() + "/new/kavra-deck";
  ASSERT_TRUE(MakePrivate(fresh));
  EXPECT_EQ(mode(fresh), 0700u);
}

}  // namespace
}  // namespace deck::datadir
