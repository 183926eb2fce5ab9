// The relay of an OpenAI-dialect upstream answer to the client, whole or as
// an event stream, and the usage capture that follows it: the end signal,
// the router's statistics, the metering record, the observation and the
// budget guard all hear about an answer in one place (recordUsage).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "gateway/context.h"
#include "platform/http/client.h"
#include "platform/http/server.h"

namespace deck::gateway {

class Server;

// The usage of one answer as read from its body or its event stream.
struct UsageFromResponse {
  std::string Model;
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t TotalTokens = 0;
  int64_t CachedTokens = 0;
  int64_t CacheWriteTokens = 0;
  int64_t ReasoningTokens = 0;

  // Whether any of the total, prompt or completion counts is positive.
  bool counted() const { return TotalTokens > 0 || PromptTokens > 0 || CompletionTokens > 0; }
};

// {"model", "usage"} of a buffered answer; zeros when it does not parse.
UsageFromResponse extractUsageFromBody(std::string_view body);
// The first "data:" line of a run of lines that carries a usage object.
UsageFromResponse extractUsageFromSSEChunk(std::string_view lines);

// Follows one streamed answer: the newest counted usage and the times of the
// first and last content tokens. Only complete lines are scanned.
class sseUsageScanner {
 public:
  // A partial line longer than this is dropped rather than held.
  static constexpr size_t kMaxPending = size_t{1} << 20;

  void feed(std::string_view chunk, Time now);
  UsageFromResponse finish();
  Time firstContent() const { return first_; }
  Time lastContent() const { return last_; }
  bool sawContent() const { return !first_.IsZero(); }

 private:
  void noteTokens(std::string_view lines, Time now);

  std::string pending_;
  UsageFromResponse usage_;
  Time first_;
  Time last_;
};

// The pacing of keep-alive comments in a relayed stream. The tick may be set
// in milliseconds by KAVRA_GATEWAY_KEEPALIVE_TICK_MS (read once) so that a
// pause can be exercised without waiting for the production interval.
struct RelayTimings {
  std::chrono::nanoseconds keepaliveTick = std::chrono::seconds(15);
  // No comment is written once the upstream has been silent this long.
  std::chrono::nanoseconds silenceLimit = std::chrono::seconds(300);
};
RelayTimings& relayTimings();

// The buffered-answer cap and its refusal text (%d is 128).
inline constexpr size_t kMaxUpstreamBody = size_t{128} << 20;

// Relays a non-stream answer whole, then records its usage whatever its status.
void proxyBuffered(Server& s, platform::http::ResponseWriter& w, platform::http::ClientResponse& resp,
                   RequestMeta* meta, const std::string& model);
// Relays an event stream line by line (tidied, flushed per write, with
// keep-alive comments in pauses), then records its usage.
void proxyStreaming(Server& s, platform::http::ResponseWriter& w, platform::http::ClientResponse& resp,
                    RequestMeta* meta, const std::string& model);

// The SSE error event and terminator after a stream broke mid-way.
void writeStreamError(platform::http::ResponseWriter& w, const Error& err);
// A broken stream: its usage with status 502 when tokens were counted, else
// a failure record.
void recordStreamIncomplete(Server& s, const RequestMeta* meta, const std::string& model, const Error& err,
                            const UsageFromResponse& usage);
// The fan-out of one answer's usage.
void recordUsage(Server& s, const RequestMeta* meta, const std::string& model, int status, bool streamed,
                 const UsageFromResponse& usage);

}  // namespace deck::gateway
