#include "deeplink/download_gate.h"

#include <algorithm>
#include <condition_variable>
#include <shared_mutex>
#include <thread>

#include "base/strings.h"

namespace deck::deeplink {

namespace {

std::shared_mutex g_sink_mu;
std::shared_ptr<const DownloadSink> g_sink;

constexpr auto kSubmitDeadline = std::chrono::seconds(60);

// A timer on its own thread that waits for its delay or its stop.
std::function<void()> systemAfter(GateClock::duration delay, std::function<void()> fn) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
  };
  auto st = std::make_shared<State>();
  std::thread([st, delay, fn = std::move(fn)] {
    std::unique_lock lk(st->mu);
    if (st->cv.wait_for(lk, delay, [&] { return st->stopped; })) return;
    lk.unlock();
    fn();
  }).detach();
  return [st] {
    std::lock_guard lk(st->mu);
    st->stopped = true;
    st->cv.notify_all();
  };
}

Json downloadEvent(int count, bool ok, int ignored, int failed, std::string_view code, std::string_view message) {
  Json j{{"count", count}, {"ok", ok}};
  if (ignored != 0) j["ignored"] = ignored;
  if (failed != 0) j["failed"] = failed;
  if (!code.empty()) j["code"] = code;
  if (!message.empty()) j["message"] = message;
  return j;
}

void emit(const windowUI& ui, const std::string& event, const Json& data) {
  if (ui.emit) ui.emit(event, data);
}

const Json kFocusTasks = Json{{"tab", "tasks"}};

// One batch to the sink, on its own task: Submit may take up to its deadline.
void submitBatch(const windowUI& ui, const DownloadRequest& batch) {
  emit(ui, "dl:focus", kFocusTasks);
  auto sink = currentDownloadSink();
  if (!sink || !sink->Submit) return;
  const int n = static_cast<int>(batch.URLs.size());
  auto r = sink->Submit(GateClock::now() + kSubmitDeadline, batch);
  if (!r) {
    emit(ui, "deeplink:download", downloadEvent(n, false, 0, n, "submit", r.error().message()));
    return;
  }
  const DownloadOutcome& o = *r;
  if (o.Accepted == 0 && o.Failed == 0 && o.Ignored > 0) {
    emit(ui, "deeplink:download", downloadEvent(0, false, o.Ignored, 0, "duplicate", "这些链接已经在待确认里了。"));
    return;
  }
  if (o.Accepted == 0 && o.Failed > 0) {
    emit(ui, "deeplink:download", downloadEvent(n, false, o.Ignored, o.Failed, "submit", o.FirstError));
    return;
  }
  emit(ui, "deeplink:download",
       downloadEvent(o.Accepted, true, o.Ignored, o.Failed, "", o.Failed > 0 ? o.FirstError : std::string()));
  emit(ui, "dl:focus", kFocusTasks);
}

}  // namespace

std::function<GateClock::time_point()> nowFunc = [] { return GateClock::now(); };
std::function<std::function<void()>(GateClock::duration, std::function<void()>)> afterFunc = systemAfter;
std::function<void(std::function<void()>)> goFunc = [](std::function<void()> fn) { std::thread(std::move(fn)).detach(); };

const Error& ErrDownloadLocked() {
  static const Error& e = *new Error("下载中心在该模式下不可用");
  return e;
}

void SetDownloadSink(std::optional<DownloadSink> sink) {
  std::unique_lock lk(g_sink_mu);
  g_sink = sink ? std::make_shared<const DownloadSink>(std::move(*sink)) : nullptr;
}

std::shared_ptr<const DownloadSink> currentDownloadSink() {
  std::shared_lock lk(g_sink_mu);
  return g_sink;
}

std::string sourceOf(const DownloadRequest& req) {
  std::string_view ref = req.Referer;
  auto scheme = ref.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return "-";
  std::string_view auth = ref.substr(scheme + 3);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  std::string_view host;
  if (!auth.empty() && auth[0] == '[') {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return "-";
    host = auth.substr(1, close - 1);
  } else {
    host = auth.substr(0, auth.find(':'));
  }
  if (host.empty()) return "-";
  return ToLowerASCII(host);
}

void downloadCoalescer::coalesceBucket::prune(GateClock::time_point now, GateClock::duration w) {
  while (!stamps.empty() && now - stamps.front() >= w) stamps.pop_front();
}

void downloadCoalescer::pruneGlobal(GateClock::time_point now) {
  while (!globalStamp_.empty() && now - globalStamp_.front() >= window) globalStamp_.pop_front();
}

