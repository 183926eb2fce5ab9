#include "toolhealth/toolhealth.h"

#include <algorithm>
#include <map>
#include <optional>
#include <regex>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include "base/fmt.h"
#include "base/strings.h"
#include "cfgedit/jsontree.h"
#include "toolconfig/toolconfig.h"

namespace deck::toolhealth {

namespace {

using Json = nlohmann::json;

void raise(HealthResult& r, std::string_view status, std::string issue) {
  // Status never falls: a yellow finding after a red one leaves red.
  if (r.status != kRed) r.status = std::string(status);
  r.issues.push_back(std::move(issue));
}

void yellow(HealthResult& r, std::string issue) { raise(r, kYellow, std::move(issue)); }
void red(HealthResult& r, std::string issue) { raise(r, kRed, std::move(issue)); }

bool set(std::string_view v) { return !v.empty(); }
bool setTrimmed(std::string_view v) { return !TrimSpace(v).empty(); }

// --- JSON: the whole text strictly (nlohmann would skip a byte-order mark,
// the tools' readers do not). An OpenCode .jsonc file is JSONC by name.
std::optional<Json> parseJSON(std::string_view text, bool jsonc) {
  std::string blanked;
  if (jsonc) {
    blanked = cfgedit::ToJSON(text);
    text = blanked;
  } else if (text.starts_with("\xEF\xBB\xBF")) {
    return std::nullopt;
  }
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

const Json* jat(const Json* cur, std::initializer_list<std::string_view> path) {
  for (auto key : path) {
    if (!cur || !cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

// A string member's value; a number, boolean, list or null reads as "".
std::string jstr(const Json& doc, std::initializer_list<std::string_view> path) {
  const Json* v = jat(&doc, path);
  return v && v->is_string() ? v->get<std::string>() : "";
}

// --- TOML
std::string tstr(const toml::table* t, std::string_view key) {
  if (!t) return "";
  auto v = t->get_as<std::string>(key);
  return v ? v->get() : "";
}

const toml::table* ttable(const toml::table* t, std::string_view key) { return t ? t->get_as<toml::table>(key) : nullptr; }

// --- checks

constexpr std::array<std::string_view, 3> kAnthropicCloudDomains = {"anthropic.com", "claude.ai", "claude.com"};

void checkQuarnHealth(const Json& doc, HealthResult& r) {
  std::string base = jstr(doc, {"env", "QUARN_BASE_URL"});
  if (!set(base)) base = jstr(doc, {"env", "ANTHROPIC_BASE_URL"});
  bool key = set(jstr(doc, {"env", "QUARN_API_KEY"})) || set(jstr(doc, {"env", "ANTHROPIC_AUTH_TOKEN"})) ||
             set(jstr(doc, {"env", "ANTHROPIC_API_KEY"}));
  std::string lowered = ToLowerASCII(base);
  for (auto domain : kAnthropicCloudDomains) {
    if (lowered.find(domain) != std::string::npos) {
      red(r, "refusing Anthropic cloud URL \u2014 set company QUARN_BASE_URL");
      return;
    }
  }
  if (!set(base) && !key) yellow(r, "QUARN_BASE_URL and QUARN_API_KEY / ANTHROPIC_AUTH_TOKEN all empty");
}

void checkClaudeHealth(const Json& doc, HealthResult& r) {
  if (!set(jstr(doc, {"env", "ANTHROPIC_API_KEY"})) && !set(jstr(doc, {"env", "ANTHROPIC_AUTH_TOKEN"})) &&
      !set(jstr(doc, {"env", "ANTHROPIC_BASE_URL"}))) {
    yellow(r, "ANTHROPIC_API_KEY/ANTHROPIC_AUTH_TOKEN and ANTHROPIC_BASE_URL all empty");
  }
}

void checkCodexHealth(const toml::table& doc, HealthResult& r) {
  std::vector<std::string> ids;
  if (const toml::table* providers = ttable(&doc, "model_providers")) {
    for (const auto& [k, v] : *providers) ids.emplace_back(k.str());
    std::sort(ids.begin(), ids.end());
    for (const auto& id : ids) {
      const toml::table* p = ttable(providers, id);
      if (p && tstr(p, "wire_api") == "chat" && p->get_as<std::string>("wire_api")) {
        red(r, "model_providers." + id +
                   ": wire_api = \"chat\" is no longer supported by Codex (use \"responses\"; reconnect to the "
                   "gateway to migrate)");
      }
      if (!set(tstr(p, "name"))) red(r, "model_providers." + id + ": provider name must not be empty (Codex refuses to load)");
    }
  }
  if (r.status == kRed) return;
  if (!set(tstr(&doc, "model"))) yellow(r, "model is empty");
}

void checkGeminiHealth(const Json& doc, HealthResult& r) {
  if (!set(jstr(doc, {"model", "name"}))) yellow(r, "model.name is missing");
}

void checkAntigravityHealth(const Json& doc, HealthResult& r) {
  if (!setTrimmed(jstr(doc, {"apiKey"})) && !setTrimmed(jstr(doc, {"apiEndpoint"}))) {
    yellow(r, "apiKey and apiEndpoint both empty");
  }
  if (!setTrimmed(jstr(doc, {"model", "name"}))) yellow(r, "model.name is missing");
}

void checkOpenCodeHealth(const Json& doc, HealthResult& r) {
  if (!setTrimmed(jstr(doc, {"model"}))) yellow(r, "model is empty");
}

// Whether a plain (unquoted) YAML scalar resolves to null, a boolean or a
// number under the core schema rather than to text.
bool plainNonString(const std::string& v) {
  static const std::regex kNonString(
      R"(~|null|Null|NULL|true|True|TRUE|false|False|FALSE|[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+|)"
      R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))");
  return v.empty() || std::regex_match(v, kNonString);
}

// A string member of a mapping; numbers, booleans, null and collections read as "".
std::string ystr(const YAML::Node& doc, const char* key) {
  if (!doc.IsMap()) return "";
  const YAML::Node v = static_cast<const YAML::Node&>(doc)[key];  // const: a missing key adds nothing
  if (!v || !v.IsScalar()) return "";
  std::string text = v.as<std::string>();
  if (v.Tag() == "?" && plainNonString(text)) return "";
  return text;
}

void checkAiderHealth(const YAML::Node& doc, HealthResult& r) {
  if (!setTrimmed(ystr(doc, "anthropic-api-key")) && !setTrimmed(ystr(doc, "openai-api-key"))) {
    yellow(r, "anthropic-api-key and openai-api-key both empty");
  }
}

void checkClawHealth(const Json& doc, HealthResult& r) {
  const Json* list = jat(&doc, {"model_list"});
  if (!list || !list->is_array() || list->empty()) {
    yellow(r, "no models configured");
    return;
  }
  for (size_t i = 0; i < list->size(); ++i) {
    const Json& e = (*list)[i];
    if (!setTrimmed(jstr(e, {"api_base"}))) yellow(r, Sprintf("model_list[%d].api_base is empty", i));
    if (!setTrimmed(jstr(e, {"model_name"}))) yellow(r, Sprintf("model_list[%d].model_name is empty", i));
  }
}

// The three provider and gateway steps the ZeroClaw and OpenClaw checks share.
void providerAndPort(std::string_view apiKey, std::string_view model, bool portPositive, HealthResult& r) {
  if (!setTrimmed(apiKey)) yellow(r, "provider.api_key is empty");
  if (!setTrimmed(model)) yellow(r, "provider.model is empty");
  if (!portPositive) yellow(r, "gateway.port is missing or zero");
}

void checkZeroClawHealth(const toml::table& doc, HealthResult& r) {
  const toml::table* provider = ttable(&doc, "provider");
  const toml::node* port = nullptr;
  if (const toml::table* gw = ttable(&doc, "gateway")) port = gw->get("port");
  bool positive = false;
  if (port) {
    if (auto i = port->value_exact<int64_t>()) positive = *i > 0;
    else if (auto f = port->value_exact<double>()) positive = *f > 0;
  }
  providerAndPort(tstr(provider, "api_key"), tstr(provider, "model"), positive, r);
}

void checkOpenClawHealth(const Json& doc, HealthResult& r) {
  const Json* port = jat(&doc, {"gateway", "port"});
  bool positive = port && port->is_number() && port->get<double>() > 0;
  providerAndPort(jstr(doc, {"provider", "api_key"}), jstr(doc, {"provider", "model"}), positive, r);
}

using JSONCheck = void (*)(const Json&, HealthResult&);
using TOMLCheck = void (*)(const toml::table&, HealthResult&);

const std::map<std::string_view, JSONCheck>& jsonChecks() {
  static const std::map<std::string_view, JSONCheck> checks = {
      {"quarn", checkQuarnHealth},       {"claude", checkClaudeHealth},         {"gemini", checkGeminiHealth},
      {"antigravity", checkAntigravityHealth}, {"opencode", checkOpenCodeHealth}, {"picoclaw", checkClawHealth},
      {"nullclaw", checkClawHealth},     {"openclaw", checkOpenClawHealth},
  };
  return checks;
}

const std::map<std::string_view, TOMLCheck>& tomlChecks() {
  static const std::map<std::string_view, TOMLCheck> checks = {
      {"codex", checkCodexHealth},
      {"zeroclaw", checkZeroClawHealth},
  };
  return checks;
}

void runCheck(std::string_view tool, const toolconfig::ToolConfigInfo& info, HealthResult& r) {
  if (auto it = jsonChecks().find(tool); it != jsonChecks().end()) {
    auto doc = parseJSON(info.content, tool == "opencode" && HasSuffix(info.path, ".jsonc"));
    if (!doc) return red(r, "invalid JSON format");
    return it->second(*doc, r);
  }
  if (auto it = tomlChecks().find(tool); it != tomlChecks().end()) {
    toml::table doc;
    try {
      doc = toml::parse(info.content);
    } catch (const toml::parse_error&) {
      return red(r, "invalid TOML format");
    }
    return it->second(doc, r);
  }
  YAML::Node doc;
  try {
    doc = YAML::Load(info.content);
  } catch (const YAML::Exception&) {
    return red(r, "invalid YAML format");
  }
  checkAiderHealth(doc, r);
}

}  // namespace

HealthResult CheckTool(std::string_view tool) {
  HealthResult r{std::string(tool), std::string(kGreen), {}};
  if (std::find(SupportedTools.begin(), SupportedTools.end(), tool) == SupportedTools.end()) {
    red(r, "unsupported/unmanaged tool: " + std::string(tool) + " (no health check is registered for it)");
    return r;
  }
  auto info = toolconfig::ReadConfig(tool);
  if (!info) {
    red(r, "config read error: " + info.error().message());
    return r;
  }
  if (!info->exists) {
    // aider's file is optional; the template of a missing file is never checked.
    if (tool != "aider") red(r, "config file not found");
    return r;
  }
  runCheck(tool, *info, r);
  return r;
}

}  // namespace deck::toolhealth
