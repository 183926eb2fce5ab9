// The door's abuse limits: bans after repeated bad keys or links, claim and
// beacon budgets per address, and a rate and in-flight cap per member key.
// Every table is bounded, so a flood of new addresses pushes out old ones
// rather than growing memory.
#include <cmath>

#include "team/door/door.h"

namespace deck::team::door {

using namespace std::chrono_literals;

namespace {
constexpr auto kSweepEvery = 10s;
constexpr auto kBucketIdle = 60s;
}  // namespace

Limits Limits::withDefaults() const {
  Limits l = *this;
  if (l.MaxBodyBytes <= 0) l.MaxBodyBytes = 8 << 20;
  if (l.RPMPerKey <= 0) l.RPMPerKey = 30;
  if (l.ConcurrencyPerKey <= 0) l.ConcurrencyPerKey = 4;
  if (l.JoinPerIPPerHour <= 0) l.JoinPerIPPerHour = 5;
  if (l.FunnelPerIPPerHour <= 0) l.FunnelPerIPPerHour = 60;
  if (l.BadKeyThreshold <= 0) l.BadKeyThreshold = 10;
  if (l.BadKeyWindow <= 0ns) l.BadKeyWindow = 10min;
  if (l.BanDuration <= 0ns) l.BanDuration = 30min;
  return l;
}

std::string retryAfter(std::chrono::nanoseconds wait) {
  int64_t secs = (wait.count() + 999'999'999) / 1'000'000'000;
  if (secs < 1) secs = 1;
  return std::to_string(secs);
}

windowTable::entry& windowTable::entryLocked(const std::string& key, const Time& now) {
  auto it = m_.find(key);
  if (it == m_.end()) {
    makeRoomLocked(now);
    it = m_.emplace(key, entry{now, 0, Time()}).first;
  }
  if (now - it->second.start >= window_) {
    it->second.start = now;
    it->second.n = 0;
  }
  return it->second;
}

void windowTable::makeRoomLocked(const Time& now) {
  if (m_.size() < cap_) return;
  if (now - lastSweep_ >= kSweepEvery) {
    lastSweep_ = now;
    std::erase_if(m_, [&](const auto& kv) { return now - kv.second.start >= window_ && !now.Before(kv.second.blockedUntil); });
  }
  while (m_.size() >= cap_) m_.erase(m_.begin());
}

std::pair<bool, std::chrono::nanoseconds> windowTable::blocked(const std::string& key, const Time& now) {
  std::lock_guard lock(mu_);
  auto it = m_.find(key);
  if (it == m_.end() || !now.Before(it->second.blockedUntil)) return {false, 0ns};
  return {true, it->second.blockedUntil - now};
}

bool windowTable::strike(const std::string& key, const Time& now, int64_t threshold, std::chrono::nanoseconds ban) {
  std::lock_guard lock(mu_);
  entry& e = entryLocked(key, now);
  e.n++;
  if (e.n < threshold) return false;
  e.blockedUntil = now + ban;
  e.start = now;
  e.n = 0;
  return true;
}

std::pair<bool, std::chrono::nanoseconds> windowTable::take(const std::string& key, const Time& now, int64_t limit) {
  std::lock_guard lock(mu_);
  entry& e = entryLocked(key, now);
  if (e.n < limit) {
    e.n++;
    return {true, 0ns};
  }
  return {false, (e.start + window_) - now};
}

size_t windowTable::size() const {
  std::lock_guard lock(mu_);
  return m_.size();
}

void keyLimiter::makeRoomLocked(const Time& now) {
  if (buckets_.size() < cap_) return;
  if (now - lastSweep_ >= kSweepEvery) {
    lastSweep_ = now;
    std::erase_if(buckets_, [&](const auto& kv) { return now - kv.second.last >= kBucketIdle; });
  }
  while (buckets_.size() >= cap_) buckets_.erase(buckets_.begin());
}

std::pair<bool, std::chrono::nanoseconds> keyLimiter::allowRate(int64_t id, const Time& now) {
  std::lock_guard lock(mu_);
  const double perSec = static_cast<double>(rpm_) / 60.0;
  auto it = buckets_.find(id);
  if (it == buckets_.end()) {
    makeRoomLocked(now);
    it = buckets_.emplace(id, bucket{static_cast<double>(rpm_), now}).first;
  }
  bucket& b = it->second;
  const double elapsed = std::chrono::duration<double>(now - b.last).count();
  if (elapsed > 0) b.tokens = std::min(static_cast<double>(rpm_), b.tokens + elapsed * perSec);
  b.last = now;
  if (b.tokens >= 1) {
    b.tokens -= 1;
    return {true, 0ns};
  }
  const double waitSec = (1 - b.tokens) / perSec;
  return {false, std::chrono::nanoseconds(static_cast<int64_t>(waitSec * 1e9))};
}

bool keyLimiter::acquire(int64_t id) {
  std::lock_guard lock(mu_);
  auto it = inflight_.find(id);
  const int64_t n = it == inflight_.end() ? 0 : it->second;
  if (n >= maxConc_) return false;
  inflight_[id] = n + 1;
  return true;
}

void keyLimiter::release(int64_t id) {
  std::lock_guard lock(mu_);
  auto it = inflight_.find(id);
  if (it == inflight_.end()) return;
  if (it->second <= 1) {
    inflight_.erase(it);
  } else {
    it->second--;
  }
}

size_t keyLimiter::buckets() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

size_t keyLimiter::inflight() const {
  std::lock_guard lock(mu_);
  return inflight_.size();
}

}  // namespace deck::team::door
