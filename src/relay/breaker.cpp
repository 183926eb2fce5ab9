/*
 * Decides whether an attempt on a channel may go ahead, using one slot each for the channel, its
 * keys and its models. Callers ask Gate, make the attempt, then end it with Succeed, Report or
 * Release. Report opens a slot for the time RestLength computes; the first Gate or Allow after
 * that time turns it half-open and claims a single trial. RestState and Snapshot read the same
 * slots without claiming anything. The slots share one map under mu_, taken shared by readers and
 * exclusively by whatever changes a slot.
 */
#include "relay/breaker.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace deck::relay {

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr size_t kModelNameLimit = 128;
// A trial that is neither reported nor released blocks its slot only this long.
constexpr nanoseconds kTrialClaim = 30s;
constexpr nanoseconds kRunGap = 2h;
constexpr nanoseconds kMinRest = 1s;
// Also bounds the waits that RestLength passes on uncapped, such as a quota wait of 20 days.
constexpr nanoseconds kMaxRest = 192h;

// base, 2 base, 4 base ... for the n-th trip, never above cap.
nanoseconds Doubling(nanoseconds base, int n, nanoseconds cap) {
  // The loop stops once v reaches cap, so a large trip count can't overflow. With base 30 s and
  // cap 10 min, n = 5 gives 480 s and n = 6 gives 960 s, cut to 600 s.
  nanoseconds v = base;
  while (n > 1 && v < cap) {
    v *= 2;
    --n;
  }
  return std::min(v, cap);
}

int64_t Millis(const Time& t) { return t.IsZero() ? 0 : t.UnixMilli(); }

}  // namespace

// The NUL after the channel keeps prefix searches for "c" from matching slots of "cx", and the tag
// keeps a key and a model of the same name apart. Snapshot reads the tag right after the first
// NUL.
std::string KeySlotKey(std::string_view channel, std::string_view key_id) {
  std::string k(channel);
  k += '\0';
  k += 'k';
  k += '\0';
  k += key_id;
  return k;
}

std::string ModelSlotKey(std::string_view channel, std::string_view model) {
  std::string k(channel);
  k += '\0';
  k += 'm';
  k += '\0';
  k += TruncateUTF8(model, kModelNameLimit);
  return k;
}

nlohmann::ordered_json ToJSON(const CircuitState& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["endpointID"] = s.EndpointID;
  j["status"] = s.Status;
  j["consecutiveFailures"] = s.ConsecutiveFailures;
  if (s.LastFailureMs != 0) j["lastFailureMs"] = s.LastFailureMs;
  if (s.NextProbeMs != 0) j["nextProbeMs"] = s.NextProbeMs;
  if (!s.LastError.empty()) j["lastError"] = s.LastError;
  if (!s.RestKind.empty()) j["restKind"] = s.RestKind;
  if (s.KeysResting != 0) j["keysResting"] = s.KeysResting;
  if (s.ModelsResting != 0) j["modelsResting"] = s.ModelsResting;
  if (!s.KeysRestKind.empty()) j["keysRestKind"] = s.KeysRestKind;
  if (s.KeysNextProbeMs != 0) j["keysNextProbeMs"] = s.KeysNextProbeMs;
  return j;
}

CircuitBreaker::CircuitBreaker(int failure_threshold, nanoseconds cooldown, NowFn now)
    : failureThreshold_(failure_threshold), cooldown_(cooldown), now_(now ? std::move(now) : NowFn(&deck::Now)) {}

