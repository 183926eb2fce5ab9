// An in-memory list of MCP servers for the running program: servers are
// registered by name and listed, and a probe checks that a server is
// registered and on the caller's allowlist. Nothing is contacted, started or
// stored; every check is noted in an audit trail kept in memory.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"

namespace deck::mcphub {

// How a server would be reached; stored as given.
using TransportKind = std::string;

struct ServerSpec {
  std::string Name;
  TransportKind Transport;
  std::string Command;
  std::vector<std::string> Args;
  std::string URL;
  std::map<std::string, std::string> Env;
};

// name, transport, then command, args, url and env when not empty.
void to_json(nlohmann::ordered_json& j, const ServerSpec& s);

// A tool description for display.
struct ToolDesc {
  std::string Name;
  std::string Description;
};
void to_json(nlohmann::ordered_json& j, const ToolDesc& t);

// The two descriptions offered beside the hub; nothing serves them.
std::vector<ToolDesc> BuiltinTools();

class Runtime {
 public:
  // Stores the server under its name, replacing an earlier one.
  Result<void> Register(ServerSpec spec);
  // Copies of the registered servers, in name order.
  std::vector<ServerSpec> List() const;
  // Fails for a name not registered ("unknown server %q", no audit line) and
  // for one missing from a given allowlist ("server %q not on allowlist").
  // The context is not used: the server is never contacted.
  Result<void> ProbeHealth(const Context& ctx, std::string_view name,
                           const std::optional<std::set<std::string>>& allowlist);
  // "register:<name>", "probe:<name>", "deny:<name>", oldest first (a copy).
  std::vector<std::string> Audit() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, ServerSpec, std::less<>> servers_;
  std::vector<std::string> audit_;
};

}  // namespace deck::mcphub
