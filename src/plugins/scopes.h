// The agent's settings file of each scope as the plugin manager sees it:
// enabled flags, declared marketplaces and configured plugin options; and the
// one write the manager makes itself, one flag of `enabledPlugins`, keeping
// the file's layout.
//
// Scope files: "user" is the caller's path (else Claude Code's settings.json),
// "project" and "local" are settings.json and settings.local.json in the
// project's .claude folder, where the agent reads them.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "plugins/jsondoc.h"

namespace deck::plugins {

inline constexpr std::string_view kScopeUser = "user";
inline constexpr std::string_view kScopeProject = "project";
inline constexpr std::string_view kScopeLocal = "local";

struct DeclaredMarketplace {
  std::string Name;
  MarketplaceSource Source;
  std::optional<bool> AutoUpdate;
};

struct ScopeSettings {
  std::string Scope;
  std::string Path;
  bool Exists = false;
  std::string Error;
  std::map<std::string, bool> EnabledPlugins;
  std::vector<DeclaredMarketplace> ExtraKnownMarketplaces;
};

// The preview of one enable change.
struct SettingsChange {
  std::string Scope;
  std::string Path;
  std::string Key = "enabledPlugins";
  std::string PluginID;
  std::optional<bool> Before;
  bool After = false;
  bool Created = false;
};

struct SettingsFiles {
  std::string User;
  std::string Project;  // empty without a project folder
  std::string Local;
};

SettingsFiles NewSettingsFiles(std::string_view home, std::string_view projectDir, std::string_view userSettingsPath);
// Failures land in Error.
ScopeSettings readScopeSettings(std::string_view scope, std::string_view path);
// Plugin id -> keys of the options the user has set (pluginConfigs).
std::map<std::string, std::set<std::string>> readConfiguredOptions(std::string_view userSettingsPath);
Result<SettingsChange> PreviewEnabledChange(std::string_view scope, std::string_view path, std::string_view id,
                                            bool enabled);
// The file a write through path lands in: links followed one by one, so a
// link whose target is still missing leads to where the file will be made.
std::string writeTarget(std::string_view path);
// Sets the flag, creating the file (and its folder) when missing. A symbolic
// link is written through to its target and stays a link; the target keeps
// its permission bits.
Result<void> writeEnabledPlugin(std::string_view path, std::string_view id, bool enabled);

}  // namespace deck::plugins
