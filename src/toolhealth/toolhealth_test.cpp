#include "toolhealth/toolhealth.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/testutil.h"
#include "bind/bind.h"

namespace deck::toolhealth {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMissing = "\x01missing";

struct Case {
  std::string name, tool, rel, text;  // text kMissing: no file
  std::string status;
  std::vector<std::string> issues;
};

class CheckToolTest : public ::testing::Test {
 protected:
  void SetUp() override { lookup_.emplace(SetEnvLookupForTest(EnvFromMap({{"HOME", home()}}))); }
  std::string home() const { return dir_.path() + "/home"; }
  void Run(const Case& c) {
    fs::remove_all(home());
    fs::create_directories(home());
    if (c.text != kMissing) {
      std::string p = home() + "/" + c.rel;
      fs::create_directories(fs::path(p).parent_path());
      std::ofstream(p, std::ios::binary) << c.text;
    }
    HealthResult r = CheckTool(c.tool);
    EXPECT_EQ(r.tool, c.tool) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.issues, c.issues) << c.name;
  }

  testutil::TempDir dir_;
  std::optional<EnvLookupRestore> lookup_;
};

const std::string kWire =
    ": wire_api = \"chat\" is no longer supported by Codex (use \"responses\"; reconnect to the gateway to migrate)";
const std::string kName = ": provider name must not be empty (Codex refuses to load)";

