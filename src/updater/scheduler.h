// The background update check: a first check 90 s after start, then one per
// policy interval stretched or shortened by a fixed per-machine jitter of up
// to ±10 %. The policy, the time of the last check and the last good result
// live in update-policy.json (compact, 0644). The front-end may run a check
// at once; a check that is running is shared by everyone who asks. What a
// check does is its owner's business: it hands in the check function.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "updater/history.h"

namespace deck::updater {

inline constexpr std::string_view kPolicyFileName = "update-policy.json";
inline constexpr std::chrono::seconds kFirstCheckDelay{90};
// The longest interval the loop arms (one year), whatever the policy says.
inline constexpr int64_t kMaxArmedIntervalHours = 8760;

struct Policy {
  bool enabled = true;
  int64_t intervalHours = 24;
};

// The first four fields of an UpdateInfo.
struct UpdateInfoLite {
  std::string name;
  std::string currentVersion;
  std::string latestVersion;
  bool updateAvailable = false;
};

// The result of one check, also the payload of "update:available".
struct CheckSummary {
  Time checkedAt;                           // when the check started
  std::optional<UpdateInfoLite> selfUpdate;  // left out when absent
  std::vector<UpdateInfoLite> toolUpdates;   // left out when empty
  int errorCount = 0;

  bool HasAvailable() const;
};

// The saved state and the front-end's view of it.
struct State {
  Policy policy;
  std::optional<Time> lastCheckAt;           // end of the last check, good or not
  std::optional<CheckSummary> lastSummary;   // the last good result
};

nlohmann::ordered_json ToJSON(const UpdateInfoLite& u);
nlohmann::ordered_json ToJSON(const CheckSummary& s);
nlohmann::ordered_json ToJSON(const State& s);
Result<State> StateFromJSON(const nlohmann::ordered_json& j);

using CheckFunc = std::function<Result<std::optional<CheckSummary>>(const Context& ctx)>;

// One armed timer of the loop. A timer with a deadline fires by itself when
// it passes; one without fires only through the callback it was made with.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual std::optional<std::chrono::steady_clock::time_point> Deadline() const = 0;
};
using TimerFactory = std::function<std::unique_ptr<Timer>(std::chrono::nanoseconds after, std::function<void()> fire)>;
// Timers that fire when their time has passed.
TimerFactory RealTimers();

// The 32-bit FNV-1a hash, and the jitter factor (0.9 up to 1.0999) of a seed.
uint32_t fnv1a32(std::string_view data);
double jitterFactor(uint32_t seed);
// The hash of the running executable's path, else of the host name.
uint32_t jitterSeed();

class Scheduler {
 public:
  // Outcome of the shared check: a waiter gets the stored summary together
  // with the error of the check it waited for.
  struct Outcome {
    std::optional<CheckSummary> summary;
    std::optional<Error> err;
  };

  // The defaults, with the real timers; see InitScheduler for loading.
  explicit Scheduler(std::string file_path);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts the loop; does nothing when it runs already. Checks get a context
  // that Stop and the cancellation of ctx end.
  void Start(const Context& ctx, CheckFunc fn);
  // Ends the loop and waits for it (and a check it runs). Never call it from
  // the callback.
  void Stop();
  // One check at once, also while the policy is off; no callback.
  Result<std::optional<CheckSummary>> RunNow(const Context& ctx);
  updater::State State() const;
  // Validates, stores and saves the policy; the loop re-arms for the new
  // interval counted from now.
  Result<void> SetPolicy(bool enabled, int64_t interval_hours);
  // Called on the loop's task when a background check finds an update.
  void OnUpdatesAvailable(std::function<void(const CheckSummary&)> fn);

  // The policy interval times the jitter factor; at most one year is armed.
  std::chrono::nanoseconds nextInterval() const;
  Outcome runChecked(const Context& ctx);

  // Loading, tests and the loop's own parts.
  void loadState(updater::State s) { state_ = std::move(s); }
  void setTimerFactory(TimerFactory f);
  void setJitterSeed(uint32_t seed);

 private:
  struct Flight {
    bool done = false;
  };
  void loop(std::stop_token stop, Context parent);
  void tick(const Context& ctx);
  std::unique_ptr<Timer> arm(std::chrono::nanoseconds after);
  void saveLocked();

  const std::string filePath_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;       // wakes the loop
  std::condition_variable flightCv_;     // wakes those waiting for a shared check
  updater::State state_;
  CheckFunc checkFn_;
  std::jthread loop_;
  bool running_ = false;
  bool reschedule_ = false;  // the one-slot queue to the loop
  uint64_t timerGen_ = 0;
  bool timerFired_ = false;
  std::shared_ptr<Flight> inFlight_;
  std::optional<Error> lastErr_;
  std::function<void(const CheckSummary&)> onAvailable_;
  TimerFactory newTimer_;
  uint32_t seed_;
};

// A scheduler on update-policy.json in data_dir: the saved state, or the
// defaults (a line in the application log when the file is unreadable).
std::shared_ptr<Scheduler> InitScheduler(std::string_view data_dir);

// The process-wide scheduler and history, created by InitStd while the
// service container is built; null before. A scheduler replaced by a later
// InitStd is stopped.
void InitStd(std::string_view data_dir);
std::shared_ptr<Scheduler> Std();
std::shared_ptr<History> StdHistory();
// Forgets both (tests).
void ResetStd();

}  // namespace deck::updater
