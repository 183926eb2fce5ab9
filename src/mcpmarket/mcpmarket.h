// The MCP market: twelve installable MCP servers carried in the program,
// merged with one page of a public MCP server registry cached for twelve
// hours in `mcpmarket/cache.json` of the data folder. Installing writes a
// server into each chosen tool's user MCP file as a journalled change plan,
// never over an entry a team pack delivered; an entry can also be kept as a
// user MCP preset.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "base/time.h"
#include "mcp/mcp.h"

namespace deck::platform::http {
class Transport;
}

namespace deck::mcpmarket {

// One catalogue entry.
struct MarketServer {
  std::string ID;
  std::string QualifiedName;  // the npm package, "@modelcontextprotocol/server-github"
  std::string Name;
  std::string Description;
  std::string Category;
  std::string Author;
  std::string InstallCommand;  // "npx -y <qualified name>", empty when it cannot be installed that way
  std::string ConfigSchema;    // compact JSON Schema text of the settings it needs; "" for none
  std::vector<std::string> Capabilities;
  int64_t Stars = 0;
  bool Verified = false;
  std::string Homepage;
  bool Builtin = false;
  Time FetchedAt;  // zero for the built-in entries
};

// id, qualifiedName, name, description, category, author, installCommand,
// configSchema, capabilities, stars, verified, homepage, builtin, fetchedAt;
// the optional ones left out when empty.
void to_json(nlohmann::ordered_json& j, const MarketServer& s);
void from_json(const nlohmann::ordered_json& j, MarketServer& s);

using TargetTool = std::string;
// The tools installed into, in this order.
const std::vector<TargetTool>& SupportedTargets();

struct ToolInstallStatus {
  TargetTool Tool;
  bool OK = false;
  std::string Path;   // the tool's MCP file
  std::string Error;  // why this target failed
};
void to_json(nlohmann::ordered_json& j, const ToolInstallStatus& s);

struct InstallReport {
  std::vector<ToolInstallStatus> Statuses;  // one per requested target, in order
};

// The registry's base address: KAVRA_MCP_REGISTRY_URL when set, else the
// address this build was made with.
std::string RegistryBaseURL();

// Whether a name may follow "npx -y": the npm package-name grammar (an
// optional "@scope/", lower-case letters, digits and "-._~", at most 214
// bytes), never starting with "-".
bool ValidPackageName(std::string_view name);

// The name a server's MCP entry gets: the qualified name without a leading
// "@" and with "/" as "-"; the id when there is no qualified name.
std::string serverSlug(const MarketServer& s);
// The entry that runs the package through npx: "-y" and the qualified name
// (else the id), with the environment when it holds a variable.
mcp::MCPServer buildMCPServer(const MarketServer& s, const std::map<std::string, std::string>& env);

class Market {
 public:
  struct Options {
    std::string dataDir;  // default: the program's data folder
    std::string home;     // default: the user's home folder
    EnvLookup lookup;     // configuration-home overrides; default: the environment
    std::string registryURL;  // default: RegistryBaseURL()
    std::shared_ptr<platform::http::Transport> transport;  // default: the process-wide one
    std::chrono::milliseconds timeout{15'000};
    const Clock* clock = nullptr;  // default: the system clock
  };

  Market();
  explicit Market(Options opts);

  // Built-in entries, then the cached ones; a cached entry replaces the
  // built-in one of the same qualified name (or id) in its place.
  Result<std::vector<MarketServer>> ListServers() const;
  // The first entry whose id or qualified name equals id.
  Result<MarketServer> GetServer(std::string_view id) const;

  // Fetches one page for the search text unless the cache holds that text's
  // page from the last 12 hours. A failed fetch leaves the cache as it was
  // and is returned.
  Result<void> RefreshFromRegistry(const Context& ctx, std::string_view search) const;
  // Whether a readable registry cache exists.
  bool HasCache() const;

  // Installs into each target in order; a target's failure goes into its
  // status. Fails for an empty target list and for an entry whose package
  // name npx must not be given.
  Result<InstallReport> InstallToTools(const Context& ctx, const MarketServer& s,
                                       const std::map<std::string, std::string>& env,
                                       const std::vector<TargetTool>& targets) const;

  const std::string& cachePath() const { return cache_path_; }

 private:
  ToolInstallStatus installToSingleTool(const mcp::MCPServer& entry, const TargetTool& target) const;
  Result<std::string> toolMCPConfigPath(const TargetTool& target) const;
  Result<std::string> patchMCPConfig(const std::string& path, const mcp::MCPServer& entry) const;

  Options opts_;
  std::string cache_path_;
};

// Saves the entry as a user preset (tags: its category, then "market") with
// an id the store makes; returns the preset as saved.
Result<mcp::MCPPreset> SaveAsPreset(const mcp::Store* store, const MarketServer& s,
                                    const std::map<std::string, std::string>& env);

}  // namespace deck::mcpmarket
