#include "toolconfig/toolconfig.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "appfiles/claude_settings.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "cfgedit/toolfile.h"
#include "codexenv/codexenv.h"
#include "platform/process/process.h"
#include "quarncfg/quarncfg.h"
#include "toolconfig/internal.h"

namespace deck::toolconfig {

namespace {

using Json = nlohmann::ordered_json;

// Unset and empty variables count alike: neither names a folder.
std::string env(std::string_view name) { return Getenv(name).value_or(""); }

// An unknown home folder leaves the affected paths on an empty base.
std::string home() { return HomeDir().value_or(""); }

std::string homeSubdir(std::string_view dir) { return JoinPath(home(), dir); }

// LOCALAPPDATA when set, else the XDG data folder where Linux keeps what
// Windows keeps under AppData\Local.
std::string localAppData() {
  if (auto v = env("LOCALAPPDATA"); !v.empty()) return v;
  if (auto v = env("XDG_DATA_HOME"); !v.empty()) return v;
  return homeSubdir(".local/share");
}

std::string quarnDir() {
  if (auto d = quarncfg::ConfigDir()) return *d;
  return homeSubdir(".quarn");
}

std::string claudeDir() {
  if (auto d = appfiles::ClaudeConfigDir()) return d->dir;
  return homeSubdir(".claude");
}

std::string codexDir() { return codexenv::Home(home(), [](std::string_view n) { return Getenv(n); }); }

std::string antigravityConfigDir() { return JoinPath(localAppData(), "Antigravity"); }

// The OpenCode base folders in probing order, each only when its variable
// (or the home folder) is known.
std::vector<std::string> opencodeBases() {
  std::vector<std::string> out;
  if (auto x = env("XDG_CONFIG_HOME"); !x.empty()) out.push_back(JoinPath(x, "opencode"));
  if (auto l = env("LOCALAPPDATA"); !l.empty()) out.push_back(JoinPath(l, "xdg.config/opencode"));
  if (auto h = home(); !h.empty()) out.push_back(JoinPath(h, ".config/opencode"));
  return out;
}

std::string opencodeConfigDir() {
  auto bases = opencodeBases();
  return bases.empty() ? JoinPath(".config", "opencode") : bases.front();
}

bool isRegularFile(const std::string& path) {
  auto st = Stat(path);
  return st && st->IsRegular();
}

std::string preferExistingJSONC(std::string path) {
  if (HasSuffix(path, ".json") && !isRegularFile(path) && isRegularFile(path + "c")) path += "c";
  return path;
}

std::string resolvedAntigravityConfigPath() {
  if (auto p = env("KAVRA_ANTIGRAVITY_CONFIG"); !p.empty()) return p;
  if (auto d = env("KAVRA_ANTIGRAVITY_CONFIG_DIR"); !d.empty()) return JoinPath(d, "config.json");
  std::vector<std::string> candidates{JoinPath(antigravityConfigDir(), "config.json")};
  if (auto h = home(); !h.empty()) candidates.push_back(JoinPath(h, ".antigravity/config.json"));
  if (auto x = env("XDG_CONFIG_HOME"); !x.empty()) candidates.push_back(JoinPath(x, "antigravity/config.json"));
  return ProbeConfigPath(candidates).first;
}

std::string resolvedOpenCodeConfigPath() {
  std::string path;
  if (auto p = env("KAVRA_OPENCODE_CONFIG"); !p.empty()) {
    path = p;
  } else if (auto d = env("KAVRA_OPENCODE_CONFIG_DIR"); !d.empty()) {
    path = JoinPath(d, "opencode.json");
  } else {
    // Every .json candidate before any .jsonc one.
    std::vector<std::string> candidates;
    auto bases = opencodeBases();
    for (const auto& b : bases) candidates.push_back(JoinPath(b, "opencode.json"));
    for (const auto& b : bases) candidates.push_back(JoinPath(b, "opencode.jsonc"));
    path = ProbeConfigPath(candidates).first;
  }
  return preferExistingJSONC(std::move(path));
}

struct ConfigDef {
  std::function<std::string()> dir;
  std::string filename;
  std::string language;
  std::function<std::string()> resolve;  // when set it alone decides the path
  std::string tmpl;

