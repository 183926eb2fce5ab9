#include "platform/trash/trash.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/testutil.h"

namespace deck::platform::trash {
namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
  auto got = ReadFile(path);
  return got ? *got : "<missing>";
}

TEST(Trash, InfoText) {
  testutil::ScopedTZ tz("Asia/Shanghai");
  EXPECT_EQ(EncodePath("/home/u/My Skill/技能#1%.md"), "/home/u/My%20Skill/%E6%8A%80%E8%83%BD%231%25.md");
  EXPECT_EQ(InfoText("/h/a b", Time::FromUnix(1767225600)),
            "[Trash Info]\nPath=/h/a%20b\nDeletionDate=2026-01-01T08:00:00\n");
}

TEST(Trash, HomeTrashFollowsXdgDataHome) {
  EXPECT_EQ(*HomeTrash(EnvFromMap({{"XDG_DATA_HOME", "/x/data"}})), "/x/data/Trash");
  auto restore = SetEnvLookupForTest(EnvFromMap({{"HOME", "/home/u"}, {"XDG_DATA_HOME", "relative"}}));
  EXPECT_EQ(*HomeTrash(EnvFromMap({{"XDG_DATA_HOME", "relative"}})), "/home/u/.local/share/Trash");
}

TEST(Trash, MovesItemsUnderFreeNames) {
  testutil::TempDir tmp("trash");
  const std::string trash = tmp.path() + "/Trash";
  const Time when = Time::FromUnix(1767225600);
  for (const char* dir : {"/a", "/b"}) {
    fs::create_directories(tmp.path() + dir + "/skill/sub");
    std::ofstream(tmp.path() + dir + "/skill/sub/f") << dir;
  }
  auto first = MoveToTrash(tmp.path() + "/a/skill/", trash, when);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->name, "skill");
  auto second = MoveToTrash(tmp.path() + "/b/skill", trash, when);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->name, "skill.2");
  EXPECT_EQ(slurp(trash + "/files/skill/sub/f"), "/a");
  EXPECT_EQ(slurp(trash + "/files/skill.2/sub/f"), "/b");
  EXPECT_TRUE(slurp(trash + "/info/skill.2.trashinfo").starts_with("[Trash Info]\nPath=" + tmp.path() + "/b/skill\n"));
  EXPECT_FALSE(fs::exists(tmp.path() + "/a/skill"));
  EXPECT_EQ(fs::status(trash + "/files").permissions() & fs::perms::all, fs::perms::owner_all);

  // A stale info file without its item still holds the name.
  std::ofstream(trash + "/info/note.trashinfo") << "stale";
  std::ofstream(tmp.path() + "/note") << "n";
  EXPECT_EQ(MoveToTrash(tmp.path() + "/note", trash, when)->name, "note.2");
}

TEST(Trash, LinksAreTrashedThemselves) {
  testutil::TempDir tmp("trash");
  const std::string trash = tmp.path() + "/Trash";
  fs::create_directories(tmp.path() + "/target");
  std::ofstream(tmp.path() + "/target/keep") << "k";
  ASSERT_EQ(::symlink((tmp.path() + "/target").c_str(), (tmp.path() + "/link").c_str()), 0);
  ASSERT_EQ(::symlink((tmp.path() + "/nowhere").c_str(), (tmp.path() + "/dangling").c_str()), 0);
  ASSERT_TRUE(MoveToTrash(tmp.path() + "/link", trash, deck::Now()));
  ASSERT_TRUE(MoveToTrash(tmp.path() + "/dangling", trash, deck::Now()));
  EXPECT_TRUE(fs::is_symlink(trash + "/files/link"));
  EXPECT_TRUE(fs::is_symlink(trash + "/files/dangling"));
  EXPECT_EQ(slurp(tmp.path() + "/target/keep"), "k");

  EXPECT_FALSE(MoveToTrash(tmp.path() + "/gone", trash, deck::Now()));
  EXPECT_FALSE(MoveToTrash("relative/x", trash, deck::Now()));
  EXPECT_FALSE(MoveToTrash("/", trash, deck::Now()));
  EXPECT_FALSE(fs::exists(trash + "/info/gone.trashinfo"));
}

