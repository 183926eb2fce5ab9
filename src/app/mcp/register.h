// The MCP page's methods: the user's presets and the built-in ones, applying
// a server to a tool, the MCP market (listing, registry refresh, installs into
// the tools' MCP files, saving an entry as a preset) and the in-memory MCP hub.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "app/bindings.h"
#include "mcphub/mcphub.h"
#include "mcpmarket/mcpmarket.h"

namespace deck::app {

Result<void> RegisterMcpBindings(bind::BindingTable& table);

struct McpMarketResult {
  bool success = false;
  std::string message;
};

struct McpMarketInstallResult {
  bool success = false;
  std::string message;
  std::vector<mcpmarket::ToolInstallStatus> statuses;  // left out when empty
};

struct McpMarketPresetResult {
  bool success = false;
  std::string message;
  std::string presetId;  // left out when empty
};

// The market methods, as the table calls them.
McpMarketResult McpMarketRefresh(const std::string& search);
McpMarketInstallResult McpMarketInstall(const std::string& server_id, const std::map<std::string, std::string>& env,
                                        const std::vector<std::string>& targets);
McpMarketPresetResult McpMarketSavePreset(const std::string& server_id, const std::map<std::string, std::string>& env);

// The process's hub, made on first use.
mcphub::Runtime& mcpHub();

}  // namespace deck::app
