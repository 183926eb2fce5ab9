#include "appfiles/claude_settings.h"

#include <mutex>

#include "appfiles/appfiles.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "cfgedit/jsontree.h"
#include "cfgedit/toolfile.h"
#include "toolreg/confighome.h"

namespace deck::appfiles {

using Json = nlohmann::ordered_json;

namespace {

const cfgedit::KeyPath kBaseURL{"env", "ANTHROPIC_BASE_URL"};
const cfgedit::KeyPath kAPIKey{"env", "ANTHROPIC_API_KEY"};
const cfgedit::KeyPath kAuthToken{"env", "ANTHROPIC_AUTH_TOKEN"};

cfgedit::KeyPath tierPath(std::string_view key) {
  if (key == "model") return {"model"};
  return {"env", std::string(key)};
}

// Reads, edits and writes the file in one go under the shared lock.
template <class Edit>
Result<void> editLocked(const Result<std::string>& path, Edit&& edit) {
  if (!path) return Fail(path.error());
  std::lock_guard lock(ClaudeSettingsMu());
  auto bytes = readClaudeSettings(*path);
  if (!bytes) return Fail(bytes.error());
  return edit(*path, *bytes);
}

Result<Json> loadAt(const Result<std::string>& path) {
  if (!path) return Fail(path.error());
  return loadExistingConfigMap(*path);
}

std::string trimmedString(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? std::string(TrimSpace(it->get<std::string>())) : "";
}

}  // namespace

Result<ClaudeDir> ClaudeConfigDir() {
  if (auto src = toolreg::ConfigHomeSource("claude", Getenv); !src.dir.empty()) return ClaudeDir{src.dir, src.var};
  auto home = HomeDir();
  if (!home) return Fail(Errorf("failed to get home directory: %w", home.error()));
  return ClaudeDir{JoinPath(*home, ".claude"), ""};
}

Result<std::string> ClaudeSettingsPath() {
  auto dir = ClaudeConfigDir();
  if (!dir) return Fail(dir.error());
  return JoinPath(dir->dir, "settings.json");
}

Result<ClaudeTarget> ClaudeSettingsTarget() {
  auto dir = ClaudeConfigDir();
  if (!dir) return Fail(dir.error());
  ClaudeTarget t;
  t.path = JoinPath(dir->dir, "settings.json");
  t.isLink = cfgedit::IsLink(t.path);
  t.target = cfgedit::Target(t.path).value_or(t.path);
  t.var = dir->var;
  return t;
}

bool IsOfficialAnthropicURL(std::string_view base) {
  std::string_view trimmed = TrimSpace(base);
  if (trimmed.empty()) return true;
  auto u = ParseURL(trimmed);
  return u && EqualFold(u->Hostname(), kOfficialAnthropicHost);
}

Result<std::string> readClaudeSettings(const std::string& path) {
  auto data = cfgedit::Read(path);
  if (!data) return Fail(Errorf("读取配置失败 %s: %w", path, data.error()));
  return *data;
}

namespace {

Result<Json> decodeSettings(const std::string& path, std::string_view data) {
  if (TrimSpace(data).empty()) return Json::object();
  auto v = json::Unmarshal(cfgedit::ToJSON(data));
  if (!v || !(v->is_object() || v->is_null())) {
    Error why = v ? Error("the top level is not a JSON object") : v.error();
    return Fail(Errorf("拒绝覆盖无法解析的配置文件 %s(请先修复该文件,或从快照还原后重试): %w", path, why));
  }
  if (v->is_null()) return Json::object();
  return std::move(*v);
}

// The tier keys holding strings, and those holding anything else.
ClaudeSettings::TierState tierState(const Json& obj) {
  ClaudeSettings::TierState out;
  const Json* env = nullptr;
  bool env_foreign = false;
  if (auto it = obj.find("env"); it != obj.end()) {
    if (it->is_object()) {
      env = &*it;
    } else {
      env_foreign = !it->is_null();
    }
  }
  for (auto key : kModelTierKeys) {
    const bool top = key == "model";
    if (!top && env_foreign) {
      out.foreign.emplace(key);
      continue;
    }
    const Json* scope = top ? &obj : env;
    if (scope == nullptr) continue;
    if (auto it = scope->find(key); it != scope->end()) {
      if (it->is_string()) {
        out.tiers[std::string(key)] = it->get<std::string>();
      } else {
        out.foreign.emplace(key);
      }
    }
  }
  return out;
}

}  // namespace

Result<Json> loadExistingConfigMap(const std::string& path) {
  auto data = cfgedit::Read(path);
  if (!data) return Fail(Errorf("读取配置失败 %s: %w", path, data.error()));
  return decodeSettings(path, *data);
}

Result<void> patchClaudeSettings(const std::string& path, std::string_view current,
                                 const std::vector<cfgedit::KV>& sets, bool drop_empty_env,
                                 const std::vector<cfgedit::KeyPath>& dels) {
  auto refused = [&](const Error& why) { return Fail(Errorf("拒绝覆盖无法解析的配置文件 %s: %w", path, why)); };
  auto patched = cfgedit::PatchJSON(current, sets, dels);
  if (!patched) return refused(patched.error());
  if (drop_empty_env) {
    if (auto raw = cfgedit::GetJSON(*patched, {"env"})) {
      auto env = json::Unmarshal(*raw);
      if (!env || !env->is_object() || env->empty()) {
        patched = cfgedit::PatchJSON(*patched, {}, {{"env"}});
        if (!patched) return refused(patched.error());
      }
    }
  }
  const std::string content = cfgedit::KeepBOM(path, *patched);
  if (auto w = cfgedit::WriteAtomic(path, content, 0600); !w)
    return Fail(Errorf("写入 Claude 配置失败: %w", w.error()));
  NotifyOwnWrite(path, content);
  return {};
}

std::string jsonStringAt(std::string_view bytes, const cfgedit::KeyPath& path) {
  auto raw = cfgedit::GetJSON(bytes, path);
  if (!raw || !HasPrefix(TrimSpace(*raw), "\"")) return "";
  return cfgedit::GetJSONString(bytes, path).value_or("");
}

Result<std::string> ClaudeSettings::settingsFile() const {
  if (!settingsPath.empty()) return settingsPath;
  return ClaudeSettingsPath();
}

Result<void> ClaudeSettings::ConfigureProxy(std::string_view endpoint, std::string_view key) const {
  return editLocked(ClaudeSettingsPath(), [&](const std::string& path, const std::string& bytes) {
    std::vector<cfgedit::KV> sets;
    std::vector<cfgedit::KeyPath> dels;
    std::string base = jsonStringAt(bytes, kBaseURL);
    if (!endpoint.empty()) {
      sets.push_back({kBaseURL, cfgedit::Encodable(endpoint)});
      base = std::string(endpoint);
    }
    std::string k(key);
    if (k.empty()) k = jsonStringAt(bytes, kAuthToken);
    if (k.empty()) k = jsonStringAt(bytes, kAPIKey);
    if (!k.empty()) {
      // Exactly one key variable holds the key: the one Claude Code reads for
      // this kind of endpoint.
      const bool official = IsOfficialAnthropicURL(base);
      sets.push_back({official ? kAPIKey : kAuthToken, cfgedit::Encodable(k)});
      dels.push_back(official ? kAuthToken : kAPIKey);
    }
    return patchClaudeSettings(path, bytes, sets, false, dels);
  });
}

Result<void> ClaudeSettings::ConfigureModel(std::string_view model) const {
  return editLocked(ClaudeSettingsPath(), [&](const std::string& path, const std::string& bytes) {
    return patchClaudeSettings(path, bytes, {{{"model"}, cfgedit::Encodable(model)}}, false, {});
  });
}

Result<GatewayEnv> ClaudeSettings::ReadGatewayEnv() const {
  auto obj = loadAt(settingsFile());
  if (!obj) return Fail(obj.error());
  GatewayEnv out;
  if (auto env = obj->find("env"); env != obj->end() && env->is_object()) {
    out.baseURL = trimmedString(*env, "ANTHROPIC_BASE_URL");
    out.apiKey = trimmedString(*env, "ANTHROPIC_API_KEY");
    out.authToken = trimmedString(*env, "ANTHROPIC_AUTH_TOKEN");
  }
  return out;
}

Result<std::map<std::string, std::string>> ClaudeSettings::ReadModelTiers() const {
  auto obj = loadAt(settingsFile());
  if (!obj) return Fail(obj.error());
  return tierState(*obj).tiers;
}

Result<void> ClaudeSettings::WriteModelTiers(const std::map<std::string, std::string>& tiers) const {
  return editLocked(settingsFile(), [&](const std::string& path, const std::string& bytes) {
    std::vector<cfgedit::KV> sets;
    std::vector<cfgedit::KeyPath> dels;
    for (auto key : kModelTierKeys) {
      if (auto it = tiers.find(std::string(key)); it != tiers.end()) {
        sets.push_back({tierPath(key), cfgedit::Encodable(it->second)});
      } else {
        dels.push_back(tierPath(key));
      }
    }
    return patchClaudeSettings(path, bytes, sets, true, dels);
  });
}

Result<bool> ClaudeSettings::UpdateModelTiers(const TierEdit& edit) const {
  bool written = false;
  auto r = editLocked(settingsFile(), [&](const std::string& path, const std::string& bytes) -> Result<void> {
    auto obj = decodeSettings(path, bytes);
    if (!obj) return Fail(obj.error());
    const TierState now = tierState(*obj);
    auto next = edit(now);
    if (!next) return Fail(next.error());
    if (!*next) return {};
    std::vector<cfgedit::KV> sets;
    std::vector<cfgedit::KeyPath> dels;
    for (auto key : kModelTierKeys) {
      if (now.foreign.contains(std::string(key))) continue;
      if (auto it = (*next)->find(std::string(key)); it != (*next)->end()) {
        sets.push_back({tierPath(key), cfgedit::Encodable(it->second)});
      } else if (now.tiers.contains(std::string(key))) {
        dels.push_back(tierPath(key));
      }
    }
    // An env that is not an object is left as the user wrote it.
    auto env = obj->find("env");
    const bool odd_env = env != obj->end() && !env->is_object() && !env->is_null();
    auto w = patchClaudeSettings(path, bytes, sets, !odd_env, dels);
    written = w.has_value();
    return w;
  });
  if (!r) return Fail(r.error());
  return written;
}

Result<std::optional<Json>> ClaudeSettings::ReadStatusLine() const {
  auto obj = loadAt(settingsFile());
  if (!obj) return Fail(obj.error());
  if (auto it = obj->find("statusLine"); it != obj->end() && it->is_object()) return std::optional<Json>(*it);
  return std::optional<Json>{};
}

Result<void> ClaudeSettings::WriteStatusLine(const std::optional<Json>& status_line) const {
  return editLocked(settingsFile(), [&](const std::string& path, const std::string& bytes) {
    if (!status_line) return patchClaudeSettings(path, bytes, {}, false, {{"statusLine"}});
    // Member by member into an existing object, so the user's other status-line
    // settings stay; anything else there is replaced by the object.
    std::vector<cfgedit::KV> sets;
    auto current = cfgedit::GetJSON(bytes, {"statusLine"});
    if (current && HasPrefix(TrimSpace(*current), "{") && status_line->is_object()) {
      for (const auto& [key, value] : status_line->items())
        sets.push_back({{"statusLine", key}, cfgedit::Encodable(value)});
    } else {
      sets.push_back({{"statusLine"}, cfgedit::Encodable(*status_line)});
    }
    return patchClaudeSettings(path, bytes, sets, false, {});
  });
}

}  // namespace deck::appfiles
