// Circuit breaker: remembers, for the life of the process, which channels,
// which API keys of a channel and which models of a channel are failing, and
// rests each for a computed time. Nothing is stored on disk, so a restart
// starts with every channel closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/time.h"
#include "relay/classifier.h"

namespace deck::relay {

using CircuitStatus = std::string;

inline constexpr std::string_view kCircuitClosed = "closed";
inline constexpr std::string_view kCircuitOpen = "open";
inline constexpr std::string_view kCircuitHalfOpen = "half_open";

// The breaker's view of one channel, as the front-end shows it.
struct CircuitState {
  std::string EndpointID;
  CircuitStatus Status;
  int ConsecutiveFailures = 0;
  int64_t LastFailureMs = 0;
  int64_t NextProbeMs = 0;
  std::string LastError;
  std::string RestKind;
  int KeysResting = 0;
  int ModelsResting = 0;
  std::string KeysRestKind;
  int64_t KeysNextProbeMs = 0;

  bool operator==(const CircuitState&) const = default;
};

// {"endpointID", "status", "consecutiveFailures", ...} with zero optional fields left out.
nlohmann::ordered_json ToJSON(const CircuitState& s);

struct RestInfo {
  bool resting = false;
  Time until;
};

class CircuitBreaker {
 public:
  using NowFn = std::function<Time()>;

  static constexpr size_t kMaxSlots = 4096;

  // The container builds one with threshold 3 and a 30 s cooldown.
  CircuitBreaker(int failure_threshold, std::chrono::nanoseconds cooldown, NowFn now = nullptr);

  CircuitBreaker(const CircuitBreaker&) = delete;
  CircuitBreaker& operator=(const CircuitBreaker&) = delete;

  // Admission of the channel slot alone.
  bool Allow(std::string_view channel);
  // Admission of key, model and channel slot together; may claim trial attempts.
  bool Gate(std::string_view channel, std::string_view key_id, std::string_view model);
  // Withdraws the trial claims of the half-open slots among the three.
  void Release(std::string_view channel, std::string_view key_id, std::string_view model);
  // Whether the router should count the channel as resting, and until when.
  RestInfo RestState(std::string_view channel, const std::vector<std::string>& key_ids,
                     std::string_view model) const;
  void Succeed(std::string_view channel, std::string_view key_id, std::string_view model);
  void RecordSuccess(std::string_view channel) { Succeed(channel, "", ""); }
  void Report(std::string_view channel, std::string_view key_id, std::string_view model, const Failure& f);
  void RecordFailure(std::string_view channel, std::string_view message);
  // Drops the channel's key slots whose key is no longer among `keep`.
  void ForgetKeys(std::string_view channel, const std::vector<std::string>& keep);
  void Reset(std::string_view channel);
  std::map<std::string, CircuitState> Snapshot() const;

  // For tests and diagnostics.
  size_t SlotCount() const;

 private:
  struct slot {
    CircuitStatus status{kCircuitClosed};
    int consecutive = 0;
    int trips = 0;
    Time lastFailure;
    Time nextProbe;
    bool probing = false;
    Time probeAt;
    std::string lastErr;
    FailureKind kind;
  };

  std::chrono::nanoseconds RestLength(slot& s, const Failure& f, bool was_open, bool& opens) const;
  void makeRoomLocked(const Time& now);

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, slot> states_;
  const int failureThreshold_;
  const std::chrono::nanoseconds cooldown_;
  const NowFn now_;
};

// Slot keys: the channel id, or the channel id and a NUL-separated tag and name.
std::string KeySlotKey(std::string_view channel, std::string_view key_id);
std::string ModelSlotKey(std::string_view channel, std::string_view model);

}  // namespace deck::relay
