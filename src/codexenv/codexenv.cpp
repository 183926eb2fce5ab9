#include "codexenv/codexenv.h"

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "cfgedit/toolfile.h"
#include "codexenv/internal.h"
#include "toolreg/confighome.h"

namespace deck::codexenv {

using namespace internal;
using Json = nlohmann::ordered_json;

namespace {

const Path kOurTable{"model_providers", std::string(kProviderID)};

std::string configPath(std::string_view home) { return JoinPath(home, kConfigFile); }
std::string backupPath(std::string_view home) { return JoinPath(home, kBackupFile); }

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// A provider table an older version of the program wrote for the gateway.
bool isDeckLegacy(const toml::table* provider) {
  auto base = stringAt(provider, "base_url");
  if (!base || !isLoopback(*base)) return false;
  return stringAt(provider, "wire_api") == "chat" || nameMissing(provider);
}

bool isBroken(const toml::table* provider) {
  return stringAt(provider, "wire_api") == "chat" || nameMissing(provider);
}

struct prevValue {
  bool Present = false;
  std::string Value;
};

struct planned {
  Plan plan;
  std::string out;
  prevValue prev;
  std::vector<std::pair<std::string, std::vector<std::string>>> removed;  // id order
  std::vector<std::string> repointed;                                      // name order
};

Result<void> verifyConnected(std::string_view text, std::string_view url, std::string_view token) {
  auto tree = decode(text);
  if (!tree) return Fail(Errorf("内部错误：改写后的 config.toml 无法解析，已放弃写入 / edited config does not parse: %w",
                                tree.error()));
  std::string top = stringAt(&*tree, "model_provider").value_or("");
  if (top != kProviderID) return Fail(Errorf("改写校验失败：model_provider=%q / verification failed", top));
  const toml::table* ours = tableAt(*tree, kOurTable);
  if (stringAt(ours, "name") != kProviderName || stringAt(ours, "base_url") != url ||
      stringAt(ours, "wire_api") != kWireAPI || stringAt(ours, "experimental_bearer_token") != token) {
    return Fail(Errorf(
        "改写校验失败：[model_providers.%s] 与预期不符（可能以内联/点号形式定义过），请手动删除后重试 / provider table did not verify",
        kProviderID));
  }
  if (ours->get("env_key") != nullptr) {
    return Fail(Errorf("改写校验失败：[model_providers.%s] 仍含 env_key / verification failed", kProviderID));
  }
  for (const auto& id : subTables(*tree, "model_providers")) {
    if (id != kProviderID && isDeckLegacy(tableAt(*tree, {"model_providers", id}))) {
      return Fail(Errorf("改写校验失败：旧版 [model_providers.%s] 仍在 / legacy provider still present", id));
    }
  }
  return {};
}

Result<planned> planConnect(std::string_view text, const std::string& url, std::string_view token) {
  auto tree = decode(text);
  if (!tree) return Fail(tree.error());
  planned p;
  if (auto top = stringAt(&*tree, "model_provider")) {
    p.prev = {true, *top};
    p.plan.CurrentProvider = *top;
    p.plan.CurrentBaseURL = stringAt(tableAt(*tree, {"model_providers", *top}), "base_url").value_or("");
  }
  tomlDoc doc = parseTOMLDoc(text);
  std::set<std::string> removed_ids;
  for (const auto& id : subTables(*tree, "model_providers")) {
    if (id == kProviderID || !isDeckLegacy(tableAt(*tree, {"model_providers", id}))) continue;
    auto gone = doc.removeTable({"model_providers", id});
    if (!gone.Found) {
      return Fail(Errorf(
          "旧版 Deck 写入的 [model_providers.%s] 不是标准表格式，无法安全迁移，请手动删除后重试 / legacy provider %q is not a plain table; remove it by hand and retry",
          id, id));
    }
    p.removed.emplace_back(id, std::move(gone.Lines));
    removed_ids.insert(id);
    p.plan.LegacyMigrated.push_back(id);
    p.plan.Changes.push_back("remove-legacy:" + id);
  }
  if (!removed_ids.empty()) {
    for (const auto& name : subTables(*tree, "profiles")) {
      auto mp = stringAt(tableAt(*tree, {"profiles", name}), "model_provider");
      if (!mp || !removed_ids.contains(*mp)) continue;
      if (!doc.set({"profiles", name}, "model_provider", cfgedit::TOMLString(kProviderID))) {
        return Fail(Errorf("无法改写 [profiles.%s] / cannot repoint profile %q", name, name));
      }
      p.repointed.push_back(name);
      p.plan.Changes.push_back("repoint-profile:" + name);
    }
  }
  if (!p.prev.Present || p.prev.Value != kProviderID) {
    doc.set({}, "model_provider", cfgedit::TOMLString(kProviderID));
    p.plan.Changes.push_back("set:model_provider");
  }
  const std::pair<std::string_view, std::string> entries[] = {
      {"name", cfgedit::TOMLString(kProviderName)},
      {"base_url", cfgedit::TOMLString(url)},
      {"wire_api", cfgedit::TOMLString(kWireAPI)},
      {"experimental_bearer_token", cfgedit::TOMLString(token)},
  };
  if (doc.tableRange(kOurTable)) {
    for (const auto& [key, value] : entries) doc.set(kOurTable, key, value);
    doc.unset(kOurTable, "env_key");
    p.plan.Changes.push_back("update-provider");
  } else {
    std::vector<std::string> body;
    for (const auto& [key, value] : entries) body.push_back(std::string(key) + " = " + value);
    doc.appendTable(header(kOurTable), body);
    p.plan.Changes.push_back("add-provider");
  }
  p.out = doc.text();
  if (auto r = verifyConnected(p.out, url, token); !r) return Fail(r.error());
  p.plan.BaseURL = url;
  return p;
}

// The first-connect record beside config.toml.
struct backup {
  int Version = 1;
  std::string CreatedAt;
  bool Existed = false;
  std::string Original;
  prevValue PrevModelProvider;
  std::vector<std::pair<std::string, std::vector<std::string>>> LegacyRemoved;
  std::vector<std::string> RepointedProfiles;
  std::string WrittenSha;

