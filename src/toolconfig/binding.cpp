#include "toolconfig/binding.h"

#include <map>
#include <optional>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "base/files.h"
#include "base/strings.h"
#include "codexenv/codexenv.h"
#include "geminienv/geminienv.h"
#include "toolconfig/toolconfig.h"

namespace deck::toolconfig {

namespace {

using Json = nlohmann::json;

// Plain JSON only: nlohmann would skip a byte-order mark, the tools' own
// strict readers do not.
std::optional<Json> parseJSON(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

std::optional<toml::table> parseTOML(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

// The string at a path of object members; anything else is empty.
std::string jstr(const Json& doc, std::initializer_list<std::string_view> path) {
  const Json* cur = &doc;
  for (auto key : path) {
    if (!cur->is_object()) return "";
    auto it = cur->find(key);
    if (it == cur->end()) return "";
    cur = &*it;
  }
  return cur->is_string() ? cur->get<std::string>() : "";
}

std::string tstr(const toml::table* t, std::string_view key) {
  if (!t) return "";
  auto v = t->get_as<std::string>(key);
  return v ? v->get() : "";
}

const toml::table* ttable(const toml::table* t, std::string_view key) { return t ? t->get_as<toml::table>(key) : nullptr; }

std::string lower(std::string_view s) { return ToLower(s); }

std::string trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

EndpointModel parseQuarnConfig(std::string_view text) {
  auto doc = parseJSON(text);
  if (!doc) return {};
  std::string endpoint = jstr(*doc, {"env", "QUARN_BASE_URL"});
  if (endpoint.empty()) endpoint = jstr(*doc, {"env", "ANTHROPIC_BASE_URL"});
  return {endpoint, jstr(*doc, {"model"})};
}

EndpointModel parseClaudeConfig(std::string_view text) {
  auto doc = parseJSON(text);
  if (!doc) return {};
  return {jstr(*doc, {"env", "ANTHROPIC_BASE_URL"}), jstr(*doc, {"model"})};
}

EndpointModel parseCodexConfig(std::string_view text) {
  auto doc = parseTOML(text);
  if (!doc) return {};
  const toml::table* providers = ttable(&*doc, "model_providers");
  std::vector<std::string> names;
  if (auto active = tstr(&*doc, "model_provider"); !active.empty()) names.push_back(active);
  names.emplace_back("custom");
  std::string endpoint;
  for (const auto& name : names) {
    const toml::table* entry = ttable(providers, name);
    if (entry && entry->get_as<std::string>("base_url")) {
      endpoint = tstr(entry, "base_url");
      break;
    }
  }
  return {endpoint, tstr(&*doc, "model")};
}

EndpointModel parseGeminiConfig(std::string_view text) {
  auto doc = parseJSON(text);
  if (!doc) return {};
  return {jstr(*doc, {"apiEndpoint"}), jstr(*doc, {"model", "name"})};
}

EndpointModel parseClawConfig(std::string_view text) {
  auto doc = parseJSON(text);
  if (!doc || !doc->is_object()) return {};
  auto it = doc->find("model_list");
  if (it == doc->end() || !it->is_array() || it->empty() || !(*it)[0].is_object()) return {};
  const Json& first = (*it)[0];
  return {jstr(first, {"api_base"}), jstr(first, {"model_name"})};
}

EndpointModel parseZeroClawConfig(std::string_view text) {
  auto doc = parseTOML(text);
  if (!doc) return {};
  const toml::table* provider = ttable(&*doc, "provider");
  return {tstr(provider, "base_url"), tstr(provider, "model")};
}

EndpointModel parseOpenClawConfig(std::string_view text) {
  auto doc = parseJSON(text);
  if (!doc) return {};
  return {jstr(*doc, {"provider", "base_url"}), jstr(*doc, {"provider", "model"})};
}

bool isToolBoundToGateway(std::string_view tool, std::string_view gatewayBaseURL) {
  if (tool == "gemini" || tool == "codex") {
    auto home = HomeDir();
    if (!home) return false;
    if (tool == "gemini") {
      auto c = geminienv::ReadConnection(*home);
      return c.connected && geminienv::SameOrigin(c.baseURL, gatewayBaseURL);
    }
    auto c = codexenv::ReadConnection(codexenv::Home(*home, [](std::string_view n) { return Getenv(n); }));
    return c.Connected && geminienv::SameOrigin(c.BaseURL, gatewayBaseURL);
  }
  auto info = ReadConfig(tool);
  if (!info || !info->exists) return false;
  return lower(info->content).find(lower(trimTrailingSlashes(gatewayBaseURL))) != std::string::npos;
}

EndpointModel extractToolEndpointAndModel(std::string_view tool) {
  auto info = ReadConfig(tool);
  if (!info || !info->exists || info->content.empty()) return {};
  const std::string& text = info->content;
  if (tool == "gemini") {
    auto home = HomeDir();
    return {home ? geminienv::ReadConnection(*home).baseURL : "", parseGeminiConfig(text).second};
  }
  using Parser = EndpointModel (*)(std::string_view);
  static const std::map<std::string_view, Parser> parsers = {
      {"quarn", parseQuarnConfig},       {"claude", parseClaudeConfig},     {"codex", parseCodexConfig},
      {"picoclaw", parseClawConfig},     {"nullclaw", parseClawConfig},     {"zeroclaw", parseZeroClawConfig},
      {"openclaw", parseOpenClawConfig},
  };
  auto it = parsers.find(tool);
  return it == parsers.end() ? EndpointModel{} : it->second(text);
}

std::string_view resetTemplate(std::string_view tool) {
  static const std::map<std::string_view, std::string> reset = {
      {"quarn", std::string(DefaultTemplate("quarn"))},
      {"claude", nlohmann::ordered_json{{"env", {{"ANTHROPIC_API_KEY", ""}, {"ANTHROPIC_BASE_URL", ""}}}}.dump(2)},
      {"codex", "# Codex CLI config.toml\n"},
      {"gemini", nlohmann::ordered_json{{"model", {{"name", "gemini-2.5-flash"}}}}.dump(2)},
  };
  auto it = reset.find(tool);
  return it == reset.end() ? std::string_view("{}") : std::string_view(it->second);
}

std::string defaultConfigFor(std::string_view tool) {
  if (auto info = ReadConfig(tool); info && !info->exists) return info->content;
  return std::string(resetTemplate(tool));
}

}  // namespace deck::toolconfig
