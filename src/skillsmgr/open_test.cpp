#include "skillsmgr/open.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/testutil.h"
#include "skillsmgr/skillsmgr.h"
#include "skillsmgr/test_util.h"

namespace deck::skillsmgr {
namespace {

using skilltest::readAll;
using skilltest::writeFile;

// A stand-in xdg-open first on PATH that writes each argument on a line of
// its own into a log; the test runs in a folder of its own so relative paths
// are known.
class OpenDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(JoinPath(bin_, "xdg-open"), "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >>'" + log_ + "'\n");
    ::chmod(JoinPath(bin_, "xdg-open").c_str(), 0755);
    const char* path = std::getenv("PATH");
    env_.emplace("PATH", bin_ + ":" + (path ? path : "/usr/bin:/bin"));
    saved_cwd_ = std::filesystem::current_path();
    std::filesystem::create_directories(work_);
    std::filesystem::current_path(work_);
  }
  void TearDown() override { std::filesystem::current_path(saved_cwd_); }

  // What the opener received, waited for with a bound: it runs on its own.
  std::string opened() {
    for (int i = 0; i < 2000; ++i) {
      const std::string got = readAll(log_);
      if (got != "<missing>" && got.ends_with('\n')) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "<opener never ran>";
  }

  testutil::TempDir tmp_{"skillsmgr-open"};
  std::string bin_ = JoinPath(tmp_.path(), "bin");
  std::string log_ = JoinPath(tmp_.path(), "opened");
  std::string work_ = JoinPath(tmp_.path(), "work");
  std::optional<testutil::ScopedEnv> env_;
  std::filesystem::path saved_cwd_;
};

TEST_F(OpenDirTest, FolderOfWhatWasGivenAsOneFullPath) {
  writeFile(JoinPath(work_, "skills/pdf/SKILL.md"), "x");
  std::filesystem::create_directories(JoinPath(work_, "-x"));
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {JoinPath(work_, "skills/pdf/SKILL.md"), JoinPath(work_, "skills/pdf")},
      {JoinPath(work_, "skills/pdf/"), JoinPath(work_, "skills/pdf")},
      {"-x", JoinPath(work_, "-x")},
      {"skills/pdf/SKILL.md", JoinPath(work_, "skills/pdf")},
  };
  for (const Case& c : cases) {
    ::unlink(log_.c_str());
    auto got = OpenDir(c.path);
    ASSERT_TRUE(got) << c.path << ": " << got.error().message();
    EXPECT_EQ(opened(), c.want + "\n") << c.path;
  }
}

TEST_F(OpenDirTest, GonePathAndMissingOpener) {
  auto gone = OpenDir(JoinPath(work_, "gone"));
  ASSERT_FALSE(gone);
  ASSERT_TRUE(AsError(gone.error()));
  EXPECT_EQ(AsError(gone.error())->Kind, "not-found");
  EXPECT_EQ(AsError(gone.error())->Message, "这个路径已经不存在了,重新扫描一下看看");

  testutil::ScopedEnv no_opener("PATH", bin_ + "/nothing-here");
  auto failed = OpenDir(work_);
  ASSERT_FALSE(failed);
  ASSERT_TRUE(AsError(failed.error()));
  EXPECT_EQ(AsError(failed.error())->Kind, "failed");
  EXPECT_EQ(AsError(failed.error())->Message, "无法打开目录 " + work_);
}

}  // namespace
}  // namespace deck::skillsmgr
