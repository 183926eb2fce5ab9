#include "applog/rotating_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "applog/applog.h"
#include "base/files.h"

namespace deck::applog {
namespace {

namespace fs = std::filesystem;

class RotatingWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/deck-rotating-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Path(const std::string& suffix = "") const { return dir_ + "/deck.log" + suffix; }
  std::string Read(const std::string& suffix = "") const {
    return ReadFile(Path(suffix)).value_or("<missing>");
  }
  int64_t Size(const std::string& suffix = "") const {
    auto st = Stat(Path(suffix));
    return st ? st->size : -1;
  }

  std::string dir_;
};

TEST_F(RotatingWriterTest, RotatesBeforeAWriteWouldPassTheLimit) {
  struct Case {
    std::size_t line;
    int64_t want_current;
    int64_t want_backup;  // -1: no backup
  };
  const Case cases[] = {
      {10, kMaxSize, -1},
      {11, 11, kMaxSize - 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    fs::remove(Path(".1"));
    fs::remove(Path());
    { std::ofstream(Path()) << ""; }
    fs::resize_file(Path(), kMaxSize - 10);  // sparse: cheap however large
    auto w = RotatingWriter::Open(Path(), kMaxSize, kMaxFiles);
    ASSERT_TRUE(w);
    ASSERT_EQ((*w)->Write(std::string(c.line, 'x')).value(), c.line);
    (void)(*w)->Close();
    EXPECT_EQ(Size(), c.want_current);
    EXPECT_EQ(Size(".1"), c.want_backup);
  }
}

TEST_F(RotatingWriterTest, OversizedWriteRotatesEvenAnEmptyFile) {
  auto w = RotatingWriter::Open(Path(), 8, 3);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Write("0123456789"));
  EXPECT_EQ(Read(".1"), "");
  EXPECT_EQ(Read(), "0123456789");
  ASSERT_TRUE((*w)->Write("ab"));
  EXPECT_EQ(Read(".2"), "");
  EXPECT_EQ(Read(".1"), "0123456789");
  EXPECT_EQ(Read(), "ab");
}

TEST_F(RotatingWriterTest, FailedMoveKeepsTheFileAndIsRetried) {
  { std::ofstream(Path()) << "full!"; }
  // Non-empty folders in every backup slot: nothing can be removed or renamed.
  for (const char* s : {".1", ".2", ".3"}) fs::create_directories(Path(s) + "/x");
  auto w = RotatingWriter::Open(Path(), 8, 3);
  ASSERT_TRUE(w);
  auto r = (*w)->Write("next");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("rename"), std::string::npos) << r.error().message();
  EXPECT_EQ(Read(), "full!");  // nothing written, nothing lost

  for (const char* s : {".1", ".2", ".3"}) fs::remove_all(Path(s));
  ASSERT_TRUE((*w)->Write("next"));
  EXPECT_EQ(Read(".1"), "full!");
  EXPECT_EQ(Read(), "next");
}

TEST_F(RotatingWriterTest, OpenFailsAtOnceAndCloseAllowsReopen) {
  EXPECT_FALSE(RotatingWriter::Open(dir_ + "/missing/deck.log", 8, 3));
  auto w = RotatingWriter::Open(Path(), 100, 3);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Write("a"));
  EXPECT_TRUE((*w)->Close());
  EXPECT_TRUE((*w)->Close());
  ASSERT_TRUE((*w)->Write("b"));
  EXPECT_EQ(Read(), "ab");
}

// A batch of lines rotates between lines exactly where single writes would.
TEST_F(RotatingWriterTest, LinesTogetherRotateWhereTheyWouldOneByOne) {
  auto w = RotatingWriter::Open(Path(), 10, 5);
  ASSERT_TRUE(w);
  EXPECT_EQ((*w)->WriteLines("aaa\nbbb\n"), "aaa\nbbb\n");  // fits: one write
  EXPECT_EQ(Read(), "aaa\nbbb\n");
  EXPECT_EQ((*w)->WriteLines("ccc\nddd\neee\n"), "ccc\nddd\neee\n");
  EXPECT_EQ(Read(".2"), "aaa\nbbb\n");
  EXPECT_EQ(Read(".1"), "ccc\nddd\n");
  EXPECT_EQ(Read(), "eee\n");
}

TEST_F(RotatingWriterTest, LinesTheFileRefusesAreNotReportedWritten) {
  if (!Exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  fs::create_symlink("/dev/full", Path());
  auto w = RotatingWriter::Open(Path(), 1 << 20, 3);
  ASSERT_TRUE(w);
  EXPECT_EQ((*w)->WriteLines("one\ntwo\n"), "");
}

}  // namespace
}  // namespace deck::applog
