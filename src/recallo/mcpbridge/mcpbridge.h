// The memory bridge: an MCP server on standard input and output that the
// coding tools start from their MCP settings. Three read-only tools are
// forwarded to the running memory server's /mcp after its health proof; the
// remember and forget tools only queue a suggestion for the user to confirm.
// Every message is parsed strictly (duplicate keys, case look-alikes of the
// protocol's keys, batches refused) so the bridge and the server can never
// read one message two ways.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "recallo/proposals/proposals.h"
#include "recallo/sidecar/files.h"

namespace deck::platform::http {
class Client;
}

namespace deck::recallo::mcpbridge {

// Where suggestions go; the bridge serialises its calls.
class Queue {
 public:
  virtual ~Queue() = default;
  virtual Result<proposals::Proposal> Add(std::string_view kind, std::string_view text, std::string_view project) = 0;
};

// The proposal store as the bridge's queue.
std::shared_ptr<Queue> StoreQueue(proposals::Store store);

struct Deps {
  // The running server, asked afresh for every forwarded call. Required.
  std::function<Result<sidecar::Endpoint>()> Endpoint;
  // Without one, suggestions are refused.
  std::shared_ptr<Queue> Proposals;
  // Health check and POST /mcp; null: a client of the bridge's own (4 idle
  // connections kept 30 seconds, no proxy).
  std::shared_ptr<const platform::http::Client> HTTP;
  // One forwarded call, health check included; below 1 ns: 30 seconds.
  std::chrono::nanoseconds Timeout{0};
  // How long running calls may finish once the input ends; below 1 ns: 3 seconds.
  std::chrono::nanoseconds Grace{0};
  // Longest input line, its line feed included; below 1: 8 MiB.
  int64_t MaxLineBytes = 0;
  // Diagnostic lines, each already formatted ("[kavra-memory-mcp] ...").
  std::function<void(const std::string& line)> Log;
};

inline constexpr int64_t kDefaultMaxLineBytes = int64_t{8} << 20;

// Serves in_fd until it ends (or output fails), waits for running calls at
// most Grace, then cancels the rest. Always 0.
int Run(const Context& ctx, int in_fd, int out_fd, Deps d);

// The messages of a server-sent event body: each event's data lines joined
// with line feeds.
std::vector<std::string> sseData(std::string_view body);

}  // namespace deck::recallo::mcpbridge
