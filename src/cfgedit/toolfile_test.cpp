#include "cfgedit/toolfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"

namespace deck::cfgedit {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kBOM = "\xEF\xBB\xBF";

class ToolFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cfgedit-toolfile-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    SetRenameForTest(nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string Path(std::string_view name) const { return dir_ + "/" + std::string(name); }
  void Put(std::string_view name, std::string_view content) const {
    auto f = Path(name);
    FILE* fp = ::fopen(f.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    ASSERT_EQ(::fwrite(content.data(), 1, content.size(), fp), content.size());
    ::fclose(fp);
  }
  std::string Get(std::string_view name) const {
    auto r = ReadFile(Path(name));
    return r ? *r : "<missing>";
  }
  uint32_t Mode(std::string_view name) const {
    struct stat st {};
    return ::stat(Path(name).c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }
  void Age(std::string_view name, std::chrono::seconds age) const {
    fs::last_write_time(Path(name), fs::file_time_type::clock::now() - age);
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir_;
};

TEST_F(ToolFileTest, ReadMissingIsEmptyAndDropsBOM) {
  auto missing = Read(Path("none.json"));
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(*missing, "");
  auto missing_dir = Read(Path("no/such/dir/file.json"));
  ASSERT_TRUE(missing_dir);
  EXPECT_EQ(*missing_dir, "");

  Put("bom.json", std::string(kBOM) + "{}");
  EXPECT_EQ(Read(Path("bom.json")).value_or("<err>"), "{}");

  EXPECT_FALSE(Read(dir_));  // a folder is an error, not empty content
}

TEST_F(ToolFileTest, WriteCreatesFoldersAndUsesModeForNewFiles) {
  ASSERT_TRUE(WriteAtomic(Path("a/b/settings.json"), "{}\n", 0600));
  EXPECT_EQ(Get("a/b/settings.json"), "{}\n");
  EXPECT_EQ(Mode("a/b/settings.json"), 0600u);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(Mode("a/b"), 0755u & ~static_cast<uint32_t>(mask));
}

TEST_F(ToolFileTest, ExistingModeSurvives) {
  Put("s.json", "old");
  ASSERT_EQ(::chmod(Path("s.json").c_str(), 0640), 0);
  ASSERT_TRUE(WriteAtomic(Path("s.json"), "new", 0600));
  EXPECT_EQ(Get("s.json"), "new");
  EXPECT_EQ(Mode("s.json"), 0640u);
}

TEST_F(ToolFileTest, BOMRules) {
  struct Case {
    const char* name;
    std::string on_disk;
    std::string content;
    std::string want;
  };
  const std::string bom(kBOM);
  const Case cases[] = {
      {"kept", bom + "{\"a\":1}", "{\"a\":2}", bom + "{\"a\":2}"},
      {"not doubled", bom + "{}", bom + "{}x", bom + "{}x"},
      {"empty stays empty", bom + "{}", "", ""},
      {"no mark on disk", "{}", "{}x", "{}x"},
      {"short file", "\xEF\xBB", "x", "x"},
  };
  for (const auto& c : cases) {
    Put("f.json", c.on_disk);
    ASSERT_TRUE(WriteAtomic(Path("f.json"), c.content, 0600)) << c.name;
    EXPECT_EQ(Get("f.json"), c.want) << c.name;
  }
  EXPECT_EQ(KeepBOM(Path("missing.json"), "x"), "x");
}

TEST_F(ToolFileTest, WritesThroughLinks) {
  ASSERT_TRUE(MkdirAll(Path("real")));
  Put("real/settings.json", "old");
  ASSERT_EQ(::symlink(Path("real/settings.json").c_str(), Path("abs-link").c_str()), 0);
  ASSERT_EQ(::symlink("real/settings.json", Path("rel-link").c_str()), 0);
  ASSERT_EQ(::symlink("rel-link", Path("chain").c_str()), 0);

  EXPECT_TRUE(IsLink(Path("abs-link")));
  EXPECT_FALSE(IsLink(Path("real/settings.json")));
  EXPECT_FALSE(IsLink(Path("nothing")));

  for (const char* link : {"abs-link", "rel-link", "chain"}) {
    ASSERT_TRUE(WriteAtomic(Path(link), link, 0600)) << link;
    EXPECT_EQ(Get("real/settings.json"), link);
    EXPECT_TRUE(IsLink(Path(link))) << link;
  }
}

TEST_F(ToolFileTest, DanglingLinkCreatesTarget) {
  ASSERT_TRUE(MkdirAll(Path("sub")));
  ASSERT_EQ(::symlink("target.json", Path("sub/link").c_str()), 0);  // relative to the link's folder
  auto t = Target(Path("sub/link"));
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(*t, Path("sub/target.json"));
  ASSERT_TRUE(WriteAtomic(Path("sub/link"), "new", 0600));
  EXPECT_EQ(Get("sub/target.json"), "new");
  EXPECT_TRUE(IsLink(Path("sub/link")));

  auto plain = Target(Path("fresh.json"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, Path("fresh.json"));
}

TEST_F(ToolFileTest, LinkLoopIsRefused) {
  ASSERT_EQ(::symlink("b", Path("a").c_str()), 0);
  ASSERT_EQ(::symlink("a", Path("b").c_str()), 0);
  auto t = Target(Path("a"));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), Path("a") + " 的符号链接层数过多(疑似循环),请检查该链接后重试");
  auto w = WriteAtomic(Path("a"), "x", 0600);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), t.error().message());
}

TEST_F(ToolFileTest, RenameRetriedWhileHeld) {
  // The target is released after the second attempt.
  std::vector<std::chrono::steady_clock::time_point> attempts;
  SetRenameForTest([&](const std::string& from, const std::string& to) -> Result<void> {
    attempts.push_back(std::chrono::steady_clock::now());
    if (attempts.size() < 3) return Fail(ErrnoError("rename " + from + " " + to, EBUSY));
    if (::rename(from.c_str(), to.c_str()) != 0) return Fail(ErrnoError("rename", errno));
    return {};
  });
  ASSERT_TRUE(WriteAtomic(Path("s.json"), "new", 0600));
  EXPECT_EQ(Get("s.json"), "new");
  ASSERT_EQ(attempts.size(), 3u);
  EXPECT_GE(attempts[1] - attempts[0], std::chrono::milliseconds(100));
  EXPECT_GE(attempts[2] - attempts[1], std::chrono::milliseconds(200));
}

TEST_F(ToolFileTest, RenameGivesUpAfterThreeAttempts) {
  Put("s.json", "old");
  int calls = 0;
  SetRenameForTest([&](const std::string& from, const std::string& to) -> Result<void> {
    ++calls;
    return Fail(ErrnoError("rename " + from + " " + to, EBUSY));
  });
  auto w = WriteAtomic(Path("s.json"), "new", 0600);
  ASSERT_FALSE(w);
  EXPECT_EQ(calls, 3);
  const std::string want_prefix = "替换 " + Path("s.json") + " 失败(文件被其它程序占用?关闭占用它的程序后重试): rename ";
  EXPECT_EQ(w.error().message().substr(0, want_prefix.size()), want_prefix);
  EXPECT_TRUE(w.error().As<Errno>() != nullptr);
  EXPECT_EQ(Get("s.json"), "old");
  EXPECT_EQ(Names(), std::vector<std::string>{"s.json"});  // no temporary file left
}

TEST_F(ToolFileTest, UnwritableFolderFails) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  ASSERT_TRUE(MkdirAll(Path("ro")));
  ASSERT_EQ(::chmod(Path("ro").c_str(), 0555), 0);
  auto w = WriteAtomic(Path("ro/s.json"), "x", 0600);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().message().starts_with("在 " + Path("ro") + " 创建临时文件失败(目录不可写?): "));
  EXPECT_TRUE(w.error().Is(ErrPermission()));
}

