#include "base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

namespace deck {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/deck-files-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  std::string Path(const std::string& rel) const { return dir_ + "/" + rel; }
  void Write(const std::string& rel, const std::string& data) const {
    std::ofstream(Path(rel), std::ios::binary) << data;
  }

  std::string dir_;
};

TEST_F(FilesTest, ReadFileReturnsExactBytes) {
  std::string data;
  for (int i = 0; i < 200000; ++i) data.push_back(static_cast<char>(i * 7));
  Write("big.bin", data);
  EXPECT_EQ(ReadFile(Path("big.bin")).value(), data);
  Write("empty", "");
  EXPECT_EQ(ReadFile(Path("empty")).value(), "");
}

TEST_F(FilesTest, ReadFileErrors) {
  auto missing = ReadFile(Path("nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "files: read \"" + Path("nope") + "\": no such file or directory");
  EXPECT_TRUE(missing.error().Is(ErrNotExist()));
  EXPECT_FALSE(missing.error().Is(ErrPermission()));
  const Errno* code = missing.error().As<Errno>();
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->code, ENOENT);

  auto dir = ReadFile(dir_);
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().message(), "files: read \"" + dir_ + "\": is a directory");

  EXPECT_FALSE(ReadFile(std::string("a\0b", 3)).has_value());

  if (::geteuid() != 0) {  // root reads anything
    Write("secret", "x");
    ::chmod(Path("secret").c_str(), 0);
    auto denied = ReadFile(Path("secret"));
    ASSERT_FALSE(denied.has_value());
    EXPECT_TRUE(denied.error().Is(ErrPermission()));
  }
}

TEST_F(FilesTest, StatFollowsLinksLstatDoesNot) {
  Write("file", "12345");
  ::chmod(Path("file").c_str(), 0640);
  ASSERT_EQ(::symlink("file", Path("link").c_str()), 0);
  ASSERT_EQ(::symlink("missing", Path("dangling").c_str()), 0);
  struct timespec times[2] = {{1700000000, 500}, {1700000000, 500}};
  ASSERT_EQ(::utimensat(AT_FDCWD, Path("file").c_str(), times, 0), 0);

  auto info = Stat(Path("link"));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->type, FileType::kFile);
  EXPECT_TRUE(info->IsRegular());
  EXPECT_EQ(info->size, 5);
  EXPECT_EQ(info->mode, 0640u);
  EXPECT_EQ(info->mtime, Time::FromUnix(1700000000, 500));

  auto link = Lstat(Path("link"));
  ASSERT_TRUE(link.has_value());
  EXPECT_TRUE(link->IsSymlink());
  EXPECT_EQ(link->size, 4);  // length of the target text

  EXPECT_TRUE(Lstat(Path("dangling")).has_value());
  auto dangling = Stat(Path("dangling"));
  ASSERT_FALSE(dangling.has_value());
  EXPECT_TRUE(dangling.error().Is(ErrNotExist()));
  EXPECT_EQ(dangling.error().message(),
            "files: stat \"" + Path("dangling") + "\": no such file or directory");

  EXPECT_TRUE(Stat(dir_)->IsDir());
  EXPECT_TRUE(Exists(Path("link")));
  EXPECT_TRUE(Exists(dir_));
  EXPECT_FALSE(Exists(Path("dangling")));
  EXPECT_FALSE(Exists(Path("nope")));
}

TEST_F(FilesTest, ResolveLinks) {
  fs::create_directories(Path("real/sub"));
  ASSERT_EQ(::symlink("real", Path("alias").c_str()), 0);
  const std::string real_dir = fs::canonical(dir_).string();  // /tmp itself may be a link
  EXPECT_EQ(ResolveLinks(Path("alias/sub/../sub")).value(), real_dir + "/real/sub");
  auto missing = ResolveLinks(Path("alias/none"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrNotExist()));
  EXPECT_TRUE(missing.error().message().starts_with("files: resolve "));
}

