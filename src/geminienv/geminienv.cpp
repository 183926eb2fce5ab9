#include "geminienv/geminienv.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/jsonfile.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/url.h"
#include "cfgedit/dotenv.h"
#include "cfgedit/jsonedit.h"
#include "cfgedit/toolfile.h"

namespace deck::geminienv {

using Json = nlohmann::ordered_json;
using json::Value;

namespace {

constexpr std::string_view kDir = ".gemini";
constexpr std::string_view kTokenPrefix = "sk-deck-";
constexpr std::string_view kVars[] = {kBaseURLVar, kAPIKeyVar};
constexpr std::string_view kLegacyKeys[] = {"apiKey", "apiEndpoint"};
const std::vector<std::string> kSelectedPath{"security", "auth", "selectedType"};

std::string geminiDir(std::string_view home) { return JoinPath(home, kDir); }

Result<cfgedit::OptionalText> readOptional(const std::string& path) { return cfgedit::ReadOptional(path); }

struct Settings {
  Value obj = Value::Object();
  std::string text;
  bool exists = false;
};

Result<Settings> readSettings(std::string_view home) {
  const std::string path = SettingsPath(home);
  auto raw = readOptional(path);
  if (!raw) return Fail(raw.error());
  Settings s;
  s.text = raw->text;
  s.exists = raw->exists;
  if (TrimSpace(s.text).empty()) return s;
  // The whole text must be one object: a comment or a second value after it
  // would be lost when the object is written back.
  auto doc = json::Parse(s.text, json::ParseOptions{.allow_bom = true});
  std::optional<Error> why;
  if (!doc) {
    why = doc.error();
  } else if (!doc->root.is_object()) {
    why = Error("the top level is not a JSON object");
  }
  if (why) {
    return Fail(Errorf("%w: 拒绝改写无法解析的 %s（可能含注释）/ refusing to rewrite: %v", ErrSettingsNotPlainJSON(), path,
                       *why));
  }
  s.obj = std::move(doc->root);
  json::CollapseDuplicates(s.obj);
  return s;
}

// The settings brought to the changed object: only the members that differ
// are written, the rest of the user's file stays byte for byte.
Result<std::string> settingsText(const Settings& s) {
  auto text = cfgedit::PatchJSONTo(s.text, s.obj);
  if (!text) return Fail(Errorf("%w: %v", ErrSettingsNotPlainJSON(), text.error()));
  return text;
}

Result<void> writeSettings(std::string_view home, const Settings& s) {
  if (auto r = MkdirAll(geminiDir(home), 0755); !r) return r;
  auto text = settingsText(s);
  if (!text) return Fail(text.error());
  if (auto r = cfgedit::WriteAtomic(SettingsPath(home), *text, 0600); !r) {
    return Fail(Errorf("写入 Gemini settings.json 失败 / write: %w", r.error()));
  }
  return {};
}

const Value* getPath(const Value& root, const std::vector<std::string>& path) {
  const Value* v = &root;
  for (const auto& step : path) {
    if (!v->is_object()) return nullptr;
    v = v->FindLast(step);
    if (v == nullptr) return nullptr;
  }
  return v;
}

void setPath(Value& root, const std::vector<std::string>& path, Value value) {
  Value* v = &root;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    Value* next = v->FindLast(path[i]);
    if (next == nullptr || !next->is_object()) next = &v->Set(path[i], Value::Object());
    v = next;
  }
  v->Set(path.back(), std::move(value));
}

void deletePath(Value& root, const std::vector<std::string>& path) {
  std::vector<Value*> chain{&root};
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    Value* next = chain.back()->FindLast(path[i]);
    if (next == nullptr || !next->is_object()) return;
    chain.push_back(next);
  }
  chain.back()->Remove(path.back());
  for (size_t i = chain.size() - 1; i > 0 && chain[i]->size() == 0; --i) chain[i - 1]->Remove(path[i - 1]);
}

std::string stringOf(const Value* v) { return v != nullptr && v->is_string() ? v->text() : ""; }

bool isLoopbackURL(std::string_view text) {
  auto u = ParseURL(TrimSpace(text));
  if (!u) return false;
  std::string h = u->Hostname();
  return h == "127.0.0.1" || h == "localhost" || h == "::1";
}

bool isDeckLegacy(std::string_view key, const Value& value) {
  if (key == "apiKey") return value.is_string() && HasPrefix(value.text(), kTokenPrefix);
  if (key == "apiEndpoint") return isLoopbackURL(value.is_string() ? value.text() : "");
  return false;
}

