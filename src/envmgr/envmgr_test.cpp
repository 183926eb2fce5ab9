#include "envmgr/envmgr.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/testutil.h"
#include "clawcfg/clawcfg.h"
#include "codexenv/codexenv.h"

namespace deck::envmgr {
namespace {

namespace fs = std::filesystem;

class Keys : public ::testing::Test {
 protected:
  std::string H(const std::string& rel) const { return tmp_.path() + "/" + rel; }
  void Put(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(H(rel)).parent_path());
    std::ofstream(H(rel), std::ios::binary) << text;
  }
  std::string Get(const std::string& rel) const { return ReadFile(H(rel)).value_or("<missing>"); }
  std::vector<std::string> Listed(const std::vector<std::string>& tools) const {
    auto list = mgr_.ListAllKeys(tools);
    EXPECT_TRUE(list) << list.error().message();
    std::vector<std::string> out;
    if (list) {
      for (const auto& e : *list) {
        out.push_back(e.tool + " " + e.key + " " + e.maskedValue + " " +
                      (e.source == "environment" ? e.source : fs::path(e.source).filename().string()));
      }
    }
    return out;
  }

  testutil::TempDir tmp_;
  testutil::ScopedEnv home_{"HOME", tmp_.path()};
  testutil::ScopedEnv codexHome_{"CODEX_HOME", std::nullopt};
  testutil::ScopedEnv claudeDir_{"CLAUDE_CONFIG_DIR", std::nullopt};
  testutil::ScopedEnv quarnDir_{"QUARN_CONFIG_DIR", std::nullopt};
  testutil::ScopedEnv openai_{"OPENAI_API_KEY", std::nullopt};
  testutil::ScopedEnv gemini_{"GEMINI_API_KEY", std::nullopt};
  testutil::ScopedEnv ocPath_{"OPENCLAW_CONFIG_PATH", std::nullopt};
  Manager mgr_;
};

TEST(Mask, Lengths) {
  EXPECT_EQ(maskValue("abcd"), "****");
  EXPECT_EQ(maskValue("a"), "****");
  EXPECT_EQ(maskValue("sk-deck-1234"), "sk-d****");
}

TEST_F(Keys, ListsEveryPlaceMaskedAndInOrder) {
  Put(".quarn/settings.json", R"({"env": {"QUARN_API_KEY": "qk-123456", "ANTHROPIC_AUTH_TOKEN": "at-999999"}})");
  Put(".claude/settings.json", "{\n  // mine\n  \"env\": {\"ANTHROPIC_API_KEY\": \"abc\"}\n}");
  Put(".gemini/.env", "# keep me\nGEMINI_API_KEY=gm-file-1\n");
  ::setenv("GEMINI_API_KEY", "gm-env-22", 1);
  Put(".nullclaw/config.json",
      R"({"models":{"providers":{"custom:http://127.0.0.1:19090/v1":{"api_key":"sk-deck-nn"}}},
          "model_list":[{"name":"old","api_key":"ol-1234"},{"api_key":""}]})");
  Put(".openclaw/openclaw.json", R"({"models":{"providers":{"kavra-deck":{"apiKey":"sk-deck-oc"}}}})");
  EXPECT_EQ(Listed({"quarn", "claude", "gemini", "nullclaw", "openclaw", "unknown"}),
            (std::vector<std::string>{
                "quarn env.QUARN_API_KEY qk-1**** settings.json",
                "quarn env.ANTHROPIC_AUTH_TOKEN at-9**** settings.json",
                "claude env.ANTHROPIC_API_KEY **** settings.json",
                "gemini GEMINI_API_KEY gm-e**** environment",
                "gemini GEMINI_API_KEY gm-f**** .env",
                "nullclaw models.providers[custom:http://127.0.0.1:19090/v1].api_key sk-d**** config.json",
                "nullclaw model_list[old].api_key ol-1**** config.json",
                "openclaw models.providers.kavra-deck.apiKey sk-d**** openclaw.json",
            }));
}