  std::string configFilePath() const { return resolve ? resolve() : JoinPath(dir(), filename); }
};

std::string jsonTemplate(const Json& doc) { return doc.dump(2) + "\n"; }

std::map<std::string, ConfigDef, std::less<>> buildDefs() {
  std::map<std::string, ConfigDef, std::less<>> defs;
  const Json geminiModel = {{"name", "gemini-2.5-flash"}};
  const Json generalDefault = {{"defaultApprovalMode", "default"}};
  defs["quarn"] = {quarnDir, "settings.json", "json", nullptr,
                   Json{{"env",
                         {{"QUARN_BASE_URL", ""},
                          {"QUARN_API_KEY", ""},
                          {"ANTHROPIC_BASE_URL", ""},
                          {"ANTHROPIC_AUTH_TOKEN", ""}}}}
                       .dump(2)};
  defs["claude"] = {claudeDir, "settings.json", "json", nullptr,
                    jsonTemplate({{"$schema", "https://json.schemastore.org/claude-code-settings.json"},
                                  {"env", {{"ANTHROPIC_API_KEY", ""}, {"ANTHROPIC_BASE_URL", ""}}},
                                  {"permissions", {{"allow", Json::array()}, {"deny", Json::array()}}}})};
  defs["codex"] = {codexDir, "config.toml", "toml", nullptr,
                   "#:schema https://developers.openai.com/codex/config-schema.json\n"
                   "\n"
                   "model = \"\"\n"
                   "approval_policy = \"on-failure\"\n"
                   "sandbox_mode = \"workspace-write\"\n"};
  defs["gemini"] = {
      [] { return homeSubdir(".gemini"); }, "settings.json", "json", nullptr,
      jsonTemplate({{"$schema",
                     "https://raw.githubusercontent.com/google-gemini/gemini-cli/main/schemas/settings.schema.json"},
                    {"model", geminiModel},
                    {"general", generalDefault},
                    {"tools", {{"sandbox", false}}}})};
  defs["antigravity"] = {antigravityConfigDir, "config.json", "json", resolvedAntigravityConfigPath,
                         jsonTemplate({{"model", geminiModel},
                                       {"general", generalDefault},
                                       {"apiKey", ""},
                                       {"apiEndpoint", ""},
                                       {"proxy", ""}})};
  defs["opencode"] = {opencodeConfigDir, "opencode.json", "json", resolvedOpenCodeConfigPath,
                      jsonTemplate({{"model", "anthropic/claude-sonnet-4-5"},
                                    {"provider", {{"anthropic", {{"api", ""}}}}},
                                    {"autoupdate", "notify"}})};
  defs["aider"] = {home, ".aider.conf.yml", "yaml", nullptr,
                   "# Aider configuration (~/.aider.conf.yml)\n"
                   "# Deck can inject relay credentials via the \"Inject Credentials\" button.\n"
                   "# Manual reference: https://aider.chat/docs/config/aider_conf.html\n"
                   "\n"
                   "# openai-api-base: \"\"\n"
                   "# openai-api-key: \"\"\n"
                   "# anthropic-api-key: \"\"\n"};
  const std::map<std::string_view, std::string> clawTemplates = {
      {"picoclaw", jsonTemplate({{"model_list", Json::array({Json{{"name", "default"},
                                                                    {"api_base", ""},
                                                                    {"api_key", ""},
                                                                    {"model_name", "claude-sonnet-4-20250514"}}})},
                                 {"agents", {{"defaults", {{"model_name", "claude-sonnet-4-20250514"}}}}}})},
      {"nullclaw", "{}\n"},
      {"zeroclaw", "# created by the tool's own setup command\n"},
      {"openclaw", "{}\n"},
  };
  for (const auto& [id, loc] : homeConfigLocations()) {
    std::string dir(loc.Dir);
    defs[id] = {[dir] { return homeSubdir(dir); }, std::string(loc.File),
                HasSuffix(loc.File, ".toml") ? "toml" : "json", nullptr, clawTemplates.at(id)};
  }
  return defs;
}

const std::map<std::string, ConfigDef, std::less<>>& configDefs() {
  static const auto defs = buildDefs();
  return defs;
}

Result<const ConfigDef*> lookup(std::string_view tool) {
  auto it = configDefs().find(tool);
  if (it == configDefs().end()) return Fail(Sprintf("unknown tool: %s", tool));
  return &it->second;
}

std::mutex hookMu;
WrittenHook& writtenHook() {
  static WrittenHook hook;
  return hook;
}

}  // namespace

const std::map<std::string, HomeConfigLocation, std::less<>>& homeConfigLocations() {
  static const std::map<std::string, HomeConfigLocation, std::less<>> locations = {
      {"picoclaw", {".picoclaw", "config.json"}},
      {"nullclaw", {".nullclaw", "config.json"}},
      {"zeroclaw", {".zeroclaw", "config.toml"}},
      {"openclaw", {".openclaw", "openclaw.json"}},
  };
  return locations;
}

std::string_view DefaultTemplate(std::string_view tool) {
  auto def = lookup(tool);
  return def ? std::string_view((*def)->tmpl) : std::string_view();
}

std::string_view Language(std::string_view tool) {
  auto def = lookup(tool);
  return def ? std::string_view((*def)->language) : std::string_view();
}

Result<std::string> GetConfigPath(std::string_view tool) {
  auto def = lookup(tool);
  if (!def) {
    std::vector<std::string> ids(kToolIDs.begin(), kToolIDs.end());
    return Fail(Sprintf("unknown tool: %s, expected: %s", tool, Join(ids, ", ")));
  }
  return (*def)->configFilePath();
}

Result<ToolConfigInfo> ReadConfig(std::string_view tool) {
  auto def = lookup(tool);
  if (!def) return Fail(def.error());
  ToolConfigInfo info{.tool = std::string(tool), .path = (*def)->configFilePath(), .language = (*def)->language};
  auto text = ReadFile(info.path);
  if (!text) {
    if (!Is(text.error(), ErrNotExist())) return Fail(Errorf("failed to read config %s: %w", info.path, text.error()));
    info.content = (*def)->tmpl;
    return info;
  }
  info.exists = true;
  info.content = std::move(*text);
  return info;
}

Result<void> WriteConfig(std::string_view tool, std::string_view content) {
  auto def = lookup(tool);
  if (!def) return Fail(def.error());
  std::string path = (*def)->configFilePath();
  std::string dir = ParentDir(path);
  if (auto r = MkdirAll(dir, 0755); !r) return Fail(Errorf("failed to create config directory %s: %w", dir, r.error()));
  if (auto r = cfgedit::WriteAtomic(path, content, 0600); !r) {
    return Fail(Errorf("failed to write config %s: %w", path, r.error()));
  }
  internal::NotifyWritten(tool, path);
  return {};
}

void internal::NotifyWritten(std::string_view tool, const std::string& path) {
  WrittenHook hook;
  {
    std::lock_guard lock(hookMu);
    hook = writtenHook();
  }
  if (hook) hook(std::string(tool), path);
}

std::map<std::string, std::string> GetAllConfigPaths() {
  std::map<std::string, std::string> out;
  for (const auto& [id, def] : configDefs()) out[id] = def.configFilePath();
  return out;
}

Result<void> OpenConfigDirectory(std::string_view tool) {
  auto def = lookup(tool);
  if (!def) return Fail(def.error());
  std::string dir = ParentDir((*def)->configFilePath());
  if (auto r = MkdirAll(dir, 0755); !r) return Fail(Errorf("failed to create directory: %w", r.error()));
  platform::process::Command cmd;
  cmd.path = "xdg-open";
  cmd.args = {dir};
  auto pid = platform::process::StartDetached(cmd);
  if (!pid) return Fail(pid.error());
  return {};
}

std::pair<std::string, bool> HomeConfigPath(std::string_view home_dir, std::string_view tool) {
  auto it = homeConfigLocations().find(tool);
  if (it == homeConfigLocations().end()) return {"", false};
  return {JoinPath(JoinPath(home_dir, it->second.Dir), it->second.File), true};
}

std::pair<std::string, bool> ProbeConfigPath(const std::vector<std::string>& candidates) {
  std::string first;
  for (const auto& c : candidates) {
    if (c.empty()) continue;
    if (isRegularFile(c)) return {c, true};
    if (first.empty()) first = c;
  }
  return {first, false};
}

WriteTarget OpenCodeWriteTarget() {
  WriteTarget t;
  t.path = resolvedOpenCodeConfigPath();
  t.target = cfgedit::Target(t.path).value_or(t.path);
  t.isLink = cfgedit::IsLink(t.path);
  return t;
}

void SetOnConfigWritten(WrittenHook hook) {
  std::lock_guard lock(hookMu);
  writtenHook() = std::move(hook);
}

}  // namespace deck::toolconfig