namespace {

template <class Slot>
bool TryEnter(Slot* s, const Time& now) {
  if (!s) return true;
  if (s->status == kCircuitOpen) {
    if (now < s->nextProbe) return false;
    // An open slot turns half-open only here, when an attempt arrives, not when its time runs out.
    s->status = std::string(kCircuitHalfOpen);
  } else if (s->status == kCircuitHalfOpen) {
    // Another attempt holds the trial; after 30 s its claim lapses and the next caller takes it
    // over.
    if (s->probing && now.Sub(s->probeAt) < kTrialClaim) return false;
  } else {
    return true;
  }
  s->probing = true;
  s->probeAt = now;
  return true;
}

// Read-only counterpart of TryEnter: it gives an end time exactly while TryEnter would refuse. An
// open slot whose time is up is not resting, though its status still says open. A claim taken at
// 12:00:00 rests the slot until 12:00:30.
template <class Slot>
std::optional<Time> RestedAt(const Slot& s, const Time& now) {
  if (s.status == kCircuitOpen && now < s.nextProbe) return s.nextProbe;
  if (s.status == kCircuitHalfOpen && s.probing && now.Sub(s.probeAt) < kTrialClaim) return s.probeAt + kTrialClaim;
  return std::nullopt;
}

// The slot keys of one attempt, in admission order: key, model, channel.
std::vector<std::string> AttemptKeys(std::string_view channel, std::string_view key_id, std::string_view model) {
  std::vector<std::string> keys;
  if (!key_id.empty()) keys.push_back(KeySlotKey(channel, key_id));
  if (!model.empty()) keys.push_back(ModelSlotKey(channel, model));
  keys.emplace_back(channel);
  return keys;
}

}  // namespace

bool CircuitBreaker::Allow(std::string_view channel) {
  std::unique_lock lock(mu_);
  Time now = now_();
  auto it = states_.find(std::string(channel));
  return TryEnter(it == states_.end() ? nullptr : &it->second, now);
}

bool CircuitBreaker::Gate(std::string_view channel, std::string_view key_id, std::string_view model) {
  std::unique_lock lock(mu_);
  Time now = now_();
  std::vector<slot*> trials;
  for (const auto& key : AttemptKeys(channel, key_id, model)) {
    auto it = states_.find(key);
    if (it == states_.end()) continue;
    slot& s = it->second;
    // Must be worked out before TryEnter, which changes the status.
    bool trial = s.status == kCircuitHalfOpen || (s.status == kCircuitOpen && !(now < s.nextProbe));
    if (!TryEnter(&s, now)) {
      // A refused attempt must not hold the trial claims it took on the way.
      for (slot* t : trials) {
        // The slot stays half-open, so the next attempt can claim it at once.
        if (t->status == kCircuitHalfOpen) t->probing = false;
      }
      return false;
    }
    if (trial) trials.push_back(&s);
  }
  return true;
}

void CircuitBreaker::Release(std::string_view channel, std::string_view key_id, std::string_view model) {
  std::unique_lock lock(mu_);
  // For an attempt that ended without a verdict: the counts and the half-open status stay. A claim
  // does not record its holder, so pass the same names that Gate admitted.
  for (const auto& key : AttemptKeys(channel, key_id, model)) {
    auto it = states_.find(key);
    if (it != states_.end() && it->second.status == kCircuitHalfOpen) it->second.probing = false;
  }
}

RestInfo CircuitBreaker::RestState(std::string_view channel, const std::vector<std::string>& key_ids,
                                   std::string_view model) const {
  std::shared_lock lock(mu_);
  Time now = now_();
  auto rested = [&](const std::string& key) -> std::optional<Time> {
    auto it = states_.find(key);
    if (it == states_.end()) return std::nullopt;
    return RestedAt(it->second, now);
  };
  if (auto t = rested(std::string(channel))) return {true, *t};
  if (!model.empty()) {
    if (auto t = rested(ModelSlotKey(channel, model))) return {true, *t};
  }
  if (!key_ids.empty()) {
    std::optional<Time> earliest;
    for (const auto& id : key_ids) {
      auto t = rested(KeySlotKey(channel, id));
      // One usable key keeps the channel in play; if every key rests, the channel is back as soon
      // as its first key is.
      if (!t) return {};
      if (!earliest || *t < *earliest) earliest = t;
    }
    return {true, *earliest};
  }
  return {};
}

void CircuitBreaker::Succeed(std::string_view channel, std::string_view key_id, std::string_view model) {
  std::unique_lock lock(mu_);
  if (auto it = states_.find(std::string(channel)); it != states_.end()) {
    slot& s = it->second;
    // The channel slot stays, with its lastFailure, so Snapshot can still show when it last
    // failed. Key and model slots are erased, since an absent slot admits attempts.
    s.status = std::string(kCircuitClosed);
    s.consecutive = 0;
    s.trips = 0;
    s.probing = false;
    s.lastErr.clear();
    s.kind.clear();
  }
  if (!key_id.empty()) states_.erase(KeySlotKey(channel, key_id));
  if (!model.empty()) states_.erase(ModelSlotKey(channel, model));
}