TEST(Trash, MoveBelowRenamesIntoTheHomeTrashAndRefusesLinkedFolders) {
  testutil::TempDir tmp("trash-below");
  const std::string data = tmp.path() + "/data";
  const std::string base = tmp.path() + "/cache";
  const auto env = EnvFromMap({{"XDG_DATA_HOME", data}});
  const Time when = Time::FromUnix(1767225600);
  fs::create_directories(base + "/sub");
  fs::create_directories(tmp.path() + "/outside/sub");
  std::ofstream(base + "/sub/a b") << "x";
  std::ofstream(base + "/sub/again") << "y";
  std::ofstream(tmp.path() + "/outside/sub/secret") << "s";
  fs::create_directory_symlink(tmp.path() + "/outside", base + "/linked");

  auto moved = MoveBelow(base, "sub/a b", env, when);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->file_path, data + "/Trash/files/a b");
  EXPECT_EQ(slurp(moved->file_path), "x");
  EXPECT_NE(slurp(moved->info_path).find("Path=" + EncodePath(base + "/sub/a b") + "\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(base + "/sub/a b"));

  // A folder on the way that is a link fails; what it leads to stays.
  auto refused = MoveBelow(base, "linked/sub/secret", env, when);
  ASSERT_FALSE(refused);
  const Errno* code = As<Errno>(refused.error());
  ASSERT_NE(code, nullptr);
  EXPECT_TRUE(code->code == ELOOP || code->code == ENOTDIR) << code->code;
  EXPECT_TRUE(fs::exists(tmp.path() + "/outside/sub/secret"));
  EXPECT_FALSE(fs::exists(data + "/Trash/info/secret.trashinfo"));

  // A link as the item itself is moved, never its target.
  auto link = MoveBelow(base, "linked", env, when);
  ASSERT_TRUE(link) << link.error().message();
  EXPECT_TRUE(fs::is_symlink(link->file_path));
  EXPECT_TRUE(fs::exists(tmp.path() + "/outside/sub/secret"));

  EXPECT_TRUE([&] { auto r = MoveBelow(base, "sub/gone", env, when); return !r && Is(r.error(), ErrNotExist()); }());
  EXPECT_FALSE(MoveBelow(base, "../x", env, when));
}

// Another file system: the item goes to that file system's own top-directory
// Trash, never copied into the home one. Only where the machine has one.
TEST(Trash, MoveBelowUsesTheTopDirectoryTrashOfAnotherFileSystem) {
  testutil::TempDir tmp("trash-other-fs");
  struct stat home {}, shm {};
  if (::stat(tmp.path().c_str(), &home) != 0 || ::stat("/dev/shm", &shm) != 0 || home.st_dev == shm.st_dev ||
      ::access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "no second writable file system";
  }
  char pattern[] = "/dev/shm/deck-trash-test-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string uid = std::to_string(::getuid());
  const std::string top = "/dev/shm/.Trash-" + uid;
  const bool hadTop = fs::exists(top);
  std::ofstream(dir + "/f") << "z";
  auto moved = MoveBelow(dir, "f", EnvFromMap({{"XDG_DATA_HOME", tmp.path() + "/data"}}), Time::FromUnix(1767225600));
  std::error_code ec;
  if (moved) {
    EXPECT_EQ(ParentDir(ParentDir(moved->file_path)), top);
    EXPECT_EQ(fs::status(top).permissions() & fs::perms::all, fs::perms::owner_all);
    auto info = ReadFile(moved->info_path);
    ASSERT_TRUE(info);
    EXPECT_NE(info->find("Path=" + EncodePath(dir.substr(std::string("/dev/shm/").size()) + "/f") + "\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(tmp.path() + "/data/Trash/files/f"));
    fs::remove(moved->file_path, ec);
    fs::remove(moved->info_path, ec);
  }
  if (!hadTop) fs::remove_all(top, ec);
  fs::remove_all(dir, ec);
  ASSERT_TRUE(moved) << moved.error().message();
}

}  // namespace
}  // namespace deck::platform::trash
