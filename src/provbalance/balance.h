// Reading how much money or coding-plan quota is left behind one channel's key: the providers'
// own billing APIs (balance kinds), user-given balance endpoints with a balance expression, and
// the vendors' coding-plan quota routes. Everything here is stateless; every outcome is a result
// record whose message is a sentence for the user.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "base/url.h"

namespace deck::platform::http {
class Transport;
}

namespace deck::provbalance {

using Kind = std::string;

inline constexpr std::string_view kDeepSeek = "deepseek";
inline constexpr std::string_view kMoonshot = "moonshot";
inline constexpr std::string_view kSiliconFlow = "siliconflow";
inline constexpr std::string_view kOpenRouter = "openrouter";
inline constexpr std::string_view kNewAPI = "newapi";
inline constexpr std::string_view kStepFun = "stepfun";
inline constexpr std::string_view kAiHubMix = "aihubmix";
inline constexpr std::string_view kCustom = "custom";

// One of the seven kinds that have a reader.
bool supported(std::string_view kind);

// One term of a custom balance expression as shown to the user.
struct Part {
  std::string Label;
  std::string Sign;
  double Value = 0;
  bool Percent = false;
  std::string Text;
};

struct Result {
  Kind kind;
  bool Supported = false;
  bool OK = false;
  double Balance = 0;
  std::string Currency;
  double Granted = 0;
  double Topped = 0;
  std::string Err;
  Time CheckedAt;
  std::vector<Part> Parts;

  // A plain balance that may be recorded in the history: (amount, currency, ok).
  std::tuple<double, std::string, bool> Trackable() const;
};

nlohmann::ordered_json ToJSON(const Part& p);
nlohmann::ordered_json ToJSON(const Result& r);

struct Template {
  std::string ID;
  std::string Name;
  std::string URLPath;
  std::string Path;
  std::string Note;
};

// A copy of the built-in template list.
std::vector<Template> Templates();
nlohmann::ordered_json ToJSON(const Template& t);

// The error record of the readers: the user-facing text and a machine class.
struct fetchErr {
  std::string Msg;
  std::string Class;  // "toolarge", "crosshost", "timeout", "canceled" or empty
  std::string Error() const { return Msg; }
};
fetchErr userErr(std::string msg);
fetchErr classedErr(std::string msg, std::string cls);

template <class T>
using Fetched = std::expected<T, fetchErr>;

// How a query reaches the network. Without a redirect rule the transport follows redirects
// itself; with one every hop is followed here, one at a time, so the rule can judge it.
struct HTTPClient {
  std::shared_ptr<platform::http::Transport> transport;  // null: the process default
  std::chrono::milliseconds timeout{0};                   // zero: none beyond the context
  // Judges the next hop: its URL, the first request's URL and the number of requests made so
  // far. An error refuses the hop and ends the query with it.
  std::function<std::optional<Error>(const URL& next, const URL& first, int via)> checkRedirect;
};

// Returned by the redirect guard; the checker turns it into the "crosshost" message.
const Error& ErrRedirectRefused();

// The client used for custom and coding-plan queries: a copy of `client` (or a default one)
// that follows at most 3 redirects, only to the first request's host and port, and only over
// https unless the host is a loopback one.
HTTPClient guardedClient(const HTTPClient* client);

// The replaceable clock of the checkers.
using ClockFn = std::function<Time()>;
void SetClockForTest(ClockFn fn);  // null restores the system clock
Time clockNow();

// One query: context, client, key and how the key is sent.
struct fetcher {
  Context ctx;
  HTTPClient client;
  std::string key;
  bool noAuth = false;  // send no credentials
  bool rawKey = false;  // the key without "Bearer "

  // One GET: the body and the status, whatever the status.
  Fetched<std::pair<std::string, int>> doGet(const std::string& url) const;
  // doGet, statusErr, then the body decoded as JSON.
  Fetched<nlohmann::ordered_json> getJSON(const std::string& url) const;
};

inline constexpr size_t kMaxBody = 1048576;

std::optional<fetchErr> statusErr(int status);
fetchErr classifyTransportErr(const Context& ctx, const Error& err);
// The host name of a URL text (https assumed without a scheme), lower-cased, without port and
// one trailing dot; empty when there is none.
std::string hostOf(std::string_view url);
Fetched<std::string> normalizeRoot(std::string_view kind, std::string_view base_url);
std::string missingField(std::string_view name);
bool hostIs(std::string_view host, std::string_view api_host);
bool isLoopbackHost(std::string_view host);
// Go's url.QueryEscape and url.PathEscape.
std::string queryEscape(std::string_view s);
std::string pathEscape(std::string_view s);

// The default API root of a kind; empty for newapi and unknown kinds.
std::string DefaultRoot(std::string_view kind);

// Never fails: every outcome is in the result. A null client uses the process default.
Result Check(const Context& ctx, const HTTPClient* client, std::string_view kind, std::string_view base_url,
             std::string_view key);
Kind KindFor(std::string_view preset_id, std::string_view base_url);
bool Meets(const Result& r, double min_cny, double min_usd);

// Custom endpoints.
Fetched<URL> ValidateCustomURL(std::string_view query_url, std::string_view channel_base_url);
Result CheckCustom(const Context& ctx, const HTTPClient* client, std::string_view query_url,
                   std::string_view expr, std::string_view channel_base_url, std::string_view key);
std::string DefaultPathFor(std::string_view url_path);
deck::Result<std::vector<Part>> EvalPath(std::string_view body, std::string_view expr);
std::string SignCurrency(std::string_view sign);
// A text cut to n characters, with "…" when it was longer.
std::string clipRunes(std::string_view s, size_t n);

}  // namespace deck::provbalance
