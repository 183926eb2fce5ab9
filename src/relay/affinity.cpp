#include "relay/affinity.h"

#include <utility>

#include "base/encoding.h"
#include "base/last_answer.h"
#include "base/strings.h"

namespace deck::relay {

namespace {

constexpr std::string_view kKeyIDPrefix = "wq-tagkey9prefx|";
// Used only when the system cannot give random bytes.
constexpr std::string_view kFallbackSalt = "qz7-mixsalt-v01x";

}  // namespace

std::string KeyID(std::string_view key) {
  const std::string_view k = TrimSpace(key);
  if (k.empty()) return "";
  // Every routed request asks for its channel key's id; keys change seldom.
  thread_local LastAnswer last;
  return last.Get(k, [](std::string_view in) {
    std::string data(kKeyIDPrefix);
    data += in;
    const Sha256Digest d = Sha256(data);
    return HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), 8));
  });
}

bool StickModeValid(std::string_view mode) {
  return mode.empty() || mode == kStickAuto || mode == kStickSession || mode == kStickOff;
}

Affinity::Affinity(NowFn now) : now_(std::move(now)) {
  if (!now_) now_ = [] { return deck::Now(); };
  if (auto salt = RandomBytes(16); salt && salt->size() == 16) {
    salt_ = std::move(*salt);
  } else {
    salt_ = std::string(kFallbackSalt);
  }
}

std::unique_ptr<Affinity> newAffinityClock(Affinity::NowFn now) { return std::make_unique<Affinity>(std::move(now)); }

std::string Affinity::Hash(std::string_view session) const {
  if (session.empty()) return "";
  std::string data = salt_;
  data += session;
  const Sha256Digest d = Sha256(data);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), 16));
}

void Affinity::Note(std::string_view session, std::string_view endpointID, int64_t cached) {
  const std::string h = Hash(session);
  if (h.empty() || endpointID.empty()) return;
  std::lock_guard lock(mu_);
  const Time now = now_();
  if (auto it = items_.find(h); it != items_.end()) {
    stickEntry& e = *it->second;
    if (cached == -1 && e.endpointID == endpointID) cached = e.cached;
    e.endpointID = std::string(endpointID);
    e.at = now;
    e.cached = cached;
    lru_.splice(lru_.begin(), lru_, it->second);
  } else {
    lru_.push_front(stickEntry{h, std::string(endpointID), now, cached});
    items_[h] = lru_.begin();
  }
  pruneLocked(now);
}

void Affinity::pruneLocked(const Time& now) {
  while (!lru_.empty() && (now - lru_.back().at > kTTL || lru_.size() > kMaxEntries)) {
    items_.erase(lru_.back().hash);
    lru_.pop_back();
  }
}

StickLookup Affinity::Lookup(std::string_view session, std::string_view mode) {
  if (mode == kStickOff) return {"", std::string(kStickWhyOff)};
  const std::string h = Hash(session);
  std::lock_guard lock(mu_);
  if (h.empty()) return {"", std::string(kStickWhyFirst)};
  auto it = items_.find(h);
  if (it == items_.end()) return {"", std::string(kStickWhyFirst)};
  const stickEntry& e = *it->second;
  const auto age = now_() - e.at;
  if (age > kTTL) {
    lru_.erase(it->second);
    items_.erase(it);
    return {"", std::string(kStickWhyFirst)};
  }
  if (mode == kStickSession) return {e.endpointID, std::string(kStickWhySession)};
  if (age <= kBurst) return {e.endpointID, std::string(kStickWhyBurst)};
  if (age > kCacheWarm) return {"", std::string(kStickWhyCold)};
  if (e.cached < kMinCacheTokens) return {"", std::string(kStickWhyNoCache)};
  return {e.endpointID, std::string(kStickWhyCache)};
}

void Affinity::Forget(std::string_view session, std::string_view endpointID) {
  const std::string h = Hash(session);
  if (h.empty()) return;
  std::lock_guard lock(mu_);
  auto it = items_.find(h);
  if (it == items_.end() || it->second->endpointID != endpointID) return;
  lru_.erase(it->second);
  items_.erase(it);
}

size_t Affinity::Len() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

}  // namespace deck::relay
