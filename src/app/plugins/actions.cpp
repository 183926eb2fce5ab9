#include "app/plugins/actions.h"

#include <filesystem>

#include "app/app.h"
#include "app/plugins/register.h"
#include "app/tools/launch.h"
#include "app/tools/launch_script.h"
#include "base/files.h"
#include "datadir/datadir.h"
#include "plugins/backup.h"
#include "plugins/json.h"

namespace deck::bind {

std::string TsRecord<plugins::OpResult>::Declaration() {
  return R"(export interface PluginSettingsChange {
  scope: string; path: string; key: string; pluginId: string; before: boolean | null; after: boolean; created: boolean;
}
export interface PluginCLIOutcome {
  command?: string; outcome?: string; message?: string; failureCode?: string; alreadyInGoalState?: boolean;
}
export interface PluginOpResult {
  success: boolean; message: string;
  code: "ok" | "already" | "invalid" | "not-installed" | "unsupported" | "failed" | "timeout" | "needs-terminal" | "not-found" | "conflict";
  nextStep?: string; op: string; method?: string; fallback?: string; command?: string; terminalCommand?: string;
  args?: string[]; dir?: string; stdout?: string; stderr?: string; exitCode: number; durationMs: number;
  backupId?: string; change?: PluginSettingsChange; outcome?: PluginCLIOutcome; reason?: string;
  reasonParams?: Record<string, string>;
})";
}

}  // namespace deck::bind

