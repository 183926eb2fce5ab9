#include "app/plugins/register.h"

#include <mutex>

#include "app/plugins/actions.h"
#include "base/files.h"

namespace deck::bind {

std::string TsRecord<plugins::Marketplace>::Declaration() {
  return R"(export interface PluginMarketplaceSource {
  type: string; repo?: string; url?: string; path?: string; ref?: string; display: string;
}
export interface PluginHealthIssue {
  code: string; severity: "error" | "warn" | "info"; message: string; detail?: string; fix?: string; target?: string;
}
export interface PluginCatalogEntry {
  name: string; id: string; displayName?: string; description?: string; version?: string; category?: string;
  tags?: string[]; keywords?: string[]; author?: string; homepage?: string; sourceType: string; source: string;
  defaultEnabled?: boolean; installed: boolean; installedVersion?: string;
}
export interface PluginMarketplace {
  name: string; source: PluginMarketplaceSource; installLocation?: string; lastUpdated?: string;
  autoUpdate?: boolean; autoUpdateEffective: boolean; onDisk: boolean; inline: boolean; declaredIn?: string[];
  official: boolean; description?: string; owner?: string; pluginCount: number; installedCount: number;
  catalog: PluginCatalogEntry[]; catalogPath?: string; catalogError?: string; catalogErrorCode?: string;
  catalogErrorDetail?: string; health?: PluginHealthIssue[];
})";
}

std::string TsRecord<plugins::Report>::Declaration() {
  return R"(export interface PluginInstallRecord {
  scope: string; installPath: string; version: string; installedAt?: string; lastUpdated?: string;
  projectPath?: string; gitCommitSha?: string;
}
export interface PluginDependency { id: string; name: string; marketplace?: string; version?: string }
export interface PluginUserConfigField {
  key: string; type: string; title: string; description: string; required?: boolean; sensitive?: boolean;
  multiple?: boolean; default?: unknown; options?: string[]; min?: number; max?: number; configured?: boolean;
}
export interface PluginManifest {
  found: boolean; path?: string; name: string; displayName?: string; version?: string; description?: string;
  author?: { name?: string; email?: string; url?: string }; homepage?: string; repository?: string; license?: string;
  keywords?: string[]; defaultEnabled?: boolean; dependencies?: PluginDependency[];
  userConfig?: PluginUserConfigField[]; raw?: string; error?: string;
}
export interface PluginComponents {
  skills: number; skillNames?: string[]; commands: number; agents: number;
  hooks?: { event: string; matchers: number; handlers: number }[]; hookHandlers: number; mcpServers?: string[];
  lspServers?: string[]; outputStyles: number; bin?: string[]; hasSettings?: boolean;
}
export interface PluginEnabledState {
  user: boolean | null; project: boolean | null; local: boolean | null; effective: boolean;
  effectiveSource: string; defaultEnabled: boolean; overridden: boolean;
}
export interface PluginInstalled {
  id: string; name: string; marketplace: string; version: string; scope: string; installPath: string;
  projectPath?: string; installedAt?: string; lastUpdated?: string; otherProject?: boolean;
  installs: PluginInstallRecord[]; manifest: PluginManifest; components: PluginComponents;
  enabledBy: PluginEnabledState; health: PluginHealthIssue[]; dataDir: string; dataDirExists: boolean;
  marketplaceKnown: boolean; latestVersion?: string; catalogVersion?: string; updateAvailable: boolean;
}
export interface PluginScopeSettings {
  scope: string; path: string; exists: boolean; error?: string; enabledPlugins: Record<string, boolean>;
  extraKnownMarketplaces: { name: string; source: PluginMarketplaceSource; autoUpdate?: boolean }[];
}
export interface PluginsReport {
  scannedAt: string; pluginRoot: string; pluginRootExists: boolean; projectDir?: string;
  marketplaces: PluginMarketplace[]; installed: PluginInstalled[];
  declaredOnly: { id: string; scopes: string[] }[]; settings: PluginScopeSettings[];
  official: { name: string; repo: string; kind: string; docUrl: string; added: boolean }[];
  stats: { marketplaces: number; installed: number; enabled: number; problems: number; updatable: number };
  warnings?: string[]; recordsError?: string;
  docs: { loading: string; manifest: string; marketplace: string; cli: string; settings: string; official: string;
    troubleshooting: string };
})";
}

}  // namespace deck::bind

