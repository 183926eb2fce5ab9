// The assistant's thread manager: every task thread in memory, the agent runs
// behind it (a read-only plan run, then execute runs resuming one session),
// their events turned into thread state, batched updates for the front-end,
// and the threads saved through the Store.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "assist/checkpoint.h"
#include "assist/event.h"
#include "assist/preflight.h"
#include "assist/runner.h"
#include "assist/store.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace deck::assist {

// An agent profile as a run uses it.
struct Assistant {
  std::string ID;
  std::string Name;
  std::string Model;
  std::string SystemPrompt;
  std::string MCPConfigJSON;  // a whole MCP configuration document, or empty
  std::vector<std::string> DisallowedTools;
  double BudgetUSD = 0;
  std::string WorkDir;
};

// One batched front-end update of a thread.
struct ThreadUpdate {
  std::string ThreadID;
  assist::Thread Thread;
  std::vector<Event> Events;  // new since the previous update, in seq order
};

// {"threadId","thread","events"}: the payload of one front-end update.
std::string ThreadUpdateJSON(const ThreadUpdate& u);

struct Options {
  std::shared_ptr<assist::Store> Store;  // may be null: nothing is saved
  Launcher Launch;
  std::function<void(const ThreadUpdate&)> Emit;
  std::function<std::string()> Binary;
  std::function<std::vector<std::string>()> Env;
  std::function<Result<assist::Assistant>(const std::string& id)> Assistant;
  std::function<Result<assist::Checkpoint>(const Context&, const std::string& dir)> CreateCheckpoint;
  std::function<Result<std::vector<FileChange>>(const Context&, const std::string& dir, const assist::Checkpoint&)>
      Changes;
  std::chrono::milliseconds IdleClose{0};   // 0 or less: 600 s
  std::chrono::milliseconds FlushEvery{0};  // 0 or less: 100 ms
  // Where per-run prompt and MCP files go; made 0700 when missing. Empty:
  // $XDG_RUNTIME_DIR/kavra-deck, else a per-user folder in the temp folder.
  std::string TempDir;
  std::function<bool(const std::string& session_id)> SessionExists;       // null: every session exists
  std::function<Result<void>(const std::string& session_id)> OnSession;  // null: nothing recorded
  const deck::Clock* Clock = nullptr;                                     // null: the system clock
};

struct TaskRequest {
  std::string Prompt;
  std::string Cwd;
  std::string AssistantID;
  bool Preflight = false;
  double BudgetUSD = 0;
  // Chosen by a caller that must know the agent's session before it starts;
  // a fresh id when empty.
  std::string SessionID = {};
};

// A thread and, when it is live, its event history.
struct ThreadView {
  assist::Thread Thread;
  std::optional<std::vector<Event>> Events;
};

inline constexpr std::size_t kMaxThreadEvents = 2000;
inline constexpr std::string_view kExecuteMessage = "照此执行。";