struct prevValue {
  bool present = false;
  std::string value;
};

Json toJSON(const prevValue& p) {
  Json j{{"present", p.present}};
  if (!p.value.empty()) j["value"] = p.value;
  return j;
}

prevValue prevFrom(const Json& j) {
  prevValue p;
  if (j.is_object()) {
    p.present = j.value("present", false);
    p.value = j.value("value", "");
  }
  return p;
}

// The state before the first connect, and what the latest connect wrote.
struct backup {
  int version = 1;
  std::string createdAt;
  bool envExisted = false;
  std::string envOriginal;
  bool settingsExisted = false;
  std::string settingsOriginal;
  std::map<std::string, prevValue, std::less<>> prevEnv;
  prevValue prevSelectedType;
  std::vector<std::pair<std::string, std::string>> written;
  std::vector<std::pair<std::string, Json>> removedLegacy;

  std::string writtenOf(std::string_view name) const {
    for (const auto& [k, v] : written) {
      if (k == name) return v;
    }
    return "";
  }
};

Json toJSON(const backup& b) {
  Json j;
  j["version"] = b.version;
  j["createdAt"] = b.createdAt;
  j["envExisted"] = b.envExisted;
  if (!b.envOriginal.empty()) j["envOriginal"] = b.envOriginal;
  j["settingsExisted"] = b.settingsExisted;
  if (!b.settingsOriginal.empty()) j["settingsOriginal"] = b.settingsOriginal;
  Json prev = Json::object();
  for (auto var : kVars) {
    if (auto it = b.prevEnv.find(var); it != b.prevEnv.end()) prev[std::string(var)] = toJSON(it->second);
  }
  j["prevEnv"] = prev;
  j["prevSelectedType"] = toJSON(b.prevSelectedType);
  Json written = Json::object();
  for (const auto& [k, v] : b.written) written[k] = v;
  j["written"] = written;
  if (!b.removedLegacy.empty()) {
    Json removed = Json::object();
    for (const auto& [k, v] : b.removedLegacy) removed[k] = v;
    j["removedLegacy"] = removed;
  }
  return j;
}

Result<std::optional<backup>> loadBackup(std::string_view home) {
  const std::string path = BackupPath(home);
  auto raw = readOptional(path);
  if (!raw) return Fail(raw.error());
  if (!raw->exists) return std::optional<backup>{};
  auto corrupt = [&](const Error& why) {
    return Fail(Errorf("无法读取 Deck 的 Gemini 接入备份（已损坏）%s / corrupt backup: %w", path, why));
  };
  auto j = json::Unmarshal(raw->text);
  if (!j) return corrupt(j.error());
  if (!j->is_object()) return corrupt(Error("not a JSON object"));
  backup b;
  try {
    b.version = j->value("version", 1);
    b.createdAt = j->value("createdAt", "");
    b.envExisted = j->value("envExisted", false);
    b.envOriginal = j->value("envOriginal", "");
    b.settingsExisted = j->value("settingsExisted", false);
    b.settingsOriginal = j->value("settingsOriginal", "");
    if (auto it = j->find("prevEnv"); it != j->end() && it->is_object()) {
      for (const auto& [k, v] : it->items()) b.prevEnv[k] = prevFrom(v);
    }
    if (auto it = j->find("prevSelectedType"); it != j->end()) b.prevSelectedType = prevFrom(*it);
    if (auto it = j->find("written"); it != j->end() && it->is_object()) {
      for (const auto& [k, v] : it->items()) b.written.emplace_back(k, v.get<std::string>());
    }
    if (auto it = j->find("removedLegacy"); it != j->end() && it->is_object()) {
      for (const auto& [k, v] : it->items()) b.removedLegacy.emplace_back(k, v);
    }
  } catch (const nlohmann::json::exception& e) {
    return corrupt(Error(e.what()));
  }
  return std::optional<backup>{std::move(b)};
}

Result<void> saveBackup(std::string_view home, const backup& b) {
  if (auto r = MkdirAll(geminiDir(home), 0755); !r) return r;
  return cfgedit::WriteAtomic(BackupPath(home), json::Marshal(toJSON(b)), 0600);
}