namespace deck::app {

namespace {

// The application's own cancellation, so an action ends with the program;
// the driver sets the time limits.
Context pluginsContext() {
  App* app = ActiveApp();
  return app != nullptr ? Context(app->StopToken()) : Context();
}

std::string homeOrEmpty() {
  auto home = HomeDir();
  return home ? *home : std::string();
}

plugins::OpResult refusal(std::string op, std::string code, std::string nextStep, std::string message) {
  plugins::OpResult r;
  r.Op = std::move(op);
  r.fail(std::move(code), std::move(nextStep), std::move(message));
  return r;
}

}  // namespace

plugins::ProbeCache& pluginsProbeCache() {
  static plugins::ProbeCache cache;
  return cache;
}

std::string pluginsBackupRoot() { return JoinPath(datadir::AppDataBaseDir(), plugins::kBackupFolderName); }

plugins::CLI pluginsCLI(std::string_view dir) {
  plugins::CLI c;
  const auto& table = launchTable();
  if (auto it = table.find("claude"); it != table.end()) {
    if (auto found = lookPathFresh(it->second.Bin)) {
      std::error_code ec;
      const auto abs = std::filesystem::absolute(*found, ec);
      c.Bin = ec ? *found : abs.string();
    }
  }
  if (!dir.empty()) {
    c.Dir = std::string(dir);
  } else if (auto current = currentPluginsProjectDir(); !current.empty()) {
    c.Dir = current;
  } else {
    c.Dir = homeOrEmpty();
  }
  c.Run = plugins::ExecRunner;
  c.Probes = &pluginsProbeCache();
  return c;
}

std::pair<std::string, std::string> pluginsRecordFor(std::string_view id) {
  auto opts = pluginsOptions(currentPluginsProjectDir());
  if (!opts) return {};
  plugins::InventoryOptions io;
  io.Home = opts->home;
  io.ProjectDir = opts->projectDir;
  io.UserSettingsPath = opts->userSettingsPath;
  auto report = plugins::Inventory(io);
  if (!report) return {};
  for (const auto& p : report->Installed) {
    if (p.ID != id) continue;
    std::string folder;
    if ((p.Scope == plugins::kScopeProject || p.Scope == plugins::kScopeLocal) && !p.ProjectPath.empty() &&
        plugins::isDir(p.ProjectPath)) {
      folder = p.ProjectPath;
    }
    return {p.Scope, folder};
  }
  return {};
}

plugins::OpResult PluginsMarketplaceAdd(const std::string& source) {
  auto r = pluginsCLI("").AddMarketplace(pluginsContext(), source);
  invalidatePluginsCache();
  return r;
}

plugins::OpResult PluginsMarketplaceRemove(const std::string& name) {
  auto r = pluginsCLI("").RemoveMarketplace(pluginsContext(), name);
  invalidatePluginsCache();
  return r;
}

plugins::OpResult PluginsMarketplaceUpdate(const std::string& name) {
  auto r = pluginsCLI("").UpdateMarketplace(pluginsContext(), name);
  invalidatePluginsCache();
  return r;
}

plugins::OpResult PluginsInstall(const std::string& id, const std::string& scope) {
  if ((scope == plugins::kScopeProject || scope == plugins::kScopeLocal) && currentPluginsProjectDir().empty()) {
    return refusal("install", "invalid", "choose-project", "项目级与本机项目级需要先选择一个项目目录");
  }
  auto r = pluginsCLI("").Install(pluginsContext(), id, scope);
  invalidatePluginsCache();
  return r;
}

plugins::OpResult PluginsUninstall(const std::string& id, bool keepData) {
  const auto [scope, folder] = pluginsRecordFor(id);
  if (scope == "managed") return refusal("uninstall", "invalid", "", "这个插件由组织策略安装,不能在这里卸载");
  auto r = pluginsCLI(folder).Uninstall(pluginsContext(), id, scope, keepData);
  invalidatePluginsCache();
  return r;
}

plugins::OpResult PluginsUpdate(const std::string& id) {
  const auto [scope, folder] = pluginsRecordFor(id);
  auto r = pluginsCLI(folder).Update(pluginsContext(), id, scope);
  invalidatePluginsCache();
  return r;
}

plugins::OpResult PluginsSetEnabled(const std::string& id, const std::string& scope, bool enabled) {
  auto opts = pluginsOptions(currentPluginsProjectDir());
  if (!opts) return refusal(enabled ? "enable" : "disable", "failed", "", opts.error().message());
  const auto files = plugins::NewSettingsFiles(opts->home, opts->projectDir, opts->userSettingsPath);
  auto r = pluginsCLI("").SetEnabled(pluginsContext(), id, scope, enabled, files.User, files.Project, files.Local,
                                     pluginsBackupRoot());
  invalidatePluginsCache();
  return r;
}

plugins::OpResult PluginsValidate(const std::string& path) { return pluginsCLI("").Validate(pluginsContext(), path); }

plugins::OpResult PluginsDetails(const std::string& id) { return pluginsCLI("").Details(pluginsContext(), id); }

plugins::OpResult PluginsRestore(const std::string& backupID) {
  auto r = plugins::Restore(pluginsBackupRoot(), backupID);
  invalidatePluginsCache();
  return r;
}

Result<void> RegisterPluginActions(bind::BindingTable& table) {
  const std::vector<Result<void>> done = {
      table.Register("PluginsMarketplaceAdd", [](std::string s) { return PluginsMarketplaceAdd(s); }, {"source"}),
      table.Register("PluginsMarketplaceRemove", [](std::string n) { return PluginsMarketplaceRemove(n); }, {"name"}),
      table.Register("PluginsMarketplaceUpdate", [](std::string n) { return PluginsMarketplaceUpdate(n); }, {"name"}),
      table.Register("PluginsInstall", [](std::string id, std::string scope) { return PluginsInstall(id, scope); },
                     {"id", "scope"}),
      table.Register("PluginsUninstall", [](std::string id, bool keep) { return PluginsUninstall(id, keep); },
                     {"id", "keepData"}),
      table.Register("PluginsUpdate", [](std::string id) { return PluginsUpdate(id); }, {"id"}),
      table.Register("PluginsSetEnabled",
                     [](std::string id, std::string scope, bool on) { return PluginsSetEnabled(id, scope, on); },
                     {"id", "scope", "enabled"}),
      table.Register("PluginsValidate", [](std::string path) { return PluginsValidate(path); }, {"path"}),
      table.Register("PluginsDetails", [](std::string id) { return PluginsDetails(id); }, {"id"}),
      table.Register("PluginsRestore", [](std::string id) { return PluginsRestore(id); }, {"backupId"}),
  };
  for (const auto& r : done) {
    if (!r) return r;
  }
  return {};
}

}  // namespace deck::app
