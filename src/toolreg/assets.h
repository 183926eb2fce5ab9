// Where each tool keeps its skills, agents, commands, rules, hooks,
// instruction files and MCP server entries, in the user's scope (under the
// home folder) and in a project's, and how a row becomes an absolute path.
// Every feature that delivers into a tool's files finds its target here, so
// they all agree on every path.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"

namespace deck::toolreg {

using AssetScope = std::string;  // user, project
using AssetMode = std::string;   // dir, file, block, json-key, toml-table

struct AssetLocation {
  std::string tool{};
  std::string kind{};  // skills, agents, commands, rules, hooks, instructions, mcp
  AssetScope scope{};
  // Forward slashes. User scope: "~/..." or "$VAR/..." / "${VAR}/...";
  // project scope: relative to the project root.
  std::string path{};
  AssetMode mode{};
  std::string format{};  // md, toml, json
  std::string key{};     // json-key / toml-table: the key or table name
  std::string doc_url{};
  bool verified = false;  // confirmed for delivering team content
};

// All rows, in table order.
std::vector<AssetLocation> AssetLocations();

// The first row for the tool (aliases applied), kind and scope (both exact),
// and verified when require_verified is set.
std::optional<AssetLocation> LookupAsset(std::string_view tool_id, std::string_view kind, std::string_view scope,
                                         bool require_verified);

// The first row for the tool (aliases applied), kind and scope, verified or
// not: where a tool keeps that kind even when nothing is delivered there.
std::optional<AssetLocation> LookupAnyAssetTarget(std::string_view tool_id, std::string_view kind,
                                                  std::string_view scope);

// The tools owning a verified row of exactly this kind and scope, in table
// order, each once.
std::vector<std::string> AssetToolIDs(std::string_view kind, std::string_view scope);

// The delivery targets of a kind: tools with a verified user-scope row, in
// table order, each once.
std::vector<std::string> AssetToolIDs(std::string_view kind);
// A tool's verified user-scope row of a kind (aliases applied).
std::optional<AssetLocation> LookupAssetTarget(std::string_view tool_id, std::string_view kind);

// The absolute path of a row. User paths honour the tools' folder overrides
// and environment templates; a variable that is unset or not absolute falls
// back to its usual folder under home (APPDATA -> $XDG_CONFIG_HOME or
// ~/.config, LOCALAPPDATA -> $XDG_DATA_HOME or ~/.local/share). lookup may be
// null (nothing set).
Result<std::string> ResolveAssetPath(const AssetLocation& row, std::string_view home, std::string_view project_root,
                                     const EnvLookup& lookup);

// "$NAME/rest" or "${NAME}/rest" split into the name and the remainder with
// its leading slashes removed.
struct EnvTemplate {
  std::string name{};
  std::string rest{};
};
Result<EnvTemplate> SplitEnvTemplate(std::string_view path);

}  // namespace deck::toolreg
