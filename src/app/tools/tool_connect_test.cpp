#include "app/tools/tool_connect.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/testutil.h"
#include "cfgedit/toolfile.h"

namespace deck::app {
namespace {

class ToolConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = GuardHooks();
    GuardHooks().gatewayBaseURL = [] { return std::string("http://localhost:4567/"); };
    GuardHooks().setConnected = [this](const std::string& tool, bool c) -> Result<void> {
      marks_.push_back(tool + (c ? "=on" : "=off"));
      return {};
    };
    env_.emplace(SetEnvLookupForTest(EnvFromMap({{"HOME", tmp_.path()}})));
  }
  void TearDown() override { GuardHooks() = saved_; }
  void put(const std::string& rel, const std::string& text) {
    ASSERT_TRUE(cfgedit::WriteAtomic(JoinPath(tmp_.path(), rel), text, 0600));
  }
  testutil::TempDir tmp_{"tool-connect"};
  GatewayGuardHooks saved_;
  std::vector<std::string> marks_;
  std::optional<EnvLookupRestore> env_;
};

TEST_F(ToolConnectTest, EachToolGetsTheGatewayInItsForm) {
  EXPECT_EQ(toolGatewayURL("codex"), "http://127.0.0.1:4567/v1");
  EXPECT_EQ(toolGatewayURL("gemini"), "http://127.0.0.1:4567");
  auto codex = GetCodexConnectPreview();
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->baseUrl, "http://127.0.0.1:4567/v1");
  EXPECT_EQ(codex->configPath, JoinPath(tmp_.path(), ".codex/config.toml"));
  auto gemini = GetGeminiConnectPreview();
  ASSERT_TRUE(gemini);
  EXPECT_EQ(gemini->baseUrl, "http://127.0.0.1:4567");
  EXPECT_FALSE(gemini->blocked);
}

TEST_F(ToolConnectTest, RefusalsAreShownInTheirOwnWords) {
  put(".codex/config.toml", "model = \n");
  auto preview = GetCodexConnectPreview();
  ASSERT_TRUE(preview) << "a blocked preview still succeeds";
  EXPECT_TRUE(preview->blocked);
  EXPECT_NE(preview->blockReason.find("codex config.toml is not valid TOML"), std::string::npos);
  auto codex = disconnectCodex();
  ASSERT_TRUE(codex);
  EXPECT_FALSE(codex->success);
  EXPECT_EQ(codex->message.rfind("codex config.toml is not valid TOML: ", 0), 0u) << codex->message;

  put(".gemini/.kavra-deck-connect.json", "{\"version\":1}");
  put(".gemini/settings.json", "{} // note");
  auto gemini = disconnectGemini();
  ASSERT_TRUE(gemini);
  EXPECT_FALSE(gemini->success);
  EXPECT_EQ(gemini->message.rfind("gemini settings.json is not plain JSON: ", 0), 0u) << gemini->message;

  put(".gemini/.kavra-deck-connect.json", "not json");
  gemini = disconnectGemini();
  ASSERT_TRUE(gemini);
  EXPECT_EQ(gemini->message.rfind("disconnect failed: 无法读取 Deck 的 Gemini 接入备份", 0), 0u) << gemini->message;
  EXPECT_TRUE(marks_.empty()) << "no registry mark after a failed disconnect";
}

TEST_F(ToolConnectTest, BackupKeptWhenNothingCanBeRestored) {
  put(".codex/.kavra-deck-connect.json",
      R"({"version":1,"createdAt":"2026-01-01T00:00:00Z","existed":true,"prevModelProvider":{"present":false},"writtenSha":"00"})");
  auto r = disconnectCodex();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success);
  EXPECT_EQ(r->message,
            "disconnected (config.toml is gone; the connect backup holds no text to put back, so "
            ".kavra-deck-connect.json was kept)");
  EXPECT_TRUE(Exists(JoinPath(tmp_.path(), ".codex/.kavra-deck-connect.json")));
  EXPECT_EQ(marks_, (std::vector<std::string>{"codex=off"}));
}

}  // namespace
}  // namespace deck::app
