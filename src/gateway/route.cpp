#include "gateway/route.h"

#include "base/strings.h"
#include "gateway/auth.h"
#include "relay/classifier.h"

namespace deck::gateway {

namespace {

class relayRouterView final : public RelayRouter {
 public:
  explicit relayRouterView(relay::Router* r) : r_(r) {}
  bool IsActive() const override { return r_->IsActive(); }
  Result<relay::PickResult> Pick(std::string_view tool, const relay::PickHint& hint) override {
    return r_->Pick(tool, hint);
  }
  void ReportUsage(std::string_view session, std::string_view ref, const relay::UsageInfo& u) override {
    r_->ReportUsage(session, ref, u);
  }
  void ForgetSession(std::string_view session, std::string_view ref) override { r_->ForgetSession(session, ref); }

 private:
  relay::Router* r_;
};

relay::AttemptEvent toRelay(const AttemptEvent& ev) {
  relay::AttemptEvent out;
  out.EndpointID = ev.EndpointID;
  out.EndpointName = ev.EndpointName;
  out.KeyID = ev.KeyID;
  out.PoolSize = ev.PoolSize;
  out.Model = ev.Model;
  out.Status = ev.Status;
  if (ev.Header) out.Header = *ev.Header;
  out.Body = ev.Body;
  out.Err = ev.Err;
  out.LatencyMs = ev.LatencyMs;
  out.SessionKey = ev.SessionKey;
  return out;
}

class chainRouterView final : public ChainRouter {
 public:
  explicit chainRouterView(relay::Router* r) : r_(r) {}
  bool Gate(const AttemptEvent& ev) override { return r_->Gate(toRelay(ev)); }
  void Release(const AttemptEvent& ev) override { r_->Release(toRelay(ev)); }
  void ReportAttempt(const AttemptEvent& ev, const relay::Failure& f) override { r_->ReportAttempt(toRelay(ev), f); }

 private:
  relay::Router* r_;
};

}  // namespace

std::shared_ptr<RelayRouter> AdaptRelayRouter(relay::Router* r) {
  return r ? std::make_shared<relayRouterView>(r) : nullptr;
}
std::shared_ptr<ChainRouter> AdaptChainRouter(relay::Router* r) {
  return r ? std::make_shared<chainRouterView>(r) : nullptr;
}

void routeTrace::setServed(std::string v) {
  std::lock_guard l(mu_);
  served_ = std::move(v);
}
std::string routeTrace::servedBy() const {
  std::lock_guard l(mu_);
  return served_;
}
void routeTrace::setNative(bool v) {
  std::lock_guard l(mu_);
  native_ = v;
}
bool routeTrace::servedNative() const {
  std::lock_guard l(mu_);
  return native_;
}
void routeTrace::setWireModel(std::string v) {
  std::lock_guard l(mu_);
  wireModel_ = std::move(v);
}
std::string routeTrace::wireModelName() const {
  std::lock_guard l(mu_);
  return wireModel_;
}

void RouteTable::SetRelayRouter(std::shared_ptr<RelayRouter> r) { router_.Publish(std::move(r)); }

std::shared_ptr<RelayRouter> RouteTable::relayRouter() const { return router_.Get(); }

std::pair<ReqContext, std::string> RouteTable::beginRoute(const platform::http::Request& req,
                                                          const std::shared_ptr<RequestMeta>& meta,
                                                          const std::string& model) {
  std::string session = relay::SessionKeyFromHeader(&req.header);
  const std::stop_token client = req.StopToken();
  auto trace = std::make_shared<routeTrace>(session, model, client);
  ReqContext ctx;
  ctx.stop = client;
  ctx.meta = meta;
  ctx.session = session;
  ctx.traceModel = model;
  ctx.trace = trace;
  if (meta) {
    shard& sh = shardOf(meta.get());
    std::lock_guard l(sh.mu);
    sh.routes[meta.get()] = trace;
  }
  return {std::move(ctx), std::move(session)};
}

void RouteTable::endRoute(const RequestMeta* meta) {
  if (meta == nullptr) return;
  shard& sh = shardOf(meta);
  std::lock_guard l(sh.mu);
  sh.routes.erase(meta);
}

std::shared_ptr<routeTrace> RouteTable::traceOf(const RequestMeta* meta) const {
  if (meta == nullptr) return nullptr;
  const shard& sh = shardOf(meta);
  std::lock_guard l(sh.mu);
  auto it = sh.routes.find(meta);
  return it == sh.routes.end() ? nullptr : it->second;
}

size_t RouteTable::size() const {
  size_t n = 0;
  for (const shard& sh : shards_) {
    std::lock_guard l(sh.mu);
    n += sh.routes.size();
  }
  return n;
}

void RouteTable::reportRouteUsage(const RequestMeta* meta, int64_t in, int64_t out, int64_t cacheRead,
                                  int64_t cacheWrite, bool cacheUnknown, int status) {
  auto t = traceOf(meta);
  if (!t) return;
  const std::string served = t->servedBy();
  auto r = relayRouter();
  if (served.empty() || !r) return;
  // A refused answer says nothing about the conversation's cache.
  const std::string session = status >= 400 ? std::string() : t->session;
  r->ReportUsage(session, served, relay::UsageInfo{in, out, cacheRead, cacheWrite, cacheUnknown});
}

void RouteTable::forgetRoute(const RequestMeta* meta) {
  auto t = traceOf(meta);
  if (!t || t->session.empty() || t->clientGone()) return;
  const std::string served = t->servedBy();
  auto r = relayRouter();
  if (served.empty() || !r) return;
  r->ForgetSession(t->session, served);
}

RouteTable::ChainPick RouteTable::buildChainFromRouter(const std::string& tool, const std::string& model,
                                                       int64_t estimatedTokens, bool hasTools,
                                                       const std::string& /*userToken: never a channel's*/,
                                                       const std::string& session, bool newTurn) {
  auto r = relayRouter();
  if (!r || !r->IsActive()) return {};
  auto pick = r->Pick(tool, relay::PickHint{.Model = model,
                                            .EstimatedInputTokens = estimatedTokens,
                                            .HasTools = hasTools,
                                            .NewTurn = newTurn,
                                            .SessionKey = session});
  if (!pick) {
    // A rule keeps this model on a private channel that is down: fail the
    // request rather than send it to the configured upstream.
    if (Is(pick.error(), relay::ErrPrivateEndpointUnavailable())) return {{}, "", true};
    return {};
  }
  ChainPick out;
  for (const auto& ep : pick->Ordered) {
    if (ep.URL.empty()) continue;
    const std::vector<std::string> keys = ep.Keys();
    FallbackEntry e;
    e.Name = ep.Name.empty() ? ep.ID : ep.Name;
    e.ID = ep.ID;
    e.URL = NormalizeChannelBaseURL(ep.URL);
    // A channel is only ever sent its own key: one saved without a key
    // goes out without one rather than with the user's primary key.
    e.Token = keys.empty() ? std::string() : keys.front();
    if (keys.size() >= 2) e.Tokens = keys;
    e.Protocol = relay::NormalizeUpstreamProtocol(ep.UpstreamProtocol) == "anthropic" ? "anthropic" : "";
    e.Wire = static_cast<const provider::WireSpec&>(ep);
    e.Priority = 0;
    e.HalfOpen = !pick->HalfOpen.empty() && ep.ID == pick->HalfOpen;
    out.entries.push_back(std::move(e));
  }
  if (out.entries.empty()) return {};
  out.matchedBy = pick->MatchedBy;
  out.routed = true;
  return out;
}

}  // namespace deck::gateway
