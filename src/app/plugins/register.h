// The plugin page's reading methods: the inventory of the agent's plugins for
// the project folder the page is looking at, cached for 30 s, and one
// marketplace's catalogue. The folder last given is the page's current
// project, which the plugin actions work in.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/bindings.h"
#include "base/time.h"
#include "bind/bind.h"
#include "plugins/inventory.h"
#include "plugins/json.h"

namespace deck::bind {
template <>
struct TsRecord<plugins::Marketplace> {
  static constexpr std::string_view kName = "PluginMarketplace";
  static std::string Declaration();
};
template <>
struct TsRecord<plugins::Report> {
  static constexpr std::string_view kName = "PluginsReport";
  static std::string Declaration();
};
}  // namespace deck::bind

namespace deck::app {

inline constexpr auto kPluginsCacheTTL = std::chrono::seconds(30);

// Empty is "no project"; anything else must be an existing folder given in full.
Result<void> validatePluginsProjectDir(std::string_view dir);

struct pluginsOpts {
  std::string home;
  std::string projectDir;
  std::string userSettingsPath;  // Claude Code's settings.json
};
Result<pluginsOpts> pluginsOptions(std::string_view projectDir);

std::string currentPluginsProjectDir();
// Drops the cached report; the next inventory is built afresh.
void invalidatePluginsCache();

Result<plugins::Report> PluginsInventory(const std::string& projectDir, bool refresh);
Result<plugins::Marketplace> PluginsCatalog(const std::string& name);

// Forgets the page state; with a clock, the cache's age is read from it.
void ResetPluginsStateForTest(const Clock* clock = nullptr);

Result<void> RegisterPluginsBindings(bind::BindingTable& table);

}  // namespace deck::app
