// The operations that create and move task threads.
#include "assist/manager.h"
#include "base/encoding.h"
#include "base/fmt.h"
#include "base/strings.h"

namespace deck::assist {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kBusy = "上一轮还在进行,可先停止";
constexpr std::string_view kBlocked = "预检有未解决的阻断项";
constexpr std::string_view kPlanStopped = "预检已停止";

// Checks length and alphabet alone: 36 characters, each a hex digit of either case or a dash.
// Where the dashes stand is not looked at.
bool ValidContinueID(std::string_view id) {
  if (id.size() != 36) return false;
  for (char c : id) {
    // isxdigit is undefined for negative values, and a plain char holding a non-ASCII byte may be
    // negative, hence the cast.
    if (c != '-' && !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

Event UserEvent(std::string_view text, std::string_view note = "", std::string_view tool = "") {
  Event e;
  e.Kind = std::string(kKindUser);
  e.Text = std::string(text);
  e.Note = std::string(note);
  e.ToolName = std::string(tool);
  return e;
}

// Preflight is optional, so its presence is tested before Blocked is read. Callers hold mu_, since
// both fields can change under it.
bool BlockedAwaiting(const assist::Thread& t) {
  return t.Status == kStatusAwaiting && t.Preflight && t.Preflight->Blocked;
}

// A stopped plan phase without any outcome says so.
void MarkPlanStopped(assist::Thread& t) {
  if (!t.Preflight) t.Preflight = Report{};
  // A plan or an error that is already there is kept; the stop message fills the gap only when
  // both are empty.
  if (t.Preflight->Plan.empty() && t.Preflight->PlanError.empty()) t.Preflight->PlanError = std::string(kPlanStopped);
}

}  // namespace

// An entry already stored under the same ID wins: try_emplace leaves it in place and the return
// value is that older pointer, not lt. Callers that may race, as Reopen can, must go on with the
// returned pointer. mu_ must be held.
Manager::LivePtr Manager::registerLocked(const LivePtr& lt) {
  auto [it, inserted] = live_.try_emplace(lt->t.ID, lt);
  ensureFlusherLocked();
  return it->second;
}

// Finds the live thread, or loads it from the store through Reopen and looks again. Reopen takes
// mu_ itself, so the first lock is released before the call. The second lookup can still miss if
// the entry went away in between, which is reported as not found.
Result<Manager::LivePtr> Manager::get(const std::string& id) {
  {
    std::lock_guard lk(mu_);
    if (auto it = live_.find(id); it != live_.end()) return it->second;
  }
  if (auto r = Reopen(id, {}); !r) return Fail(r.error());
  std::lock_guard lk(mu_);
  if (auto it = live_.find(id); it != live_.end()) return it->second;
  return Fail(ErrThreadNotFound());
}

// Runs one execute round: checkpoint, then status and message, then the process. Call it without
// mu_ held, as it locks in several short steps.
Result<void> Manager::execute(const LivePtr& lt, Event msg) {
  std::string cwd;
  bool has_cp;
  {
    std::lock_guard lk(mu_);
    cwd = lt->t.Cwd;
    has_cp = lt->t.Checkpoint.has_value();
  }
  // A checkpoint is made only while the thread has none, so later rounds keep the one from before
  // the first run. If making it failed, the next round tries again. The call may take up to 60
  // seconds and therefore runs outside the lock.
  if (!has_cp) {
    // Not a repository (or git missing): the run goes on without a checkpoint.
    if (auto cp = o_.CreateCheckpoint(Context().WithTimeout(60s), cwd)) {
      std::lock_guard lk(mu_);
      lt->t.Checkpoint = std::move(*cp);
    }
  }
  // Copied now because msg is moved into the event list below, while startProcess still needs the
  // text.
  std::string text = msg.Text;
  {
    // Status and message change under one lock and before the process starts, so no snapshot shows
    // one without the other.
    std::lock_guard lk(mu_);
    setStatusLocked(*lt, kStatusRunning);
    appendLocked(*lt, std::move(msg));
  }
  if (auto r = startProcess(lt, Phase::kExecute, text); !r) {
    fail(lt, r.error());
    return Fail(r.error());
  }
  return {};
}

Result<assist::Thread> Manager::execLike(const LivePtr& lt, Event msg) {
  if (auto r = execute(lt, std::move(msg)); !r) return Fail(r.error());
  return snapAndPersist(lt);
}

// Creates a thread and sends it down one of three paths: a blocked report leaves it awaiting, a
// requested preflight starts a plan phase, and otherwise it executes at once. A blocked report
// wins even when no preflight was asked for.
Result<assist::Thread> Manager::StartTask(const TaskRequest& req, std::optional<Report> report) {
  std::string prompt(TrimSpace(req.Prompt));
  if (prompt.empty()) return Fail(Error("请先写下要做的事"));
  Report rep = report ? std::move(*report) : Report{};
  auto lt = std::make_shared<LiveThread>();
  assist::Thread& t = lt->t;
  t.ID = NewUUIDv4();
  t.SessionID = req.SessionID.empty() ? NewUUIDv4() : req.SessionID;
  t.Cwd = req.Cwd;
  t.AssistantID = req.AssistantID;
  t.Title = Title(prompt);
  t.FirstPrompt = prompt;
  t.LastPrompt = prompt;
  // A positive request wins over the report's suggestion: a request of 0 with a suggestion of 1.5
  // gives 1.5.
  t.BudgetUSD = req.BudgetUSD > 0 ? req.BudgetUSD : rep.Estimate.SuggestedBudgetUSD;
  t.StartedAt = t.UpdatedAt = now();
  // Read before rep is moved into the thread two lines down; the branches below rely on this copy.
  const bool blocked = rep.Blocked;
  const bool keep = blocked || req.Preflight;
  if (keep) t.Preflight = std::move(rep);
  // Done before registration, so a failure here leaves no live thread behind.
  if (auto r = noteSession(t.SessionID); !r) return Fail(r.error());
  {
    std::lock_guard lk(mu_);
    // Tested under the same lock as the registration, so the state cannot change between the two.
    if (closed_) return Fail(Error("assist: shutting down"));
    registerLocked(lt);
    // The direct path is left out because execute appends the prompt itself; adding it here too
    // would show it twice.
    if (keep) appendLocked(*lt, UserEvent(prompt));
  }
  if (blocked) {
    setStatus(lt, kStatusAwaiting);
  } else if (req.Preflight) {
    setStatus(lt, kStatusPlanning);
    // A plan that fails to start goes to failPlan and the caller still gets a snapshot, whereas a
    // failed execute returns its error.
    if (auto r = startProcess(lt, Phase::kPlan, prompt); !r) failPlan(lt, r.error());
  } else {
    if (auto r = execute(lt, UserEvent(prompt)); !r) return Fail(r.error());
  }
  return snapAndPersist(lt);
}

// Approves an awaiting thread and starts its execution. A budget of 0 or less keeps the one
// already set.
Result<assist::Thread> Manager::Execute(const std::string& id, double budget) {
  auto lt = get(id);
  if (!lt) return Fail(lt.error());
  {
    std::lock_guard lk(mu_);
    assist::Thread& t = (*lt)->t;
    if (t.Status != kStatusAwaiting) return Fail(Errorf("当前状态(%s)不能执行", t.Status));
    if (t.Preflight && t.Preflight->Blocked) return Fail(Error(std::string(kBlocked)));
    if (budget > 0) t.BudgetUSD = budget;
    // Set together with the status test, ahead of the slow checkpoint in execute. A second
    // approval arriving meanwhile finds the thread no longer awaiting and is refused.
    setStatusLocked(**lt, kStatusRunning);
  }
  return execLike(*lt, UserEvent(kExecuteMessage, "approve"));
}

// Routes a message by the thread's state: busy or blocked is refused, awaiting starts another plan
// round, and the rest executes, in the current process if it can still take input or else in a new
// one.
Result<assist::Thread> Manager::Send(const std::string& id, std::string_view message) {
  std::string msg(TrimSpace(message));
  if (msg.empty()) return Fail(Error("消息为空"));
  auto got = get(id);
  if (!got) return Fail(got.error());
  const LivePtr& lt = *got;
  std::string status;
  ProcessPtr proc;
  Phase phase;
  bool blocked;
  {
    // Everything the routing needs is copied under one lock, so the decisions below rest on a
    // single consistent state.
    std::lock_guard lk(mu_);
    lt->t.LastPrompt = msg;
    status = lt->t.Status;
    proc = lt->proc;
    phase = lt->phase;
    blocked = BlockedAwaiting(lt->t);
  }
  if (busy(status)) return Fail(Error(std::string(kBusy)));
  if (blocked) return Fail(Error(std::string(kBlocked)));
  if (status == kStatusAwaiting) {
    {
      std::lock_guard lk(mu_);
      appendLocked(*lt, UserEvent(msg));
      setStatusLocked(*lt, kStatusPlanning);
    }
    if (auto r = startProcess(lt, Phase::kPlan, msg); !r) failPlan(lt, r.error());
    return snapAndPersist(lt);
  }
  // A plan-phase process is not reused for execution even if it is still alive; execute starts one
  // in the execute phase.
  if (!proc || proc->Exited() || phase == Phase::kPlan) return execLike(lt, UserEvent(msg));
  {
    std::lock_guard lk(mu_);
    // The lock was released since the first test, so another caller may have started a round by
    // now.
    if (busy(lt->t.Status)) return Fail(Error(std::string(kBusy)));
    stopIdleLocked(*lt);
    appendLocked(*lt, UserEvent(msg));
    // Counted before the text is sent, so the entry already includes this round when the process
    // answers. Using find avoids creating an entry for a process that has been dropped.
    if (auto it = lt->procs.find(proc); it != lt->procs.end()) ++it->second.open;
    setStatusLocked(*lt, kStatusRunning);
  }
  // When the write fails, a new process gets the same text. It is started directly rather than
  // through execute, which would append the message a second time.
  if (auto w = proc->Send(msg); !w) {
    if (auto r = startProcess(lt, Phase::kExecute, msg); !r) {
      fail(lt, r.error());
      return Fail(r.error());
    }
  }
  return snapAndPersist(lt);
}

// Adds a tool rule to the thread and runs another round asking for the refused step again. The
// rules sit on LiveThread, not on the stored Thread, so Reopen starts with none.
Result<assist::Thread> Manager::AllowAndRetry(const std::string& id, const std::string& rule) {
  if (!ValidToolRule(rule)) return Fail(Errorf("无效的工具规则 %q", rule));
  auto lt = get(id);
  if (!lt) return Fail(lt.error());
  {
    std::lock_guard lk(mu_);
    if (busy((*lt)->t.Status)) return Fail(Error(std::string(kBusy)));
    if (BlockedAwaiting((*lt)->t)) return Fail(Error(std::string(kBlocked)));
    auto& allowed = (*lt)->allowed;
    // Allowing the same rule twice leaves a single entry.
    if (std::find(allowed.begin(), allowed.end(), rule) == allowed.end()) allowed.push_back(rule);
  }
  return execLike(*lt, UserEvent("已允许 " + rule + ",请重试刚才被拦下的操作并继续。", "allow", rule));
}

// Opens a new thread on an existing session and executes the prompt at once, with no preflight.
// Without a positive budget it gets 2.
Result<assist::Thread> Manager::ContinueSession(const std::string& session_id, const std::string& cwd, std::string_view prompt,
                                        const std::string& assistant_id, bool fork, double budget,
                                        const std::vector<Event>& events) {
  if (!ValidContinueID(session_id)) return Fail(Errorf("无效的会话 id %q", session_id));
  std::string p(TrimSpace(prompt));
  if (p.empty()) return Fail(Error("消息为空"));
  auto lt = std::make_shared<LiveThread>();
  assist::Thread& t = lt->t;
  t.ID = NewUUIDv4();
  t.SessionID = session_id;
  t.Cwd = cwd;
  t.AssistantID = assistant_id;
  t.Title = Title(p);
  t.FirstPrompt = t.LastPrompt = p;
  t.BudgetUSD = budget > 0 ? budget : 2;
  t.StartedAt = t.UpdatedAt = now();
  // For a fork, ForkedFrom and SessionID start out equal. Reopen reads that equality as a fork
  // still to be made.
  if (fork) t.ForkedFrom = session_id;
  else t.Resumed = true;
  lt->sessionStarted = true;
  lt->forkNext = fork;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Fail(Error("assist: shutting down"));
    // Earlier events go in first, so the prompt that execute appends comes after them.
    for (const auto& e : events) appendLocked(*lt, e);
    registerLocked(lt);
  }
  return execLike(lt, UserEvent(p));
}

// Brings a stored thread back into memory. If it is already live, the live state is returned and
// the events passed in are ignored.
Result<ThreadView> Manager::Reopen(const std::string& id, const std::vector<Event>& events) {
  {
    std::lock_guard lk(mu_);
    if (auto it = live_.find(id); it != live_.end()) return ThreadView{snapshotLocked(*it->second), it->second->events};
  }
  if (!o_.Store) return Fail(ErrThreadNotFound());
  auto stored = o_.Store->Get(id);
  if (!stored) return Fail(stored.error());
  auto lt = std::make_shared<LiveThread>();
  lt->t = std::move(*stored);
  assist::Thread& t = lt->t;
  // A freshly loaded thread has no process behind it, so running becomes stopped and planning goes
  // back to awaiting. Left as they were, they would describe work nobody is doing.
  if (t.Status == kStatusRunning) {
    t.Status = std::string(kStatusStopped);
  } else if (t.Status == kStatusPlanning) {
    t.Status = std::string(kStatusAwaiting);
    MarkPlanStopped(t);
  }
  // The stored cost is the base, so the next save keeps what was spent before.
  lt->baseCost = t.CostUSD;
  // Without a SessionExists hook the session is taken to exist.
  lt->sessionStarted = o_.SessionExists ? o_.SessionExists(t.SessionID) : true;
  // With ForkedFrom "A" and SessionID "A" the fork is still due; with SessionID "B" it has its own
  // session and must not be forked again.
  lt->forkNext = !t.ForkedFrom.empty() && t.ForkedFrom == t.SessionID;
  // The store was read without the lock, so another caller may have registered the thread
  // meanwhile. In that case its entry is kept and the events are not added again.
  std::lock_guard lk(mu_);
  LivePtr cur = live_.contains(id) ? live_[id] : lt;
  if (cur == lt) {
    for (const auto& e : events) appendQuietLocked(*lt, e);
  }
  cur = registerLocked(lt);
  return ThreadView{snapshotLocked(*cur), cur->events};
}

// Ends the process, then settles the status: running becomes stopped, planning returns to
// awaiting.
Result<void> Manager::Stop(const std::string& id) {
  auto got = get(id);
  if (!got) return Fail(got.error());
  const LivePtr& lt = *got;
  ProcessPtr proc;
  {
    std::lock_guard lk(mu_);
    proc = lt->proc;
    if (proc) {
      // Marked before the process is told to stop, so that whoever handles its exit can already
      // see it was intended.
      if (auto it = lt->procs.find(proc); it != lt->procs.end()) it->second.stopping = true;
    }
  }
  // Called without mu_, since waiting for the process would otherwise hold up the other
  // operations.
  if (proc) proc->Stop(5s);
  {
    std::lock_guard lk(mu_);
    // Read again after the wait: a thread that reached another status by itself keeps it.
    if (lt->t.Status == kStatusRunning) {
      setStatusLocked(*lt, kStatusStopped);
    } else if (lt->t.Status == kStatusPlanning) {
      MarkPlanStopped(lt->t);
      setStatusLocked(*lt, kStatusAwaiting);
    }
  }
  return persist(lt);
}

// Replaces the check results of an awaiting thread. Plan, PlanError, WillTouch and the plan cost
// are not copied, so a finished plan survives.
Result<assist::Thread> Manager::Recheck(const std::string& id, const Report& report) {
  auto got = get(id);
  if (!got) return Fail(got.error());
  const LivePtr& lt = *got;
  bool plan_run = false;
  std::string first;
  {
    std::lock_guard lk(mu_);
    assist::Thread& t = lt->t;
    if (t.Status != kStatusAwaiting) return Fail(Errorf("当前状态(%s)不能重新预检", t.Status));
    if (!t.Preflight) t.Preflight = Report{};
    t.Preflight->Checks = report.Checks;
    t.Preflight->CannotDo = report.CannotDo;
    t.Preflight->Estimate = report.Estimate;
    t.Preflight->Blocked = report.Blocked;
    // Fills in a missing budget but leaves one already chosen alone.
    if (t.BudgetUSD <= 0) t.BudgetUSD = report.Estimate.SuggestedBudgetUSD;
    lt->dirty = true;
    // Covers a thread that was blocked at the start and so has no plan yet: once the block is
    // gone, planning runs with the first prompt.
    if (!report.Blocked && t.Preflight->Plan.empty()) {
      plan_run = true;
      first = t.FirstPrompt;
      setStatusLocked(*lt, kStatusPlanning);
    }
  }
  if (plan_run) {
    if (auto r = startProcess(lt, Phase::kPlan, first); !r) failPlan(lt, r.error());
  }
  return snapAndPersist(lt);
}

Result<void> Manager::SetChanges(const std::string& id, std::vector<FileChange> changes) {
  auto got = get(id);
  if (!got) return Fail(got.error());
  {
    std::lock_guard lk(mu_);
    (*got)->t.Changes = std::move(changes);
    (*got)->dirty = true;
  }
  return persist(*got);
}

// Reads a thread without making it live, unlike get. For a stored thread the events are nullopt,
// which tells "not in memory" apart from an empty list.
Result<ThreadView> Manager::Thread(const std::string& id) {
  {
    std::lock_guard lk(mu_);
    if (auto it = live_.find(id); it != live_.end()) return ThreadView{snapshotLocked(*it->second), it->second->events};
  }
  if (!o_.Store) return Fail(ErrThreadNotFound());
  auto stored = o_.Store->Get(id);
  if (!stored) return Fail(stored.error());
  return ThreadView{std::move(*stored), std::nullopt};
}

}  // namespace deck::assist