namespace deck::app {

namespace {

// The page's state, under the page lock; never held while a report is built.
struct pageState {
  std::mutex mu;
  std::shared_ptr<const plugins::Report> report;
  std::string reportDir;
  Time reportAt;
  std::string currentDir;
  const Clock* clock = nullptr;
};

pageState& page() {
  static pageState s;
  return s;
}

const Clock& pageClock() {
  auto& s = page();
  std::lock_guard lock(s.mu);
  return s.clock ? *s.clock : SystemClock();
}

plugins::InventoryOptions inventoryOptions(const pluginsOpts& o) {
  plugins::InventoryOptions io;
  io.Home = o.home;
  io.ProjectDir = o.projectDir;
  io.UserSettingsPath = o.userSettingsPath;
  return io;
}

}  // namespace

Result<void> validatePluginsProjectDir(std::string_view dir) {
  if (dir.empty()) return {};
  if (!dir.starts_with('/')) return Fail(Error("项目目录必须是完整路径"));
  if (!plugins::isDir(dir)) return Fail(Error("项目目录不存在"));
  return {};
}

Result<pluginsOpts> pluginsOptions(std::string_view projectDir) {
  auto home = HomeDir();
  if (!home || home->empty()) return Fail(Error("无法确定用户主目录"));
  pluginsOpts o;
  o.home = *home;
  o.projectDir = std::string(projectDir);
  // The agent whose plugin command runs reads its own user file, whatever
  // the hook bridge's choice of agent is.
  o.userSettingsPath = plugins::UserSettingsPathEnv(o.home, [](std::string_view k) { return Getenv(k); });
  return o;
}

std::string currentPluginsProjectDir() {
  auto& s = page();
  std::lock_guard lock(s.mu);
  return s.currentDir;
}

void invalidatePluginsCache() {
  auto& s = page();
  std::lock_guard lock(s.mu);
  s.report.reset();
}

Result<plugins::Report> PluginsInventory(const std::string& projectDir, bool refresh) {
  if (auto ok = validatePluginsProjectDir(projectDir); !ok) return Fail(ok.error());
  const Clock& clock = pageClock();
  {
    auto& s = page();
    std::lock_guard lock(s.mu);
    s.currentDir = projectDir;
    if (!refresh && s.report && s.reportDir == projectDir && clock.Now() - s.reportAt < kPluginsCacheTTL) {
      return *s.report;
    }
  }
  auto opts = pluginsOptions(projectDir);
  if (!opts) return Fail(opts.error());
  auto report = plugins::Inventory(inventoryOptions(*opts));
  if (!report) return Fail(report.error());
  auto stored = std::make_shared<const plugins::Report>(std::move(*report));
  {
    auto& s = page();
    std::lock_guard lock(s.mu);
    s.report = stored;
    s.reportDir = projectDir;
    s.reportAt = clock.Now();
  }
  return *stored;
}

Result<plugins::Marketplace> PluginsCatalog(const std::string& name) {
  auto opts = pluginsOptions(currentPluginsProjectDir());
  if (!opts) return Fail(opts.error());
  return plugins::Catalog(inventoryOptions(*opts), name);
}

void ResetPluginsStateForTest(const Clock* clock) {
  auto& s = page();
  std::lock_guard lock(s.mu);
  s.report.reset();
  s.reportDir.clear();
  s.currentDir.clear();
  s.clock = clock;
}

Result<void> RegisterPluginsBindings(bind::BindingTable& table) {
  if (auto r = table.Register(
          "PluginsInventory",
          [](std::string projectDir, bool refresh) { return PluginsInventory(projectDir, refresh); },
          {"projectDir", "refresh"});
      !r) {
    return r;
  }
  if (auto r = table.Register("PluginsCatalog", [](std::string name) { return PluginsCatalog(name); }, {"name"}); !r) {
    return r;
  }
  return RegisterPluginActions(table);
}

}  // namespace deck::app