  bool legacyHas(std::string_view id) const {
    return std::any_of(LegacyRemoved.begin(), LegacyRemoved.end(), [&](const auto& e) { return e.first == id; });
  }
};

Json toJSON(const backup& b) {
  Json j;
  j["version"] = b.Version;
  j["createdAt"] = b.CreatedAt;
  j["existed"] = b.Existed;
  if (!b.Original.empty()) j["original"] = b.Original;
  Json prev{{"present", b.PrevModelProvider.Present}};
  if (!b.PrevModelProvider.Value.empty()) prev["value"] = b.PrevModelProvider.Value;
  j["prevModelProvider"] = prev;
  if (!b.LegacyRemoved.empty()) {
    Json removed = Json::object();
    for (const auto& [id, lines] : b.LegacyRemoved) removed[id] = lines;
    j["legacyRemoved"] = removed;
  }
  if (!b.RepointedProfiles.empty()) j["repointedProfiles"] = b.RepointedProfiles;
  j["writtenSha"] = b.WrittenSha;
  return j;
}

Result<std::optional<backup>> loadBackup(std::string_view home) {
  std::string path = backupPath(home);
  auto raw = readOptional(path);
  if (!raw) return Fail(raw.error());
  if (!raw->exists) return std::optional<backup>{};
  auto corrupt = [&](const Error& why) {
    return Fail(Errorf("无法读取 Deck 的 Codex 接入备份（已损坏）%s / corrupt backup: %w", path, why));
  };
  auto j = json::Unmarshal(raw->text);
  if (!j) return corrupt(j.error());
  if (!j->is_object()) return corrupt(Error("not a JSON object"));
  backup b;
  try {
    b.Version = j->value("version", 1);
    b.CreatedAt = j->value("createdAt", "");
    b.Existed = j->value("existed", false);
    b.Original = j->value("original", "");
    if (auto it = j->find("prevModelProvider"); it != j->end() && it->is_object()) {
      b.PrevModelProvider.Present = it->value("present", false);
      b.PrevModelProvider.Value = it->value("value", "");
    }
    if (auto it = j->find("legacyRemoved"); it != j->end() && it->is_object()) {
      for (const auto& [id, lines] : it->items()) {
        b.LegacyRemoved.emplace_back(id, lines.get<std::vector<std::string>>());
      }
    }
    if (auto it = j->find("repointedProfiles"); it != j->end() && it->is_array()) {
      b.RepointedProfiles = it->get<std::vector<std::string>>();
    }
    b.WrittenSha = j->value("writtenSha", "");
  } catch (const nlohmann::json::exception& e) {
    return corrupt(Error(e.what()));
  }
  return std::optional<backup>{std::move(b)};
}

Result<void> saveBackup(std::string_view home, const backup& b) {
  if (auto r = MkdirAll(home, 0755); !r) return r;
  return cfgedit::WriteAtomic(backupPath(home), json::Marshal(toJSON(b)), 0600);
}

// The original text without the legacy tables a current Codex cannot load.
std::string stripLegacy(std::string_view original, const std::vector<std::string>& ids) {
  if (ids.empty()) return std::string(original);
  tomlDoc doc = parseTOMLDoc(original);
  for (const auto& id : ids) (void)doc.removeTable({"model_providers", id});
  if (auto tree = decode(original)) {
    if (auto top = stringAt(&*tree, "model_provider"); top && contains(ids, *top)) doc.unset({}, "model_provider");
    for (const auto& name : subTables(*tree, "profiles")) {
      auto mp = stringAt(tableAt(*tree, {"profiles", name}), "model_provider");
      if (mp && contains(ids, *mp)) doc.unset({"profiles", name}, "model_provider");
    }
  }
  return doc.text();
}

Json list(const std::vector<std::string>& v) { return v.empty() ? Json::array() : Json(v); }

}  // namespace

Json ToJSON(const Plan& p) {
  return Json{{"configPath", p.ConfigPath},         {"baseUrl", p.BaseURL},
              {"currentProvider", p.CurrentProvider}, {"currentBaseUrl", p.CurrentBaseURL},
              {"changes", list(p.Changes)},           {"legacyMigrated", list(p.LegacyMigrated)},
              {"warnings", list(p.Warnings)}};
}

Json ToJSON(const ConnectResult& r) {
  Json j = ToJSON(static_cast<const Plan&>(r));
  j["backupPath"] = r.BackupPath;
  j["firstConnect"] = r.FirstConnect;
  return j;
}

Json ToJSON(const DisconnectResult& r) {
  Json j{{"hadBackup", r.HadBackup},
         {"restored", r.Restored},
         {"reverted", list(r.Reverted)},
         {"kept", list(r.Kept)},
         {"legacyNotRestored", list(r.LegacyNotRestored)}};
  if (r.BackupKept) j["backupKept"] = true;
  return j;
}

std::string Home(std::string_view user_home, const EnvLookup& lookup) {
  if (auto src = toolreg::ConfigHomeSource("codex", lookup); !src.dir.empty()) return src.dir;
  return JoinPath(user_home, ".codex");
}

std::vector<std::string> Warnings(std::string_view home, std::string_view text, const EnvLookup& lookup) {
  std::vector<std::string> out;
  if (!toolreg::ConfigHomeSource("codex", lookup).dir.empty()) out.push_back("codex-home:" + std::string(home));
  auto tree = decode(text);
  if (!tree) return out;
  auto foreign = [](const std::optional<std::string>& mp) { return mp && !mp->empty() && *mp != kProviderID; };
  for (const auto& name : subTables(*tree, "profiles")) {
    if (foreign(stringAt(tableAt(*tree, {"profiles", name}), "model_provider"))) out.push_back("profile:" + name);
  }
  if (auto entries = ListDir(home)) {
    std::vector<std::string> files;
    for (const auto& e : *entries) {
      if (HasSuffix(e.name, ".config.toml")) files.push_back(e.name);
    }
    std::sort(files.begin(), files.end());
    for (const auto& name : files) {
      auto raw = ReadFile(JoinPath(home, name));
      if (!raw) continue;
      auto profile = decode(*raw);
      if (profile && foreign(stringAt(&*profile, "model_provider"))) out.push_back("profile-file:" + name);
    }
  }
  if (TrimSpace(stringAt(&*tree, "model").value_or("")).empty()) out.push_back("model-unset");
  for (const auto& id : subTables(*tree, "model_providers")) {
    if (id != kProviderID && isBroken(tableAt(*tree, {"model_providers", id}))) out.push_back("broken-provider:" + id);
  }
  return out;
}

Result<Plan> Preview(std::string_view home, std::string_view base_url, const EnvLookup& lookup) {
  auto url = normalizeBaseURL(base_url);
  if (!url) return Fail(url.error());
  std::string path = configPath(home);
  auto cur = readOptional(path);
  if (!cur) return Fail(cur.error());
  auto p = planConnect(cur->text, *url, kPreviewToken);
  if (!p) return Fail(p.error());
  p->plan.ConfigPath = path;
  p->plan.Warnings = Warnings(home, p->out, lookup);
  return p->plan;
}

Result<ConnectResult> Connect(std::string_view home, std::string_view base_url, std::string_view token,
                              const EnvLookup& lookup) {
  if (TrimSpace(token).empty()) return Fail("codex connect: token is required");
  auto url = normalizeBaseURL(base_url);
  if (!url) return Fail(url.error());
  std::string path = configPath(home);
  auto cur = readOptional(path);
  if (!cur) return Fail(cur.error());
  auto p = planConnect(cur->text, *url, token);
  if (!p) return Fail(p.error());
  auto loaded = loadBackup(home);
  if (!loaded) return Fail(loaded.error());
  ConnectResult res;
  static_cast<Plan&>(res) = p->plan;
  res.FirstConnect = !loaded->has_value();
  backup b;
  if (*loaded) {
    b = std::move(**loaded);
  } else {
    b.CreatedAt = FormatRFC3339(Now());
    b.Existed = cur->exists;
    b.Original = cur->text;
    b.PrevModelProvider = p->prev;
  }
  for (auto& [id, lines] : p->removed) {
    if (!b.legacyHas(id)) b.LegacyRemoved.emplace_back(id, lines);
  }
  for (const auto& name : p->repointed) {
    if (!contains(b.RepointedProfiles, name)) b.RepointedProfiles.push_back(name);
  }
  b.WrittenSha = sha(p->out);
  if (auto r = saveBackup(home, b); !r) return Fail(r.error());
  if (auto r = MkdirAll(home, 0755); !r) return Fail(r.error());
  if (auto r = cfgedit::WriteAtomic(path, p->out, 0600); !r) {
    return Fail(Errorf("写入 Codex config.toml 失败 / write %s: %w", path, r.error()));
  }
  res.ConfigPath = path;
  res.Warnings = Warnings(home, p->out, lookup);
  res.BackupPath = backupPath(home);
  return res;
}

Result<DisconnectResult> Disconnect(std::string_view home) {
  std::string path = configPath(home);
  auto cur = readOptional(path);
  if (!cur) return Fail(cur.error());
  auto loaded = loadBackup(home);
  if (!loaded) return Fail(loaded.error());
  const backup* b = loaded->has_value() ? &**loaded : nullptr;
  DisconnectResult res;
  std::vector<std::string> legacy_ids;
  if (b != nullptr) {
    res.HadBackup = true;
    for (const auto& [id, lines] : b->LegacyRemoved) legacy_ids.push_back(id);
    std::sort(legacy_ids.begin(), legacy_ids.end());
    res.LegacyNotRestored = legacy_ids;
  }
  auto restore = [&]() -> Result<void> {
    std::string text = stripLegacy(b->Original, legacy_ids);
    if (!b->Existed && TrimSpace(text).empty()) return cfgedit::RemoveIfPresent(path);
    if (auto r = MkdirAll(home, 0755); !r) return r;
    return cfgedit::WriteAtomic(path, text, 0600);
  };
  if (b != nullptr && cur->exists && sha(cur->text) == b->WrittenSha) {
    if (auto r = restore(); !r) return Fail(r.error());
    res.Restored = true;
    res.Reverted = {"config.toml"};
  } else if (b != nullptr && !cur->exists && b->Existed) {
    // The user's file went away after the connect: the backup holds the only
    // copy of their text, so it is written back rather than deleted.
    if (b->Original.empty()) {
      res.BackupKept = true;
      return res;
    }
    if (auto r = restore(); !r) return Fail(r.error());
    res.Restored = true;
    res.Reverted = {"config.toml"};
  } else if (cur->exists) {
    auto tree = decode(cur->text);
    if (!tree) return Fail(tree.error());
    tomlDoc doc = parseTOMLDoc(cur->text);
    bool changed = false;
    if (const toml::table* ours = tableAt(*tree, kOurTable)) {
      if (b != nullptr || isLoopback(stringAt(ours, "base_url").value_or(""))) {
        if (doc.removeTable(kOurTable).Found) {
          res.Reverted.push_back("model_providers.kavra-deck");
          changed = true;
        }
      }
    }
    if (stringAt(&*tree, "model_provider") == kProviderID) {
      prevValue earlier;
      if (b != nullptr && !b->legacyHas(b->PrevModelProvider.Value)) earlier = b->PrevModelProvider;
      if (!earlier.Present || earlier.Value == kProviderID) {
        doc.unset({}, "model_provider");
      } else {
        doc.set({}, "model_provider", cfgedit::TOMLString(earlier.Value));
      }
      res.Reverted.push_back("model_provider");
      changed = true;
    } else if (b != nullptr) {
      res.Kept.push_back("model_provider");
    }
    for (const auto& name : subTables(*tree, "profiles")) {
      if (stringAt(tableAt(*tree, {"profiles", name}), "model_provider") != kProviderID) continue;
      if (doc.unset({"profiles", name}, "model_provider").Found) {
        res.Reverted.push_back("profiles." + name + ".model_provider");
        changed = true;
      }
    }
    if (changed) {
      std::string text = doc.text();
      if (auto check = decode(text); !check) {
        return Fail(Errorf("还原后的 config.toml 无法解析，已放弃写入 / reverted config does not parse: %w", check.error()));
      }
      if (b != nullptr && !b->Existed && TrimSpace(text).empty()) {
        if (auto r = cfgedit::RemoveIfPresent(path); !r) return Fail(r.error());
      } else if (auto r = cfgedit::WriteAtomic(path, text, 0600); !r) {
        return Fail(r.error());
      }
    }
  }
  if (b == nullptr) return res;
  if (auto r = cfgedit::RemoveIfPresent(backupPath(home)); !r) return Fail(r.error());
  return res;
}

Connection ReadConnection(std::string_view home) {
  Connection c;
  auto raw = ReadFile(configPath(home));
  if (!raw) return c;
  auto tree = decode(*raw);
  if (!tree) return c;
  c.ModelProvider = stringAt(&*tree, "model_provider").value_or("");
  c.Model = stringAt(&*tree, "model").value_or("");
  const toml::table* p = c.ModelProvider.empty() ? nullptr : tableAt(*tree, {"model_providers", c.ModelProvider});
  c.BaseURL = stringAt(p, "base_url").value_or("");
  c.WireAPI = stringAt(p, "wire_api").value_or("");
  c.HasBearerToken = !stringAt(p, "experimental_bearer_token").value_or("").empty();
  c.Connected = c.ModelProvider == kProviderID && !c.BaseURL.empty() && c.WireAPI == kWireAPI && c.HasBearerToken &&
                !nameMissing(p);
  return c;
}

std::pair<std::string, bool> BearerToken(std::string_view home) {
  auto raw = ReadFile(configPath(home));
  if (!raw) return {};
  auto tree = decode(*raw);
  if (!tree) return {};
  auto top = stringAt(&*tree, "model_provider");
  if (!top) return {};
  auto token = stringAt(tableAt(*tree, {"model_providers", *top}), "experimental_bearer_token");
  return {token.value_or(""), *top == kProviderID};
}

Result<void> SetBearerToken(std::string_view home, std::string_view token) {
  std::string path = configPath(home);
  auto cur = readOptional(path);
  if (!cur) return Fail(cur.error());
  if (!cur->exists) return Fail("codex config.toml not found; connect Codex to the gateway first");
  if (auto tree = decode(cur->text); !tree) return Fail(tree.error());
  tomlDoc doc = parseTOMLDoc(cur->text);
  if (!doc.set(kOurTable, "experimental_bearer_token", cfgedit::TOMLString(token))) {
    return Fail(Errorf("尚未把 Codex 接入 Deck 网关（无 [model_providers.%s]）/ codex is not connected to the gateway",
                       kProviderID));
  }
  std::string text = doc.text();
  if (auto tree = decode(text); !tree) return Fail(tree.error());
  return cfgedit::WriteAtomic(path, text, 0600);
}

Result<void> SetTopLevelString(std::string_view home, std::string_view key, std::string_view value) {
  std::string path = configPath(home);
  auto cur = readOptional(path);
  if (!cur) return Fail(cur.error());
  if (auto tree = decode(cur->text); !tree) return Fail(tree.error());
  tomlDoc doc = parseTOMLDoc(cur->text);
  doc.set({}, key, cfgedit::TOMLString(value));
  std::string text = doc.text();
  auto tree = decode(text);
  if (!tree) return Fail(tree.error());
  if (stringAt(&*tree, key) != value) return Fail(Errorf("codex config: %s did not verify after edit", key));
  if (auto r = MkdirAll(home, 0755); !r) return r;
  return cfgedit::WriteAtomic(path, text, 0600);
}

}  // namespace deck::codexenv
