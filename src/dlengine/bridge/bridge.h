// The loopback bridge between the front-end and the engine agent: the
// front-end opens its WebSocket at /rpc here, never at the agent, so the
// agent's access key stays inside the program. Each connection is checked
// (Host, Origin, the per-run session token in the subprotocol list) and then
// relayed frame by frame to the agent, dialled with the access key.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fmt.h"

namespace deck::platform::http {
class Server;
class WebSocket;
struct Request;
class ResponseWriter;
class ServeMux;
}  // namespace deck::platform::http

namespace deck::dlengine::bridge {

inline constexpr std::string_view kRPCSubprotocol = "ravozizu.rpc.v1";
inline constexpr std::string_view kTokenSubprotocolPrefix = "ravozizu.token.";

struct UpstreamTarget {
  std::string url;    // the agent's ws://127.0.0.1:<port>/rpc
  std::string token;  // the access key presented to it
};

struct Config {
  std::string Addr;  // "127.0.0.1:<port>"
  // The agent to relay to, asked once per accepted connection; an error
  // means the engine is not available.
  std::function<Result<UpstreamTarget>()> Upstream;
  std::string SessionToken;  // the bytes the token subprotocol must carry
  std::vector<std::string> AllowedOrigins;
  std::function<bool()> Ready;  // absent: always ready
  std::function<void(std::string_view)> Logger;  // one formatted line; absent: no log
};

// True when the header offers "ravozizu.rpc.v1" and a "ravozizu.token."
// item whose unpadded base64url decodes to exactly token (constant time).
bool tokenOffered(std::string_view header, std::string_view token);
// Host is "127.0.0.1:<port>" or "localhost:<port>", byte for byte.
bool hostAllowed(std::string_view host, int port);
// "localhost", 127.0.0.0/8 or ::1, else the error.
Result<void> requireLoopback(std::string_view addr);

// The method policy on frames from the front-end. policyReject gives the
// refusal frame to answer instead of forwarding, or nothing when the frame may
// go to the agent. Refused: anything but one JSON object (batches too), a
// top-level key given twice, a method that is not a string, and the blocked
// methods. Names are compared as decoded, so an escaped dot is a dot.
std::optional<std::string> policyReject(std::string_view frame);
// The method (decoded) with the raw JSON of its params ("" when absent).
bool methodBlocked(std::string_view method, std::string_view rawParams);
// "agent.gateway.patch" may not touch the key, the port or the LAN exposure.
bool gatewayPatchBlocked(std::string_view rawParams);
// The refusal frame carrying rawId (the request's id as it was sent; "" is
// null); kUnsupportedFallback should the id not encode.
std::string unsupportedResponse(std::string_view rawId);
inline constexpr std::string_view kUnsupportedFallback =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"unsupported","data":{"code":"unsupported","retryable":false}}})";

class MCP;

class Bridge {
 public:
  explicit Bridge(Config cfg);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Listens on Addr and serves /rpc in the background.
  Result<void> Start();
  // The bound "host:port", "" before Start.
  std::string Addr() const;
  int listenPort() const;
  // Shuts the server down within 2 s and drops every relayed connection.
  Result<void> Close();
  // Serves the AI tools' endpoint at /mcp of the started bridge, the
  // endpoint told the bound port.
  Result<void> EnableMCP(std::shared_ptr<MCP> m);

 private:
  struct Conn;
  void handleRPC(platform::http::Request& req, platform::http::ResponseWriter& w);
  void relay(std::shared_ptr<Conn> c, UpstreamTarget up);
  void untrack(const std::shared_ptr<Conn>& c);
  template <class... A>
  void logf(std::string_view format, const A&... args) {
    if (cfg_.Logger) cfg_.Logger(Sprintf(format, args...));
  }

  Config cfg_;
  std::unique_ptr<platform::http::Server> server_;
  std::unique_ptr<platform::http::ServeMux> mux_;  // shared with server_, which routes by it
  std::shared_ptr<MCP> mcp_;
  mutable std::mutex mu_;
  std::set<std::shared_ptr<Conn>> conns_;
  bool closed_ = false;
  int relays_ = 0;  // relay threads alive, waited for by the destructor
  std::condition_variable relaysDone_;
};

std::unique_ptr<Bridge> New(Config cfg);

}  // namespace deck::dlengine::bridge
