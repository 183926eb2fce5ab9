#include <unistd.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "app/agents/register.h"
#include "app/services.h"
#include "assist/resolve.h"
#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "datadir/datadir.h"
#include "runtimepaths/runtimepaths.h"

extern char** environ;

namespace deck::app {
namespace {

using OJ = nlohmann::ordered_json;

constexpr std::string_view kSettingsFile = "assist.json";

// Serialises the panel's settings reads, saves and the read-modify-write of
// the remembered folder.
std::mutex& settingsMu() {
  static std::mutex mu;
  return mu;
}

bool supportedTool(std::string_view tool_type) { return tool_type == "claude" || tool_type == "quarn"; }

// Takes the keys that decode over `s`; false when anything did not.
bool decodeSettings(const std::string& data, AssistSettings& s) {
  auto parsed = json::Unmarshal(data);
  if (!parsed) return false;
  if (parsed->is_null()) return true;
  if (!parsed->is_object()) return false;
  bool clean = true;
  auto flag = [&](std::string_view key, bool& out) {
    const OJ* v = json::MemberValue(*parsed, key);
    if (!v) return;
    if (v->is_boolean()) {
      out = v->get<bool>();
    } else {
      clean = false;
    }
  };
  flag("preflightByDefault", s.preflightByDefault);
  flag("ignoreEnvApiKey", s.ignoreEnvApiKey);
  if (const OJ* v = json::MemberValue(*parsed, "lastCwd")) {
    if (v->is_string()) {
      s.lastCwd = v->get<std::string>();
    } else {
      clean = false;
    }
  }
  return clean;
}

// Keeps a copy of a damaged settings file so what the user had chosen (the
// ignored key above all) can be seen and put back; the same bytes are kept once.
void keepDamaged(const std::string& path) {
  auto copy = atomicfile::BackupCorrupt(path, Now());
  if (copy) {
    atomicfile::NoteRecovery(path, Sprintf("助手设置文件已损坏,已另存为 %s,并按默认设置读取", *copy));
  }
}

// The current file's content is set aside when it is there and does not decode.
void keepDamagedBeforeWrite(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return;
  AssistSettings scratch;
  if (!decodeSettings(*data, scratch)) keepDamaged(path);
}

}  // namespace

AssistSettings DefaultAssistSettings() {
  AssistSettings s;
  s.preflightByDefault = true;
  return s;
}

void to_json(OJ& j, const AssistAssistant& a) {
  j = OJ::object();
  j["id"] = a.id;
  j["name"] = a.name;
  j["icon"] = a.icon;
  j["toolType"] = a.toolType;
  j["model"] = a.model;
  j["supported"] = a.supported;
  if (!a.note.empty()) j["note"] = a.note;
}

void to_json(OJ& j, const MCPServerJSON& s) {
  j = OJ::object();
  if (!s.type.empty()) j["type"] = s.type;
  if (!s.command.empty()) j["command"] = s.command;
  if (!s.args.empty()) j["args"] = s.args;
  if (!s.env.empty()) {
    OJ env = OJ::object();
    for (const auto& [k, v] : s.env) env[k] = v;  // std::map: sorted keys
    j["env"] = std::move(env);
  }
  if (!s.url.empty()) j["url"] = s.url;
}

std::string assistSettingsPath() { return JoinPath(datadir::AppDataBaseDir(), kSettingsFile); }

AssistSettings loadAssistSettings() {
  AssistSettings s = DefaultAssistSettings();
  const std::string path = assistSettingsPath();
  auto data = ReadFile(path);
  if (!data) return s;
  if (!decodeSettings(*data, s)) keepDamaged(path);
  return s;
}

Result<void> saveAssistSettings(const AssistSettings& s) {
  OJ j = OJ::object();
  j["preflightByDefault"] = s.preflightByDefault;
  j["ignoreEnvApiKey"] = s.ignoreEnvApiKey;
  j["lastCwd"] = s.lastCwd;
  const std::string path = assistSettingsPath();
  if (auto r = MkdirAll(ParentDir(path), 0755); !r) return r;
  keepDamagedBeforeWrite(path);
  // Replaced in one step: a torn file would read as the defaults and turn the
  // ignored environment key back on.
  return atomicfile::WriteFile(path, json::Marshal(j), 0600);
}

Result<AssistSettings> AssistGetSettings() {
  std::lock_guard lock(settingsMu());
  return loadAssistSettings();
}

Result<void> AssistSaveSettings(const AssistSettings& s) {
  std::lock_guard lock(settingsMu());
  return saveAssistSettings(s);
}

void rememberAssistCwd(const std::string& dir) {
  std::lock_guard lock(settingsMu());
  AssistSettings s = loadAssistSettings();
  if (s.lastCwd == dir) return;
  s.lastCwd = dir;
  (void)saveAssistSettings(s);
}

std::vector<AssistAssistant> AssistListAssistants() {
  std::vector<AssistAssistant> out;
  out.push_back({.id = "", .name = "Quarn", .icon = "✨", .toolType = "quarn", .model = "", .supported = true,
                 .note = ""});
  agent::Store* store = Core().agentStore.get();
  if (!store) return out;
  auto profiles = store->List();
  if (!profiles) return out;
  for (const auto& p : *profiles) {
    AssistAssistant a;
    a.id = p.ID;
    a.name = p.Name;
    a.icon = p.Icon;
    a.toolType = p.Type;
    a.model = p.ModelID;
    a.supported = supportedTool(p.Type);
    if (!a.supported) a.note = std::string(kUnsupportedAssistantNote);
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<std::string> assistEnv() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env = runtimepaths::ManagedNodeEnv(std::move(env));
  // Read without the settings lock: the manager calls this for every child.
  if (loadAssistSettings().ignoreEnvApiKey) env = assist::StripEnv(env, {"ANTHROPIC_API_KEY"});
  return env;
}

std::pair<std::map<std::string, MCPServerJSON>, std::vector<std::string>> resolveMCPServers(
    const std::vector<std::string>& names) {
  std::vector<mcp::MCPPreset> presets;
  if (mcp::Store* store = Core().mcpStr.get()) {
    if (auto listed = store->ListPresets()) presets = std::move(*listed);
  }
  std::map<std::string, MCPServerJSON> servers;
  std::vector<std::string> unknown;
  for (const auto& raw : names) {
    std::string name(TrimSpace(raw));
    if (name.empty()) continue;
    const mcp::MCPPreset* found = nullptr;
    for (const auto& p : presets) {
      if (EqualFold(p.Server.Name, name) || EqualFold(p.ID, name) || EqualFold(p.Name, name)) {
        found = &p;
        break;
      }
    }
    if (!found) {
      unknown.push_back(name);
      continue;
    }
    const auto& srv = found->Server;
    servers[srv.Name.empty() ? name : srv.Name] =
        MCPServerJSON{.type = srv.Type, .command = srv.Command, .args = srv.Args, .env = srv.Env, .url = srv.URL};
  }
  return {std::move(servers), std::move(unknown)};
}

Result<assist::Assistant> resolveAssistant(const std::string& id) {
  assist::Assistant a;
  if (id.empty()) {
    a.Name = "Quarn";
    return a;
  }
  agent::Store* store = Core().agentStore.get();
  if (!store) return Fail("助手库不可用");
  auto p = store->Get(id);
  if (!p) return Fail(Errorf("找不到助手 %s: %w", id, p.error()));
  if (!supportedTool(p->Type)) return Fail(Errorf("助手「%s」基于 %s,面板目前只支持 Quarn", p->Name, p->Type));
  a.ID = p->ID;
  a.Name = p->Name;
  a.Model = p->ModelID;
  a.SystemPrompt = p->SystemPrompt;
  a.WorkDir = p->WorkDir;
  a.DisallowedTools = p->Permissions.DisallowedTools();
  if (p->BudgetLimitCurrency && *p->BudgetLimitCurrency > 0) a.BudgetUSD = *p->BudgetLimitCurrency;
  if (!p->MCPServers.empty()) {
    auto [servers, unknown] = resolveMCPServers(p->MCPServers);
    // Unknown names are left out here; the preflight report lists them.
    if (!servers.empty()) {
      OJ doc = OJ::object();
      OJ& list = doc["mcpServers"] = OJ::object();
      for (const auto& [name, srv] : servers) list[name] = srv;
      a.MCPConfigJSON = json::Marshal(doc, {.indent = ""});
    }
  }
  return a;
}

void wireAssistOptions(assist::Options& o) {
  o.Env = [] { return assistEnv(); };
  o.Assistant = [](const std::string& id) { return resolveAssistant(id); };
}

}  // namespace deck::app