TEST_F(FilesTest, ListDirSortedWithoutFollowingLinks) {
  Write("b.txt", "bb");
  Write("a.txt", "a");
  Write("C", "");
  fs::create_directory(Path("dir"));
  ASSERT_EQ(::symlink("dir", Path("link-to-dir").c_str()), 0);

  auto entries = ListDir(dir_);
  ASSERT_TRUE(entries.has_value());
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"C", "a.txt", "b.txt", "dir", "link-to-dir"}));
  const auto& b = (*entries)[2];
  EXPECT_EQ(b.size, 2);
  EXPECT_FALSE(b.is_dir);
  EXPECT_TRUE((*entries)[3].is_dir);
  EXPECT_FALSE((*entries)[4].is_dir);
  EXPECT_TRUE((*entries)[4].is_symlink);
  EXPECT_FALSE(b.mtime.IsZero());

  EXPECT_TRUE(ListDir(Path("dir"))->empty());
  auto missing = ListDir(Path("none"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrNotExist()));
  auto not_dir = ListDir(Path("a.txt"));
  ASSERT_FALSE(not_dir.has_value());
  EXPECT_EQ(not_dir.error().message(), "files: list \"" + Path("a.txt") + "\": not a directory");
}

TEST_F(FilesTest, MkdirAllCreatesParentsWithMode) {
  const mode_t old_mask = ::umask(022);
  auto made = MkdirAll(Path("x/y/z"), 0700);
  ::umask(old_mask);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  for (const char* rel : {"x", "x/y", "x/y/z"}) {
    auto info = Stat(Path(rel));
    ASSERT_TRUE(info.has_value()) << rel;
    EXPECT_TRUE(info->IsDir());
    EXPECT_EQ(info->mode, 0700u) << rel;
  }
  // Existing folders, trailing and doubled separators are fine.
  EXPECT_TRUE(MkdirAll(Path("x/y/z"), 0755).has_value());
  EXPECT_TRUE(MkdirAll(Path("x//y/z/"), 0755).has_value());
  EXPECT_TRUE(MkdirAll(Path("x/y/w//v/"), 0755).has_value());
  EXPECT_TRUE(Stat(Path("x/y/w/v"))->IsDir());
  // A link to a folder counts as a folder.
  ASSERT_EQ(::symlink("x", Path("lx").c_str()), 0);
  EXPECT_TRUE(MkdirAll(Path("lx/y/new"), 0755).has_value());
  EXPECT_TRUE(Stat(Path("x/y/new"))->IsDir());
}

TEST_F(FilesTest, MkdirAllFailsWhenAFileIsInTheWay) {
  Write("file", "x");
  auto at_end = MkdirAll(Path("file"), 0755);
  ASSERT_FALSE(at_end.has_value());
  EXPECT_EQ(at_end.error().message(), "files: mkdir \"" + Path("file") + "\": not a directory");

  auto in_middle = MkdirAll(Path("file/sub/deeper"), 0755);
  ASSERT_FALSE(in_middle.has_value());
  EXPECT_EQ(in_middle.error().message(), "files: mkdir \"" + Path("file") + "\": not a directory");
  ASSERT_NE(in_middle.error().As<Errno>(), nullptr);
  EXPECT_EQ(in_middle.error().As<Errno>()->code, ENOTDIR);

  EXPECT_FALSE(MkdirAll("", 0755).has_value());
}

