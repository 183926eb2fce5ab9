// The upstream fallback chain: tries the upstreams of one request, key by
// key, until one gives an answer that should reach the client. The server
// supplies the ordered entries and the function that performs one attempt;
// the channel router (when bound) gates each key through the circuit
// breaker and hears every outcome.
#pragma once

#include "gateway/config.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "gateway/context.h"
#include "platform/http/client.h"
#include "platform/http/header.h"
#include "provider/wire.h"
#include "relay/classifier.h"

namespace deck::gateway {

namespace http = deck::platform::http;

// The element of the legacy "fallbacks" list of the gateway settings: name,
// url, token (sealed), priority, protocol (left out when empty).
using SealFn = std::function<Result<std::string>(std::string_view)>;
nlohmann::ordered_json ToJSON(const FallbackEntry& e, const SealFn& seal = nullptr);
// A clear token (stored before sealing) is accepted as it is.
Result<FallbackEntry> FallbackEntryFromJSON(const nlohmann::ordered_json& j, const SealFn& open = nullptr);

// The outcome of one attempt: a response whenever the upstream answered
// (its body still readable), an error exactly when none came.
struct Attempt {
  std::unique_ptr<http::ClientResponse> Resp;
  std::optional<Error> Err;
  int64_t LatencyMs = 0;
};

using AttemptFunc = std::function<Attempt(const std::string& key, const FallbackEntry& entry)>;

// One attempt as the chain reports it to the router.
struct AttemptEvent {
  std::string EndpointID;
  std::string EndpointName;
  std::string KeyID;
  int PoolSize = 0;
  std::string Model;
  int Status = 0;
  std::optional<http::Header> Header;
  std::string Body;  // the peeked start of a 4xx body
  std::optional<Error> Err;
  int64_t LatencyMs = 0;
  std::string SessionKey;
};

// What the chain needs of the channel router.
class ChainRouter {
 public:
  virtual ~ChainRouter() = default;
  // May this key of this channel be tried now (the circuit breaker's word).
  virtual bool Gate(const AttemptEvent& ev) = 0;
  // Gives back a trial-attempt claim taken by Gate.
  virtual void Release(const AttemptEvent& ev) = 0;
  virtual void ReportAttempt(const AttemptEvent& ev, const relay::Failure& f) = 0;
};

// (upstream name, ok, error message, latency ms), told about each attempt
// when no router is bound.
using AttemptObserver = std::function<void(const std::string& name, bool ok, const std::string& err, int64_t latencyMs)>;

struct WalkResult {
  std::unique_ptr<http::ClientResponse> resp;
  std::string served;  // Name of the entry whose answer is returned
};

class FallbackChain;

// The server's forwarding step run over a chain without same-upstream
// retries: (chain, context, method, path, raw query, body, header, entries).
using ChainForwarder = std::function<Result<WalkResult>(
    FallbackChain& chain, const ReqContext& ctx, const std::string& method, const std::string& path,
    const std::string& rawQuery, const std::string& body, const http::Header& header,
    const std::vector<FallbackEntry>& entries)>;

inline constexpr size_t kMaxKeyCursors = 256;
inline constexpr size_t kPeekBytes = 8192;
// A rejected answer is drained this far (or this long) so its connection can
// be reused; beyond that it is closed.
inline constexpr size_t kDrainBytes = 64 * 1024;
inline constexpr std::chrono::milliseconds kDrainTime{250};

class FallbackChain {
 public:
  using NowFn = std::function<Time()>;

  void SetObserver(AttemptObserver fn);
  void BindRouter(std::shared_ptr<ChainRouter> router);
  std::vector<FallbackEntry> Entries() const;

  Result<WalkResult> Walk(const ReqContext* ctx, const std::vector<FallbackEntry>& entries, std::string_view body,
                          const std::string& session, const AttemptFunc& attempt);

  Result<WalkResult> TryUpstream(const ReqContext& ctx, const std::string& method, const std::string& path,
                                 const std::string& rawQuery, const std::string& body, const http::Header& header,
                                 const std::string& upstreamURL, const std::string& token);
  Result<WalkResult> TryUpstreamChain(const ReqContext& ctx, const std::string& method, const std::string& path,
                                      const std::string& rawQuery, const std::string& body,
                                      const http::Header& header, const std::vector<FallbackEntry>& entries);
  // Installed by the gateway server: its forwarding step with retries off.
  void SetForwarder(ChainForwarder fn);

  int cursorFor(const std::string& entryKey, size_t n) const;
  void setCursor(const std::string& entryKey, int value);
  size_t cursorCount() const;

  // Test seam: the clock handed to the classifier.
  void SetNowForTest(NowFn now) { now_ = std::move(now); }

 private:
  mutable std::shared_mutex mu_;
  std::vector<FallbackEntry> entries_;
  std::optional<std::unordered_map<std::string, int>> keyCursor_;
  AttemptObserver observer_;
  std::shared_ptr<ChainRouter> router_;
  ChainForwarder forwarder_;
  NowFn now_;
};

// The session key of a request: the context's, else the session headers'.
std::string sessionFrom(const ReqContext* ctx, const http::Header& header);

// Reads up to 8 KiB of the body and leaves the response reading from its
// start again. Returns the bytes read.
std::string peekBody(std::unique_ptr<http::ClientResponse>& resp);
// The request's top-level "model", trimmed.
std::string modelOfBody(std::string_view body);
// Reads at most kDrainBytes or kDrainTime of the body, then closes it.
void drainAndClose(http::ClientResponse& resp);

}  // namespace deck::gateway
