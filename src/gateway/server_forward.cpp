// The server's side of upstream forwarding: its settings, router and chain
// handed to the forwarding of one request.
#include "gateway/server.h"
#include "gateway/upstream.h"

namespace deck::gateway {

void Server::SetRelayRouter(std::shared_ptr<RelayRouter> router) { routes_.SetRelayRouter(std::move(router)); }

void Server::installChainForwarder() {
  // Retries on one upstream are the request roads' business; this step
  // only walks the chain.
  chain_.SetForwarder([this](FallbackChain& chain, const ReqContext& ctx, const std::string& method,
                             const std::string& path, const std::string& rawQuery, const std::string& body,
                             const platform::http::Header& header, const std::vector<FallbackEntry>& entries) {
    Forwarder f{.chain = &chain, .transport = upstreamTransport_, .upstreamRetries = -1, .retryCounter = &upRetries_};
    f.up = &up_;
    f.lifecycle = [this](std::string_view kind, std::string_view detail) { recordLifecycle(kind, detail); };
    f.budget = hot().budgetRectifier;
    return gateway::forwardUpstream(f, ctx, method, path, rawQuery, body, header, entries);
  });
}

void Server::SetBudgetRectifier(BudgetRectifier r) {
  hot_.Update([&](Hot& h) { h.budgetRectifier = std::move(r); });
}

std::pair<int, int> Server::retryPolicy() const { return retryBudgets(hot().upstreamRetries); }

std::vector<FallbackEntry> Server::chainFor(bool routed, std::vector<FallbackEntry> routerChain,
                                            const std::string& upstreamURL, const std::string& userToken) const {
  return gateway::chainFor(routed, std::move(routerChain), upstreamURL, userToken);
}

Result<WalkResult> Server::forwardUpstream(const ReqContext& ctx, const std::string& method, const std::string& path,
                                           const std::string& rawQuery, const std::string& body,
                                           const platform::http::Header& header,
                                           const std::vector<FallbackEntry>& chain) {
  const Hot& h = hot();
  Forwarder f{.chain = &chain_,
              .transport = upstreamTransport_,
              .upstreamRetries = h.upstreamRetries,
              .retryCounter = &upRetries_};
  f.up = &up_;
  f.lifecycle = [this](std::string_view kind, std::string_view detail) { recordLifecycle(kind, detail); };
  f.budget = h.budgetRectifier;
  return gateway::forwardUpstream(f, ctx, method, path, rawQuery, body, header, chain);
}

}  // namespace deck::gateway
