// Session affinity and key identity.
//
// KeyID is the only name an API key has outside the channel store (breaker
// slots, attempt reports, logs). The affinity table remembers which channel
// last served each client session, so that a session stays where the
// upstream keeps its prompt cache warm. Sessions are known only by salted
// hashes; the table lives in memory and a restart draws a new salt.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/time.h"

namespace deck::relay {

// 16 lowercase hex digits naming a key (surrounding blanks ignored); empty
// for an empty key.
std::string KeyID(std::string_view key);

// The routing settings' stickiness: "auto" (also when empty), "session", "off".
using StickMode = std::string;
inline constexpr std::string_view kStickAuto = "auto";
inline constexpr std::string_view kStickSession = "session";
inline constexpr std::string_view kStickOff = "off";
bool StickModeValid(std::string_view mode);

// Reason words of a lookup.
inline constexpr std::string_view kStickWhyOff = "off";
inline constexpr std::string_view kStickWhyFirst = "first";
inline constexpr std::string_view kStickWhySession = "session";
inline constexpr std::string_view kStickWhyBurst = "burst";
inline constexpr std::string_view kStickWhyCache = "cache";
inline constexpr std::string_view kStickWhyCold = "cold";
inline constexpr std::string_view kStickWhyNoCache = "no-cache";

struct StickLookup {
  std::string endpointID;  // empty: no sticky channel
  std::string reason;
};

class Affinity {
 public:
  using NowFn = std::function<Time()>;

  static constexpr size_t kMaxEntries = 512;
  static constexpr std::chrono::hours kTTL{24};
  static constexpr std::chrono::seconds kBurst{20};
  static constexpr std::chrono::seconds kCacheWarm{300};
  static constexpr int64_t kMinCacheTokens = 1024;

  // now defaults to the system clock.
  explicit Affinity(NowFn now = nullptr);
  Affinity(const Affinity&) = delete;
  Affinity& operator=(const Affinity&) = delete;

  // 32 lowercase hex digits; empty for an empty key.
  std::string Hash(std::string_view session) const;
  // The channel served the session; cached is the read plus written cache
  // tokens of its usage, or -1 when unknown.
  void Note(std::string_view session, std::string_view endpointID, int64_t cached);
  StickLookup Lookup(std::string_view session, std::string_view mode);
  // Drops the session's entry only when it names this channel.
  void Forget(std::string_view session, std::string_view endpointID);
  size_t Len() const;

 private:
  struct stickEntry {
    std::string hash;
    std::string endpointID;
    Time at;
    int64_t cached = -1;
  };

  void pruneLocked(const Time& now);

  mutable std::mutex mu_;
  std::string salt_;
  std::unordered_map<std::string, std::list<stickEntry>::iterator> items_;
  std::list<stickEntry> lru_;  // most recently noted first
  NowFn now_;
};

std::unique_ptr<Affinity> newAffinityClock(Affinity::NowFn now);

}  // namespace deck::relay