TEST_F(Keys, ConnectedClawKeysAreListedAndUpdatedWhereTheToolReadsThem) {
  auto home = tmp_.path();
  auto plan = clawcfg::planPicoClaw(home, {true, "http://127.0.0.1:19090/v1", "sk-deck-first", ""});
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_TRUE(clawcfg::applyClawPlan(*plan));
  auto zplan = clawcfg::planZeroClaw(home, {true, "http://127.0.0.1:19090", "sk-deck-zfirst", ""});
  ASSERT_TRUE(zplan) << zplan.error().message();
  ASSERT_TRUE(clawcfg::applyClawPlan(*zplan));
  EXPECT_EQ(Listed({"picoclaw", "zeroclaw"}),
            (std::vector<std::string>{"picoclaw model_list[code-deck].api_key sk-d**** .security.yml",
                                      "zeroclaw providers.models.anthropic.code_deck.api_key sk-d**** config.toml"}));

  ASSERT_TRUE(mgr_.UpdateKey("picoclaw", "model_list[code-deck].api_key", "sk-new-pico"));
  EXPECT_EQ(clawcfg::picoClawStoredKey(home), "sk-new-pico");
  EXPECT_NE(Get(".picoclaw/config.json").find("http://127.0.0.1:19090/v1"), std::string::npos);
  ASSERT_TRUE(mgr_.UpdateKey("zeroclaw", "providers.models.anthropic.code_deck.api_key", "sk-new-zero"));
  EXPECT_EQ(clawcfg::zeroClawStored(home).key, "sk-new-zero");
  EXPECT_EQ(clawcfg::zeroClawStored(home).endpoint, "http://127.0.0.1:19090");

  // A place that names no element is refused.
  auto bad = mgr_.UpdateKey("picoclaw", "model_list[].api_key", "x");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("expected model_list[<name>].api_key"), std::string::npos);
}

TEST_F(Keys, UpdatesKeepTheFilesOwnFormAndFollowTheTable) {
  struct Case {
    const char* tool;
    const char* place;
    const char* file;
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      {"gemini", "GEMINI_API_KEY", ".gemini/.env", "# keep me\nGEMINI_API_KEY=old\nOTHER=1\n",
       "# keep me\nGEMINI_API_KEY=new-value\nOTHER=1\n"},
      {"claude", "env.ANTHROPIC_API_KEY", ".claude/settings.json",
       "{\n  // c\n  \"env\": {\"ANTHROPIC_AUTH_TOKEN\": \"t\"}\n}\n",
       "{\n  // c\n  \"env\": { \"ANTHROPIC_API_KEY\": \"new-value\"}\n}\n"},
      {"quarn", "ANTHROPIC_AUTH_TOKEN", ".quarn/settings.json", R"({"env": {"ANTHROPIC_API_KEY": "a"}})",
       R"({"env": { "ANTHROPIC_AUTH_TOKEN": "new-value"}})"},
      {"openclaw", "models.providers.kavra-deck.apiKey", ".openclaw/openclaw.json",
       "{\n  // mine\n  \"models\": {\"providers\": {\"kavra-deck\": {\"apiKey\": \"old\"}}}\n}\n",
       "{\n  // mine\n  \"models\": {\"providers\": {\"kavra-deck\": {\"apiKey\": \"new-value\"}}}\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    Put(c.file, c.before);
    auto r = mgr_.UpdateKey(c.tool, c.place, "new-value");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(Get(c.file), c.after);
  }
  // A settings file that does not parse is refused and left as it was.
  Put(".claude/settings.json", "{ broken");
  auto r = mgr_.UpdateKey("claude", "ANTHROPIC_API_KEY", "v");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("拒绝覆盖无法解析的配置文件"), std::string::npos);
  EXPECT_EQ(Get(".claude/settings.json"), "{ broken");
  EXPECT_FALSE(mgr_.UpdateKey("aider", "X", "v"));
}

TEST_F(Keys, CodexKeyOutsideTheGatewayIsNotPersisted) {
  ::setenv("OPENAI_API_KEY", "sk-env-openai", 1);
  Put(".codex/config.toml", "model_provider = \"openai\"\n");
  EXPECT_EQ(Listed({"codex"}), (std::vector<std::string>{"codex OPENAI_API_KEY sk-e**** environment"}));
  auto r = mgr_.UpdateKey("codex", "OPENAI_API_KEY", "sk-other");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("not persisted: ")) << r.error().message();
  EXPECT_STREQ(std::getenv("OPENAI_API_KEY"), "sk-env-openai");
  EXPECT_EQ(Get(".codex/config.toml"), "model_provider = \"openai\"\n");
}

TEST_F(Keys, CodexBearerTokenOfOurProviderIsUpdated) {
  auto c = codexenv::Connect(tmp_.path() + "/.codex", "http://127.0.0.1:19090/v1", "sk-deck-codex1",
                             [](std::string_view) { return std::optional<std::string>(); });
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(Listed({"codex"}),
            (std::vector<std::string>{"codex experimental_bearer_token sk-d**** config.toml"}));
  ASSERT_TRUE(mgr_.UpdateKey("codex", "OPENAI_API_KEY", "sk-deck-codex2"));
  EXPECT_EQ(codexenv::BearerToken(tmp_.path() + "/.codex").first, "sk-deck-codex2");
}

}  // namespace
}  // namespace deck::envmgr