// Picks the rest for a failure and, if the slot opens, adds the trip that drives the doubling.
// Report must have raised s.consecutive already, and clamps the result afterwards.
nanoseconds CircuitBreaker::RestLength(slot& s, const Failure& f, bool was_open, bool& opens) const {
  const nanoseconds ra = f.RetryAfter;
  const nanoseconds ra1h = std::min(ra, nanoseconds(1h));
  const nanoseconds base = cooldown_ <= nanoseconds{0} ? nanoseconds(1s) : cooldown_;
  const nanoseconds base_cap = std::max(cooldown_, nanoseconds(10min));
  opens = true;
  if (f.Kind == kKindTransport || f.Kind == kKindServerError) {
    // Transport and server errors are tolerated below the threshold, unless the slot was already
    // open or half-open, as after a failed trial, or a wait was asked for.
    if (!(s.consecutive >= failureThreshold_ || was_open || ra > nanoseconds{0})) {
      opens = false;
      return nanoseconds{0};
    }
    ++s.trips;
    nanoseconds b = Doubling(base, s.trips, base_cap);
    // On a first trip with a 30 s base, a wait of 5 s gives 30 s, 120 s gives 120 s and 3 h gives
    // 1 h.
    return ra <= b ? b : ra1h;
  }
  ++s.trips;
  if (f.Kind == kKindRateLimited) {
    if (ra <= nanoseconds{0}) return Doubling(60s, s.trips, 30min);
    if (s.trips == 1) return ra1h;
    // The first trip used the given wait, so the ladder starts one step late: a second trip with a
    // wait of 5 s rests 60 s.
    return std::max(ra1h, Doubling(60s, s.trips - 1, 30min));
  }
  if (f.Kind == kKindAuthRejected) return Doubling(10min, s.trips, 1h);
  if (f.Kind == kKindOutOfCredit) return std::max(nanoseconds(30min), ra);
  if (f.Kind == kKindModelUnserved) return Doubling(5min, s.trips, 1h);
  if (f.Kind == kKindQuotaExhausted) return ra > nanoseconds{0} ? ra : nanoseconds(15min);
  // Unknown kinds open the slot on their first report, with no threshold.
  return Doubling(base, s.trips, base_cap);
}

void CircuitBreaker::Report(std::string_view channel, std::string_view key_id, std::string_view model,
                            const Failure& f) {
  if (f.Scope.empty()) return;
  std::unique_lock lock(mu_);
  Time now = now_();
  std::string key;
  if (f.Scope == kScopeKey) {
    key = key_id.empty() ? std::string(channel) : KeySlotKey(channel, key_id);
  } else if (f.Scope == kScopeModel) {
    if (model.empty()) return;
    key = ModelSlotKey(channel, model);
  } else {
    key = std::string(channel);
  }
  auto it = states_.find(key);
  if (it == states_.end()) {
    // Runs before the insert, so the new slot can't be the one evicted.
    makeRoomLocked(now);
    it = states_.emplace(std::move(key), slot{}).first;
  }
  slot& s = it->second;
  if (!s.lastFailure.IsZero() && now.Sub(s.lastFailure) > kRunGap) {
    s.consecutive = 0;
    s.trips = 0;
  }
  s.lastFailure = now;
  s.lastErr = f.Message;
  s.probing = false;
  const bool was_open = s.status == kCircuitOpen || s.status == kCircuitHalfOpen;
  ++s.consecutive;

  bool opens = true;
  nanoseconds rest = RestLength(s, f, was_open, opens);
  if (!opens) return;
  rest = std::clamp(rest, kMinRest, kMaxRest);
  s.status = std::string(kCircuitOpen);
  s.kind = f.Kind;
  s.nextProbe = now + rest;
}

void CircuitBreaker::RecordFailure(std::string_view channel, std::string_view message) {
  Failure f;
  f.Kind = std::string(kKindServerError);
  f.Scope = std::string(kScopeEndpoint);
  f.Switch = true;
  f.Message = std::string(message);
  Report(channel, "", "", f);
}

