// The plugin manager's one picture of the agent's plugin state, built afresh
// from the agent's files on every call: marketplaces and their catalogues,
// installed plugins with their manifests, components, enable state per scope
// and findings, plugins enabled but not installed, the settings of each
// scope, the vendor's official marketplaces and counts for the overview.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/time.h"
#include "plugins/manifest.h"
#include "plugins/marketplaces.h"
#include "plugins/records.h"
#include "plugins/scopes.h"

namespace deck::plugins {

struct EnabledState {
  std::optional<bool> User;
  std::optional<bool> Project;
  std::optional<bool> Local;
  bool Effective = false;
  std::string EffectiveSource;  // the deciding scope, or "default"
  bool DefaultEnabled = false;
  bool Overridden = false;
};

struct InstalledPlugin {
  std::string ID;
  std::string Name;
  std::string Marketplace;
  std::string Version;
  std::string Scope;
  std::string InstallPath;
  std::string ProjectPath;
  std::string InstalledAt;
  std::string LastUpdated;
  bool OtherProject = false;
  std::vector<InstallRecord> Installs;
  plugins::Manifest Manifest;
  plugins::Components Components;
  EnabledState EnabledBy;
  std::vector<HealthIssue> Health;
  std::string DataDir;
  bool DataDirExists = false;
  bool MarketplaceKnown = false;
  std::string LatestVersion;
  std::string CatalogVersion;
  bool UpdateAvailable = false;
};

struct DeclaredPlugin {
  std::string ID;
  std::vector<std::string> Scopes;
};

struct OfficialMarketplace {
  std::string Name;
  std::string Repo;
  std::string Kind;
  std::string DocURL;
  bool Added = false;
};

struct Stats {
  int Marketplaces = 0;
  int Installed = 0;
  int Enabled = 0;
  int Problems = 0;
  int Updatable = 0;
};

struct DocLinks {
  std::string Loading;
  std::string Manifest;
  std::string Marketplace;
  std::string CLI;
  std::string Settings;
  std::string Official;
  std::string Troubleshooting;
};

struct Report {
  std::string ScannedAt;
  std::string PluginRoot;
  bool PluginRootExists = false;
  std::string ProjectDir;
  std::vector<plugins::Marketplace> Marketplaces;
  std::vector<InstalledPlugin> Installed;
  std::vector<DeclaredPlugin> DeclaredOnly;
  std::vector<ScopeSettings> Settings;
  std::vector<OfficialMarketplace> Official;
  plugins::Stats Stats;
  std::vector<std::string> Warnings;
  std::string RecordsError;
  DocLinks Docs;
};

// The vendor's documentation pages on plugins.
DocLinks DefaultDocLinks();
// The official marketplaces, not yet marked as added.
std::vector<OfficialMarketplace> OfficialMarketplaces();

// The inputs of one scan. Without env the process environment is read,
// without a clock the system clock.
struct InventoryOptions {
  std::string Home;
  std::string ProjectDir;
  std::string UserSettingsPath;
  EnvLookup Env;
  const deck::Clock* Clock = nullptr;
};

// Fails only without a home folder ("无法确定用户主目录").
Result<Report> Inventory(const InventoryOptions& opts);
// The marketplace of exactly that name ("本机没有名为 %s 的市场" otherwise).
Result<plugins::Marketplace> Catalog(const InventoryOptions& opts, std::string_view name);

// The record that decides a plugin's state: the current project's "local",
// then its "project", then "user", then "managed", the earliest of equals.
size_t pickPrimary(const std::vector<InstallRecord>& records, std::string_view projectDir);
// Both non-empty and equal once cleaned, ignoring case.
bool samePath(std::string_view a, std::string_view b);
// Scopes in the order user, project, local; later ones override.
EnabledState resolveEnabled(std::string_view id, const std::vector<ScopeSettings>& scopes, bool defaultEnabled);

}  // namespace deck::plugins
