#include "gateway/usagebook.h"

#include "gateway/speed.h"

namespace deck::gateway {

void recordTranslatedUsage(const UsageHooks& hooks, const RequestMeta* meta, const TranslatedUsage& u) {
  std::string model = u.model;
  if (hooks.wireModel) {
    if (std::string wire = hooks.wireModel(meta); !wire.empty()) model = std::move(wire);
  }
  // Negative when the upstream counts cache reads and writes apart from the
  // prompt; the request hook gets it as reported.
  const int64_t uncached = u.prompt - u.cached - u.cacheWrite;
  if (hooks.signalEnd) hooks.signalEnd(meta, model, uncached, u.completion, u.cached);
  if (hooks.reportRouteUsage) {
    hooks.reportRouteUsage(meta, u.prompt, u.completion, u.cached, u.cacheWrite, false, u.status);
  }
  if (!hooks.store || meta == nullptr) return;

  const Time now = hooks.now ? hooks.now() : Now();
  metering::Record rec;
  rec.ID = meta->RequestID;
  rec.AppID = meta->AppID;
  rec.Model = model;
  rec.TokensIn = uncached < 0 ? 0 : uncached;
  rec.TokensOut = u.completion;
  rec.CacheReadTokens = u.cached;
  rec.CacheCreateTokens = u.cacheWrite;
  rec.ReasoningTokens = u.reasoning;
  rec.LatencyMs = meta->StartTime.IsZero() ? 0 : (now - meta->StartTime) / std::chrono::milliseconds(1);
  rec.StatusCode = u.status;
  rec.Timestamp = now;
  rec.ServedBy = meta->ServedBy;
  rec.MatchedBy = meta->MatchedBy;
  // Attributed as the chat road attributes its records, so the chargeback
  // report does not show this traffic as unattributed.
  rec.CostCenter = meta->CostCenter;
  rec.EmployeeID = meta->OwnerEmployeeID;
  applySpeed(rec, meta, now);
  // Error records get a fresh id from the store, so a retry under the same
  // request id cannot collide with them.
  if (u.status >= 400) rec.ID.clear();
  const int64_t tokensIn = rec.TokensIn, tokensOut = rec.TokensOut, latency = rec.LatencyMs;
  hooks.store(std::move(rec));

  if (hooks.observe) {
    hooks.observe(obs::RequestObservation{.Operation = u.operation,
                                          .Model = model,
                                          .ServedBy = meta->ServedBy,
                                          .MatchedBy = meta->MatchedBy,
                                          .TokensIn = tokensIn,
                                          .TokensOut = tokensOut,
                                          .StartTime = meta->StartTime,
                                          .LatencyMs = latency,
                                          .StatusCode = u.status,
                                          .Streaming = u.streamed,
                                          .Err = ""});
  }
}

}  // namespace deck::gateway