void downloadCoalescer::sweep(GateClock::time_point now) {
  if (buckets_.size() < maxBuckets) return;
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    it->second.prune(now, window);
    if (it->second.stamps.empty() && !it->second.pending) {
      it = buckets_.erase(it);
    } else {
      ++it;
    }
  }
}

void downloadCoalescer::admit(std::string source, const SubmitFn& submit, const std::vector<std::string>& urls,
                              const std::string& fileName, const std::string& referer) {
  std::unique_lock lk(mu_);
  const auto now = nowFunc();
  if (!buckets_.contains(source)) {
    sweep(now);
    if (buckets_.size() >= maxBuckets) source = "-";
  }
  coalesceBucket* b = &buckets_[source];
  b->prune(now, window);
  pruneGlobal(now);
  if (b->stamps.size() < burst && !b->pending && globalStamp_.size() < globalBurst) {
    b->stamps.push_back(now);
    globalStamp_.push_back(now);
    lk.unlock();
    submit(urls, fileName, referer);
    return;
  }
  // All sources together are at their limit: wait in the shared bucket.
  if (globalStamp_.size() >= globalBurst && source != "-") {
    source = "-";
    b = &buckets_[source];
    b->prune(now, window);
  }
  if (b->pending) {
    if (b->pending->Referer != referer) b->pending->Referer.clear();
  } else {
    b->pending = DownloadRequest{{}, "", referer};
  }
  auto& held = b->pending->URLs;
  for (const auto& u : urls) {
    if (held.size() >= maxHeldURLs) break;
    if (std::find(held.begin(), held.end(), u) == held.end()) held.push_back(u);
  }
  if (!b->cancel) {
    GateClock::duration delay{0};
    if (!b->stamps.empty()) {
      delay = b->stamps.front() + window - now;
    } else if (!globalStamp_.empty()) {
      delay = globalStamp_.front() + window - now;
    }
    if (delay <= GateClock::duration::zero()) delay = window;
    b->cancel = afterFunc(delay, [this, source, submit] { flush(source, submit); });
  }
}

void downloadCoalescer::flush(const std::string& source, const SubmitFn& submit) {
  std::unique_lock lk(mu_);
  auto it = buckets_.find(source);
  if (it == buckets_.end() || !it->second.pending) return;
  coalesceBucket& b = it->second;
  DownloadRequest batch = std::move(*b.pending);
  b.pending.reset();
  b.cancel = nullptr;
  const auto now = nowFunc();
  b.prune(now, window);
  b.stamps.push_back(now);
  pruneGlobal(now);
  globalStamp_.push_back(now);
  lk.unlock();
  submit(batch.URLs, batch.FileName, batch.Referer);
}

void downloadCoalescer::reset() {
  std::lock_guard lk(mu_);
  for (auto& [_, b] : buckets_) {
    if (b.cancel) b.cancel();
  }
  buckets_.clear();
  globalStamp_.clear();
}

size_t downloadCoalescer::bucketCount() {
  std::lock_guard lk(mu_);
  return buckets_.size();
}

downloadCoalescer& downloadGate() {
  static downloadCoalescer* gate = new downloadCoalescer();
  return *gate;
}

void ResetDownloadGate() { downloadGate().reset(); }

void handleDownload(const windowUI& ui, const DownloadRequest* req) {
  if (req == nullptr || req->URLs.empty()) return;
  const int n = static_cast<int>(req->URLs.size());
  auto sink = currentDownloadSink();
  if (!sink || !sink->Submit) {
    emit(ui, "deeplink:download",
         downloadEvent(n, false, 0, 0, "not-ready", "下载中心还没准备好,请稍等几秒再点一次链接。"));
    return;
  }
  if (sink->Allowed) {
    if (auto allowed = sink->Allowed(); !allowed) {
      const Error& err = allowed.error();
      emit(ui, "deeplink:download",
           downloadEvent(n, false, 0, 0, err.Is(ErrDownloadLocked()) ? "locked" : "not-ready", err.message()));
      return;
    }
  }
  SubmitFn submit = [ui](const std::vector<std::string>& urls, const std::string& fileName, const std::string& referer) {
    DownloadRequest batch{urls, fileName, referer};
    goFunc([ui, batch] { submitBatch(ui, batch); });
  };
  downloadGate().admit(sourceOf(*req), submit, req->URLs, req->FileName, req->Referer);
}

}  // namespace deck::deeplink