TEST_F(CheckToolTest, EveryToolsEdgeCases) {
  const Case cases[] = {
      {"capital C is not a tool", "Claude", "", kMissing, "red",
       {"unsupported/unmanaged tool: Claude (no health check is registered for it)"}},
      {"aider without file", "aider", "", kMissing, "green", {}},
      {"claude without file", "claude", "", kMissing, "red", {"config file not found"}},
      {"zeroclaw without file", "zeroclaw", "", kMissing, "red", {"config file not found"}},
      // Quarn
      {"quarn anthropic cloud in capitals, no key", "quarn", ".quarn/settings.json",
       R"({"env":{"ANTHROPIC_BASE_URL":"HTTPS://API.ANTHROPIC.COM"}})", "red",
       {"refusing Anthropic cloud URL \u2014 set company QUARN_BASE_URL"}},
      {"quarn own base hides the cloud one", "quarn", ".quarn/settings.json",
       R"({"env":{"QUARN_BASE_URL":"https://gw.corp.example","ANTHROPIC_BASE_URL":"https://api.anthropic.com"}})",
       "green", {}},
      {"quarn only ANTHROPIC_API_KEY", "quarn", ".quarn/settings.json", R"({"env":{"ANTHROPIC_API_KEY":"k"}})",
       "green", {}},
      {"quarn all empty", "quarn", ".quarn/settings.json", R"({"env":{"QUARN_BASE_URL":""}})", "yellow",
       {"QUARN_BASE_URL and QUARN_API_KEY / ANTHROPIC_AUTH_TOKEN all empty"}},
      // Claude and Gemini
      {"claude empty env", "claude", ".claude/settings.json", R"({"env":{"ANTHROPIC_API_KEY":""}})", "yellow",
       {"ANTHROPIC_API_KEY/ANTHROPIC_AUTH_TOKEN and ANTHROPIC_BASE_URL all empty"}},
      {"claude token only", "claude", ".claude/settings.json", R"({"env":{"ANTHROPIC_AUTH_TOKEN":"t"}})", "green", {}},
      {"claude empty file", "claude", ".claude/settings.json", "", "red", {"invalid JSON format"}},
      {"claude comment line", "claude", ".claude/settings.json", "// mine\n{\"env\":{\"ANTHROPIC_API_KEY\":\"k\"}}",
       "red", {"invalid JSON format"}},
      {"gemini byte-order mark", "gemini", ".gemini/settings.json", "\xEF\xBB\xBF{\"model\":{\"name\":\"g\"}}", "red",
       {"invalid JSON format"}},
      {"gemini no model name", "gemini", ".gemini/settings.json", R"({"model":{"name":7}})", "yellow",
       {"model.name is missing"}},
      // Codex
      {"codex empty file", "codex", ".codex/config.toml", "", "yellow", {"model is empty"}},
      {"codex bad toml", "codex", ".codex/config.toml", "model = ", "red", {"invalid TOML format"}},
      {"codex name then wire, sorted, no model issue", "codex", ".codex/config.toml",
       "[model_providers.zeta]\nname = \"Z\"\nwire_api = \"chat\"\n[model_providers.alpha]\nbase_url = \"x\"\n", "red",
       {"model_providers.alpha" + kName, "model_providers.zeta" + kWire}},
      {"codex both issues on one provider", "codex", ".codex/config.toml",
       "model = \"m\"\n[model_providers.p]\nwire_api = \"chat\"\n", "red",
       {"model_providers.p" + kWire, "model_providers.p" + kName}},
      {"codex provider not a table", "codex", ".codex/config.toml", "model = \"m\"\nmodel_providers = { p = 1 }\n",
       "red", {"model_providers.p" + kName}},
      {"codex fine", "codex", ".codex/config.toml",
       "model = \"m\"\n[model_providers.p]\nname = \"P\"\nwire_api = \"responses\"\n", "green", {}},
      // Antigravity and OpenCode
      {"antigravity spaces only", "antigravity", ".local/share/Antigravity/config.json",
       R"({"apiKey":"  ","apiEndpoint":"","model":{"name":" "}})", "yellow",
       {"apiKey and apiEndpoint both empty", "model.name is missing"}},
      {"opencode no model", "opencode", ".config/opencode/opencode.json", R"({"model":" "})", "yellow",
       {"model is empty"}},
      {"opencode json stays strict", "opencode", ".config/opencode/opencode.json", "{\"model\":\"m\",}", "red",
       {"invalid JSON format"}},
      {"opencode jsonc allows comments and trailing commas", "opencode", ".config/opencode/opencode.jsonc",
       "// mine\n{\"model\":\"anthropic/x\",}\n", "green", {}},
      // Aider
      {"aider empty file", "aider", ".aider.conf.yml", "", "yellow",
       {"anthropic-api-key and openai-api-key both empty"}},
      {"aider number key", "aider", ".aider.conf.yml", "openai-api-key: 12345\n", "yellow",
       {"anthropic-api-key and openai-api-key both empty"}},
      {"aider quoted number is text", "aider", ".aider.conf.yml", "openai-api-key: \"12345\"\n", "green", {}},
      {"aider plain key", "aider", ".aider.conf.yml", "anthropic-api-key: sk-ant-x\n", "green", {}},
      {"aider bad yaml", "aider", ".aider.conf.yml", "a: [1\n", "red", {"invalid YAML format"}},
      // Claw family
      {"picoclaw no list", "picoclaw", ".picoclaw/config.json", R"({"model_list":{}})", "yellow",
       {"no models configured"}},
      {"picoclaw second api_base spaces", "picoclaw", ".picoclaw/config.json",
       R"({"model_list":[{"api_base":"http://a","model_name":"m"},{"api_base":"   ","model_name":"m"}]})", "yellow",
       {"model_list[1].api_base is empty"}},
      {"nullclaw element not an object", "nullclaw", ".nullclaw/config.json", R"({"model_list":[3]})", "yellow",
       {"model_list[0].api_base is empty", "model_list[0].model_name is empty"}},
      {"openclaw numeric port", "openclaw", ".openclaw/openclaw.json",
       R"({"provider":{"api_key":"k","model":"m"},"gateway":{"port":18789}})", "green", {}},
      {"openclaw port as string", "openclaw", ".openclaw/openclaw.json",
       R"({"provider":{"api_key":"k","model":"m"},"gateway":{"port":"18789"}})", "yellow",
       {"gateway.port is missing or zero"}},
      {"openclaw all three", "openclaw", ".openclaw/openclaw.json", R"({"gateway":{"port":0}})", "yellow",
       {"provider.api_key is empty", "provider.model is empty", "gateway.port is missing or zero"}},
      {"zeroclaw integer port", "zeroclaw", ".zeroclaw/config.toml",
       "[provider]\napi_key = \"k\"\nmodel = \"m\"\n[gateway]\nport = 42617\n", "green", {}},
      {"zeroclaw float port", "zeroclaw", ".zeroclaw/config.toml",
       "[provider]\napi_key = \"k\"\nmodel = \"m\"\n[gateway]\nport = 8.0\n", "green", {}},
      {"zeroclaw negative port", "zeroclaw", ".zeroclaw/config.toml",
       "[provider]\napi_key = \"k\"\nmodel = \"m\"\n[gateway]\nport = -1\n", "yellow",
       {"gateway.port is missing or zero"}},
      {"zeroclaw template comment only", "zeroclaw", ".zeroclaw/config.toml",
       "# created by the tool's own setup command\n", "yellow",
       {"provider.api_key is empty", "provider.model is empty", "gateway.port is missing or zero"}},
  };
  for (const auto& c : cases) Run(c);

  // A folder where the file should be: the table's read error, whole.
  fs::create_directories(home() + "/.gemini/settings.json");
  HealthResult r = CheckTool("gemini");
  EXPECT_EQ(r.status, "red");
  ASSERT_EQ(r.issues.size(), 1u);
  EXPECT_TRUE(r.issues[0].starts_with("config read error: failed to read config " + home() + "/.gemini/settings.json: "))
      << r.issues[0];
}

TEST_F(CheckToolTest, GreenResultSendsAnEmptyListNotNull) {
  fs::create_directories(home());
  auto json = bind::detail::Encode(CheckTool("aider"));
  EXPECT_EQ(json.dump(), R"({"tool":"aider","status":"green","issues":[]})");
}

}  // namespace
}  // namespace deck::toolhealth