TEST(CleanPathTest, MatchesGoPathClean) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a/b/c", "a/b/c"},
      {"a//b", "a/b"},
      {"a/b/", "a/b"},
      {"./a", "a"},
      {"a/./b", "a/b"},
      {"a/b/..", "a"},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"a/../../b", "../b"},
      {"/..", "/"},
      {"/../a/..", "/"},
      {"/a/b/../../..", "/"},
      {"abc/def/../ghi/./jkl", "abc/ghi/jkl"},
      {"...", "..."},
      {"a/.../b", "a/.../b"},
      {"a/..b", "a/..b"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(JoinInsideTest, KeepsOutsideInputUnderBase) {
  struct Case {
    std::string base, rel, want;
  };
  const Case ok[] = {
      {"/data", "a/b.txt", "/data/a/b.txt"},
      {"/data/", "./a//b/", "/data/a/b"},
      {"/data", "a/../b", "/data/b"},
      {"/data", "", "/data"},
      {"/data", ".", "/data"},
      {"/data", "a/..", "/data"},
      {"rel/base", "x", "rel/base/x"},
      {"/", "etc", "/etc"},
      {"/data", "..hidden", "/data/..hidden"},
  };
  for (const auto& c : ok) {
    auto got = JoinInside(c.base, c.rel);
    ASSERT_TRUE(got.has_value()) << c.rel << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.rel;
  }
  struct Bad {
    std::string rel, error;
  };
  const Bad bad[] = {
      {"/etc/passwd", "files: join \"/etc/passwd\": path is absolute"},
      {"..", "files: join \"..\": path leaves \"/data\""},
      {"../x", "files: join \"../x\": path leaves \"/data\""},
      {"a/../../x", "files: join \"a/../../x\": path leaves \"/data\""},
      {"a/b/../../../x", "files: join \"a/b/../../../x\": path leaves \"/data\""},
      {std::string("a\0b", 3), "files: join \"a\\x00b\": path contains a NUL byte"},
  };
  for (const auto& c : bad) {
    auto got = JoinInside("/data", c.rel);
    ASSERT_FALSE(got.has_value()) << c.rel;
    EXPECT_EQ(got.error().message(), c.error);
  }
  EXPECT_FALSE(JoinInside("", "a").has_value());
}

TEST(EnvTest, LookupCanBeReplacedAndRestored) {
  ::setenv("DECK_FILES_TEST_VAR", "real", 1);
  EXPECT_EQ(Getenv("DECK_FILES_TEST_VAR"), "real");
  EXPECT_EQ(Getenv("DECK_FILES_TEST_UNSET_VAR"), std::nullopt);
  {
    auto restore = SetEnvLookupForTest(EnvFromMap({{"DECK_FILES_TEST_VAR", "fake"}, {"EMPTY", ""}}));
    EXPECT_EQ(Getenv("DECK_FILES_TEST_VAR"), "fake");
    EXPECT_EQ(Getenv("EMPTY"), "");
    EXPECT_EQ(Getenv("PATH"), std::nullopt);  // the real environment is not consulted
    {
      auto inner = SetEnvLookupForTest(EnvFromMap({}));
      EXPECT_EQ(Getenv("DECK_FILES_TEST_VAR"), std::nullopt);
    }
    EXPECT_EQ(Getenv("DECK_FILES_TEST_VAR"), "fake");
    auto moved = std::move(restore);  // the moved-from guard must not restore early
    EXPECT_EQ(Getenv("DECK_FILES_TEST_VAR"), "fake");
  }
  EXPECT_EQ(Getenv("DECK_FILES_TEST_VAR"), "real");
  ::unsetenv("DECK_FILES_TEST_VAR");
}

TEST(EnvTest, ConcurrentReadersSeeAConsistentLookup) {
  auto restore = SetEnvLookupForTest(EnvFromMap({{"K", "v"}}));
  std::vector<std::future<bool>> readers;
  for (int r = 0; r < 4; ++r) {
    readers.push_back(std::async(std::launch::async, [] {
      for (int i = 0; i < 2000; ++i) {
        auto v = Getenv("K");
        if (!v || (*v != "v" && *v != "w")) return false;
      }
      return true;
    }));
  }
  for (int i = 0; i < 200; ++i) {
    auto swap = SetEnvLookupForTest(EnvFromMap({{"K", "w"}}));
  }
  for (auto& f : readers) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(f.get());
  }
}

TEST(EnvTest, HomeDirPrefersHomeVariable) {
  {
    auto restore = SetEnvLookupForTest(EnvFromMap({{"HOME", "/home/someone"}}));
    EXPECT_EQ(HomeDir().value(), "/home/someone");
  }
  // Without $HOME the password database answers (every test user has an entry here).
  auto restore = SetEnvLookupForTest(EnvFromMap({{"HOME", ""}}));
  auto home = HomeDir();
  ASSERT_TRUE(home.has_value()) << home.error().message();
  EXPECT_FALSE(home->empty());
  EXPECT_EQ(home->front(), '/');
}

}  // namespace
}  // namespace deck

namespace deck {
namespace {

TEST(PathHelpers, JoinAndParent) {
  EXPECT_EQ(JoinPath("/a/b", "c"), "/a/b/c");
  EXPECT_EQ(JoinPath("/a/b/", "../c"), "/a/c");
  EXPECT_EQ(JoinPath("", "c"), "c");
  EXPECT_EQ(ParentDir("/a/b"), "/a");
  EXPECT_EQ(ParentDir("/a"), "/");
  EXPECT_EQ(ParentDir("a"), ".");
}

}  // namespace
}  // namespace deck
