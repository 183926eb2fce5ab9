// Letting Quarn, Claude Code and Gemini CLI use the download centre over
// MCP: the change plan "dl-mcp-connect" that writes (or removes) the entry
// "deck-downloads" in the tool's own MCP section by a byte splice, the check
// of whether a tool's entry still points at this endpoint with this token,
// and the download centre's four methods around them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "appfiles/appfiles.h"
#include "appfiles/mcp_entry.h"
#include "base/error.h"
#include "bind/bind.h"
#include "configapply/plan.h"
#include "dlengine/mcp.h"

namespace deck::app {

inline constexpr std::string_view kDlMcpIntent = "dl-mcp-connect";
inline constexpr std::string_view kDlMcpEntryName = "deck-downloads";

// The tools that can be hooked up, in the order they are shown.
const std::vector<std::string>& dlMcpTools();

// The catalogue's display name of a tool, else its id.
std::string dlMcpToolName(const std::string& tool);

// The file the hook-up edits: the section's servers file, else its settings file.
std::string dlMcpConfigPath(const appfiles::McpSection& section);

// The entry's members: "type" (when the tool has one), the URL under the
// tool's own key, and "headers" with the bearer token.
std::vector<appfiles::JKV> dlMcpEntry(std::string_view endpoint, std::string_view token,
                                      const appfiles::McpSection& section);

// The permission bits of an existing file (when not all zero), else 0600.
uint32_t dlMcpFileMode(const std::string& path);

// Whether the content holds the entry (found) and whether it points at this
// endpoint with this token (matches). Content that is not a strict JSON
// object, or a section that is not one, finds nothing.
std::pair<bool, bool> inspectMCPServerEntry(std::string_view content, std::string_view name, std::string_view endpoint,
                                            std::string_view token, const appfiles::McpSection& section);

// The planner of kDlMcpIntent, for the shared registry.
std::shared_ptr<configapply::Planner> newDlMcpConnectPlanner();

struct DlMcpTool {
  std::string ID;
  std::string Name;
  bool Connected = false;
  bool Stale = false;
  std::string ConfigPath;
};

struct DlMcpStatus {
  std::string Endpoint;
  bool EndpointChanged = false;
  bool Running = false;
  bool TokenSet = false;
  bool AllowRss = false;
  bool AllowDeleteFiles = false;
  std::vector<DlMcpTool> Tools;
  std::vector<dlengine::MCPEvent> Recent;
};
// Keys in field order; "tools" and "recent" are always lists.
void to_json(nlohmann::ordered_json& j, const DlMcpStatus& s);

Result<DlMcpStatus> DlMcpStatusNow();
Result<configapply::ChangePlan> DlMcpPlan(const std::string& tool, bool remove);
configapply::ApplyResult DlMcpApply(const configapply::ChangePlan& plan);
Result<void> DlMcpRotateToken();

Result<void> RegisterDownloadMcpBindings(bind::BindingTable& table);

}  // namespace deck::app

namespace deck::bind {
template <>
struct TsRecord<app::DlMcpStatus> {
  static constexpr std::string_view kName = "DlMcpStatus";
  static std::string Declaration();
};
}  // namespace deck::bind
