// Connects a gateway request to the channel router: the per-request route
// trace (which channel served the answer, and how) and the chain built from
// the router's pick.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/published.h"
#include "gateway/chain.h"
#include "gateway/config.h"
#include "gateway/context.h"
#include "platform/http/server.h"
#include "relay/router.h"

namespace deck::gateway {

// What the request roads need of the channel router.
class RelayRouter {
 public:
  virtual ~RelayRouter() = default;
  virtual bool IsActive() const = 0;
  virtual Result<relay::PickResult> Pick(std::string_view tool, const relay::PickHint& hint) = 0;
  virtual void ReportUsage(std::string_view session, std::string_view ref, const relay::UsageInfo& u) = 0;
  virtual void ForgetSession(std::string_view session, std::string_view ref) = 0;
};

// Views of a relay::Router (not owned; it must outlive them).
std::shared_ptr<RelayRouter> AdaptRelayRouter(relay::Router* r);
std::shared_ptr<ChainRouter> AdaptChainRouter(relay::Router* r);

struct routeTrace {
  const std::string session;
  const std::string model;
  const std::stop_token client;

  routeTrace(std::string s, std::string m, std::stop_token c)
      : session(std::move(s)), model(std::move(m)), client(std::move(c)) {}

  void setServed(std::string v);
  std::string servedBy() const;
  void setNative(bool v);
  bool servedNative() const;
  void setWireModel(std::string v);
  std::string wireModelName() const;
  bool clientGone() const { return client.stop_requested(); }

 private:
  mutable std::mutex mu_;
  std::string served_;
  bool native_ = false;
  std::string wireModel_;
};

// The traces of the requests being handled, and the router they report to.
class RouteTable {
 public:
  void SetRelayRouter(std::shared_ptr<RelayRouter> r);
  std::shared_ptr<RelayRouter> relayRouter() const;

  // The upstream side's context and the session key. The trace is entered
  // under meta when there is one; endRoute removes it.
  std::pair<ReqContext, std::string> beginRoute(const platform::http::Request& req,
                                                const std::shared_ptr<RequestMeta>& meta, const std::string& model);
  void endRoute(const RequestMeta* meta);
  std::shared_ptr<routeTrace> traceOf(const RequestMeta* meta) const;
  void reportRouteUsage(const RequestMeta* meta, int64_t in, int64_t out, int64_t cacheRead, int64_t cacheWrite,
                        bool cacheUnknown, int status);
  void forgetRoute(const RequestMeta* meta);

  struct ChainPick {
    std::vector<FallbackEntry> entries;
    std::string matchedBy;
    bool routed = false;
  };
  ChainPick buildChainFromRouter(const std::string& tool, const std::string& model, int64_t estimatedTokens,
                                 bool hasTools, const std::string& userToken, const std::string& session,
                                 bool newTurn);

  size_t size() const;

 private:
  // Every request reads the router and enters its trace: the router is
  // published (it is set at start-up) and the traces are split by address
  // over locks of their own.
  Published<std::shared_ptr<RelayRouter>> router_;
  struct shard {
    mutable std::mutex mu;
    std::unordered_map<const RequestMeta*, std::shared_ptr<routeTrace>> routes;
  };
  static constexpr size_t kShards = 16;
  shard& shardOf(const RequestMeta* meta) const {
    const auto a = reinterpret_cast<uintptr_t>(meta);
    return shards_[(a >> 4 ^ a >> 12) % kShards];
  }
  mutable shard shards_[kShards];
};

// Ends a route when the handler returns.
class RouteGuard {
 public:
  RouteGuard(RouteTable& t, const RequestMeta* m) : t_(t), m_(m) {}
  ~RouteGuard() { t_.endRoute(m_); }
  RouteGuard(const RouteGuard&) = delete;
  RouteGuard& operator=(const RouteGuard&) = delete;

 private:
  RouteTable& t_;
  const RequestMeta* m_;
};

}  // namespace deck::gateway
