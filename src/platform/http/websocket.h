// WebSocket connections (RFC 6455) on both sides: a handler upgrades its
// request and keeps the connection, and a client dials one with extra headers
// under a deadline. Whole messages in, whole messages out; control frames
// (ping, pong, the close handshake) are answered underneath.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/http/header.h"
#include "platform/http/server.h"

namespace deck::platform::http {

// Reached with Is() from a dial whose answer was not an upgrade (a refusal
// such as 401, or a server that does not speak WebSocket on that path).
extern const Error ErrBadHandshake;
// Reached with Is() from Read and Write once the connection is over: the
// peer's close frame, a broken connection, or our own Close or Abort.
extern const Error ErrWsClosed;

inline constexpr int kCloseNormal = 1000;
inline constexpr int kCloseGoingAway = 1001;
inline constexpr int kCloseProtocolError = 1002;
inline constexpr int kClosePolicyViolation = 1008;
inline constexpr int kCloseMessageTooBig = 1009;
inline constexpr int kCloseInternalError = 1011;

// The refused upgrade's answer, found with As<BadHandshake>().
struct BadHandshake {
  int status = 0;
  std::string reason;
  Header header;
  std::string body;
  std::string Error() const;  // "websocket: bad handshake (401 Unauthorized)"
};

// The peer's close frame, found with As<WsClose>() on a Read error.
struct WsClose {
  int code = 0;  // 1005 when the frame carried no code
  std::string reason;
  std::string Error() const;  // "websocket: close 1000: bye"
};

enum class WsMessageType { kText, kBinary };

struct WsMessage {
  WsMessageType type = WsMessageType::kText;
  std::string data;
};

// One connection. Read may run on one thread while Write, Close and Abort
// are called from others; two concurrent Reads (or Writes) are serialised.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // The next whole message. Fails (ErrWsClosed) once the connection is over.
  virtual Result<WsMessage> Read() = 0;
  virtual Result<void> Write(WsMessageType type, std::string_view data) = 0;
  Result<void> WriteText(std::string_view data) { return Write(WsMessageType::kText, data); }
  // Sends a close frame, waits up to `timeout` for the peer's, then closes
  // the connection. A blocked Read ends.
  virtual Result<void> Close(int code, std::string_view reason, std::chrono::milliseconds timeout) = 0;
  // Closes the connection at once, without a close frame. A blocked Read ends.
  virtual void Abort() = 0;
  // The subprotocol both sides agreed on, "" for none.
  virtual std::string Subprotocol() const = 0;
};

// The client's subprotocols in the order it offered them.
std::vector<std::string> OfferedSubprotocols(const Request& req);
// A GET with the WebSocket upgrade fields (version 13 and a key).
bool IsWebSocketUpgrade(const Request& req);

struct UpgradeOptions {
  // Picks the answer's subprotocol from those offered; "" answers none.
  std::function<std::string(const std::vector<std::string>& offered)> choose_subprotocol;
  // Without a chooser: the first offered one that is in this list.
  std::vector<std::string> subprotocols;
  // Longest message accepted; a longer one closes the connection with 1009.
  size_t read_limit = size_t{16} << 20;
};

// Answers the upgrade (101) and takes the connection over from the server.
// A request that is not a valid upgrade is answered 400 (426 for another
// protocol version) and the call fails. The connection may outlive the
// handler; the server's forced shutdown and a client gone while the handler
// runs end it.
Result<std::unique_ptr<WebSocket>> Upgrade(Request& req, ResponseWriter& w, const UpgradeOptions& opts = {});

struct DialOptions {
  Header header;  // extra request fields (Authorization, Origin, ...)
  std::vector<std::string> subprotocols;
  // Connecting and the opening handshake together; "i/o timeout" past it.
  std::chrono::milliseconds timeout{5000};
  size_t read_limit = size_t{16} << 20;
};

// ws://host[:port]/path?query, always direct (never through a proxy).
Result<std::unique_ptr<WebSocket>> Dial(std::string_view url, const DialOptions& opts = {});

}  // namespace deck::platform::http
