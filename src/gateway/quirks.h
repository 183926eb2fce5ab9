// Refusals an upstream makes for a reason the gateway can repair on the
// spot (two credential headers, a coding-plan key on the pay-as-you-go
// path, union tool roots, history thinking signatures, a thinking budget,
// "reasoning_effort"), and the repairs remembered per upstream so that
// later requests go out the repaired way from the start.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/time.h"
#include "gateway/upstream.h"

namespace deck::gateway {

inline constexpr std::chrono::hours kLearnedTTL{24};
inline constexpr size_t kLearnedMaxEntries = 256;

// One table of learned repairs: entries live 24 hours; at most 256 are kept.
template <class V>
class learnedMap {
 public:
  // Nothing learned, the usual case: every request asks, so it costs no lock.
  bool empty() const { return count_.load(std::memory_order_acquire) == 0; }

  std::optional<V> get(const std::string& key) {
    if (empty()) return std::nullopt;
    std::lock_guard l(mu_);
    auto it = m_.find(key);
    if (it == m_.end()) return std::nullopt;
    if (clockNow() - it->second.at > kLearnedTTL) {
      m_.erase(it);
      count_.store(m_.size(), std::memory_order_release);
      return std::nullopt;
    }
    return it->second.val;
  }
  void put(const std::string& key, V val) {
    std::lock_guard l(mu_);
    const Time now = clockNow();
    if (!m_.contains(key) && m_.size() >= kLearnedMaxEntries) {
      auto oldest = m_.end();
      for (auto it = m_.begin(); it != m_.end();) {
        if (now - it->second.at > kLearnedTTL) {
          it = m_.erase(it);
          continue;
        }
        if (oldest == m_.end() || it->second.at < oldest->second.at) oldest = it;
        ++it;
      }
      if (m_.size() >= kLearnedMaxEntries && oldest != m_.end()) m_.erase(oldest);
    }
    m_[key] = entry{std::move(val), now};
    count_.store(m_.size(), std::memory_order_release);
  }
  size_t size() {
    std::lock_guard l(mu_);
    return m_.size();
  }
  // Tests set the clock; empty means the system clock.
  std::function<Time()> now;

 private:
  struct entry {
    V val;
    Time at;
  };
  Time clockNow() const { return now ? now() : Now(); }
  std::mutex mu_;
  std::map<std::string, entry> m_;
  std::atomic<size_t> count_{0};  // m_.size(), kept as m_ changes
};

// The repairs the gateway has learned, in memory only.
struct upstreamState {
  learnedMap<authMode> authModes;  // base URL
  learnedMap<bool> planEndpoint;   // base URL, NUL, key fingerprint
  learnedMap<bool> foldRoots;      // base URL, NUL, lower-cased upstream model
  learnedMap<bool> noEffort;       // base URL, NUL, lower-cased upstream model

  void setClockForTest(const std::function<Time()>& now) {
    authModes.now = now;
    planEndpoint.now = now;
    foldRoots.now = now;
    noEffort.now = now;
  }
};

// The key as 12 hex characters (first 6 bytes of its SHA-256): keys stay out
// of the tables while different keys of one upstream stay apart.
std::string keyFingerprint(std::string_view key);
// "<a>\0<b>", the key shape of the per-model and per-key tables.
std::string learnedKey(std::string_view baseURL, std::string_view rest);

// A provider whose coding-plan keys work only on a separate path.
struct planQuirk {
  std::vector<std::string> hosts;
  std::string payPrefix;
  std::string planPrefix;
  int status = 0;
  std::string code;
  std::string console;
};
const planQuirk* planQuirkFor(std::string_view url);
bool hasPathPrefix(std::string_view path, std::string_view prefix);
std::string swapToPlanPath(const std::string& url);

bool bothAuthRefused(std::string_view body);
std::string refusalCode(std::string_view body);
std::string planRefusalHint(const planQuirk& row, const attemptSpec& spec, std::string_view detail);
std::string withMessage(std::string_view body, std::string_view message);
bool effortRefused(std::string_view body);
bool effortFieldRejected(std::string_view body);
// The body without its top-level member `key`, every other byte kept; none
// when the body is not an object or has no such member.
std::optional<std::string> removeTopLevel(std::string_view body, std::string_view key);

// Repairs a refused attempt once per kind and resends it. When it healed,
// resp, body and latency hold the new answer (body: its buffered error body
// when 400 or above, else empty); otherwise they are left as given.
bool healQuirks(const Forwarder& f, const std::stop_token& ctx, attemptSpec& spec,
                std::unique_ptr<http::ClientResponse>& resp, std::string& body, int64_t& latencyMs);

// The learned auth mode and coding-plan path for this channel.
void applyLearned(const Forwarder& f, attemptSpec& spec, const std::string& baseURL);
// Removes "reasoning_effort" when this upstream model is known to refuse it.
void dropLearnedEffort(const Forwarder& f, attemptSpec& spec, const std::string& upstreamModel);

}  // namespace deck::gateway
