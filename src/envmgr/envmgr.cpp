#include "envmgr/envmgr.h"

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "cfgedit/dotenv.h"
#include "cfgedit/jsonedit.h"
#include "cfgedit/toolfile.h"
#include "clawcfg/clawcfg.h"
#include "codexenv/codexenv.h"
#include "toolreg/confighome.h"

namespace deck::envmgr {

namespace {

constexpr std::string_view kEnvironment = "environment";
constexpr std::string_view kOwnPicoName = "code-deck";

EnvLookup processLookup() {
  return [](std::string_view name) { return Getenv(name); };
}

Result<std::string> homeDir() {
  auto h = HomeDir();
  if (!h) return Fail(Errorf("failed to get home directory: %w", h.error()));
  return h;
}

std::vector<std::string> splitPath(std::string_view dotted) { return Split(dotted, "."); }

void add(std::vector<KeyEntry>& out, std::string_view tool, std::string key, std::string_view value,
         std::string source) {
  if (value.empty()) return;
  out.push_back({std::string(tool), std::move(key), maskValue(value), std::move(source)});
}

// A string member of a JSON (or JSONC) file; "" for anything else.
std::string jsonText(const std::string& file, std::string_view dotted) {
  auto text = cfgedit::Read(file);
  if (!text) return "";
  auto raw = cfgedit::GetJSON(*text, splitPath(dotted));
  if (!raw || raw->empty() || (*raw)[0] != '"') return "";
  return cfgedit::GetJSONString(*text, splitPath(dotted)).value_or("");
}

void readJSONKey(std::vector<KeyEntry>& out, const std::string& file, std::string_view tool, std::string_view dotted) {
  add(out, tool, std::string(dotted), jsonText(file, dotted), file);
}

void readEnvKey(std::vector<KeyEntry>& out, std::string_view tool, std::string_view name) {
  add(out, tool, std::string(name), Getenv(name).value_or(""), std::string(kEnvironment));
}

void readDotEnvKey(std::vector<KeyEntry>& out, const std::string& file, std::string_view tool, std::string_view name) {
  auto text = cfgedit::Read(file);
  if (!text) return;
  auto env = cfgedit::ParseDotEnv(*text);
  if (auto it = env.find(name); it != env.end()) add(out, tool, std::string(name), it->second, file);
}

std::optional<json::Value> readJSONTree(const std::string& file) {
  auto ex = clawcfg::readExisting(file);
  if (!ex || !ex->existed) return std::nullopt;
  auto root = clawcfg::parseJSONObject(file, ex->bytes);
  if (!root) return std::nullopt;
  return std::move(*root);
}

const std::string* textOf(const json::Value* v) { return v && v->is_string() ? &v->text() : nullptr; }

// Elements of model_list carrying their own api_key (the older claw layout).
void readJSONModelListKeys(std::vector<KeyEntry>& out, const std::string& file, std::string_view tool) {
  auto root = readJSONTree(file);
  if (!root) return;
  const json::Value* list = root->FindLast("model_list");
  if (!list || !list->is_array()) return;
  for (const auto& item : list->items()) {
    if (!item.is_object()) continue;
    const std::string* key = textOf(item.FindLast("api_key"));
    if (!key) continue;
    const std::string* name = textOf(item.FindLast("name"));
    add(out, tool, Sprintf("model_list[%s].api_key", name ? *name : ""), *key, file);
  }
}

// NullClaw's providers, each keyed by its id.
void readNullClawProviderKeys(std::vector<KeyEntry>& out, const std::string& file) {
  auto root = readJSONTree(file);
  if (!root) return;
  const json::Value* models = root->FindLast("models");
  const json::Value* providers = models && models->is_object() ? models->FindLast("providers") : nullptr;
  if (!providers || !providers->is_object()) return;
  for (const auto& m : providers->members()) {
    if (!m.value.is_object()) continue;
    if (const std::string* key = textOf(m.value.FindLast("api_key"))) {
      add(out, "nullclaw", Sprintf("models.providers[%s].api_key", m.key), *key, file);
    }
  }
}

// The value of `key = ...` in [section] of a TOML text, quotes stripped.
std::string extractTOMLSectionKey(std::string_view text, std::string_view section, std::string_view key) {
  const std::string header = "[" + std::string(section) + "]";
  const std::string prefix = std::string(key) + " =";
  bool in = false;
  for (const auto& raw : Split(text, "\n")) {
    std::string_view line = TrimSpace(raw);
    if (line == header) {
      in = true;
      continue;
    }
    if (!in) continue;
    if (!line.empty() && line.front() == '[') break;
    if (HasPrefix(line, prefix)) {
      std::string_view v = TrimSpace(line.substr(line.find('=') + 1));
      v = Trim(v, "\"'");
      return std::string(v);
    }
  }
  return "";
}

std::string zeroClawPath(const std::string& home) { return JoinPath(JoinPath(home, ".zeroclaw"), "config.toml"); }

void readZeroClawKeys(std::vector<KeyEntry>& out, const std::string& home) {
  const std::string file = zeroClawPath(home);
  add(out, "zeroclaw", "providers.models.anthropic.code_deck.api_key", clawcfg::zeroClawStored(home).key, file);
  auto text = cfgedit::Read(file);
  if (text) add(out, "zeroclaw", "provider.api_key", extractTOMLSectionKey(*text, "provider", "api_key"), file);
}

constexpr std::string_view kOpenClawKey = "models.providers.kavra-deck.apiKey";

// ---- writers

Result<void> updateJSONKey(const std::string& file, std::string_view dotted, std::string_view value,
                           const std::vector<std::string_view>& dels) {
  auto text = cfgedit::Read(file);
  if (!text) return Fail(Errorf("failed to read %s: %w", file, text.error()));
  std::vector<cfgedit::KeyPath> delPaths;
  for (auto d : dels) delPaths.push_back(splitPath(d));
  auto next = cfgedit::PatchJSON(*text, {{splitPath(dotted), cfgedit::Encodable(value)}}, delPaths);
  if (!next) {
    return Fail(Errorf("拒绝覆盖无法解析的配置文件 %s(原文件未改动,请先修好其中的 JSON 语法): %w", file, next.error()));
  }
  return cfgedit::WriteAtomic(file, *next, 0600);
}

Result<void> updateDotEnvKey(const std::string& file, std::string_view name, std::string_view value) {
  auto text = cfgedit::Read(file);
  if (!text) return Fail(Errorf("failed to read %s: %w", file, text.error()));
  std::string next = cfgedit::SetDotEnv(*text, {{std::string(name), std::string(value)}}, {});
  if (auto r = MkdirAll(ParentDir(file), 0755); !r) return r;
  return cfgedit::WriteAtomic(file, next, 0600);
}

// One rewrite of a claw JSON file through the plan applier (original kept once).
Result<void> rewriteClawJSON(std::string_view tool, const std::string& file,
                             const std::function<Result<void>(json::Value&)>& edit) {
  auto ex = clawcfg::readExisting(file);
  if (!ex) return Fail(Errorf("failed to read %s: %w", file, ex.error()));
  auto root = clawcfg::parseJSONObject(file, ex->bytes);
  if (!root) return Fail(Errorf("failed to parse %s: %w", file, root.error()));
  if (auto r = edit(*root); !r) return r;
  clawcfg::clawPlan plan{std::string(tool), {}};
  plan.Writes.push_back({file, 0600, ex->bytes, ex->existed, clawcfg::marshalJSONObject(*root)});
  return clawcfg::applyClawPlan(plan);
}

Result<void> updateModelListKey(std::string_view tool, const std::string& file, const std::string& place,
                                std::string_view value) {
  const std::string name = parseModelName(place);
  if (name.empty()) return Fail(Sprintf("invalid %s key %q: expected model_list[<name>].api_key", tool, place));
  return rewriteClawJSON(tool, file, [&](json::Value& root) -> Result<void> {
    json::Value* list = root.FindLast("model_list");
    if (list && list->is_array()) {
      for (auto& item : list->items()) {
        const std::string* n = item.is_object() ? textOf(item.FindLast("name")) : nullptr;
        if (n && *n == name) {
          item.Set("api_key", json::Value::String(std::string(value)));
          return {};
        }
      }
    }
    return Fail(Sprintf("%s model %q not found in %s", tool, name, file));
  });
}

// "models.providers[<id>].api_key" → id.
std::string bracketed(std::string_view place, std::string_view prefix) {
  if (!HasPrefix(place, prefix)) return "";
  std::string_view rest = place.substr(prefix.size());
  size_t close = rest.rfind("].");
  return close == std::string_view::npos ? "" : std::string(rest.substr(0, close));
}

Result<void> updateNullClawProviderKey(const std::string& file, const std::string& id, std::string_view value) {
  return rewriteClawJSON("nullclaw", file, [&](json::Value& root) -> Result<void> {
    json::Value* models = root.FindLast("models");
    json::Value* providers = models && models->is_object() ? models->FindLast("providers") : nullptr;
    json::Value* entry = providers && providers->is_object() ? providers->FindLast(id) : nullptr;
    if (!entry || !entry->is_object()) return Fail(Sprintf("nullclaw provider %q not found in %s", id, file));
    entry->Set("api_key", json::Value::String(std::string(value)));
    return {};
  });
}

Result<void> reconnectClaw(std::string_view label, const Result<clawcfg::clawPlan>& plan) {
  if (!plan) return Fail(plan.error());
  if (auto r = clawcfg::applyClawPlan(*plan); !r) return Fail(Errorf("写入 %s 配置失败: %w", label, r.error()));
  return {};
}

Error notConnected(std::string_view label) {
  return Error(Sprintf("%s 还没有接入网关，没有可更新的密钥位置。请先点「接入网关」", label));
}

bool isEither(std::string_view place, std::string_view name) { return place == name || place == "env." + std::string(name); }

}  // namespace

void to_json(nlohmann::ordered_json& j, const KeyEntry& e) {
  j = nlohmann::ordered_json{{"tool", e.tool}, {"key", e.key}, {"maskedValue", e.maskedValue}, {"source", e.source}};
}

std::string maskValue(std::string_view value) {
  if (value.size() <= 4) return "****";
  return std::string(value.substr(0, 4)) + "****";
}

std::string parseModelName(std::string_view place) {
  constexpr std::string_view kPrefix = "model_list[";
  if (!HasPrefix(place, kPrefix)) return "";
  std::string_view rest = place.substr(kPrefix.size());
  size_t close = rest.find(']');
  return close == std::string_view::npos ? "" : std::string(rest.substr(0, close));
}

Result<std::vector<KeyEntry>> Manager::ListAllKeys(const std::vector<std::string>& tools) const {
  auto home = homeDir();
  if (!home) return Fail(home.error());
  const EnvLookup lookup = processLookup();
  std::vector<KeyEntry> out;
  for (const auto& tool : tools) {
    if (tool == "quarn" || tool == "claude") {
      const std::string file = tool == "quarn" ? toolreg::QuarnSettingsPathIn(*home, lookup)
                                               : toolreg::ClaudeSettingsPathIn(*home, lookup);
      if (tool == "quarn") readJSONKey(out, file, tool, "env.QUARN_API_KEY");
      readJSONKey(out, file, tool, "env.ANTHROPIC_AUTH_TOKEN");
      readJSONKey(out, file, tool, "env.ANTHROPIC_API_KEY");
    } else if (tool == "codex") {
      const std::string codexHome = codexenv::Home(*home, lookup);
      add(out, tool, "experimental_bearer_token", codexenv::BearerToken(codexHome).first,
          JoinPath(codexHome, "config.toml"));
      readEnvKey(out, tool, "OPENAI_API_KEY");
    } else if (tool == "gemini") {
      readEnvKey(out, tool, "GEMINI_API_KEY");
      readDotEnvKey(out, JoinPath(JoinPath(*home, ".gemini"), ".env"), tool, "GEMINI_API_KEY");
    } else if (tool == "picoclaw") {
      const auto [mainFile, keyFile] = clawcfg::picoClawPaths(*home);
      add(out, tool, Sprintf("model_list[%s].api_key", kOwnPicoName), clawcfg::picoClawStoredKey(*home), keyFile);
      readJSONModelListKeys(out, mainFile, tool);
    } else if (tool == "nullclaw") {
      const std::string file = JoinPath(JoinPath(*home, ".nullclaw"), "config.json");
      readNullClawProviderKeys(out, file);
      readJSONModelListKeys(out, file, tool);
    } else if (tool == "zeroclaw") {
      readZeroClawKeys(out, *home);
    } else if (tool == "openclaw") {
      const std::string file = clawcfg::openClawConfigPath(*home);
      readJSONKey(out, file, tool, kOpenClawKey);
      readJSONKey(out, file, tool, "provider.api_key");
    }
  }
  return out;
}

Result<void> Manager::UpdateKey(const std::string& tool, const std::string& place, const std::string& value) const {
  auto home = homeDir();
  if (!home) return Fail(home.error());
  const EnvLookup lookup = processLookup();
  if (tool == "quarn") {
    const std::string file = toolreg::QuarnSettingsPathIn(*home, lookup);
    if (isEither(place, "ANTHROPIC_API_KEY")) return updateJSONKey(file, "env.ANTHROPIC_API_KEY", value, {"env.ANTHROPIC_AUTH_TOKEN"});
    if (isEither(place, "ANTHROPIC_AUTH_TOKEN")) {
      return updateJSONKey(file, "env.ANTHROPIC_AUTH_TOKEN", value, {"env.ANTHROPIC_API_KEY"});
    }
    if (isEither(place, "QUARN_API_KEY")) {
      if (auto r = updateJSONKey(file, "env.ANTHROPIC_AUTH_TOKEN", value, {}); !r) return r;
    }
    return updateJSONKey(file, "env.QUARN_API_KEY", value, {"env.ANTHROPIC_API_KEY"});
  }
  if (tool == "claude") {
    const std::string file = toolreg::ClaudeSettingsPathIn(*home, lookup);
    if (isEither(place, "ANTHROPIC_AUTH_TOKEN")) {
      return updateJSONKey(file, "env.ANTHROPIC_AUTH_TOKEN", value, {"env.ANTHROPIC_API_KEY"});
    }
    return updateJSONKey(file, "env.ANTHROPIC_API_KEY", value, {"env.ANTHROPIC_AUTH_TOKEN"});
  }
  if (tool == "codex") {
    const std::string codexHome = codexenv::Home(*home, lookup);
    if (place == "experimental_bearer_token" || codexenv::BearerToken(codexHome).second) {
      return codexenv::SetBearerToken(codexHome, value);
    }
    // The program's own environment is never changed (threads are running,
    // and it would reach only children started later): say so instead.
    return Fail(Sprintf(
        "not persisted: Codex 当前没有接入 Deck 网关，它的 %s 来自环境变量，Deck 不会改动它。下一步：先在工具页把 Codex "
        "接入网关，或在系统环境变量里修改 OPENAI_API_KEY",
        place));
  }
  if (tool == "gemini") return updateDotEnvKey(JoinPath(JoinPath(*home, ".gemini"), ".env"), "GEMINI_API_KEY", value);
  if (tool == "picoclaw") {
    if (parseModelName(place) == kOwnPicoName) {
      const std::string endpoint = clawcfg::picoClawConnectedEndpoint(*home);
      if (endpoint.empty()) return Fail(notConnected("PicoClaw"));
      return reconnectClaw("PicoClaw", clawcfg::planPicoClaw(*home, {true, endpoint, value, ""}));
    }
    return updateModelListKey(tool, clawcfg::picoClawPaths(*home).first, place, value);
  }
  if (tool == "nullclaw") {
    const std::string file = JoinPath(JoinPath(*home, ".nullclaw"), "config.json");
    if (std::string id = bracketed(place, "models.providers["); !id.empty()) {
      return updateNullClawProviderKey(file, id, value);
    }
    return updateModelListKey(tool, file, place, value);
  }
  if (tool == "zeroclaw") {
    auto stored = clawcfg::zeroClawStored(*home);
    if (stored.endpoint.empty()) return Fail(notConnected("ZeroClaw"));
    return reconnectClaw("ZeroClaw", clawcfg::planZeroClaw(*home, {true, stored.endpoint, value, ""}));
  }
  if (tool == "openclaw") {
    const std::string file = clawcfg::openClawConfigPath(*home);
    const std::string_view at = place == "provider.api_key" ? std::string_view("provider.api_key") : kOpenClawKey;
    return updateJSONKey(file, at, value, {});
  }
  return Fail(Sprintf("key update not supported for tool: %s", tool));
}

}  // namespace deck::envmgr
