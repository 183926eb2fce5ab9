// The answer of an Anthropic-protocol channel that was sent the client's own
// Messages body: already in the client's dialect, so it is relayed without
// conversion. Buffered answers are checked for their type and copied byte
// for byte; event streams are relayed line by line with keep-alive pings and
// a closing error event when the channel breaks off. Usage, ids and token
// times are read on the way and booked like a translated answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "gateway/context.h"
#include "gateway/usagebook.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "translator/pump.h"
#include "translator/wire.h"

namespace deck::budget {
class Guard;
}

namespace deck::gateway {

class Server;

inline constexpr size_t kNativeReadBuffer = size_t{64} << 10;
inline constexpr size_t kNativeMaxLine = size_t{4} << 20;  // 4,194,304 bytes
inline constexpr size_t kNativeQueue = 16;
inline constexpr std::string_view kNativePing = "event: ping\ndata: {\"type\": \"ping\"}\n\n";
inline constexpr std::string_view kNativeNotAnthropic =
    "上游返回的内容不是 Anthropic Messages 应答(该渠道的地址可能不是 Anthropic 协议端点)";
// A buffered upstream answer over the body cap (with 128 for %d).
inline constexpr std::string_view kUpstreamBodyLimitFormat =
    "上游响应体超过网关上限(%d MB),已放弃读取。请改用流式请求,或缩小单次输出。";

// When pings fall due. A ping is written at a tick only between events,
// while the channel sent a line within upstreamWindow, and when the client
// was last written to at least half a tick ago.
struct NativeRelayEnv {
  std::chrono::nanoseconds tick = std::chrono::seconds(15);
  std::chrono::nanoseconds upstreamWindow = std::chrono::seconds(300);
  const Clock* clock = nullptr;            // the system clock when null
  translator::TickerFactory ticker;        // real tickers when empty
};
// Process-wide; tests shorten the tick or drive it by hand.
NativeRelayEnv& nativeRelayEnv();

// Reads an upstream body through a buffer of its own.
class rawLineReader {
 public:
  explicit rawLineReader(platform::http::ClientResponse& resp, size_t bufSize = kNativeReadBuffer)
      : resp_(resp), buf_(bufSize, '\0') {}
  // Fills the buffer when it is empty; an empty view at the end of input.
  Result<std::string_view> fill();
  void consume(size_t n) { pos_ += n; }

 private:
  platform::http::ClientResponse& resp_;
  std::string buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
};

// One raw line, through and including its newline. err is set when the
// line ends otherwise: eof at the end of input (a last line without newline
// comes with it), "upstream SSE line too long" beyond 4 MiB, or a read error;
// the bytes read so far come with it.
struct rawLine {
  std::string b;
  std::optional<Error> err;
  bool eof = false;
};
rawLine readRawLine(rawLineReader& r);

// The usage as the bookkeeping counts it.
TranslatedUsage nativeUsage(const translator::AnthropicWireUsage& u);

// The state one relayed stream builds from its lines.
struct nativeScan {
  translator::AnthropicWireUsage usage;
  translator::TokenClock clock;
  std::string model;
  bool sawStop = false;
  bool sawError = false;
};
// One relayed line, without its line end.
void scanNativeLine(std::string_view line, RequestMeta* meta, nativeScan& st);

// "Request-Id", "X-Request-Id", "Retry-After" of the upstream answer, when set.
void passthroughHeaders(platform::http::ResponseWriter& w, const platform::http::ClientResponse& resp);

// The relays. meta may be null; the guard hears the session's tokens.
void bufferedAnthropicNative(Server& s, platform::http::ResponseWriter& w, platform::http::ClientResponse& resp,
                             RequestMeta* meta, const std::string& model, budget::Guard* guard);
void streamAnthropicNative(Server& s, platform::http::ResponseWriter& w, platform::http::ClientResponse& resp,
                           RequestMeta* meta, const std::string& model, budget::Guard* guard);

}  // namespace deck::gateway