// The first line of a prompt, trimmed, at most 60 characters and "…".
std::string Title(std::string_view prompt);
// The last n pieces of text split at line feeds.
std::string lastLines(std::string_view text, std::size_t n);

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Stops every live run in parallel (3 s grace each); later calls do nothing.
  void Close();
  // Sends the pending updates now.
  void Flush();
  // Live threads that are running or planning.
  int LiveCount();
  bool IsLive(const std::string& id);
  SessionSet SessionIDs();

  Result<assist::Thread> StartTask(const TaskRequest& req, std::optional<Report> report);
  Result<assist::Thread> Execute(const std::string& id, double budget);
  Result<assist::Thread> Send(const std::string& id, std::string_view message);
  Result<assist::Thread> AllowAndRetry(const std::string& id, const std::string& rule);
  Result<assist::Thread> ContinueSession(const std::string& session_id, const std::string& cwd, std::string_view prompt,
                                         const std::string& assistant_id, bool fork, double budget,
                                         const std::vector<Event>& events);
  Result<ThreadView> Reopen(const std::string& id, const std::vector<Event>& events);
  Result<void> Stop(const std::string& id);
  Result<assist::Thread> Recheck(const std::string& id, const Report& report);
  Result<void> SetChanges(const std::string& id, std::vector<FileChange> changes);
  Result<ThreadView> Thread(const std::string& id);

  // The folder temporary files go to.
  const std::string& TempDir() const { return o_.TempDir; }

 private:
  friend std::shared_ptr<Manager> NewManager(Options o);
  explicit Manager(Options o);

  enum class Phase { kPlan, kExecute };
  struct IdleTimer;
  struct ProcState {
    std::vector<std::string> temp;
    int open = 0;
    bool stopping = false;
  };
  struct LiveThread {
    std::mutex persistMu;
    assist::Thread t;
    ProcessPtr proc;
    std::string mode;
    Phase phase = Phase::kExecute;
    std::vector<Event> events;
    int64_t seq = 0;
    std::vector<Event> pending;
    bool dirty = false;
    double baseCost = 0;
    double procCost = 0;
    std::vector<Event> planUses;
    std::string planText;
    std::string planProse;
    std::vector<std::string> allowed;
    std::shared_ptr<IdleTimer> idle;
    std::unordered_map<ProcessPtr, ProcState> procs;
    bool sessionStarted = false;
    bool forkNext = false;
  };
  using LivePtr = std::shared_ptr<LiveThread>;

  Time now() const;
  static bool busy(std::string_view status);
  void failLocked(LiveThread& lt, const Error& err, std::string_view status);
  Result<void> startProcess(const LivePtr& lt, Phase phase, const std::string& first);
  void onEvent(const LivePtr& lt, const ProcessPtr& p, const Event& e);
  void onResult(const LivePtr& lt, const ProcessPtr& p, const Event& e);
  void watchExit(const LivePtr& lt, const ProcessPtr& p);
  // Runs watchExit on a thread of its own; Close waits for every such thread.
  void startWatch(const LivePtr& lt, const ProcessPtr& p);
  void fail(const LivePtr& lt, const Error& err);
  void failPlan(const LivePtr& lt, const Error& err);
  void setStatus(const LivePtr& lt, std::string_view status);
  void setStatusLocked(LiveThread& lt, std::string_view status);
  void appendLocked(LiveThread& lt, Event e);
  void appendQuietLocked(LiveThread& lt, Event e);
  assist::Thread snapshotLocked(const LiveThread& lt) const;
  assist::Thread snapshot(const LivePtr& lt);
  Result<void> persist(const LivePtr& lt);
  void ensureFlusherLocked();
  void stopIdleLocked(LiveThread& lt);
  void armIdleLocked(LiveThread& lt, const ProcessPtr& p);
  void moveCostLocked(LiveThread& lt);
  Result<void> noteSession(const std::string& id);
  Result<std::string> writeTemp(std::string_view pattern, std::string_view bytes);
  void refreshChanges(const LivePtr& lt);
  Result<LivePtr> get(const std::string& id);
  // Registers lt unless the id is already live; returns the thread that is.
  LivePtr registerLocked(const LivePtr& lt);
  Result<void> execute(const LivePtr& lt, Event msg);
  Result<assist::Thread> execLike(const LivePtr& lt, Event msg);
  Result<assist::Thread> snapAndPersist(const LivePtr& lt);

  Options o_;
  std::mutex mu_;
  std::unordered_map<std::string, LivePtr> live_;
  bool flushOn_ = false;
  bool closed_ = false;
  std::condition_variable stopCv_;
  int watchers_ = 0;  // exit watchers counted from launch until their last step
  std::condition_variable watchersCv_;
  std::thread flusher_;
  std::mutex flushMu_;  // one flush at a time, so each thread's events go out in order
  bool tempPrivate_ = false;  // temporary files are refused unless their folder is ours alone
};

// Fills the defaults; removes leftover temporary files of earlier runs.
std::shared_ptr<Manager> NewManager(Options o);

}  // namespace deck::assist
