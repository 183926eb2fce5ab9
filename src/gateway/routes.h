// What the gateway's listener answers: the route table, the three routes
// that need no token (health, status, balance), the source-code headers, the
// concurrency semaphore and the request-body cap of the request roads.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/http/server.h"

namespace deck::gateway {

class Server;

inline constexpr size_t kMaxRequestBody = size_t{128} << 20;  // 134,217,728 bytes

// The body readers' refusal of a body over the limit; match it with Is().
const Error& ErrBodyLimit();

inline constexpr std::string_view kConcurrencyLimitMessage =
    "Gateway is at its concurrent-request limit. Retry shortly, or raise maxConcurrent in Deck settings.";
// The message of every 413 answer (with 128 for %d).
inline constexpr std::string_view kBodyLimitMessageFormat =
    "请求体超过网关上限(%d MB)。这是请求字节数上限,不是模型上下文:请在客户端里压缩会话(例如 /compact),"
    "或新开会话并只带一段摘要;减少图片和过大的工具输出也有效。";
inline constexpr std::string_view kBodyReadMessage = "failed to read request body";

// The request roads behind the token-guarded routes. An absent one answers
// 501 in the caller's dialect.
struct RoadHandlers {
  platform::http::Handler handleProxy;              // OpenAI pass-through
  platform::http::Handler handleAnthropicMessages;  // /v1/messages
  platform::http::Handler handleGemini;             // /v1beta/
  platform::http::Handler handleV1Models;           // /v1/models/
  platform::http::Handler handleResponses;          // /v1/responses and below
};

// The request roads this build carries; each road sets its own member.
RoadHandlers DefaultRoads(Server& s);

// Registers the route table on a fresh mux.
platform::http::ServeMux registerRoutes(Server& s);

// Reads the whole body under the 128 MiB cap: ErrBodyLimit at once for a
// declared length over it.
Result<std::string> readRequestBody(platform::http::Request& req);
// Reads at most limit+1 bytes of the request: ErrBodyLimit beyond limit.
Result<std::string> readBodyCapped(platform::http::Request& req, size_t limit);

// The program version the source-code address names (trimmed, process-wide).
void SetSourceVersion(std::string_view version);
std::string SourceCodeURL();
// The repository address, with "/tree/v<version>" for a release version.
std::string SourceCodeURLFor(std::string_view version);
void SetSourceHeaders(platform::http::ResponseWriter& w);
platform::http::Handler WithSourceHeader(platform::http::Handler next);

// Whether a Host header names this machine's loopback listener on port:
// "127.0.0.1" or "localhost", with ":<port>" or without a port.
bool IsLoopbackHost(std::string_view host, int port);

}  // namespace deck::gateway
