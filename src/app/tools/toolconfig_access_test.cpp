#include "app/tools/toolconfig_access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/files.h"
#include "base/testutil.h"

namespace deck::app {
namespace {

// A home folder of its own and the plain file access, put back after each test.
class ToolConfigFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = ToolConfigs();
    if (const char* h = std::getenv("HOME")) home_ = h;
    if (const char* c = std::getenv("CODEX_HOME")) codex_ = c;
    ::setenv("HOME", dir_.path().c_str(), 1);
    ::unsetenv("CODEX_HOME");
    lookup_.emplace(SetEnvLookupForTest(EnvFromMap({{"HOME", dir_.path()}})));
    ToolConfigs() = ToolConfigAccess{};
    UseKnownToolConfigFiles();
  }
  void TearDown() override {
    lookup_.reset();
    ToolConfigs() = saved_;
    if (home_) ::setenv("HOME", home_->c_str(), 1);
    if (codex_) ::setenv("CODEX_HOME", codex_->c_str(), 1);
  }

  testutil::TempDir dir_;
  ToolConfigAccess saved_;
  std::optional<std::string> home_, codex_;
  std::optional<EnvLookupRestore> lookup_;
};

TEST_F(ToolConfigFilesTest, MissingFileReadsAsAbsentAndAWriteCreatesItPrivately) {
  auto before = ReadToolConfig("codex");
  ASSERT_TRUE(before) << before.error().message();
  EXPECT_FALSE(before->exists);
  EXPECT_EQ(before->path, dir_.path() + "/.codex/config.toml");
  EXPECT_EQ(before->language, "toml");

  ASSERT_TRUE(WriteToolConfig("codex", "model = \"m\"\n"));
  auto after = ReadToolConfig("codex");
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->exists);
  EXPECT_EQ(after->content, "model = \"m\"\n");
  struct stat st{};
  ASSERT_EQ(::stat(after->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ToolConfigFilesTest, UnknownToolIsRefusedAndFunctionsAlreadySetAreKept) {
  auto r = ReadToolConfig("no-such-tool");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unknown tool: no-such-tool");
  EXPECT_FALSE(WriteToolConfig("no-such-tool", "x"));

  ToolConfigs().ReadConfig = [](const std::string& tool) -> Result<ToolConfigInfo> {
    return ToolConfigInfo{.tool = tool, .content = "from the models"};
  };
  UseKnownToolConfigFiles();
  EXPECT_EQ(ReadToolConfig("claude")->content, "from the models");
}

}  // namespace
}  // namespace deck::app
