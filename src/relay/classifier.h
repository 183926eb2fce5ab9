// Failure classifier: turns the outcome of one upstream attempt into what went
// wrong, which unit should rest (channel, key or model), whether another key
// or channel could do better, how long the upstream asked us to wait, and a
// short message for the user. The deciding words live in the embedded keyword
// table routing_data.json, never in code, so new upstream wordings are added
// there only.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "platform/http/header.h"

namespace deck::relay {

using FailureKind = std::string;
using FailureScope = std::string;

inline constexpr std::string_view kKindTransport = "transport";
inline constexpr std::string_view kKindContextOverflow = "context_overflow";
inline constexpr std::string_view kKindSafetyRefusal = "safety_refusal";
inline constexpr std::string_view kKindOutOfCredit = "out_of_credit";
inline constexpr std::string_view kKindQuotaExhausted = "quota_exhausted";
inline constexpr std::string_view kKindRateLimited = "rate_limited";
inline constexpr std::string_view kKindModelUnserved = "model_unserved";
inline constexpr std::string_view kKindAuthRejected = "auth_rejected";
inline constexpr std::string_view kKindServerError = "server_error";
inline constexpr std::string_view kKindRequestFault = "request_fault";

inline constexpr std::string_view kScopeEndpoint = "endpoint";
inline constexpr std::string_view kScopeKey = "key";
inline constexpr std::string_view kScopeModel = "model";

// One failed attempt. A zero Failure (empty Kind) means the attempt did not fail.
struct Failure {
  FailureKind Kind;
  FailureScope Scope;
  // Another key or channel may succeed where this one failed; when false the
  // upstream's answer goes back to the client unchanged.
  bool Switch = false;
  std::chrono::nanoseconds RetryAfter{0};
  std::string Message;

  bool Rests() const { return !Scope.empty(); }
};

// The keyword table as read from routing_data.json.
struct routingData {
  std::vector<std::string> QuotaExhausted;
  std::vector<std::string> OutOfCredit;
  std::vector<std::string> RatePace;
  std::vector<std::string> ModelUnserved;
  std::vector<std::string> SafetyRefusal;
  std::vector<std::string> ContextOverflow;
  std::vector<std::string> RetryAfterHeaders;
  std::vector<std::string> SessionHeaders;
};

// Parses and compiles the embedded keyword table. Called once at start: an
// error here must stop the program (the table ships inside it, so a failure
// is a build fault, never a user's). Later calls return the first outcome.
Result<void> InitClassifier();

// The embedded table as text.
std::string_view EmbeddedRoutingData();
// Parses a keyword table; the error reads "relay: routing_data.json 解析失败: %v".
Result<routingData> ParseRoutingData(std::string_view text);

// status is 0 when there was no answer; body is the start of the answer for
// statuses 400-499 and empty otherwise; transport_err is set when the attempt
// never got an answer.
Failure Classify(int status, const platform::http::Header* headers, std::string_view body,
                 const Error* transport_err, const Time& now);

// The largest wait any of the table's wait headers asks for, at most 8 days.
std::chrono::nanoseconds RetryAfterOf(const platform::http::Header* headers, const Time& now);

// The client's session key from the first non-blank session header, at most 128 bytes.
std::string SessionKeyFromHeader(const platform::http::Header* headers);

// Exposed for tests.
std::optional<std::chrono::nanoseconds> parseWait(std::string_view value, const Time& now);
std::string bodyWords(std::string_view body);
std::string shortErr(std::string_view text);
// An HTTP date in the IMF-fixdate, RFC 850 or asctime form.
std::optional<Time> parseHTTPDate(std::string_view value);

}  // namespace deck::relay
