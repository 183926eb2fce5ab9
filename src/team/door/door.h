// The team's front door: the one HTTP entrance members reach on the
// captain's computer while sharing is on. Every request goes through one
// routing function; everything the door knows of the team comes from the
// team service through DoorBackend. Its own state is the listener and four
// in-memory abuse tables, forgotten whenever a new door is made.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "platform/http/reverse_proxy.h"
#include "platform/http/server.h"
#include "teamapi/teamapi.h"

namespace deck::team::door {

namespace http = platform::http;
using Json = nlohmann::ordered_json;

inline constexpr int kDefaultPort = 19290;

struct Limits {
  int64_t MaxBodyBytes = 0;
  int64_t RPMPerKey = 0;
  int64_t ConcurrencyPerKey = 0;
  int64_t JoinPerIPPerHour = 0;
  int64_t FunnelPerIPPerHour = 0;
  int64_t BadKeyThreshold = 0;
  std::chrono::nanoseconds BadKeyWindow{0};
  std::chrono::nanoseconds BanDuration{0};

  // Every field that is zero or negative takes its default.
  Limits withDefaults() const;
};

struct Options {
  std::string Addr;  // blank: 127.0.0.1:19290
  std::shared_ptr<teamapi::DoorBackend> Backend;  // required
  std::function<std::string()> PublicURL;         // may be empty
  bool TrustProxyHeaders = false;
  door::Limits Limits;
  std::string DeckSourceURL;
  std::string EngineSourceURL;
  std::string Version;
  std::function<Time()> Now;                                             // system clock when empty
  std::function<void(std::string_view event, std::string_view code)> Funnel;  // may be empty
};

// Fixed-window counters keyed by client address.
class windowTable {
 public:
  windowTable(std::chrono::nanoseconds window, size_t cap) : window_(window), cap_(cap) {}
  // Whether the key is banned now, and for how long still. Creates nothing.
  std::pair<bool, std::chrono::nanoseconds> blocked(const std::string& key, const Time& now);
  // Whether this strike started a ban.
  bool strike(const std::string& key, const Time& now, int64_t threshold, std::chrono::nanoseconds ban);
  // Whether one more event is allowed; otherwise the time left in the window.
  std::pair<bool, std::chrono::nanoseconds> take(const std::string& key, const Time& now, int64_t limit);
  size_t size() const;

 private:
  struct entry {
    Time start;
    int64_t n = 0;
    Time blockedUntil;
  };
  entry& entryLocked(const std::string& key, const Time& now);
  void makeRoomLocked(const Time& now);

  mutable std::mutex mu_;
  std::map<std::string, entry> m_;
  std::chrono::nanoseconds window_;
  size_t cap_;
  Time lastSweep_;
};

// A token bucket and an in-flight cap per member token.
class keyLimiter {
 public:
  keyLimiter(int64_t rpm, int64_t maxConc, size_t cap) : rpm_(rpm), maxConc_(maxConc), cap_(cap) {}
  std::pair<bool, std::chrono::nanoseconds> allowRate(int64_t id, const Time& now);
  bool acquire(int64_t id);
  void release(int64_t id);
  size_t buckets() const;
  size_t inflight() const;

 private:
  struct bucket {
    double tokens = 0;
    Time last;
  };
  void makeRoomLocked(const Time& now);

