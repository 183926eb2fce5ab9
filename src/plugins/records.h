// Where the agent keeps its plugin state, and its two record files.
//
// The agent is Claude Code, the program the plugin actions run: its plugin
// root is $CLAUDE_CODE_PLUGIN_CACHE_DIR, else "plugins" in its configuration
// folder ($CLAUDE_CONFIG_DIR when absolute, else ~/.claude), and its user
// settings are "settings.json" there. Reading other folders would show a
// state the agent never loads.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "plugins/jsondoc.h"

namespace deck::plugins {

// One installation of a plugin, as the agent recorded it.
struct InstallRecord {
  std::string Scope;  // "user" when the record has none
  std::string InstallPath;
  std::string Version;
  std::string InstalledAt;
  std::string LastUpdated;
  std::string ProjectPath;
  std::string GitCommitSha;
};

// installed_plugins.json.
struct installedRecords {
  int64_t FormatVersion = 0;
  std::map<std::string, std::vector<InstallRecord>> Plugins;
  std::vector<std::string> IDs;  // byte order
};

// One entry of known_marketplaces.json.
struct knownMarketplace {
  std::string Name;
  MarketplaceSource Source;
  std::string InstallLocation;
  std::string LastUpdated;
  std::optional<bool> AutoUpdate;
};

// A null lookup reads no variable at all.
std::string PluginRoot(std::string_view home, const EnvLookup& env);
std::string UserSettingsPathEnv(std::string_view home, const EnvLookup& env);
// <root>/data/<dataDirID(id)>.
std::string DataDir(std::string_view root, std::string_view id);
// Every character other than ASCII letters, digits, "_" and "-" becomes one "-".
std::string dataDirID(std::string_view id);
// Ids of plugins that come from no marketplace ("x@inline", "x@builtin", ...).
bool isNonMarketplaceID(std::string_view id);

// What was read, with the error that stopped the reading (a missing file is none).
struct installedRead {
  installedRecords records;
  std::optional<Error> err;
};
installedRead readInstalledRecords(std::string_view root);
// A record from an object value; nothing for any other value.
std::optional<InstallRecord> decodeInstallRecord(std::string_view raw);

struct knownRead {
  std::map<std::string, knownMarketplace> marketplaces;
  std::optional<Error> err;
};
knownRead readKnownMarketplaces(std::string_view root);

}  // namespace deck::plugins
