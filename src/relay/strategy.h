// Routing strategies and routing settings.
//
// The settings ("relay-routing.json" in the data folder) say how the router
// orders the channels that rules, model scope and rests leave over. A damaged
// settings file never stops a start: it is set aside under a ".bad-" name
// and the defaults apply, with a note for the routing page. The strategy
// state (rotation cursor, weighted counters, per-channel usage of the last
// hour) and the round table (which rule decided a conversation round) live
// in memory only, bounded, and start empty at every start.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"
#include "relay/affinity.h"
#include "relay/rules.h"

namespace deck::relay {

inline constexpr std::string_view kRoutingSettingsFile = "relay-routing.json";

// One of "latency", "order", "rotate", "weight", "usage"; empty reads as "latency".
class Strategy : public std::string {
 public:
  using std::string::string;
  Strategy() = default;
  Strategy(std::string s) : std::string(std::move(s)) {}

  bool Valid() const;
  bool isLatency() const { return empty() || *this == "latency"; }
};

inline constexpr int64_t kMinWeight = 1;
inline constexpr int64_t kMaxWeight = 1000;
inline constexpr int64_t kDefaultWeight = 100;
inline constexpr size_t kMaxSettingsEntries = 256;
inline constexpr size_t kMaxSettingsIDBytes = 128;
inline constexpr size_t kKeptBadSettings = 3;

// Set when loading found the file unreadable or damaged; never written to the file.
struct SettingsRecovery {
  std::string Message;
  std::string Backup;  // file name of the set-aside copy

  bool operator==(const SettingsRecovery&) const = default;
};

struct RoutingSettings {
  relay::Strategy Strategy;
  std::map<std::string, int64_t, std::less<>> Weights;
  std::vector<std::string> Order;
  StickMode Stickiness;
  // The maker's hosted channel may take part in routing (it still needs the
  // user signed in to it); false turns it off.
  bool HostedChannel = true;
  std::optional<SettingsRecovery> Recovery;

  Result<RoutingSettings> Normalize() const;
  int64_t weightOf(std::string_view id) const;

  bool operator==(const RoutingSettings&) const = default;
};

// The defaults: strategy "latency", stickiness "auto", no weights, no order.
RoutingSettings DefaultRoutingSettings();

// {"strategy", "weights" (sorted, when set), "order" (when set), "stickiness",
// "hostedChannel" (only when false)},
// with "recovery" only when asked for (the front-end's form).
nlohmann::ordered_json ToJSON(const RoutingSettings& s, bool with_recovery);
// The file's shape; unknown keys are ignored, a value of the wrong type fails.
Result<RoutingSettings> RoutingSettingsFromJSON(std::string_view text);

// Hooks of the settings file, so tests can fix the set-aside stamps.
struct settingsFileOps {
  std::function<Time()> now;  // local time of the stamp; default the system clock
};

// Never fails: no file gives the defaults; an unreadable one the defaults
// with a note (the file left alone); a damaged one is set aside first.
RoutingSettings loadRoutingSettings(std::string_view dataDir, const settingsFileOps& ops = {});
// Writes normalised settings (two-space JSON, 0600) through the atomic writer.
Result<void> saveRoutingSettings(std::string_view dataDir, const RoutingSettings& s);
RoutingSettings recoverBadSettings(std::string_view dataDir, std::string_view path, std::string_view reason,
                                   const settingsFileOps& ops = {});
// Keeps the newest kKeptBadSettings set-aside copies.
void pruneBadSettings(std::string_view dataDir);

// The fields of a channel the strategies look at.
struct ChannelRef {
  std::string ID;
  int64_t LatencyMs = 0;
};

// Recent tokens and picks per channel, one bucket a minute for an hour.
class usageTracker {
 public:
  static constexpr size_t kMaxRings = 256;
  static constexpr int64_t kBuckets = 60;

  void add(std::string_view id, int64_t tokens, int64_t picks, const Time& t);
  // Tokens and picks of the current minute and the 59 before it.
  std::pair<int64_t, int64_t> recent(std::string_view id, const Time& t) const;
  size_t rings() const { return byEndpoint_.size(); }

 private:
  struct usageBucket {
    int64_t minute = 0;
    int64_t tokens = 0;
    int64_t picks = 0;
  };
  using usageRing = std::vector<usageBucket>;
  std::unordered_map<std::string, usageRing> byEndpoint_;
};

class strategyState {
 public:
  strategyState() = default;
  strategyState(const strategyState&) = delete;
  strategyState& operator=(const strategyState&) = delete;

  // Positions into chans in strategy order. Recording advances the rotation
  // cursor, the weighted counters and the usage pick counts; without it the
  // state is left exactly as it was.
  std::vector<size_t> orderIndices(const std::vector<ChannelRef>& chans, bool record, const Time& now,
                                   const RoutingSettings& s);
  std::vector<size_t> weightedIndices(const std::vector<ChannelRef>& chans, bool record, const RoutingSettings& s);

  // The channels (any record with ID and LatencyMs) in strategy order, as a new list.
  template <class Ch>
  std::vector<Ch> orderAvailable(const std::vector<Ch>& chans, bool record, const Time& now,
                                 const RoutingSettings& s) {
    return pick(chans, orderIndices(refs(chans), record, now, s));
  }
  template <class Ch>
  std::vector<Ch> weighted(const std::vector<Ch>& chans, bool record, const RoutingSettings& s) {
    return pick(chans, weightedIndices(refs(chans), record, s));
  }

  // Tokens a channel served, for the "usage" strategy (no pick counted).
  void AddUsage(std::string_view id, int64_t tokens, const Time& now);
  std::pair<int64_t, int64_t> RecentUsage(std::string_view id, const Time& now) const;
  size_t WeightCounters() const;

 private:
  template <class Ch>
  static std::vector<ChannelRef> refs(const std::vector<Ch>& chans) {
    std::vector<ChannelRef> out;
    out.reserve(chans.size());
    for (const auto& c : chans) out.push_back(ChannelRef{c.ID, c.LatencyMs});
    return out;
  }
  template <class Ch>
  static std::vector<Ch> pick(const std::vector<Ch>& chans, const std::vector<size_t>& idx) {
    std::vector<Ch> out;
    out.reserve(idx.size());
    for (size_t i : idx) out.push_back(chans[i]);
    return out;
  }
  std::vector<size_t> weightedLocked(const std::vector<ChannelRef>& chans, bool record, const RoutingSettings& s);

  mutable std::mutex mu_;
  uint64_t rr_ = 0;
  std::unordered_map<std::string, int64_t> cur_;
  usageTracker usage_;
};

// Which rule decided each conversation round, for 20 s after the last write.
class roundTable {
 public:
  static constexpr size_t kMaxEntries = 512;
  static constexpr std::chrono::seconds kTTL{20};

  std::optional<std::string> get(std::string_view key, const Time& now);
  void put(std::string_view key, std::string_view sig, const Time& now);
  size_t Len() const;

 private:
  struct roundEntry {
    std::string hash;
    std::string sig;
    Time at;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::list<roundEntry>::iterator> items_;
  std::list<roundEntry> lru_;  // most recently written first
};

// 16 hex digits of SHA-256 over the rule's JSON form, name included.
std::string ruleSig(const Rule& r);

}  // namespace deck::relay
