#include "toolconfig/binding.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "base/files.h"
#include "base/testutil.h"
#include "toolconfig/toolconfig.h"

namespace deck::toolconfig {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBase = "http://localhost:19090";

class BindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home());
    lookup_.emplace(SetEnvLookupForTest(EnvFromMap({{"HOME", home()}})));
  }
  std::string home() const { return dir_.path() + "/home"; }
  void Put(const std::string& rel, const std::string& text) {
    std::string p = home() + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  void Clear() {
    fs::remove_all(home());
    fs::create_directories(home());
  }

  testutil::TempDir dir_;
  std::optional<EnvLookupRestore> lookup_;
};

std::string codexToml(std::string_view id, std::string_view base, bool token = true) {
  std::string t = "model = \"gpt-5\"\nmodel_provider = \"" + std::string(id) + "\"\n[model_providers." +
                  std::string(id) + "]\nname = \"Gateway\"\nbase_url = \"" + std::string(base) +
                  "\"\nwire_api = \"responses\"\n";
  if (token) t += "experimental_bearer_token = \"sk-deck-1\"\n";
  return t;
}

TEST_F(BindingTest, BoundToGatewayByToolKind) {
  struct Case {
    std::string name, tool, file, text, env;  // env: the gemini .env text
    std::string_view base;
    bool want;
  } cases[] = {
      {"capital host counts, trailing slash dropped", "claude", ".claude/settings.json",
       R"({"env":{"ANTHROPIC_BASE_URL":"http://LOCALHOST:19090"}})", "", "http://localhost:19090/", true},
      {"numeric loopback is another text for claude", "claude", ".claude/settings.json",
       R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:19090"}})", "", kBase, false},
      {"a file that does not parse still matches", "openclaw", ".openclaw/openclaw.json",
       "// http://localhost:19090 {", "", kBase, true},
      {"no file", "quarn", "", "", "", kBase, false},
      {"codex own provider with numeric host and /v1", "codex", ".codex/config.toml",
       codexToml("kavra-deck", "http://127.0.0.1:19090/v1"), "", kBase, true},
      {"codex foreign provider at the gateway", "codex", ".codex/config.toml",
       codexToml("mine", "http://localhost:19090/v1"), "", kBase, false},
      {"codex own provider without token", "codex", ".codex/config.toml",
       codexToml("kavra-deck", "http://localhost:19090/v1", false), "", kBase, false},
      {"codex own provider on another port", "codex", ".codex/config.toml",
       codexToml("kavra-deck", "http://localhost:19091/v1"), "", kBase, false},
      {"gemini connected", "gemini", "", "", "GOOGLE_GEMINI_BASE_URL=http://127.0.0.1:19090\nGEMINI_API_KEY=k\n", kBase,
       true},
      {"gemini empty key", "gemini", "", "", "GOOGLE_GEMINI_BASE_URL=http://127.0.0.1:19090\nGEMINI_API_KEY=\n", kBase,
       false},
  };
  for (const auto& c : cases) {
    Clear();
    if (!c.file.empty()) Put(c.file, c.text);
    if (!c.env.empty()) Put(".gemini/.env", c.env);
    EXPECT_EQ(isToolBoundToGateway(c.tool, c.base), c.want) << c.name;
  }
}

TEST(Parsers, EndpointAndModelPerShape) {
  using P = EndpointModel (*)(std::string_view);
  struct Case {
    std::string name;
    P parse;
    std::string text;
    EndpointModel want;
  } cases[] = {
      {"quarn falls back to ANTHROPIC_BASE_URL", parseQuarnConfig,
       R"({"model":"m","env":{"QUARN_BASE_URL":"","ANTHROPIC_BASE_URL":"http://a"}})", {"http://a", "m"}},
      {"quarn own base wins", parseQuarnConfig,
       R"({"env":{"QUARN_BASE_URL":"http://q","ANTHROPIC_BASE_URL":"http://a"}})", {"http://q", ""}},
      {"claude", parseClaudeConfig, R"({"model":"opus","env":{"ANTHROPIC_BASE_URL":"http://c"}})", {"http://c", "opus"}},
      {"claude with a comment does not parse", parseClaudeConfig, "// x\n{\"model\":\"opus\"}", {}},
      {"claude with a byte-order mark does not parse", parseClaudeConfig, "\xEF\xBB\xBF{\"model\":\"opus\"}", {}},
      {"claude non-string model", parseClaudeConfig, R"({"model":5,"env":{"ANTHROPIC_BASE_URL":"http://c"}})",
       {"http://c", ""}},
      {"codex active entry without base_url falls to custom", parseCodexConfig,
       "model = \"g\"\nmodel_provider = \"p\"\n[model_providers.p]\nname = \"P\"\n[model_providers.custom]\n"
       "base_url = \"http://custom\"\n",
       {"http://custom", "g"}},
      {"codex active entry", parseCodexConfig,
       "model_provider = \"p\"\n[model_providers.p]\nbase_url = \"http://p\"\n[model_providers.custom]\n"
       "base_url = \"http://custom\"\n",
       {"http://p", ""}},
      {"codex not toml", parseCodexConfig, "model = ", {}},
      {"gemini", parseGeminiConfig, R"({"apiEndpoint":"http://g","model":{"name":"gemini-2.5-pro"}})",
       {"http://g", "gemini-2.5-pro"}},
      {"picoclaw empty list", parseClawConfig, R"({"model_list":[]})", {}},
      {"picoclaw first of two", parseClawConfig,
       R"({"model_list":[{"api_base":"http://1","model_name":"a"},{"api_base":"http://2","model_name":"b"}]})",
       {"http://1", "a"}},
      {"zeroclaw", parseZeroClawConfig, "[provider]\nbase_url = \"http://z\"\nmodel = \"zm\"\n", {"http://z", "zm"}},
      {"openclaw", parseOpenClawConfig, R"({"provider":{"base_url":"http://o","model":"om"}})", {"http://o", "om"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.parse(c.text), c.want) << c.name;
}

TEST_F(BindingTest, ExtractReadsTheFileAndGeminiTheEnvFile) {
  Put(".config/opencode/opencode.json", R"({"provider":{"base_url":"http://o"},"model":"x"})");
  EXPECT_EQ(extractToolEndpointAndModel("opencode"), EndpointModel{});
  EXPECT_EQ(extractToolEndpointAndModel("cursor"), EndpointModel{});
  EXPECT_EQ(extractToolEndpointAndModel("claude"), EndpointModel{});

  Put(".picoclaw/config.json", R"({"model_list":[{"api_base":"http://1","model_name":"a"}]})");
  EXPECT_EQ(extractToolEndpointAndModel("picoclaw"), EndpointModel("http://1", "a"));

  // The endpoint comes from .env whether or not the record says connected.
  Put(".gemini/settings.json", R"({"apiEndpoint":"http://ignored","model":{"name":"gm"}})");
  Put(".gemini/.env", "GOOGLE_GEMINI_BASE_URL=http://env\n");
  EXPECT_EQ(extractToolEndpointAndModel("gemini"), EndpointModel("http://env", "gm"));
}

TEST_F(BindingTest, DefaultConfigForIsTheTemplateOnlyWhileTheFileIsMissing) {
  EXPECT_EQ(defaultConfigFor("claude"), DefaultTemplate("claude"));
  EXPECT_NE(defaultConfigFor("claude").find("permissions"), std::string::npos);
  Put(".claude/settings.json", "{}");
  EXPECT_EQ(defaultConfigFor("claude"), "{\n  \"env\": {\n    \"ANTHROPIC_API_KEY\": \"\",\n    \"ANTHROPIC_BASE_URL\": \"\"\n  }\n}");
  Put(".aider.conf.yml", "x: 1\n");
  EXPECT_EQ(defaultConfigFor("aider"), "{}");
  Put(".codex/config.toml", "");
  EXPECT_EQ(defaultConfigFor("codex"), "# Codex CLI config.toml\n");
  Put(".gemini/settings.json", "{}");
  EXPECT_EQ(defaultConfigFor("gemini"), "{\n  \"model\": {\n    \"name\": \"gemini-2.5-flash\"\n  }\n}");
  Put(".quarn/settings.json", "{}");
  EXPECT_EQ(defaultConfigFor("quarn"), DefaultTemplate("quarn"));
  EXPECT_EQ(defaultConfigFor("cursor"), "{}");
}

}  // namespace
}  // namespace deck::toolconfig
