// Pointing Codex and Gemini CLI at an endpoint and a model through their
// installers, in a temporary home.
#include "installer/clis.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "cfgedit/dotenv.h"
#include "installer/buncli.h"

namespace deck::installer {
namespace {

class CLIsTest : public ::testing::Test {
 protected:
  testutil::TempDir tmp_;
  EnvLookupRestore env_ = SetEnvLookupForTest(EnvFromMap({{"HOME", tmp_.path()}, {"PATH", tmp_.path() + "/none"}}));
  std::shared_ptr<BunRuntime> bun_ = std::make_shared<BunRuntime>();

  std::string read(const std::string& rel) { return ReadFile(JoinPath(tmp_.path(), rel)).value_or("<missing>"); }
  void write(const std::string& rel, const std::string& text) {
    (void)MkdirAll(ParentDir(JoinPath(tmp_.path(), rel)), 0755);
    std::ofstream(JoinPath(tmp_.path(), rel), std::ios::binary) << text;
  }
};

TEST_F(CLIsTest, GeminiTakesTheBaseAndReusesItsStoredKey) {
  write(".gemini/.env", "GEMINI_API_KEY=sk-deck-stored\n");
  GeminiInstaller gemini(bun_);
  ASSERT_TRUE(gemini.ConfigureProxy(Context(), "http://127.0.0.1:19090", ""));
  auto env = cfgedit::ParseDotEnv(read(".gemini/.env"));
  EXPECT_EQ(env["GOOGLE_GEMINI_BASE_URL"], "http://127.0.0.1:19090");
  EXPECT_EQ(env["GEMINI_API_KEY"], "sk-deck-stored");
}

TEST_F(CLIsTest, GeminiModelKeepsNumbersAndRefusesCommentedSettings) {
  write(".gemini/settings.json", R"({"model":"gemini-1.5","ui":{"fontSize":14.50,"big":12345678901234567890}})");
  GeminiInstaller gemini(bun_);
  ASSERT_TRUE(gemini.ConfigureModel(Context(), "gemini-2.5-pro"));
  // Only the model changes; the numbers and the compact layout stay as written.
  EXPECT_EQ(read(".gemini/settings.json"),
            R"({"model":{"name":"gemini-2.5-pro"},"ui":{"fontSize":14.50,"big":12345678901234567890}})");

  for (const std::string bad : {"// mine\n{\"model\":{}}", "{\"model\":{}} trailing"}) {
    write(".gemini/settings.json", bad);
    auto r = gemini.ConfigureModel(Context(), "x");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(read(".gemini/settings.json"), bad);
  }
}

TEST_F(CLIsTest, CodexTakesTheBaseWithV1AndItsModel) {
  CodexInstaller codex(bun_);
  ASSERT_TRUE(codex.ConfigureProxy(Context(), "http://127.0.0.1:19090/v1", "sk-deck-abc"));
  const std::string text = read(".codex/config.toml");
  EXPECT_NE(text.find("http://127.0.0.1:19090/v1"), std::string::npos) << text;
  EXPECT_NE(text.find("sk-deck-abc"), std::string::npos) << text;
  // No key given: the token already stored for the current provider stays.
  ASSERT_TRUE(codex.ConfigureProxy(Context(), "http://127.0.0.1:19091/v1", ""));
  EXPECT_NE(read(".codex/config.toml").find("sk-deck-abc"), std::string::npos);
  EXPECT_NE(read(".codex/config.toml").find("http://127.0.0.1:19091/v1"), std::string::npos);
  ASSERT_TRUE(codex.ConfigureModel(Context(), "gpt-5"));
  EXPECT_NE(read(".codex/config.toml").find("model = \"gpt-5\""), std::string::npos);
}

TEST_F(CLIsTest, TheManifestOverridesChangeNothing) {
  ClaudeInstaller claude(bun_);
  claude.SetOverrideURL("https://example.invalid/x");
  claude.SetExpectedSHA256(std::string(64, 'a'));
  auto spec = claude.planSpec();
  EXPECT_EQ(spec.NpmPackage, "@anthropic-ai/claude-code");
  EXPECT_EQ(spec.WingetID, "Anthropic.ClaudeCode");
  EXPECT_TRUE(spec.SelfUpdates);
  EXPECT_TRUE(spec.Native.has_value());
  EXPECT_EQ(spec.ManualHint.ZH, "打开官方安装说明");
  GeminiInstaller gemini(bun_);
  EXPECT_FALSE(gemini.planSpec().Native.has_value());
  EXPECT_FALSE(gemini.planSpec().SelfUpdates);
  EXPECT_EQ(CodexInstaller(bun_).planSpec().ManualHint.EN, "Open the official download page");
}

}  // namespace
}  // namespace deck::installer