// The caller holds mu_ exclusively. In a full table, slots that are closed, or whose rest ended
// over a day ago, go if their last failure is over an hour old. If that frees nothing, the slot
// with the oldest failure is dropped, even while it rests.
void CircuitBreaker::makeRoomLocked(const Time& now) {
  if (states_.size() < kMaxSlots) return;
  auto oldest = states_.end();
  for (auto it = states_.begin(); it != states_.end();) {
    const slot& s = it->second;
    bool idle = s.status == kCircuitClosed || (!s.nextProbe.IsZero() && now.Sub(s.nextProbe) > 24h);
    bool quiet = now.Sub(s.lastFailure) > 1h;
    if (idle && quiet) {
      it = states_.erase(it);
      continue;
    }
    // Erasing from an unordered_map leaves other iterators valid, and oldest only points at slots
    // that were kept.
    if (oldest == states_.end() || s.lastFailure < oldest->second.lastFailure) oldest = it;
    ++it;
  }
  if (states_.size() >= kMaxSlots && oldest != states_.end()) states_.erase(oldest);
}

void CircuitBreaker::ForgetKeys(std::string_view channel, const std::vector<std::string>& keep) {
  if (channel.empty()) return;
  std::unique_lock lock(mu_);
  // An empty id yields the common prefix of this channel's key slots; model slots and the channel
  // slot don't match it.
  const std::string prefix = KeySlotKey(channel, "");
  std::vector<std::string> kept;
  kept.reserve(keep.size());
  for (const auto& id : keep) kept.push_back(KeySlotKey(channel, id));
  for (auto it = states_.begin(); it != states_.end();) {
    if (HasPrefix(it->first, prefix) && std::find(kept.begin(), kept.end(), it->first) == kept.end()) {
      it = states_.erase(it);
    } else {
      ++it;
    }
  }
}

void CircuitBreaker::Reset(std::string_view channel) {
  std::unique_lock lock(mu_);
  std::string prefix(channel);
  prefix += '\0';
  for (auto it = states_.begin(); it != states_.end();) {
    if (it->first == channel || HasPrefix(it->first, prefix)) {
      it = states_.erase(it);
    } else {
      ++it;
    }
  }
}

std::map<std::string, CircuitState> CircuitBreaker::Snapshot() const {
  std::shared_lock lock(mu_);
  Time now = now_();
  std::map<std::string, CircuitState> out;
  std::map<std::string, Time> latest_key_end;
  // Creates a closed entry on demand, so a channel whose only trouble is a resting key still shows
  // up.
  auto state_of = [&](const std::string& id) -> CircuitState& {
    auto [it, fresh] = out.try_emplace(id);
    if (fresh) {
      it->second.EndpointID = id;
      it->second.Status = std::string(kCircuitClosed);
    }
    return it->second;
  };
  for (const auto& [key, s] : states_) {
    if (key.find('\0') != std::string::npos) continue;
    CircuitState& st = state_of(key);
    st.Status = s.status;
    st.ConsecutiveFailures = s.consecutive;
    st.LastFailureMs = Millis(s.lastFailure);
    st.NextProbeMs = Millis(s.nextProbe);
    st.LastError = s.lastErr;
    st.RestKind = s.kind;
  }
  for (const auto& [key, s] : states_) {
    size_t sep = key.find('\0');
    if (sep == std::string::npos || sep + 2 >= key.size()) continue;
    auto end = RestedAt(s, now);
    if (!end) continue;
    std::string id = key.substr(0, sep);
    CircuitState& st = state_of(id);
    if (key[sep + 1] == 'k') {
      ++st.KeysResting;
      int64_t ms = Millis(*end);
      // The next probe comes from the key whose rest ends first, the kind from the one whose rest
      // ends last. With ends in 10, 15 and 30 min, the time shown is the 10 min one and the kind
      // that of the 30 min one.
      if (st.KeysNextProbeMs == 0 || st.KeysNextProbeMs > ms) st.KeysNextProbeMs = ms;
      auto [lt, fresh] = latest_key_end.try_emplace(id, *end);
      if (fresh || *end > lt->second) {
        lt->second = *end;
        st.KeysRestKind = s.kind;
      }
    } else if (key[sep + 1] == 'm') {
      ++st.ModelsResting;
    }
  }
  return out;
}

size_t CircuitBreaker::SlotCount() const {
  std::shared_lock lock(mu_);
  return states_.size();
}

}  // namespace deck::relay
