// The health gate of a self-update: the plan, marker and outcome files in the
// state folder, the swaps of the executable with its ".previous", ".new" and
// set-aside neighbours, and the update supervisor that starts the new build,
// waits for its health marker and rolls back when it does not come.
//
// Three processes meet only through these files and two environment
// variables: the old build writes the plan and exits, the supervisor (the old
// build started again from ".previous") reads the plan and writes the
// outcome, the new build writes the marker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace deck::updater {

inline constexpr std::string_view kPlanFile = "self-update-pending.json";
inline constexpr std::string_view kMarkerFile = "self-update-healthy.json";
inline constexpr std::string_view kOutcomeFile = "self-update-outcome.json";
inline constexpr std::string_view kEnvHealthMarker = "KAVRA_DECK_HEALTH_MARKER";
inline constexpr std::string_view kEnvHealthNonce = "KAVRA_DECK_HEALTH_NONCE";
inline constexpr std::string_view kSupervisorFlag = "--update-supervisor";
inline constexpr int64_t kDefaultHealthTimeoutMs = 90000;

struct GatePlan {
  std::string exePath;
  std::string previousPath;
  std::string stateDir;
  std::string fromVersion;
  std::string toVersion;
  std::string releaseNotes;  // left out when empty
  std::string nonce;
  int64_t parentPid = 0;
  int64_t healthTimeoutMs = 0;
  Time createdAt;

  std::string PlanPath() const;
  std::string MarkerPath() const;
  std::string OutcomePath() const;
  // healthTimeoutMs when above 0, else 90 s.
  std::chrono::milliseconds HealthTimeout() const;
};

struct HealthMarker {
  std::string version;
  int64_t pid = 0;
  std::string nonce;
  Time at;
};

struct Outcome {
  std::string kind;  // "healthy", "rolled_back", "rollback_failed"
  std::string fromVersion;
  std::string toVersion;
  std::string reason;  // left out when empty
  Time at;
};

// 24 lower-case hex characters from the secure random source.
std::string NewNonce();

Result<void> WritePlan(const GatePlan& plan);
// A missing file gives no plan and no error.
Result<std::optional<GatePlan>> ReadPlan(std::string_view state_dir);
// One plan file, whatever its name (the supervisor's argument).
Result<GatePlan> ReadPlanFile(std::string_view path);
void RemovePlan(std::string_view state_dir);

// Accepted only when the file parses and its nonce equals a non-empty
// expected one byte for byte.
std::optional<HealthMarker> ReadHealthMarker(std::string_view path, std::string_view nonce);
// Called by the new build: writes the marker the supervisor waits for when
// both variables are set, then removes them from the environment so nothing
// it starts later inherits them. True when written.
Result<bool> MarkHealthyFromEnv(std::string_view own_version);
bool UnderHealthGate();

Result<void> WriteOutcome(std::string_view state_dir, const Outcome& outcome);
// Reads and deletes the outcome file: each outcome is seen by one start.
// A damaged file is deleted too and its error returned.
Result<std::optional<Outcome>> ConsumeOutcome(std::string_view state_dir);

// The swaps never leave the executable path empty: the file set aside is a
// hard link (a copy where linking fails) and the replacement is renamed over
// the executable in one step.
Result<void> SwapInPlace(std::string_view exe, std::string_view new_path, std::string_view previous);
Result<void> UndoSwap(std::string_view exe, std::string_view new_path, std::string_view previous);
Result<void> RestorePrevious(std::string_view exe, std::string_view previous, std::string_view suffix);

// Starts `exe --update-supervisor <plan>` in its own session, detached.
Result<void> spawnSupervisor(std::string_view exe, std::string_view plan_path);

// How a started build ended: the wait result once it is there.
class ExitNotice {
 public:
  // Delivers once; later calls are ignored.
  void Deliver(std::optional<std::string> error);
  // True when it arrived within `d`; then `error` holds its text (none for
  // exit status 0).
  bool WaitFor(std::chrono::milliseconds d, std::optional<std::string>* error);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::optional<std::string> error_;
};

struct StartedBuild {
  std::shared_ptr<ExitNotice> exited;
  std::function<void()> kill;
};

struct SuperviseDeps {
  std::function<Result<StartedBuild>(const std::string& exe, const std::vector<std::string>& extra_env)> Start;
  std::function<Result<void>(const std::string& exe)> Restart;
  std::chrono::milliseconds Poll{250};
  const Clock* Now = nullptr;  // the system clock when absent
};
SuperviseDeps DefaultSuperviseDeps();

// The supervisor's exit code: 0 healthy, 1 rolled back or rollback failed,
// 2 when the plan cannot be read.
int RunSupervisor(std::string_view plan_path);
Outcome Supervise(const SuperviseDeps& deps, const GatePlan& plan);
// Empty when the build reported healthy, else why not.
std::string waitForHealth(const SuperviseDeps& deps, const GatePlan& plan, ExitNotice& exited,
                          const std::function<void()>& kill);
// Returns when the process has ended or `limit` passed.
void waitPIDExit(int pid, std::chrono::milliseconds limit);

}  // namespace deck::updater
