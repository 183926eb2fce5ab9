// Client authentication helpers, the request identity, channel base URLs,
// the budget check with its once-per-model warnings, and the keyword tables
// built at start.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "budget/budget.h"
#include "gateway/context.h"
#include "platform/http/header.h"
#include "platform/http/server.h"

namespace deck::gateway {

namespace http = deck::platform::http;

// The caller's access token: "Authorization: Bearer ", then x-api-key, then
// x-goog-api-key, then (on Gemini model paths only) the "key" query value.
std::string extractClientToken(const http::Request& r);
// The query to forward upstream: the client's own credential ("key", however
// it is spelt in percent-escapes) removed, every other parameter as sent.
std::string stripClientCredentials(std::string_view rawQuery);
std::string extractBearerToken(const http::Header& h);
// 16 lowercase hex digits from 8 random bytes.
std::string generateRequestID();
std::string firstNonEmpty(const std::vector<std::string>& values);
// The client's Idempotency-Key or X-Request-Id, else a fresh id.
std::string requestIdentity(const http::Header& h);

enum class AuthFailure { kMissingToken, kUnknownToken };
// The route wrapper's 401 in the path's dialect (dialectOfPath).
void writeAuthFailure(http::ResponseWriter& w, std::string_view path, AuthFailure why);

// The identity record the route wrapper stores for an authenticated request.
RequestMeta newRequestMeta(const std::string& appID, const Time& now, const http::Header& h,
                           const std::string& ownerEmployeeID, const std::string& costCenter);

// Drops trailing slashes and then one trailing "/v1".
std::string NormalizeChannelBaseURL(std::string_view url);

// Models whose budget warning was already recorded; at most 128 are kept.
class budgetWarnTable {
 public:
  static constexpr size_t kMax = 128;
  bool first(const std::string& key);

 private:
  std::mutex mu_;
  std::unordered_set<std::string> seen_;
};

// (kind, detail) of a gateway lifecycle event.
using LifecycleFn = std::function<void(std::string_view kind, std::string_view detail)>;

// Asks the guard; the first warning of each model is recorded once as a
// "budget-warn" lifecycle event. The verdict is returned unchanged.
budget::Verdict checkBudget(budget::Guard& guard, const std::string& model, budgetWarnTable& warned,
                            const LifecycleFn& lifecycle);

// The 429 message of a refusing verdict.
std::string budgetWallMessage(std::string_view reason);

// A 429 answer whose body says the account is out of money (not merely
// rate limited), so retrying it cannot help.
bool balanceLike(std::string_view body);
// The release version in a version text ("v1.2.3" -> "1.2.3"), or empty.
std::string releaseVersion(std::string_view version);

}  // namespace deck::gateway