Result<void> writeEnv(std::string_view home, std::string_view text) {
  const std::string path = EnvPath(home);
  if (auto r = MkdirAll(geminiDir(home), 0755); !r) return r;
  if (auto r = cfgedit::WriteAtomic(path, text, 0600); !r) {
    return Fail(Errorf("写入 Gemini .env 失败 / write %s: %w", path, r.error()));
  }
  return {};
}

Json list(const std::vector<std::string>& v) { return v.empty() ? Json::array() : Json(v); }

std::string origin(std::string_view text) {
  auto u = ParseURL(TrimSpace(text));
  if (!u || u->host.empty()) return "";
  std::string host = u->Hostname();
  if (host == "localhost") host = "127.0.0.1";
  return ToLowerASCII(u->scheme) + "://" + host + ":" + u->Port();
}

}  // namespace

const Error& ErrSettingsNotPlainJSON() {
  static const Error& err = *new Error("gemini settings.json is not plain JSON");
  return err;
}

std::string EnvPath(std::string_view home) { return JoinPath(geminiDir(home), ".env"); }
std::string SettingsPath(std::string_view home) { return JoinPath(geminiDir(home), "settings.json"); }
std::string BackupPath(std::string_view home) { return JoinPath(geminiDir(home), ".kavra-deck-connect.json"); }

Json ToJSON(const ConnectResult& r) {
  return Json{{"envPath", r.envPath},         {"settingsPath", r.settingsPath}, {"backupPath", r.backupPath},
              {"baseUrl", r.baseUrl},         {"firstConnect", r.firstConnect}, {"warnings", list(r.warnings)}};
}

Json ToJSON(const DisconnectResult& r) {
  return Json{{"hadBackup", r.hadBackup}, {"reverted", list(r.reverted)}, {"kept", list(r.kept)}};
}

Json ToJSON(const LegacyFix& f) {
  return Json{{"settingsPath", f.settingsPath}, {"envPath", f.envPath}, {"changes", list(f.changes)},
              {"notes", list(f.notes)}};
}

Result<ConnectResult> Connect(std::string_view home, std::string_view base_url, std::string_view token,
                              const EnvLookup& lookup) {
  std::string url(TrimRight(TrimSpace(base_url), "/"));
  if (url.empty() || TrimSpace(token).empty()) return Fail("gemini connect: base URL and token are required");
  auto u = ParseURL(url);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) {
    return Fail(Errorf("gemini connect: invalid base URL %q", url));
  }
  if (u->Hostname() == "localhost") {
    u->host.replace(u->host.find("localhost"), 9, "127.0.0.1");
    url = u->scheme + "://" + u->host + u->path;
    if (!u->rawQuery.empty()) url += "?" + u->rawQuery;
  }
  auto settings = readSettings(home);
  if (!settings) return Fail(settings.error());
  auto env = readOptional(EnvPath(home));
  if (!env) return Fail(env.error());
  auto loaded = loadBackup(home);
  if (!loaded) return Fail(loaded.error());

  ConnectResult res;
  res.firstConnect = !loaded->has_value();
  backup b;
  if (*loaded) {
    b = std::move(**loaded);
  } else {
    b.createdAt = FormatRFC3339(Now());
    b.envExisted = env->exists;
    b.envOriginal = env->text;
    b.settingsExisted = settings->exists;
    b.settingsOriginal = settings->text;
    cfgedit::DotEnv parsed = cfgedit::ParseDotEnv(env->text);
    for (auto var : kVars) {
      auto it = parsed.find(var);
      b.prevEnv[std::string(var)] = it == parsed.end() ? prevValue{} : prevValue{true, it->second};
    }
    if (const Value* st = getPath(settings->obj, kSelectedPath)) b.prevSelectedType = {true, stringOf(st)};
  }
  for (auto key : kLegacyKeys) {
    const Value* v = settings->obj.FindLast(key);
    if (v == nullptr || !isDeckLegacy(key, *v)) continue;
    bool recorded = false;
    for (const auto& [k, old] : b.removedLegacy) recorded = recorded || k == key;
    if (!recorded) b.removedLegacy.emplace_back(std::string(key), json::ToNlohmann(*v));
    settings->obj.Remove(key);
  }
  b.written = {{"selectedType", std::string(kSelectedType)},
               {std::string(kBaseURLVar), url},
               {std::string(kAPIKeyVar), std::string(token)}};
  if (auto r = saveBackup(home, b); !r) return Fail(r.error());

  std::string env_text = cfgedit::SetDotEnv(
      env->text, {{std::string(kBaseURLVar), url}, {std::string(kAPIKeyVar), std::string(token)}}, {});
  if (auto r = writeEnv(home, env_text); !r) return Fail(r.error());
  setPath(settings->obj, kSelectedPath, Value::String(std::string(kSelectedType)));
  if (auto r = writeSettings(home, *settings); !r) return Fail(r.error());

  res.envPath = EnvPath(home);
  res.settingsPath = SettingsPath(home);
  res.backupPath = BackupPath(home);
  res.baseUrl = url;
  res.warnings = Warnings(home, lookup);
  return res;
}

