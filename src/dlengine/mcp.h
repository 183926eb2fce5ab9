// The engine host's side of the download MCP endpoint: the bearer token that
// AI tools send (made on first need, kept sealed in mcp.json so it survives
// restarts and stays valid in the tools' files), the endpoint address handed
// to the hook-up, token rotation, and the status the download centre shows.
// The endpoint itself attaches through MCPEndpoint when the bridge starts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace deck::dlengine {

struct Paths;

// One decision of the endpoint, as the recent-requests list shows it.
struct MCPEvent {
  std::string Time;     // RFC 3339
  std::string Method;   // the JSON-RPC method
  std::string Tool;     // the tool called, when any
  std::string Outcome;  // "allowed", "denied" or "error"
  std::string Reason;

  // {"time", "method", "tool", "outcome", "reason"}
  nlohmann::ordered_json ToJSON() const;
};

// What the engine host needs of a live endpoint.
class MCPEndpoint {
 public:
  virtual ~MCPEndpoint() = default;
  // From the next request on only this token is accepted.
  virtual void SetToken(std::string_view token) = 0;
  // The newest decisions, oldest first.
  virtual std::vector<MCPEvent> Recent() const = 0;
};

struct MCPStatus {
  std::string Endpoint;  // "http://127.0.0.1:<port>/mcp", "" while no bridge port is known
  bool Running = false;  // the engine runs and an endpoint is attached
  bool EndpointChanged = false;
  bool TokenSet = false;  // mcp.json exists, whatever it holds
  bool AllowRss = false;
  bool AllowDeleteFiles = false;
  std::vector<MCPEvent> Recent;  // empty while no endpoint is attached

  // {"endpoint", "running", "endpointChanged", "tokenSet", "allowRss",
  // "allowDeleteFiles", "recent"}; recent is always a list.
  nlohmann::ordered_json ToJSON() const;
};

// The address and the token a tool's entry is written with.
struct MCPAccess {
  std::string Endpoint;
  std::string Token;
};

// The token prefix; the rest is 32 random bytes as unpadded base64url.
inline constexpr std::string_view kMCPTokenPrefix = "dkmcp_";
// Stored tokens this short or shorter do not count.
inline constexpr std::size_t kMCPTokenMinLen = 16;

// "dkmcp_" and 43 base64url characters.
Result<std::string> newMCPToken();
// mcp.json in the engine's data folder.
std::string mcpTokenFile(const Paths& paths);
// The token sealed into mcp.json ({"sealedToken": ...}, two-space
// indentation, mode 0600, written crash-safely).
Result<void> persistMCPToken(std::string_view token, const Paths& paths);

// The stored token when it counts; otherwise why not (empty when the file
// is simply missing).
struct storedMCPToken {
  std::string Token;
  std::string Damage;
};
storedMCPToken loadMCPToken(const Paths& paths);

// The endpoint address for a bridge port; "" for port 0.
std::string mcpEndpointURL(int bridgePort);

}  // namespace deck::dlengine
