#include <cstring>
#include <exception>

#include "applog/applog.h"
#include "base/encoding.h"
#include "dlclip/dlclip.h"

namespace deck::dlclip {

linkDigest hashLink(std::string_view link) {
  auto full = Sha256(link);
  linkDigest d;
  std::memcpy(d.data(), full.data(), d.size());
  return d;
}

std::shared_ptr<Watcher> Watcher::New(Options opts) {
  if (opts.Interval.count() <= 0) opts.Interval = kPollInterval;
  if (opts.DedupeTTL.count() <= 0) opts.DedupeTTL = kDedupeTTL;
  if (!opts.Now) opts.Now = [] { return Clock::now(); };
  return std::shared_ptr<Watcher>(new Watcher(std::move(opts)));
}

Watcher::~Watcher() { Stop(); }

void Watcher::Start(const Context& ctx) {
  std::lock_guard l(mu_);
  if (loop_ || !opts_.Source || !opts_.OnHit) return;
  primed_ = false;
  failures_ = 0;
  loop_ = std::make_unique<std::jthread>([this, ctx](std::stop_token stop) { loop(stop, ctx); });
}

void Watcher::Stop() {
  std::unique_ptr<std::jthread> t;
  {
    std::lock_guard l(mu_);
    t = std::move(loop_);
  }
  if (t) {
    t->request_stop();
    {
      std::lock_guard w(wakeMu_);
    }
    wake_.notify_all();
    t->join();
  }
  std::lock_guard l(mu_);
  seen_.clear();
}

void Watcher::loop(std::stop_token stop, Context ctx) {
  // The caller's context ends the loop as well as Stop does.
  std::stop_callback onParent(ctx.token(), [this] {
    std::lock_guard w(wakeMu_);
    wake_.notify_all();
  });
  for (;;) {
    if (stop.stop_requested() || ctx.Done()) return;
    safePoll();
    std::unique_lock w(wakeMu_);
    // A slow poll delays the next one; missed ticks are not made up.
    wake_.wait_for(w, stop, opts_.Interval, [&] { return ctx.Done(); });
  }
}

void Watcher::safePoll() {
  try {
    Poll();
  } catch (const std::exception& e) {
    applog::Printf("dlclip: poll panic recovered: %v", std::string(e.what()));
  } catch (...) {
    applog::Printf("dlclip: poll panic recovered: %v", std::string("unknown exception"));
  }
}

void Watcher::Poll() {
  auto seq = opts_.Source->Sequence();
  if (!seq) return;
  {
    std::lock_guard l(mu_);
    if (!primed_) {
      // What is on the clipboard at the start is never reported.
      primed_ = true;
      lastSeq_ = *seq;
      return;
    }
    if (*seq == lastSeq_) return;
  }
  auto text = opts_.Source->Text();
  std::vector<std::string> fresh;
  {
    std::lock_guard l(mu_);
    if (!text) {
      // Tried again on the next polls; given up at the fifth failure in a row.
      if (++failures_ < kMaxReadFailures) return;
    }
    failures_ = 0;
    lastSeq_ = *seq;
    if (text) fresh = filterFreshLocked(ExtractLinks(*text));
  }
  if (!fresh.empty()) opts_.OnHit(fresh);
}

std::vector<std::string> Watcher::filterFreshLocked(const std::vector<std::string>& links) {
  if (links.empty()) return {};
  const auto now = opts_.Now();
  for (auto it = seen_.begin(); it != seen_.end();) {
    if (now - it->second >= opts_.DedupeTTL) it = seen_.erase(it);
    else ++it;
  }
  std::vector<std::string> kept;
  for (const auto& link : links) {
    auto d = hashLink(link);
    if (seen_.contains(d)) continue;
    if (seen_.size() >= kSeenCapacity) evictOldestLocked();
    seen_.emplace(d, now);
    kept.push_back(link);
  }
  return kept;
}

void Watcher::evictOldestLocked() {
  auto oldest = seen_.end();
  for (auto it = seen_.begin(); it != seen_.end(); ++it)
    if (oldest == seen_.end() || it->second < oldest->second) oldest = it;
  if (oldest != seen_.end()) seen_.erase(oldest);
}

size_t Watcher::seenCount() {
  std::lock_guard l(mu_);
  return seen_.size();
}

}  // namespace deck::dlclip
