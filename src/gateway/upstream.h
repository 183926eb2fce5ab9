// One upstream attempt (the send, its header guard, the idle cut on the
// body and the read-ahead of an event stream's first event), the retry
// policy against one endpoint, and the forwarding of a request over a chain.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "gateway/chain.h"
#include "gateway/config.h"
#include "gateway/context.h"
#include "platform/http/client.h"
#include "platform/http/header.h"
#include "translator/pump.h"

namespace deck::gateway {

using std::chrono::milliseconds;

// "upstream response header timeout" / "upstream stream idle timeout".
const Error& errHeaderTimeout();
const Error& errStreamIdle();

using SleepFn = std::function<Result<void>(const std::stop_token& ctx, std::chrono::nanoseconds d)>;

// Process-wide timing of upstream attempts; tests shorten it.
struct UpstreamTimings {
  std::chrono::nanoseconds backoffBase = std::chrono::seconds(1);
  std::chrono::nanoseconds backoffCap = std::chrono::seconds(8);
  std::chrono::nanoseconds headerTimeout = std::chrono::seconds(600);
  std::chrono::nanoseconds idleLimit = std::chrono::seconds(300);
  size_t primerLimit = 65536;
  std::chrono::nanoseconds primerWait = std::chrono::seconds(10);
  SleepFn sleep;  // empty: sleepCtx
  std::function<Time()> now;  // empty: the system clock
};
UpstreamTimings& upstreamTimings();

// Waits d unless ctx ends first ("context canceled" then).
Result<void> sleepCtx(const std::stop_token& ctx, std::chrono::nanoseconds d);

// --- retry policy ---
struct RetryDecision {
  bool retry = false;
  std::chrono::nanoseconds wait{0};
  std::chrono::nanoseconds retryAfter{0};
};
std::optional<std::chrono::nanoseconds> parseRetryAfter(const http::Header* h, const Time& now);
RetryDecision retryWaitFor(const http::Header* h, const Time& now, std::chrono::nanoseconds backoff,
                           std::chrono::nanoseconds cap);
bool retryableTransportErr(const std::optional<Error>& err);
RetryDecision decideRetry(int status, const http::Header* h, std::string_view body, const std::optional<Error>& err,
                          int attempt, int retryBudget, int budget429, const UpstreamTimings& t, const Time& now);
// (retry budget, 429 budget) for an upstreamRetries setting.
std::pair<int, int> retryBudgets(int upstreamRetries);

// --- one attempt ---
enum class authMode { kDefault = 0, kAPIKeyOnly = 1, kBearerOnly = 2 };

struct attemptSpec {
  std::string method;
  std::string path;
  std::string rawQuery;
  std::string baseURL;
  std::string body;
  http::Header header;
  std::string key;
  authMode auth = authMode::kDefault;
  // Repairs already made in this attempt function call (each at most once).
  bool planPath = false;
  bool authHealed = false;
  bool planTried = false;
  bool rootsFolded = false;
  bool thinkingDropped = false;
  bool budgetRectified = false;
  bool effortDropped = false;
  bool anthropic = false;
  bool native = false;
  bool hinted = false;

  std::string target() const;
};

struct IssueResult {
  std::unique_ptr<http::ClientResponse> resp;
  int64_t latencyMs = 0;
  std::optional<Error> err;
};

// The lower-cased host of a URL without its port; empty when it does not parse.
std::string hostOnly(std::string_view url);

// Sends one attempt. transport empty: the process-wide default transport.
IssueResult issueOnce(const std::stop_token& ctx, const attemptSpec& spec,
                      const std::shared_ptr<http::Transport>& transport = nullptr);

// Reads ahead to the first event of a 200 event stream (see upstream.cpp).
struct PrimeResult {
  std::unique_ptr<http::ClientResponse> resp;  // empty on a read error
  std::optional<translator::UpstreamStreamError> first;
  std::optional<Error> err;
};
// cancel aborts the transfer; it runs when the primed response is closed.
PrimeResult primeSSE(std::unique_ptr<http::ClientResponse> resp, size_t limit, std::chrono::nanoseconds wait,
                     std::function<void()> cancel);
// A response that gives `head` again, then the rest of `rest`; closing it closes
// `rest` and then runs on_close.
std::unique_ptr<http::ClientResponse> replayed(std::string head, std::unique_ptr<http::ClientResponse> rest,
                                               std::function<void()> on_close = nullptr);

// A JSON error answer in place of a 200 stream whose first event was an error.
std::unique_ptr<http::ClientResponse> syntheticErrorResponse(const http::ClientResponse& resp,
                                                             const translator::UpstreamStreamError& e);
// Buffers at most 64 KiB of the body; the response reads them again.
std::string bufferErrBody(std::unique_ptr<http::ClientResponse>& resp);

// --- forwarding ---
struct attemptOutcome {
  std::unique_ptr<http::ClientResponse> resp;
  int64_t latencyMs = 0;
  std::optional<Error> err;
  int retries = 0;
  std::chrono::nanoseconds retryAfter{0};
  std::string body;
  bool hinted = false;
};

struct failedAttempt {
  std::string name;
  int status = 0;
  http::Header header;
  std::string body;
  bool hinted = false;
  std::unique_ptr<http::ClientResponse> response() const;
};

struct upstreamState;

// The thinking-budget rewrite of a refused native request: whether the
// error text complains about the budget, and the rewritten body with
// whether anything changed.
struct BudgetRectifier {
  std::function<bool(std::string_view errText)> should;
  std::function<std::pair<std::string, bool>(std::string_view body)> rectify;
};

// What forwarding needs of the gateway around it.
struct Forwarder {
  FallbackChain* chain = nullptr;
  std::shared_ptr<http::Transport> transport;  // empty: the default transport
  int upstreamRetries = 0;
  std::atomic<int64_t>* retryCounter = nullptr;
  // The learned repairs; none: nothing is learned or applied.
  upstreamState* up = nullptr;
  // Receives ("upstream-heal", detail) after a repair that worked.
  std::function<void(std::string_view kind, std::string_view detail)> lifecycle;
  // Empty: refused thinking budgets are not rewritten.
  BudgetRectifier budget;
};

// The chain of a request: the router's when it produced one, with the
// configured upstream ("primary") last; an empty routed chain stays empty
// (a refusal); without routing the configured upstream alone.
std::vector<FallbackEntry> chainFor(bool routed, std::vector<FallbackEntry> routerChain, const std::string& upstreamURL,
                                    const std::string& userToken);

attemptOutcome tryEndpoint(const Forwarder& f, const std::stop_token& ctx, attemptSpec& spec, int retryBudget,
                           int budget429);

// Sends the request over the chain; the response to relay and the name of
// the entry that served it.
Result<WalkResult> forwardUpstream(const Forwarder& f, const ReqContext& ctx, const std::string& method,
                                   const std::string& path, const std::string& rawQuery, const std::string& body,
                                   const http::Header& header, const std::vector<FallbackEntry>& chain);

}  // namespace deck::gateway
