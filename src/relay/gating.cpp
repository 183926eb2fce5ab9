// Per-attempt methods of the router: the fallback chain's gate before each
// attempt and its reports after, and the served request's usage.
#include "relay/router.h"

namespace deck::relay {

std::string Router::ResolveEndpointID(std::string_view ref) const {
  if (ref.empty() || ref == "primary" || !store_) return "";
  auto list = store_->ListEndpoints();
  if (!list) return "";
  for (const auto& e : *list) {
    if (e.ID == ref) return e.ID;
  }
  for (const auto& e : *list) {
    if (e.Name == ref) return e.ID;
  }
  return "";
}

namespace {
std::string eventChannel(const Router& r, const AttemptEvent& ev) {
  return ev.EndpointID.empty() ? r.ResolveEndpointID(ev.EndpointName) : ev.EndpointID;
}
}  // namespace

bool Router::Gate(const AttemptEvent& ev) {
  if (!breaker_) return true;
  const std::string id = eventChannel(*this, ev);
  if (id.empty()) return true;
  return breaker_->Gate(id, ev.KeyID, ev.Model);
}

void Router::Release(const AttemptEvent& ev) {
  if (!breaker_) return;
  const std::string id = eventChannel(*this, ev);
  if (id.empty()) return;
  breaker_->Release(id, ev.KeyID, ev.Model);
}

void Router::ReportAttempt(const AttemptEvent& ev, const Failure& f) {
  const std::string id = eventChannel(*this, ev);
  if (id.empty()) return;
  if (!f.Rests()) {
    // The channel answered: its slots close, whatever the request's own fault.
    if (breaker_) breaker_->Succeed(id, ev.KeyID, ev.Model);
    if (!ev.Err && ev.Status >= 1 && ev.Status <= 399) {
      if (ev.LatencyMs > 0 && store_) (void)store_->UpdateEndpointLatency(id, ev.LatencyMs);
      if (!ev.SessionKey.empty()) aff_->Note(ev.SessionKey, id, -1);
    }
    return;
  }
  if (!breaker_) return;
  // The only key of a channel failing rests the whole channel, except a
  // rejected key, which rests just its key slot.
  std::string key;
  if (ev.PoolSize >= 2 || (f.Kind == kKindAuthRejected && f.Scope == kScopeKey)) key = ev.KeyID;
  breaker_->Report(id, key, ev.Model, f);
  breaker_->Release(id, ev.KeyID, ev.Model);
  if (f.Scope == kScopeModel || (f.Scope == kScopeKey && !key.empty())) breaker_->Succeed(id, "", "");
}

void Router::ReportUsage(std::string_view session, std::string_view ref, const UsageInfo& u) {
  const std::string id = ResolveEndpointID(ref);
  if (id.empty()) return;
  if (u.InputTokens + u.OutputTokens > 0) strat_.AddUsage(id, u.InputTokens + u.OutputTokens, now_());
  if (session.empty()) return;
  const bool any = u.InputTokens != 0 || u.OutputTokens != 0 || u.CacheReadTokens != 0 || u.CacheWriteTokens != 0;
  const int64_t cached = (!u.CacheUnknown && any) ? u.CacheReadTokens + u.CacheWriteTokens : -1;
  aff_->Note(session, id, cached);
}

void Router::ForgetSession(std::string_view session, std::string_view ref) {
  const std::string id = ResolveEndpointID(ref);
  if (!id.empty()) aff_->Forget(session, id);
}

}  // namespace deck::relay