Result<DisconnectResult> Disconnect(std::string_view home) {
  auto loaded = loadBackup(home);
  if (!loaded) return Fail(loaded.error());
  const backup* b = loaded->has_value() ? &**loaded : nullptr;
  auto env = readOptional(EnvPath(home));
  if (!env) return Fail(env.error());
  cfgedit::DotEnv parsed = cfgedit::ParseDotEnv(env->text);
  DisconnectResult res;
  cfgedit::DotEnv set;
  std::vector<std::string> remove;
  if (b != nullptr) {
    res.hadBackup = true;
    for (auto var : kVars) {
      const std::string name(var);
      if (auto it = parsed.find(var); it != parsed.end() && it->second != b->writtenOf(var)) {
        res.kept.push_back(name);
        continue;
      }
      auto prev = b->prevEnv.find(var);
      if (prev != b->prevEnv.end() && prev->second.present) {
        set[name] = prev->second.value;
      } else {
        remove.push_back(name);
      }
      res.reverted.push_back(name);
    }
  } else {
    auto base = parsed.find(kBaseURLVar);
    auto key = parsed.find(kAPIKeyVar);
    if (base != parsed.end() && isLoopbackURL(base->second) && key != parsed.end() &&
        HasPrefix(key->second, kTokenPrefix)) {
      remove = {std::string(kBaseURLVar), std::string(kAPIKeyVar)};
      res.reverted = remove;
    }
  }
  if (env->exists && (!set.empty() || !remove.empty())) {
    std::string text = cfgedit::SetDotEnv(env->text, set, remove);
    if (b != nullptr && !b->envExisted && !cfgedit::DotEnvHasContent(text)) {
      if (auto r = cfgedit::RemoveIfPresent(EnvPath(home)); !r) return Fail(r.error());
    } else if (auto r = writeEnv(home, text); !r) {
      return Fail(r.error());
    }
  }
  if (b == nullptr) return res;

  auto settings = readSettings(home);
  if (!settings) return Fail(settings.error());
  if (settings->exists) {
    const Value* st = getPath(settings->obj, kSelectedPath);
    if (st != nullptr && st->is_string() && st->text() == kSelectedType) {
      if (b->prevSelectedType.present) {
        setPath(settings->obj, kSelectedPath, Value::String(b->prevSelectedType.value));
      } else {
        deletePath(settings->obj, kSelectedPath);
      }
      if (!b->settingsExisted && settings->obj.size() == 0) {
        if (auto r = cfgedit::RemoveIfPresent(SettingsPath(home)); !r) return Fail(r.error());
      } else if (auto r = writeSettings(home, *settings); !r) {
        return Fail(r.error());
      }
      res.reverted.push_back("security.auth.selectedType");
    } else {
      res.kept.push_back("security.auth.selectedType");
    }
  }
  if (auto r = cfgedit::RemoveIfPresent(BackupPath(home)); !r) return Fail(r.error());
  return res;
}

Connection ReadConnection(std::string_view home) {
  Connection c;
  if (auto env = ReadFile(EnvPath(home))) {
    cfgedit::DotEnv parsed = cfgedit::ParseDotEnv(*env);
    if (auto it = parsed.find(kBaseURLVar); it != parsed.end()) c.baseURL = it->second;
    if (auto it = parsed.find(kAPIKeyVar); it != parsed.end()) c.hasKey = !it->second.empty();
  }
  if (auto s = readSettings(home)) c.selectedType = stringOf(getPath(s->obj, kSelectedPath));
  c.connected = !c.baseURL.empty() && c.hasKey && (c.selectedType.empty() || c.selectedType == kSelectedType);
  return c;
}

