// The collaborators every request road consults, and the signals and
// records that follow an answer.
#include <algorithm>
#include <chrono>
#include <thread>

#include "budget/budget.h"
#include "gateway/server.h"

namespace deck::gateway {

void Server::SetBudgetGuard(budget::Guard* guard) {
  hot_.Update([&](Hot& h) { h.guard = guard; });
}

budget::Guard* Server::budgetGuard() const { return hot().guard; }

void Server::SetObserver(std::shared_ptr<obs::Recorder> rec) {
  if (!rec) rec = std::make_shared<obs::noopRecorder>();
  hot_.Update([&](Hot& h) { h.obs = std::move(rec); });
}

void Server::observe(const obs::RequestObservation& o) const {
  if (const auto& rec = hot().obs) rec->RecordRequest(o);
}

void Server::SetRequestHook(RequestHook hook) {
  hot_.Update([&](Hot& h) { h.requestHook = std::move(hook); });
}

void Server::SetContextObserver(ContextObserver fn) {
  hot_.Update([&](Hot& h) { h.contextObserver = std::move(fn); });
}

RequestHook Server::requestHook() const { return hot().requestHook; }

ContextObserver Server::contextObserver() const { return hot().contextObserver; }

Server::UpstreamSnapshot Server::upstreamSnapshot() const {
  UpstreamSnapshot up;
  const Hot& h = hot();
  up.url = h.upstreamURL;
  up.token = h.userToken;
  const std::shared_ptr<RelayRouter> router = relayRouter();
  up.channels = router && router->IsActive();
  return up;
}

void Server::touchLastSeen(const std::string& appID) {
  if (registry_ == nullptr) return;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(touchMu_);
  // The last-seen time is shown to the second: one touch per app and second
  // is enough, and a busy gateway queues almost none. (Apps are the
  // registry's, so the map stays as small as the registry.)
  auto [at, fresh] = touchAt_.try_emplace(appID, now);
  if (!fresh) {
    if (now - at->second < std::chrono::seconds(1)) return;
    at->second = now;
  }
  if (std::find(touchPending_.begin(), touchPending_.end(), appID) == touchPending_.end()) {
    touchPending_.push_back(appID);
  }
  if (!touchRunning_) {
    touchRunning_ = true;
    bgAdd();  // Stop waits until the queue is written
  }
  // One long-lived worker for the registry's writes, started with the first touch.
  if (!touchWorker_.joinable()) {
    touchWorker_ = std::jthread([this](std::stop_token stop) {
      std::unique_lock lk(touchMu_);
      for (;;) {
        touchCv_.wait(lk, stop, [&] { return !touchPending_.empty(); });
        if (touchPending_.empty()) return;  // stopped
        std::vector<std::string> batch;
        batch.swap(touchPending_);
        lk.unlock();
        for (const auto& id : batch) registry_->TouchLastSeen(id);
        lk.lock();
        if (touchPending_.empty() && touchRunning_) {
          touchRunning_ = false;
          bgDone();
        }
      }
    });
  }
  touchCv_.notify_one();
}

void Server::signalStart(const RequestMeta* meta) const {
  if (meta == nullptr) return;
  if (const RequestHook& hook = hot().requestHook) {
    hook(RequestSignal{.Phase = "start", .At = now(), .AppID = meta->AppID, .Tool = meta->Tool, .Model = meta->Model});
  }
}

void Server::signalEnd(const RequestMeta* meta, const std::string& model, int64_t tokensIn, int64_t tokensOut,
                       int64_t cacheRead) const {
  if (meta == nullptr) return;
  if (const RequestHook& hook = hot().requestHook) {
    hook(RequestSignal{.Phase = "end",
                       .At = now(),
                       .AppID = meta->AppID,
                       .Tool = meta->Tool,
                       .Model = model,
                       .ResponseID = meta->ResponseID,
                       .TokensIn = tokensIn < 0 ? 0 : tokensIn,
                       .TokensOut = tokensOut,
                       .CacheRead = cacheRead,
                       .ServedBy = meta->ServedBy});
  }
}

void Server::recordError(const RequestMeta* meta, const std::string& model, const std::string& message, int status) {
  if (meter_ == nullptr || meta == nullptr) return;
  const Time t = now();
  metering::Record rec;
  rec.AppID = meta->AppID;
  rec.Model = model;
  rec.LatencyMs = meta->StartTime.IsZero() ? 0 : (t - meta->StartTime) / std::chrono::milliseconds(1);
  rec.StatusCode = status;
  rec.ErrorMessage = message;
  rec.Timestamp = t;
  rec.ServedBy = meta->ServedBy;
  rec.MatchedBy = meta->MatchedBy;
  const int64_t latency = rec.LatencyMs;
  meter_->Record(std::move(rec));
  observe(obs::RequestObservation{.Operation = "chat",
                                  .Model = model,
                                  .ServedBy = meta->ServedBy,
                                  .MatchedBy = meta->MatchedBy,
                                  .StartTime = meta->StartTime,
                                  .LatencyMs = latency,
                                  .StatusCode = status,
                                  .Err = message});
}

UsageHooks Server::usageHooks() {
  UsageHooks h;
  h.wireModel = [this](const RequestMeta* meta) -> std::string {
    auto trace = routes_.traceOf(meta);
    if (!trace || trace->servedNative()) return "";
    return trace->wireModelName();
  };
  h.signalEnd = [this](const RequestMeta* meta, const std::string& model, int64_t in, int64_t out, int64_t cached) {
    signalEnd(meta, model, in, out, cached);
  };
  h.reportRouteUsage = [this](const RequestMeta* meta, int64_t prompt, int64_t completion, int64_t cached,
                              int64_t cacheWrite, bool cacheUnknown, int status) {
    routes_.reportRouteUsage(meta, prompt, completion, cached, cacheWrite, cacheUnknown, status);
  };
  if (meter_ != nullptr) {
    h.store = [this](metering::Record rec) { meter_->Record(std::move(rec)); };
  }
  h.observe = [this](const obs::RequestObservation& o) { observe(o); };
  h.now = [this] { return now(); };
  return h;
}

void Server::recordTranslatedUsage(const RequestMeta* meta, const TranslatedUsage& u, budget::Guard* guard) {
  gateway::recordTranslatedUsage(usageHooks(), meta, u);
  if (guard != nullptr) guard->RecordUsage(u.prompt, u.completion);
}

}  // namespace deck::gateway
