#include "validator/validator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace deck::validator {
namespace {

using Json = nlohmann::ordered_json;
using Finding = std::pair<std::string, std::string>;

std::vector<Finding> Findings(const ValidationResult& r) {
  std::vector<Finding> out;
  if (r.Errors) {
    for (const auto& e : *r.Errors) out.emplace_back(e.Field, e.Message);
  }
  EXPECT_EQ(r.Valid, out.empty());
  return out;
}

// One edit of a tool's default document and the findings it must give.
template <class D>
struct Case {
  std::string name;
  std::function<void(D&)> edit;
  std::vector<Finding> want;
};

template <class D>
void Check(const std::vector<Case<D>>& cases, D (*fresh)(), ValidationResult (Validator::*check)(const D*) const) {
  for (const auto& c : cases) {
    D doc = fresh();
    c.edit(doc);
    EXPECT_EQ(Findings((Validator{}.*check)(&doc)), c.want) << c.name;
  }
}

TEST(ValidatorTest, DefaultsAreValidButZeroClawWantsAKey) {
  Validator v;
  auto claude = config::DefaultClaudeConfig();
  auto codex = config::DefaultCodexConfig();
  auto gemini = config::DefaultGeminiConfig();
  auto pico = config::DefaultPicoClawConfig();
  auto null = config::DefaultNullClawConfig();
  auto open = config::DefaultOpenClawConfig();
  for (const auto& r : {v.ValidateClaudeConfig(&claude), v.ValidateCodexConfig(&codex), v.ValidateGeminiConfig(&gemini),
                        v.ValidatePicoClawConfig(&pico), v.ValidateNullClawConfig(&null), v.ValidateOpenClawConfig(&open)}) {
    EXPECT_EQ(json::Marshal(Json(r), {.indent = ""}), R"({"valid":true,"errors":null})");
  }
  auto zero = config::DefaultZeroClawConfig();
  EXPECT_EQ(json::Marshal(Json(v.ValidateZeroClawConfig(&zero)), {.indent = ""}),
            R"({"valid":false,"errors":[{"field":"provider.api_key",)"
            R"("message":"api_key is recommended; ensure it is set or provided via environment variable"}]})");
}

TEST(ValidatorTest, NullDocumentsGiveOneErrorOnConfig) {
  Validator v;
  const std::pair<ValidationResult, std::string> cases[] = {
      {v.ValidateClaudeConfig(nullptr), "Claude config must not be nil"},
      {v.ValidateCodexConfig(nullptr), "Codex config must not be nil"},
      {v.ValidateGeminiConfig(nullptr), "Gemini config must not be nil"},
      {v.ValidatePicoClawConfig(nullptr), "PicoClaw config must not be nil"},
      {v.ValidateNullClawConfig(nullptr), "NullClaw config must not be nil"},
      {v.ValidateZeroClawConfig(nullptr), "ZeroClaw config must not be nil"},
      {v.ValidateOpenClawConfig(nullptr), "OpenClaw config must not be nil"},
  };
  for (const auto& [r, msg] : cases) EXPECT_EQ(Findings(r), (std::vector<Finding>{{"config", msg}}));
}

TEST(ValidatorTest, ModelFamily) {
  const std::vector<std::string> prefixes = {"gpt-4o", "claude-opus-4", "claude-", "claude", "gemini-2.5-pro"};
  struct Row {
    std::string model;
    std::string family;
    bool want;
  };
  const Row rows[] = {
      {"claude-sonnet-4-20250514", "claude-", true},
      {"anthropic/claude-sonnet-4", "claude-", true},
      {"bedrock/eu/claude-3-haiku", "claude-", true},
      {"vendor-claude-opus-4-x", "claude-", true},  // a family prefix of the table occurs inside
      {"vendor-claude-x", "claude-", true},         // "claude-" itself is a table prefix here
      {"openai/gpt-4o-claude", "claude-", false},
      {"gpt-4o", "claude-", false},
      {"my-gemini-2.5-pro", "gemini-", true},
      {"gemini-2.0-flash", "gemini-", true},
      {"google/gemini-exp", "gemini-", true},
      {"gemini", "gemini-", false},
  };
  for (const auto& r : rows) EXPECT_EQ(knownFamilyModel(r.model, r.family, prefixes), r.want) << r.model;
  // A shorter prefix than the family never counts.
  EXPECT_FALSE(knownFamilyModel("xclaudey", "claude-", {"claude"}));
  // The real price table knows the Claude names.
  EXPECT_TRUE(Validator{}.isValidClaudeModel("claude-opus-4-5"));
  EXPECT_FALSE(Validator{}.isValidClaudeModel("gpt-4o"));
}

TEST(ValidatorTest, ClaudeChecks) {
  using D = config::ClaudeConfig;
  const std::string url = "must be a valid http:// or https:// URL";
  Check<D>({
             {"no model", [](D& d) { d.Model.clear(); }, {{"model", "model is required"}}},
             {"other family", [](D& d) { d.Model = "gpt-4o"; }, {{"model", "unknown model: gpt-4o"}}},
             {"provider path", [](D& d) { d.Model = "anthropic/claude-sonnet-4-20250514"; }, {}},
             {"key", [](D& d) { d.APIKey = "ak-1"; }, {{"apiKey", "invalid API key format"}}},
             {"good key", [](D& d) { d.APIKey = "sk-ant-1"; }, {}},
             {"tokens 0", [](D& d) { d.MaxTokens = 0; }, {}},
             {"tokens max", [](D& d) { d.MaxTokens = 200000; }, {}},
             {"tokens over", [](D& d) { d.MaxTokens = 200001; }, {{"maxTokens", "maxTokens exceeds maximum (200000)"}}},
             {"tokens negative", [](D& d) { d.MaxTokens = -1; }, {{"maxTokens", "maxTokens must be positive"}}},
             {"sandbox off", [](D& d) { d.Sandbox.Type = "vm"; }, {}},
             {"sandbox on", [](D& d) { d.Sandbox = {true, "vm", "", {}}; }, {{"sandbox.type", "invalid sandbox type: vm"}}},
             {"endpoint ftp", [](D& d) { d.Advanced.APIEndpoint = "ftp://h"; }, {{"advanced.apiEndpoint", url}}},
             {"endpoint no host", [](D& d) { d.Advanced.APIEndpoint = "http://"; }, {{"advanced.apiEndpoint", url}}},
             {"endpoint bare", [](D& d) { d.Advanced.APIEndpoint = "api.example.com"; }, {{"advanced.apiEndpoint", url}}},
             {"endpoint upper", [](D& d) { d.Advanced.APIEndpoint = "HTTPS://api.example.com/v1"; }, {}},
             {"timeout 0", [](D& d) { d.Advanced.Timeout = 0; }, {}},
             {"timeout 5", [](D& d) { d.Advanced.Timeout = 5; }, {}},
             {"timeout 3600", [](D& d) { d.Advanced.Timeout = 3600; }, {}},
             {"timeout 4", [](D& d) { d.Advanced.Timeout = 4; }, {{"advanced.timeout", "timeout must be between 5 and 3600 seconds"}}},
             {"timeout 3601", [](D& d) { d.Advanced.Timeout = 3601; },
              {{"advanced.timeout", "timeout must be between 5 and 3600 seconds"}}},
             {"all at once, in order",
              [](D& d) {
                d.Model = "";
                d.APIKey = "x";
                d.MaxTokens = -5;
                d.Advanced.Timeout = 1;
              },
              {{"model", "model is required"},
               {"apiKey", "invalid API key format"},
               {"maxTokens", "maxTokens must be positive"},
               {"advanced.timeout", "timeout must be between 5 and 3600 seconds"}}},
         },
         config::DefaultClaudeConfig, &Validator::ValidateClaudeConfig);
}

TEST(ValidatorTest, CodexChecks) {
  using D = config::CodexConfig;
  Check<D>({
             {"no model", [](D& d) { d.Model.clear(); }, {{"model", "model is required"}}},
             {"any model name", [](D& d) { d.Model = "whatever"; }, {}},
             {"empty approval", [](D& d) { d.ApprovalMode.clear(); }, {{"approvalMode", "invalid approval mode: "}}},
             {"bad approval", [](D& d) { d.ApprovalMode = "yolo"; }, {{"approvalMode", "invalid approval mode: yolo"}}},
             {"bad provider", [](D& d) { d.Provider.Type = "x"; }, {{"provider.type", "invalid provider type: x"}}},
             {"azure bare", [](D& d) { d.Provider.Type = "azure"; },
              {{"provider.azureDeployment", "azure deployment is required for Azure provider"},
               {"provider.baseUrl", "base URL is required for Azure provider"}}},
             {"azure set", [](D& d) { d.Provider = {"azure", "https://x.openai.azure.com", "dep", ""}; }, {}},
             {"network", [](D& d) { d.Security.NetworkAccess = "lan"; }, {{"security.networkAccess", "invalid network access: lan"}}},
             {"key", [](D& d) { d.APIKey = "key"; }, {{"apiKey", "OpenAI API key should start with sk-"}}},
             {"history negative", [](D& d) { d.History.MaxEntries = -1; }, {{"history.maxEntries", "maxEntries must not be negative"}}},
             {"history max", [](D& d) { d.History.MaxEntries = 100000; }, {}},
             {"history over", [](D& d) { d.History.MaxEntries = 100001; },
              {{"history.maxEntries", "maxEntries must not exceed 100000"}}},
             {"base url", [](D& d) { d.Provider.BaseURL = "localhost:8080"; },
              {{"provider.baseUrl", "must be a valid http:// or https:// URL"}}},
         },
         config::DefaultCodexConfig, &Validator::ValidateCodexConfig);
}

TEST(ValidatorTest, GeminiChecks) {
  using D = config::GeminiConfig;
  Check<D>({
             {"no model", [](D& d) { d.Model.clear(); }, {{"model", "model is required"}}},
             {"other family", [](D& d) { d.Model = "claude-opus-4"; }, {{"model", "unknown model: claude-opus-4"}}},
             {"auth", [](D& d) { d.Auth.Type = "token"; }, {{"auth.type", "invalid auth type: token"}}},
             {"key", [](D& d) { d.APIKey = "sk-1"; }, {{"apiKey", "Google API key typically starts with AIza"}}},
             {"key under oauth", [](D& d) {
                d.Auth.Type = "oauth";
                d.APIKey = "sk-1";
              }, {}},
             {"theme", [](D& d) { d.Display.Theme = "blue"; }, {{"display.theme", "invalid theme: blue"}}},
             {"size", [](D& d) { d.Behavior.MaxFileSize = -1; }, {{"behavior.maxFileSize", "maxFileSize must be positive"}}},
         },
         config::DefaultGeminiConfig, &Validator::ValidateGeminiConfig);
}

TEST(ValidatorTest, ClawModelLists) {
  using D = config::PicoClawConfig;
  auto entry = [](std::string name, std::string base, std::string model) {
    return config::PicoClawModel{std::move(name), std::move(base), "", std::move(model)};
  };
  Check<D>({
             {"empty list", [](D& d) { d.ModelList = std::vector<config::PicoClawModel>{}; },
              {{"model_list", "model_list must contain at least one model"}}},
             {"absent list", [](D& d) { d.ModelList.reset(); }, {{"model_list", "model_list must contain at least one model"}}},
             {"names",
              [&](D& d) {
                d.ModelList = std::vector{entry("a", "", "m"), entry("a", "", "m"), entry("", "", "m"), entry("a", "", "m")};
                d.Agents.Defaults.ModelName = "m";
              },
              {{"model_list[1].name", "duplicate model name: a"},
               {"model_list[2].name", "model name is required"},
               {"model_list[3].name", "duplicate model name: a"}}},
             {"bases",
              [&](D& d) {
                d.ModelList = std::vector{entry("a", "/v1", "m"), entry("b", "https://h/v1", "m"),
                                          entry("c", "api.example.com/v1", "m"), entry("d", "localhost:8080/v1", "m")};
                d.Agents.Defaults.ModelName = "m";
              },
              {{"model_list[2].api_base", "invalid URL: api.example.com/v1"}}},
             {"defaults name by model_name, not name",
              [&](D& d) {
                d.ModelList = std::vector{entry("m", "", "x")};
                d.Agents.Defaults.ModelName = "m";
              },
              {{"agents.defaults.model_name", R"(model_name "m" not found in any model_list entry)"}}},
             {"defaults empty", [](D& d) { d.Agents.Defaults.ModelName.clear(); }, {}},
         },
         config::DefaultPicoClawConfig, &Validator::ValidatePicoClawConfig);
  config::NullClawConfig null = config::DefaultNullClawConfig();
  null.ModelList->front().Name.clear();
  EXPECT_EQ(Findings(Validator{}.ValidateNullClawConfig(&null)),
            (std::vector<Finding>{{"model_list[0].name", "model name is required"}}));
}

TEST(ValidatorTest, Ports) {
  using Z = config::ZeroClawConfig;
  using O = config::OpenClawConfig;
  auto keyed = [] {
    Z z = config::DefaultZeroClawConfig();
    z.Provider.APIKey = "k";
    return z;
  };
  Check<Z>({
             {"zero unset", [](Z& d) { d.Gateway.Port = 0; }, {}},
             {"top", [](Z& d) { d.Gateway.Port = 65535; }, {}},
             {"over", [](Z& d) { d.Gateway.Port = 65536; }, {{"gateway.port", "port must be in range 1–65535, got 65536"}}},
             {"negative", [](Z& d) { d.Gateway.Port = -1; }, {{"gateway.port", "port must be in range 1–65535, got -1"}}},
         },
         +keyed, &Validator::ValidateZeroClawConfig);
  Check<O>({
             {"zero", [](O& d) { d.Gateway.Port = 0; }, {{"gateway.port", "port must be in range 1–65535, got 0"}}},
             {"over", [](O& d) { d.Gateway.Port = 65536; }, {{"gateway.port", "port must be in range 1–65535, got 65536"}}},
             {"empty type", [](O& d) { d.Provider.Type.clear(); }, {}},
             {"bad type", [](O& d) { d.Provider.Type = "x"; },
              {{"provider.type", R"(invalid provider type "x" (expected: anthropic, openai, custom))"}}},
         },
         config::DefaultOpenClawConfig, &Validator::ValidateOpenClawConfig);
}

}  // namespace
}  // namespace deck::validator
