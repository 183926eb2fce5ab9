// The download MCP endpoint, /mcp on the bridge: AI coding tools post one
// JSON-RPC object per request with their bearer token. Only loopback requests
// without an Origin, with the token, of JSON content and within size, time
// and concurrency limits reach the guard; what it lets through goes to the
// engine's own MCP interface and comes back cleaned, and a suggested download
// only ever lands in the download centre's confirmation queue.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fmt.h"
#include "dlengine/bridge/bridge.h"
#include "dlengine/bridge/mcp_guard.h"
#include "dlengine/mcp.h"

namespace deck::platform::http {
class Transport;
}

namespace deck::dlengine::bridge {

using dlengine::MCPEvent;

// What Submit answers when the engine started the download at once instead
// of queueing the link for the user.
struct MCPDirectCreate {
  std::vector<std::string> TaskIDs;
  std::string Error() const { return Sprintf("the engine created %d task(s) instead of queueing the link", TaskIDs.size()); }
};

struct MCPConfig {
  // Places a suggestion in the confirmation queue; an MCPDirectCreate (or an
  // error wrapping one) when the engine made tasks instead.
  std::function<Result<void>(const Context&, const MCPSubmit&)> Submit;
  // The engine's own MCP interface (a loopback http(s) URL) and its token.
  std::function<Result<UpstreamTarget>()> Upstream;
  std::function<MCPPolicyOptions()> Policy;  // absent: both false
  std::function<bool()> Ready;               // absent: always ready
  std::function<void(std::string_view)> Logger;
  std::function<void(const MCPEvent&)> OnEvent;
  std::chrono::milliseconds ReadTimeout{0};  // not positive: 15 s
  std::function<std::chrono::system_clock::time_point()> Now;
  std::shared_ptr<platform::http::Transport> HTTPClient;  // absent: a transport of its own
};

// Requests served at once; one more is refused with 429.
inline constexpr int kMCPConcurrency = 8;

class MCP final : public dlengine::MCPEndpoint {
 public:
  explicit MCP(MCPConfig cfg);

  void SetToken(std::string_view token) override;
  std::vector<MCPEvent> Recent() const override;
  void ServeHTTP(platform::http::Request& req, platform::http::ResponseWriter& w);
  // The endpoint's own transport keeps no connection past its last user.
  void Close();

  // Set by EnableMCP: the bridge's bound port.
  void setPortFn(std::function<int()> fn);

  bool authorized(const platform::http::Request& req) const;
  struct forwarded {
    std::string body;
    int status = 0;
    std::optional<deck::Error> err;
  };
  forwarded forward(const platform::http::Request& req, const std::string& body);
  std::string submit(const platform::http::Request& req, const mcpVerdict& v);
  void record(MCPEvent ev);

 private:
  template <class... A>
  void logf(std::string_view format, const A&... args) {
    if (cfg_.Logger) logLine(Sprintf(format, args...));
  }
  void logLine(std::string line);
  std::chrono::system_clock::time_point now() const;
  int listenPort() const;

  MCPConfig cfg_;
  mcpGuard guard_;
  std::shared_ptr<platform::http::Transport> client_;
  bool owned_ = false;
  std::atomic<std::shared_ptr<const std::array<uint8_t, 32>>> tokenSum_;
  std::atomic<std::shared_ptr<const std::function<int()>>> portFn_;
  std::atomic<int> busy_{0};
  mutable std::mutex evMu_;
  std::vector<MCPEvent> events_;
  std::mutex logMu_;
  std::chrono::steady_clock::time_point lastLog_{};
  bool logged_ = false;
};

// At most the first 5 ids of 1 to 64 bytes of letters, digits, "-", "." and "_".
std::vector<std::string> directTaskIDs(const std::vector<std::string>& ids);
// An http or https URL on localhost or a loopback address.
Result<void> requireLoopbackURL(std::string_view url);

}  // namespace deck::dlengine::bridge
