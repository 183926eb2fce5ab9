#include "logfile/logfile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/fmt.h"

namespace deck::logfile {
namespace {

namespace fs = std::filesystem;

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/deck-logfile-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Path(const std::string& rel) const { return dir_ + "/" + rel; }
  void Put(const std::string& rel, const std::string& data) const {
    std::ofstream(Path(rel), std::ios::binary) << data;
  }
  std::string Read(const std::string& rel) const { return ReadFile(Path(rel)).value_or("<missing>"); }
  std::vector<std::string> Names(const std::string& rel = "") const {
    std::vector<std::string> names;
    auto entries = ListDir(rel.empty() ? dir_ : Path(rel));
    if (entries) {
      for (const auto& e : *entries) names.push_back(e.name);
    }
    return names;
  }
  std::unique_ptr<Rotating> Open(const std::string& rel, int64_t max_size, int backups) const {
    auto w = NewRotating(Path(rel), max_size, backups);
    EXPECT_TRUE(w) << w.error().message();
    return w ? std::move(*w) : nullptr;
  }

  std::string dir_;
};

using Lines = std::vector<std::string>;

TEST_F(LogFileTest, RotatesOnlyNonEmptyFilesAndKeepsNewestBackups) {
  auto w = Open("sub/dir/child.log", 10, 2);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Path(), Path("sub/dir/child.log"));
  // Larger than the limit, but the file is empty: written in place.
  ASSERT_EQ(w->Write("0123456789ABCDEF").value(), 16u);
  EXPECT_EQ(Names("sub/dir"), Lines{"child.log"});
  ASSERT_TRUE(w->Write("one"));
  ASSERT_TRUE(w->Write("two"));
  ASSERT_TRUE(w->Write("three-long"));  // 3 + 3 + 10 > 10
  ASSERT_TRUE(w->Write("four"));
  EXPECT_EQ(Names("sub/dir"), (Lines{"child.log", "child.log.1", "child.log.2"}));
  EXPECT_EQ(Read("sub/dir/child.log"), "four");
  EXPECT_EQ(Read("sub/dir/child.log.1"), "three-long");
  EXPECT_EQ(Read("sub/dir/child.log.2"), "onetwo");  // the first file is gone
}

TEST_F(LogFileTest, NoBackupsMeansRotationDeletesTheLog) {
  Put("a.log", "old content\n");
  auto w = Open("a.log", 16, 0);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Write("fresh start\n"));
  EXPECT_EQ(Names(), Lines{"a.log"});
  EXPECT_EQ(Read("a.log"), "fresh start\n");
}

TEST_F(LogFileTest, LogThatCannotBeMovedIsAppendedToCountedFromZero) {
  Put("a.log", "12345678");
  fs::create_directories(Path("a.log.1/blocker"));  // neither removable nor a rename target
  auto w = Open("a.log", 10, 1);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Write("abcde"));  // 8 + 5 > 10: the move fails, appending goes on
  ASSERT_TRUE(w->Write("fghij"));  // 5 + 5 counted since then: no new attempt
  EXPECT_EQ(Read("a.log"), "12345678abcdefghij");
  ASSERT_TRUE(w->Write("k"));  // 11 > 10: tried again, and again it fails
  EXPECT_EQ(Read("a.log"), "12345678abcdefghijk");
}

TEST_F(LogFileTest, CloseIsRepeatableAndWriteReopens) {
  auto w = Open("a.log", 1024, 1);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Write("x"));
  EXPECT_TRUE(w->Close());
  EXPECT_TRUE(w->Close());
  ASSERT_TRUE(w->Write("y"));
  EXPECT_EQ(Read("a.log"), "xy");
}

TEST_F(LogFileTest, NewRotatingFailsWhenTheFolderCannotBeMade) {
  Put("file", "x");
  EXPECT_FALSE(NewRotating(Path("file/a.log"), 10, 1));
  fs::create_directories(Path("dir.log"));
  EXPECT_FALSE(NewRotating(Path("dir.log"), 10, 1));
}

