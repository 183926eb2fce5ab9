// The plugin page's actions: each builds a command driver for the agent
// found on PATH now, in the page's current project folder (else the home
// folder), runs one action through it and drops the cached inventory when
// the action may have changed something. They answer with an OpResult and
// never an error.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "bind/bind.h"
#include "plugins/driver.h"

namespace deck::bind {
template <>
struct TsRecord<plugins::OpResult> {
  static constexpr std::string_view kName = "PluginOpResult";
  static std::string Declaration();
};
}  // namespace deck::bind

namespace deck::app {

// The probes of every driver of the process.
plugins::ProbeCache& pluginsProbeCache();
// plugins-backup in the data folder, computed on each use.
std::string pluginsBackupRoot();
// A driver for the agent, working in dir, else the current project folder,
// else the home folder.
plugins::CLI pluginsCLI(std::string_view dir);
// The scope and, for project and local installs whose folder still exists,
// the project folder of an installed plugin; empty when it is not installed.
std::pair<std::string, std::string> pluginsRecordFor(std::string_view id);

plugins::OpResult PluginsMarketplaceAdd(const std::string& source);
plugins::OpResult PluginsMarketplaceRemove(const std::string& name);
plugins::OpResult PluginsMarketplaceUpdate(const std::string& name);
plugins::OpResult PluginsInstall(const std::string& id, const std::string& scope);
plugins::OpResult PluginsUninstall(const std::string& id, bool keepData);
plugins::OpResult PluginsUpdate(const std::string& id);
plugins::OpResult PluginsSetEnabled(const std::string& id, const std::string& scope, bool enabled);
plugins::OpResult PluginsValidate(const std::string& path);
plugins::OpResult PluginsDetails(const std::string& id);
plugins::OpResult PluginsRestore(const std::string& backupID);

Result<void> RegisterPluginActions(bind::BindingTable& table);

}  // namespace deck::app