std::vector<std::string> Warnings(std::string_view home, const EnvLookup& lookup) {
  std::vector<std::string> out;
  if (lookup) {
    for (auto var : kVars) {
      if (auto v = lookup(var); v && !TrimSpace(*v).empty()) out.push_back(Sprintf("env:%s", var));
    }
  }
  out.push_back("project-env");
  Value obj = Value::Object();
  if (auto s = readSettings(home)) obj = std::move(s->obj);
  if (std::string enforced = stringOf(getPath(obj, {"security", "auth", "enforcedType"}));
      !enforced.empty() && enforced != kSelectedType) {
    out.push_back("enforced-auth:" + enforced);
  }
  if (!TrimSpace(stringOf(obj.FindLast("proxy"))).empty()) out.push_back("proxy");
  const Value* trust = getPath(obj, {"security", "folderTrust", "enabled"});
  if (trust == nullptr || !trust->is_bool() || trust->boolean()) out.push_back("folder-trust");
  return out;
}

bool SameOrigin(std::string_view a, std::string_view b) {
  std::string first = origin(a);
  return !first.empty() && first == origin(b);
}

Result<LegacyFix> PlanLegacySettingsFix(std::string_view home) {
  auto settings = readSettings(home);
  if (!settings) return Fail(settings.error());
  auto env = readOptional(EnvPath(home));
  if (!env) return Fail(env.error());
  LegacyFix fix;
  fix.settingsPath = SettingsPath(home);
  fix.envPath = EnvPath(home);
  fix.SettingsBefore = fix.SettingsAfter = settings->text;
  fix.SettingsExists = settings->exists;
  fix.EnvBefore = fix.EnvAfter = env->text;
  fix.EnvExists = env->exists;
  cfgedit::DotEnv parsed = cfgedit::ParseDotEnv(env->text);
  cfgedit::DotEnv to_set;
  bool deck = false;
  for (auto key : kLegacyKeys) {
    const Value* v = settings->obj.FindLast(key);
    if (v == nullptr) continue;
    Value value = *v;
    deck = deck || isDeckLegacy(key, value);
    settings->obj.Remove(key);
    fix.changes.push_back("remove:" + std::string(key));
    if (!value.is_string()) continue;
    std::string legacy(TrimSpace(value.text()));
    if (key == "apiEndpoint") legacy = std::string(TrimRight(legacy, "/"));
    if (legacy.empty()) continue;
    const std::string var(key == "apiKey" ? kAPIKeyVar : kBaseURLVar);
    if (auto it = parsed.find(var); it != parsed.end() && !TrimSpace(it->second).empty()) {
      if (it->second != legacy) fix.notes.push_back("env-kept:" + var);
      continue;
    }
    to_set[var] = legacy;
    fix.changes.push_back("env:" + var);
  }
  if (fix.changes.empty()) return fix;
  if (deck) fix.notes.push_back("deck-legacy");
  if (!to_set.empty()) {
    if (const Value* st = getPath(settings->obj, kSelectedPath)) {
      if (!st->is_string() || st->text() != kSelectedType) fix.notes.push_back("auth-type:" + stringOf(st));
    } else {
      setPath(settings->obj, kSelectedPath, Value::String(std::string(kSelectedType)));
      fix.changes.push_back("set:selectedType");
    }
  }
  auto after = settingsText(*settings);
  if (!after) return Fail(after.error());
  fix.SettingsAfter = std::move(*after);
  if (!to_set.empty()) fix.EnvAfter = cfgedit::SetDotEnv(env->text, to_set, {});
  return fix;
}

Result<void> SetModelName(std::string_view home, std::string_view model) {
  auto settings = readSettings(home);
  if (!settings) return Fail(settings.error());
  if (!settings->obj.is_object()) settings->obj = Value::Object();
  setPath(settings->obj, {"model", "name"}, Value::String(std::string(model)));
  return writeSettings(home, *settings);
}

std::string SettingsParseProblem(std::string_view home) {
  auto raw = ReadFile(SettingsPath(home));
  if (!raw || TrimSpace(*raw).empty()) return "";
  auto doc = json::Parse(*raw);
  std::optional<Error> why;
  if (!doc) {
    why = doc.error();
  } else if (!doc->root.is_object()) {
    why = Error("the top level is not a JSON object");
  }
  if (!why) return "";
  return Sprintf(
      "settings.json 不是纯 JSON（可能含注释），Deck 不会改写它；请先删除注释后重试 / settings.json is not plain JSON (comments?): %v",
      *why);
}

}  // namespace deck::geminienv