  mutable std::mutex mu_;
  int64_t rpm_, maxConc_;
  std::map<int64_t, bucket> buckets_;
  std::map<int64_t, int64_t> inflight_;
  size_t cap_;
  Time lastSweep_;
};

// A wait as a "Retry-After" value: whole seconds rounded up, at least 1.
std::string retryAfter(std::chrono::nanoseconds wait);

// Where a member's key was found.
enum keySource : int {
  keySrcNone = 0,
  keySrcBearer = 1,
  keySrcAPIKey = 2,
  keySrcGoogKey = 3,
  keySrcWSProto = 4,
  keySrcQuery = 5,
};

// The engine as one forwarded call reaches it.
struct engineURL {
  std::string host;  // authority, "127.0.0.1:19190"
  std::string path;  // without trailing "/"
};

// The member's body as the proxy reads it: cut off past the limit, with a
// flag the error handler reads from another step of the exchange.
struct bodyGuard {
  std::function<Result<size_t>(char*, size_t)> read;
  std::function<void()> onTooLarge;
  int64_t left = 0;  // bytes still allowed; -1 once over
  std::atomic<bool> tooLarge{false};
  Result<size_t> Read(char* buf, size_t n);
};

std::pair<std::string, keySource> extractKey(const http::Request& r);
std::string wsProtoKey(const std::vector<std::string>& lines);
void stripWSProtoKey(http::Header& h);
void keepOnlyValidatedKey(http::ProxyRequest& out, keySource src);
// Every "key" parameter removed and the rest form-encoded by sorted names;
// unchanged when there was none.
std::string removeQueryKey(std::string_view rawQuery);
// An http URL on localhost or a loopback address, else an error.
Result<engineURL> engineTarget(std::string_view text);
std::string humanBytes(int64_t n);

class Server {
 public:
  static Result<std::unique_ptr<Server>> New(Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens and serves in the background; succeeds at once when running.
  Result<void> Start();
  // Graceful within the context, then every connection dropped.
  Result<void> Shutdown(const Context& ctx);
  // The bound address while listening, else the configured one.
  std::string Addr() const;
  bool Running() const { return running_.load(); }

  // The routing function, also callable without a listener.
  void serveHTTP(http::Request& r, http::ResponseWriter& w);

  // The pieces the other door handlers share.
  std::string clientIP(const http::Request& r) const;
  bool trustedProxy(const http::Request& r) const;
  bool isHTTPS(const http::Request& r) const;
  void notFound(http::ResponseWriter& w) const;
  void renderPage(http::ResponseWriter& w, const http::Request& r, int status, std::string_view tmpl, Json data) const;
  void serveStatus(http::ResponseWriter& w, const http::Request& r);

  // Invite links: /join/{code} and its beacon /join/{code}/funnel.
  void serveJoin(http::ResponseWriter& w, http::Request& r, const std::string& ip, std::string_view code);
  void serveJoinPage(http::ResponseWriter& w, http::Request& r, const std::string& ip, std::string_view code);
  void serveJoinPost(http::ResponseWriter& w, http::Request& r, const std::string& ip, std::string_view code);
  void serveFunnel(http::ResponseWriter& w, http::Request& r, const std::string& ip, std::string_view code);
  // The door's root address as the member reached it; none for a bad Host.
  std::optional<std::string> baseURL(const http::Request& r) const;
  void recordFunnel(std::string_view event, std::string_view code) const;

  // Devices without a browser: /device/enroll and /device/heartbeat.
  void serveDevice(http::ResponseWriter& w, http::Request& r, const std::string& ip, std::string_view rest);
  void serveDeviceEnroll(http::ResponseWriter& w, http::Request& r, const std::string& ip);
  void serveDeviceHeartbeat(http::ResponseWriter& w, http::Request& r, const std::string& ip);

  // Members' model calls under /v1/, /v1beta/ and /dashboard/billing/.
  void serveAPI(http::ResponseWriter& w, http::Request& r, const std::string& ip);
  void writeTooLarge(http::ResponseWriter& w) const;
  // Upstream connections kept idle for reuse.
  size_t idleEngineConns() const { return proxy_->IdleConns(); }

  const door::Limits& limits() const { return limits_; }
  windowTable& badKeys() { return badKeys_; }
  windowTable& joins() { return joins_; }
  windowTable& funnels() { return funnels_; }
  keyLimiter& keys() { return keys_; }

 private:
  explicit Server(Options opts, door::Limits limits);
  std::unique_ptr<http::ReverseProxy> newProxy();

  Options opts_;
  door::Limits limits_;
  std::shared_ptr<teamapi::DoorBackend> backend_;
  std::function<Time()> now_;
  std::string deckSrc_, engineSrc_;
  http::Handler landing_;
  windowTable badKeys_, joins_, funnels_;
  keyLimiter keys_;
  std::unique_ptr<http::ReverseProxy> proxy_;

  mutable std::mutex mu_;
  std::shared_ptr<http::Server> srv_;
  std::atomic<bool> running_{false};
};

// Helpers of the routing, free of the server.
bool safePath(std::string_view path);
std::string rightmostForwardedIP(const std::vector<std::string>& lines);
// An http(s) URL with a host in normalised form, else the fallback.
std::string absHTTPURL(std::string_view text, std::string_view fallback);
bool wantsJSON(const http::Request& r);
Result<std::string> newNonce();
// Go's json.Encoder with its HTML escaping: &, < and > as \u0026, \u003c and \u003e, and a newline.
void writeJSON(http::ResponseWriter& w, int status, const Json& v);
void writeAPIError(http::ResponseWriter& w, int status, std::string_view type, std::string_view code, std::string_view message);
void methodNotAllowed(http::ResponseWriter& w, std::string_view allow);

// How a refused claim is answered: status, code, Chinese and English text.
struct JoinErrorText {
  int status = 500;
  std::string code, zh, en;
};
JoinErrorText mapJoinError(const Error& err);
// A refused claim or enrolment: the error body with its English "en" beside it.
void writeJoinError(http::ResponseWriter& w, int status, std::string_view code, std::string_view zh, std::string_view en);
void writeMapped(http::ResponseWriter& w, const Error& err);
// A refused enrolment or heartbeat, by the team's error values.
void writeDeviceError(http::ResponseWriter& w, const Error& err);
// A nickname as posted, cleaned: invalid UTF-8, controls, format characters
// and line or paragraph separators dropped, at most 32 characters.
std::string cleanNickname(std::string_view text);
bool validHostPort(std::string_view h);
bool validLinkCode(std::string_view code);
bool validClaimToken(std::string_view token);

// The default source links (build settings).
std::string DefaultEngineSourceURL();
std::string EngineUpstreamURL();
// The source archive of the engine build this program runs.
std::string EngineSourceArchiveURL();

}  // namespace deck::team::door