TEST_F(ToolFileTest, FolderInTheWayFails) {
  Put("file", "x");
  auto w = WriteAtomic(Path("file/s.json"), "x", 0600);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().message().starts_with("创建配置目录 " + Path("file") + " 失败: ")) << w.error().message();
}

TEST_F(ToolFileTest, StaleTempsSwept) {
  using std::chrono::minutes;
  Put(".settings.json.123.tmp", "old");
  Age(".settings.json.123.tmp", minutes(11));
  Put(".settings.json.456.tmp", "young");
  Age(".settings.json.456.tmp", minutes(5));
  Put(".settings.json.bak.tmp", "odd");
  Age(".settings.json.bak.tmp", minutes(60));
  Put(".other.json.789.tmp", "other");
  Age(".other.json.789.tmp", minutes(60));
  Put(".settings.json..tmp", "nodigits");
  Age(".settings.json..tmp", minutes(60));

  ASSERT_TRUE(WriteAtomic(Path("settings.json"), "{}", 0600));
  EXPECT_EQ(Names(), (std::vector<std::string>{".other.json.789.tmp", ".settings.json..tmp", ".settings.json.456.tmp",
                                               ".settings.json.bak.tmp", "settings.json"}));
}

TEST(KeepCRLF, Rules) {
  struct Case {
    std::string text;
    std::string reference;
    std::string want;
  };
  const Case cases[] = {
      {"a\nb\r\nc\n", "x\r\ny\r\n", "a\r\nb\r\nc\r\n"},
      {"a\nb\n", "x\r\ny\n", "a\nb\n"},
      {"a\nb\n", "no break", "a\nb\n"},
      {"a\rb\n", "x\r\n", "a\rb\r\n"},
      {"", "x\r\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(KeepCRLF(c.text, c.reference), c.want) << c.text;
}

}  // namespace
}  // namespace deck::cfgedit
