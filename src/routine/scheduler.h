// The routine scheduler: the one owner of routine execution. It starts
// routines due by their schedule, makes up once for a slot missed while the
// program was closed, starts runs by hand, records every run, allows one run
// of a routine at a time, bounds each run's duration, prunes the history and
// reports every change through an emitter.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "routine/model.h"
#include "routine/probe.h"
#include "routine/store.h"

namespace deck::routine {

// What a runner returns for one run.
struct RunResult {
  RunStatus Status;  // used when Err is absent; empty means "success"
  std::string Summary;
  std::string ThreadID;
  double CostUSD = 0;
  std::string PendingID;
  std::optional<Error> Err;
};

// Executes one run. The context ends when the run is stopped or its time
// limit passes; the runner is expected to return soon after.
using Runner = std::function<RunResult(const Context&, const Routine&, const Run&)>;

struct Options {
  Store* store = nullptr;
  Runner runner;  // without one every start fails
  std::function<void(const Update&)> emit;
  std::function<void(const Routine&, const Run&)> notify;
  std::function<Time()> now;  // local system time when empty
  std::chrono::milliseconds tick{0};
  std::chrono::milliseconds catchupGrace{0};
  std::chrono::milliseconds maxRunDuration{0};
  int keepRuns = 0;
  Prober probe;
};

inline constexpr std::chrono::seconds kDefaultTick{30};
inline constexpr std::chrono::hours kDefaultCatchupGrace{24};
inline constexpr std::chrono::minutes kDefaultMaxRunDuration{45};
inline constexpr int kDefaultKeepRuns = 100;

// "超过 45m0s 未完成,已停止" for a limit of 45 minutes.
std::string timeLimitMessage(std::chrono::nanoseconds limit);

class Scheduler {
 public:
  explicit Scheduler(Options o);
  ~Scheduler();  // stops what Start started
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  void Start();
  void Stop();
  void Poll();

  deck::Result<Routine> Save(Routine r);
  deck::Result<void> Delete(const std::string& id);
  deck::Result<std::vector<Routine>> List();
  deck::Result<std::vector<Run>> Runs(const std::string& id, int limit);
  deck::Result<Run> RunNow(const std::string& id);
  deck::Result<void> StopRun(const std::string& id);
  bool IsRunning(const std::string& id);

  // The event side. Trigger queues a pushed event and wakes the loop; it
  // never blocks and may be called from any thread.
  void Trigger(const EventPayload& p);
  bool HasEnabledEventRoutine(const std::string& kind);
  // Agent sessions started by routine runs: their hook events and notices
  // must not set routines off again.
  void NoteOwnSession(const std::string& id);
  bool IsOwnSession(const std::string& id);

 private:
  void drainEvents();
  void handleEvent(const EventPayload& p);
  void checkWatch(const Time& now, const Routine& r);
  deck::Result<Observation> observe(const EventTrigger& t);
  deck::Result<Observation> probe(const EventTrigger& t);
  void noteWatch(const std::optional<Error>& err, const Routine& r);
  void baseline(const Time& now, const Routine& r);
  void rebaseline(const std::string& folder);
  bool busyIn(const std::string& folder);
  void clearWatchErr(const std::string& id);
  bool isOwnSession(const std::string& id);

  void reconcile(const Time& now);
  void loop();
  Routine advance(Routine r, const Time& now);
  Routine decorate(const Routine& r);
  deck::Result<Run> startWith(const std::string& trigger, const std::string& detail, const Routine& stored,
                              const Routine& exec);
  void perform(std::shared_ptr<std::stop_source> src, Routine r, Run run);
  void release(const std::string& id);
  void emit(const Update& u);
  void taskStarted();
  void taskEnded();

  Options o_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<std::stop_source>> running_;
  std::map<std::string, std::string> runningCwd_;
  std::set<std::string> deletedRunning_;  // deleted while their run was in progress
  std::set<std::string> finishing_;       // run over, its entry not yet released: shown as not running
  std::map<std::string, std::string> watchErr_;
  std::deque<EventPayload> queue_;
  std::map<std::string, Time> own_;
  bool started_ = false;
  bool stopping_ = false;
  bool woken_ = false;
  std::condition_variable loopCv_;
  // Held by Delete and by the end of a run (never with a runner call inside),
  // so a run's final record and update never follow its routine's deletion.
  std::mutex endMu_;

  std::mutex wgMu_;
  std::condition_variable wgCv_;
  int tasks_ = 0;
};

std::unique_ptr<Scheduler> NewScheduler(Options o);

inline constexpr std::size_t kEventQueueLimit = 64;
inline constexpr std::size_t kOwnSessionPruneAbove = 256;
inline constexpr std::chrono::hours kOwnSessionMaxAge{48};
inline constexpr std::chrono::minutes kDefaultCooldown{30};

// The pushed event kinds (hook events and the notice kinds).
bool isPushedKind(std::string_view kind);

// Event matching and preparation, free of scheduler state.
std::string normPath(std::string_view p);
bool pathWithin(std::string_view path, std::string_view folder);
bool pathsOverlap(std::string_view a, std::string_view b);
bool CwdMatches(std::string_view filter, std::string_view event_cwd);
bool MatchesHook(const std::optional<EventTrigger>& t, const EventPayload& p);
bool inCooldown(const WatchState& st, const std::optional<EventTrigger>& t, const Time& now);
std::string eventDefaultCwd(const std::optional<EventTrigger>& t);
Routine prepareEventRun(const Routine& r, const EventPayload& p);
std::string DescribeEvent(const EventPayload& p);
std::string ExpandPrompt(std::string_view prompt, std::string_view folder, const EventPayload& p);

}  // namespace deck::routine
