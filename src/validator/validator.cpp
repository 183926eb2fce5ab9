#include "validator/validator.h"

#include <algorithm>
#include <initializer_list>
#include <set>

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/strings.h"
#include "base/url.h"
#include "pricing/pricing.h"

namespace deck::validator {

namespace {

using Json = nlohmann::ordered_json;

// Secret keys of OpenAI (and Anthropic) begin with these three characters,
// Google API keys with these four.
constexpr std::string_view kOpenAIKeyPrefix = "sk-";
constexpr std::string_view kGoogleKeyPrefix = "AIza";
constexpr std::string_view kURLMessage = "must be a valid http:// or https:// URL";

bool OneOf(std::string_view v, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

bool WebAddress(std::string_view raw) {
  auto u = ParseURL(raw);
  if (!u) return false;
  std::string scheme = ToLower(u->scheme);
  return (scheme == "http" || scheme == "https") && !u->host.empty();
}

// An absolute URI (scheme, colon, the rest) or an absolute path.
bool AbsoluteURIOrPath(std::string_view raw) {
  auto u = ParseURL(raw);
  if (!u) return false;
  return !u->scheme.empty() || HasPrefix(raw, "/");
}

ValidationResult Nil(std::string_view tool) {
  ValidationResult r;
  r.addError("config", Sprintf("%s config must not be nil", tool));
  return r;
}

template <class D>
ValidationResult ClawModels(const D* doc, std::string_view tool) {
  if (doc == nullptr) return Nil(tool);
  ValidationResult r;
  static const std::vector<typename std::remove_cvref_t<decltype(*doc->ModelList)>::value_type> kNone;
  const auto& models = doc->ModelList ? *doc->ModelList : kNone;
  if (models.empty()) r.addError("model_list", "model_list must contain at least one model");
  std::set<std::string> seen;
  for (size_t i = 0; i < models.size(); ++i) {
    const auto& m = models[i];
    if (!m.Name.empty()) {
      if (!seen.insert(m.Name).second) {
        r.addError(Sprintf("model_list[%d].name", i), Sprintf("duplicate model name: %s", m.Name));
      }
    } else {
      r.addError(Sprintf("model_list[%d].name", i), "model name is required");
    }
    if (!m.APIBase.empty() && !AbsoluteURIOrPath(m.APIBase)) {
      r.addError(Sprintf("model_list[%d].api_base", i), Sprintf("invalid URL: %s", m.APIBase));
    }
  }
  const std::string& wanted = doc->Agents.Defaults.ModelName;
  if (!wanted.empty() && !models.empty()) {
    bool found = std::any_of(models.begin(), models.end(), [&](const auto& m) { return m.ModelName == wanted; });
    if (!found) {
      r.addError("agents.defaults.model_name", Sprintf("model_name %q not found in any model_list entry", wanted));
    }
  }
  return r;
}

std::string PortOutOfRange(int64_t port) { return Sprintf("port must be in range 1–65535, got %d", port); }

}  // namespace

void ValidationResult::addError(std::string field, std::string message) {
  if (!Errors) Errors.emplace();
  Errors->push_back(ValidationError{std::move(field), std::move(message)});
  Valid = false;
}

void to_json(Json& j, const ValidationResult& r) {
  j = Json::object();
  j["valid"] = r.Valid;
  if (!r.Errors) {
    j["errors"] = nullptr;
    return;
  }
  Json list = Json::array();
  for (const auto& e : *r.Errors) list.push_back(Json{{"field", e.Field}, {"message", e.Message}});
  j["errors"] = std::move(list);
}

void from_json(const Json& j, ValidationResult& r) {
  r = ValidationResult{};
  r.Valid = j.value("valid", false);
  auto errors = j.find("errors");
  if (errors == j.end() || !errors->is_array()) return;
  r.Errors.emplace();
  for (const auto& e : *errors) r.Errors->push_back({e.value("field", std::string()), e.value("message", std::string())});
}

bool knownFamilyModel(std::string_view model, std::string_view family, const std::vector<std::string>& prefixes) {
  for (const auto& p : prefixes) {
    if (p.size() >= family.size() && HasPrefix(p, family) && model.find(p) != std::string_view::npos) return true;
  }
  size_t slash = model.rfind('/');
  std::string_view last = slash == std::string_view::npos ? model : model.substr(slash + 1);
  return HasPrefix(last, family);
}

bool Validator::isValidClaudeModel(std::string_view model) const {
  return knownFamilyModel(model, "claude-", pricing::Prefixes());
}

bool Validator::isValidGeminiModel(std::string_view model) const {
  return knownFamilyModel(model, "gemini-", pricing::Prefixes());
}

ValidationResult Validator::ValidateClaudeConfig(const config::ClaudeConfig* doc) const {
  if (doc == nullptr) return Nil("Claude");
  ValidationResult r;
  const auto& c = *doc;
  if (c.Model.empty()) {
    r.addError("model", "model is required");
  } else if (!isValidClaudeModel(c.Model)) {
    r.addError("model", Sprintf("unknown model: %s", c.Model));
  }
  if (!c.APIKey.empty() && !HasPrefix(c.APIKey, kOpenAIKeyPrefix)) r.addError("apiKey", "invalid API key format");
  if (c.MaxTokens < 0) {
    r.addError("maxTokens", "maxTokens must be positive");
  } else if (c.MaxTokens > 200000) {
    r.addError("maxTokens", "maxTokens exceeds maximum (200000)");
  }
  if (c.Sandbox.Enabled && !OneOf(c.Sandbox.Type, {"docker", "wsl", "none"})) {
    r.addError("sandbox.type", Sprintf("invalid sandbox type: %s", c.Sandbox.Type));
  }
  if (!c.Advanced.APIEndpoint.empty() && !WebAddress(c.Advanced.APIEndpoint)) {
    r.addError("advanced.apiEndpoint", std::string(kURLMessage));
  }
  if (c.Advanced.Timeout != 0 && (c.Advanced.Timeout < 5 || c.Advanced.Timeout > 3600)) {
    r.addError("advanced.timeout", "timeout must be between 5 and 3600 seconds");
  }
  return r;
}

ValidationResult Validator::ValidateCodexConfig(const config::CodexConfig* doc) const {
  if (doc == nullptr) return Nil("Codex");
  ValidationResult r;
  const auto& c = *doc;
  if (c.Model.empty()) r.addError("model", "model is required");
  if (!OneOf(c.ApprovalMode, {"suggest", "auto-edit", "full-auto"})) {
    r.addError("approvalMode", Sprintf("invalid approval mode: %s", c.ApprovalMode));
  }
  if (!OneOf(c.Provider.Type, {"openai", "azure", "openrouter", "custom"})) {
    r.addError("provider.type", Sprintf("invalid provider type: %s", c.Provider.Type));
  }
  if (c.Provider.Type == "azure") {
    if (c.Provider.AzureDeployment.empty()) {
      r.addError("provider.azureDeployment", "azure deployment is required for Azure provider");
    }
    if (c.Provider.BaseURL.empty()) r.addError("provider.baseUrl", "base URL is required for Azure provider");
  }
  if (!OneOf(c.Security.NetworkAccess, {"off", "local", "full"})) {
    r.addError("security.networkAccess", Sprintf("invalid network access: %s", c.Security.NetworkAccess));
  }
  if (!c.APIKey.empty() && !HasPrefix(c.APIKey, kOpenAIKeyPrefix)) {
    r.addError("apiKey", Sprintf("OpenAI API key should start with %s", kOpenAIKeyPrefix));
  }
  if (c.History.MaxEntries < 0) {
    r.addError("history.maxEntries", "maxEntries must not be negative");
  } else if (c.History.MaxEntries > 100000) {
    r.addError("history.maxEntries", "maxEntries must not exceed 100000");
  }
  if (!c.Provider.BaseURL.empty() && !WebAddress(c.Provider.BaseURL)) {
    r.addError("provider.baseUrl", std::string(kURLMessage));
  }
  return r;
}

ValidationResult Validator::ValidateGeminiConfig(const config::GeminiConfig* doc) const {
  if (doc == nullptr) return Nil("Gemini");
  ValidationResult r;
  const auto& c = *doc;
  if (c.Model.empty()) {
    r.addError("model", "model is required");
  } else if (!isValidGeminiModel(c.Model)) {
    r.addError("model", Sprintf("unknown model: %s", c.Model));
  }
  if (!OneOf(c.Auth.Type, {"api_key", "oauth", "adc"})) r.addError("auth.type", Sprintf("invalid auth type: %s", c.Auth.Type));
  if (c.Auth.Type == "api_key" && !c.APIKey.empty() && !HasPrefix(c.APIKey, kGoogleKeyPrefix)) {
    r.addError("apiKey", Sprintf("Google API key typically starts with %s", kGoogleKeyPrefix));
  }
  if (!OneOf(c.Display.Theme, {"dark", "light", "auto"})) r.addError("display.theme", Sprintf("invalid theme: %s", c.Display.Theme));
  if (c.Behavior.MaxFileSize < 0) r.addError("behavior.maxFileSize", "maxFileSize must be positive");
  return r;
}

ValidationResult Validator::ValidatePicoClawConfig(const config::PicoClawConfig* doc) const {
  return ClawModels(doc, "PicoClaw");
}

ValidationResult Validator::ValidateNullClawConfig(const config::NullClawConfig* doc) const {
  return ClawModels(doc, "NullClaw");
}

ValidationResult Validator::ValidateZeroClawConfig(const config::ZeroClawConfig* doc) const {
  if (doc == nullptr) return Nil("ZeroClaw");
  ValidationResult r;
  if (doc->Gateway.Port != 0 && (doc->Gateway.Port < 1 || doc->Gateway.Port > 65535)) {
    r.addError("gateway.port", PortOutOfRange(doc->Gateway.Port));
  }
  if (doc->Provider.APIKey.empty()) {
    r.addError("provider.api_key", "api_key is recommended; ensure it is set or provided via environment variable");
  }
  return r;
}

ValidationResult Validator::ValidateOpenClawConfig(const config::OpenClawConfig* doc) const {
  if (doc == nullptr) return Nil("OpenClaw");
  ValidationResult r;
  if (doc->Gateway.Port < 1 || doc->Gateway.Port > 65535) r.addError("gateway.port", PortOutOfRange(doc->Gateway.Port));
  if (!doc->Provider.Type.empty() && !OneOf(doc->Provider.Type, {"anthropic", "openai", "custom"})) {
    r.addError("provider.type", Sprintf("invalid provider type %q (expected: anthropic, openai, custom)", doc->Provider.Type));
  }
  return r;
}

}  // namespace deck::validator
