// The agent's own MCP interface: /mcp on the agent's port behind its access
// key, one JSON-RPC object per POST, with the twelve download tools over the
// engine's tasks, its queue and the feed subscriptions the agent keeps. The
// host's guarded endpoint is its only caller; it is off (404) while the
// preference mcpEnabled is false.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "dlengine/engine/rpc.h"

namespace deck::platform::http {
struct Request;
class ResponseWriter;
}  // namespace deck::platform::http

namespace deck::dlengine::engine {

struct AgentMCPHooks {
  std::string token;    // the access key
  std::string dataDir;  // preferences.json and feeds.json live here
  // A daemon method (daemon.task.*).
  std::function<Result<Json>(const std::string& method, const Json& params)> daemon;
  // A task made at once from a capture-style request {url, filename, referrer, saveDir, headers}.
  std::function<Result<std::string>(const Json& request)> createTask;
};

void ServeAgentMCP(const AgentMCPHooks& hooks, platform::http::Request& req, platform::http::ResponseWriter& w);

// The tools/list result.
Json agentMCPTools();

}  // namespace deck::dlengine::engine