TEST_F(LogFileTest, TailDropsOnlyAPartialFirstLine) {
  struct Case {
    const char* name;
    std::string content;
    int64_t budget;
    std::string want;
  };
  const std::string long_line(100, 'z');
  const Case cases[] = {
      {"budget larger than the file", "first\nsecond\n", 100, "first\nsecond\n"},
      {"budget equal to the file", "first\nsecond\n", 13, "first\nsecond\n"},
      {"cut inside the first line", "first\nsecond\nthird\n", 10, "third\n"},
      {"cut right after a newline", "first\nsecond\n", 7, ""},
      {"one long line without newline", long_line, 10, std::string(10, 'z')},
      {"zero budget", "first\n", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Put("t.log", c.content);
    auto got = Tail(Path("t.log"), c.budget);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  auto missing = Tail(Path("none.log"), 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotExist()));
}

TEST_F(LogFileTest, SplitLines) {
  struct Case {
    std::string in;
    Lines want;
  };
  const Case cases[] = {
      {"first\r\n\r\nlast", {"first", "", "last"}},
      {"", {}},
      {"\n", {""}},
      {"a\nb\n", {"a", "b"}},
      {"cr\r\r\nmid\rdle\n", {"cr", "mid\rdle"}},
      {std::string(70000, 'a') + "\nb", {std::string(65536, 'a'), "b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitLines(c.in), c.want) << c.in.substr(0, 40);
  }
  // A cut never splits a character: 65,535 ASCII bytes then "é" keeps only the ASCII.
  EXPECT_EQ(SplitLines(std::string(65535, 'a') + "\xC3\xA9" + "tail"), Lines{std::string(65535, 'a')});
}

TEST_F(LogFileTest, LastLines) {
  Put("s.log", "one\ntwo\nthree\nfour\n");
  struct Case {
    int n;
    int64_t budget;
    Lines want;
  };
  const Case cases[] = {
      {0, 1 << 20, {"one", "two", "three", "four"}},
      {-1, 1 << 20, {"one", "two", "three", "four"}},
      {2, 1 << 20, {"three", "four"}},
      {10, 1 << 20, {"one", "two", "three", "four"}},
      {0, 12, {"three", "four"}},  // "two" was cut, so it is dropped
  };
  for (const auto& c : cases) {
    auto got = LastLines(Path("s.log"), c.n, c.budget);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << c.n << " " << c.budget;
  }
  auto missing = LastLines(Path("gone.log"), 5, 100);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  EXPECT_FALSE(LastLines(dir_, 5, 100));  // a folder is not readable as a log
}

TEST_F(LogFileTest, PruneKeepsNewestFamiliesAndProtectedOnes) {
  fs::create_directories(Path("logs"));
  auto name = [](int i) { return Sprintf("session-20240101-%06d.log", i); };
  for (int i = 0; i < 25; ++i) {
    Put("logs/" + name(i), "x");
    Put("logs/" + name(i) + ".1", "x");
    Put("logs/" + name(i) + ".2", "x");
  }
  Put("logs/other.log", "x");
  fs::create_directories(Path("logs/session-99999999-folder"));
  const std::set<std::string, std::less<>> protected_paths = {Path("logs/" + name(2))};

  Prune(Path("logs"), "session-", 20, protected_paths);

  Lines want;
  for (int i = 0; i < 25; ++i) {
    if (i != 2 && i < 5) continue;
    want.push_back(name(i));
    want.push_back(name(i) + ".1");
    want.push_back(name(i) + ".2");
  }
  want.push_back("other.log");
  want.push_back("session-99999999-folder");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Names("logs"), want);
}

TEST_F(LogFileTest, PruneFamilyNames) {
  // ".+2" is a numbered backup; ".x" is not, so "session-1.x" is a family of its own (the greatest).
  for (const char* n : {"session-1", "session-1.1", "session-1.+2", "session-1.x", "session-0.-3"})
    Put(n, "x");
  Prune(dir_, "session-", 1, {});
  EXPECT_EQ(Names(), Lines{"session-1.x"});

  Put("session-2", "x");
  Prune(dir_, "session-", -1, {});
  Prune(Path("missing"), "session-", 0, {});
  EXPECT_EQ(Names(), (Lines{"session-1.x", "session-2"}));
}

}  // namespace
}  // namespace deck::logfile
