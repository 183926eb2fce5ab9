/*
 * Runs each accepted install request on its own detached thread and keeps a record of it that
 * callers read as copies. Start refuses a tool that has an unfinished run, registers the new run
 * and launches execute, which calls the builder, hands the plan to Run and writes the outcome back
 * into the record. The controller's mu_ guards the history and each run's mu guards its record;
 * where both are held, mu_ is taken first. The destructor asks the kept runs to stop and blocks
 * until every live task has counted itself out.
 */
#include "installplan/controller.h"

#include <condition_variable>
#include "base/fmt.h"
#include <nlohmann/json.hpp>
#include <stop_token>
#include <thread>

namespace deck::installplan {

const deck::Error& ErrAlreadyInstalling() {
  static const deck::Error err("installplan: this tool is already being installed");
  return err;
}

namespace {
const deck::Error& errUnknownRun() {
  static const deck::Error err("installplan: unknown run");
  return err;
}
}  // namespace

bool finished(std::string_view state) {
  return state == StateSucceeded || state == StateFailed || state == StateCancelled;
}

void to_json(nlohmann::ordered_json& j, const Request& r) {
  j = nlohmann::ordered_json::object();
  j["tool"] = r.Tool;
  if (!r.From.empty()) j["from"] = r.From;
  if (!r.Exclude.empty()) j["exclude"] = r.Exclude;
}

void to_json(nlohmann::ordered_json& j, const RunInfo& r) {
  j = nlohmann::ordered_json::object();
  j["id"] = r.ID;
  j["tool"] = r.Tool;
  j["state"] = r.State;
  j["startedAt"] = FormatRFC3339Nano(r.StartedAt);
  // Written even while the run is going, as the zero time, so the key is present in every record;
  // plan, last and result appear once they are set.
  j["finishedAt"] = FormatRFC3339Nano(r.FinishedAt);
  j["request"] = r.Request;
  if (r.Plan) j["plan"] = *r.Plan;
  if (r.Last) j["last"] = *r.Last;
  if (r.Result) j["result"] = *r.Result;
}

// The run tasks still alive, so the controller can outlast none of them.
struct Controller::tasks {
  std::mutex mu;
  std::condition_variable cv;
  int live = 0;
};

// Shared by the history, the run's thread and callers inside Cancel or Wait, so it can outlive its
// history entry. mu guards info and done; tool is set before the run is published and not changed
// later, which is why it is read without mu.
struct Controller::run {
  std::string tool;
  mutable std::mutex mu;
  RunInfo info;
  // Cancels the run's context; the callback carries a stop of the base over.
  std::stop_source cancel;
  // Declared after cancel, so it is destroyed first: its callback holds a raw pointer to cancel.
  std::optional<std::stop_callback<std::function<void()>>> link;
  Context ctx;
  mutable std::condition_variable_any doneCv;
  // Set after execute returns, thus later than a finished info.State. Wait relies on this flag, so
  // a waiter also finds the finishing event already delivered.
  bool done = false;

  RunInfo snapshot() const {
    std::lock_guard lock(mu);
    return info;
  }
  bool isFinished() const {
    std::lock_guard lock(mu);
    return finished(info.State);
  }
};

namespace {

using RunPtr = std::shared_ptr<Controller::run>;

// The task of one run: prepare, run, record the outcome, free the tool, and
// only then send the finishing event.
void execute(const RunPtr& r, const Builder& build, const EventSink& emit, const std::function<Time()>& now) {
  // Stores the event before passing it on, and calls emit with the lock released, so a sink may
  // call Get or Start from inside its callback.
  auto deliver = [&](const Event& e) {
    {
      std::lock_guard lock(r->mu);
      r->info.Last = e;
    }
    if (emit) emit(e);
  };
  Request req;
  std::string id;
  {
    std::lock_guard lock(r->mu);
    req = r->info.Request;
    id = r->info.ID;
  }
  // Holds back the finishing event until the outcome is recorded and the tool is released; a
  // listener that reacts to it by starting the same tool again is then not refused.
  std::optional<Event> held;
  std::function<void()> release;

  deck::Result<std::optional<Prepared>> prepared =
      build ? build(r->ctx, req) : deck::Result<std::optional<Prepared>>(std::nullopt);
  if (prepared && *prepared) {
    Prepared& p = **prepared;
    release = std::move(p.Release);
    {
      std::lock_guard lock(r->mu);
      r->info.Plan = p.Plan;
      r->info.State = StateRunning;
    }
    RunOptions opts;
    opts.RunID = id;
    opts.StartAt = req.From;
    opts.Exclude = req.Exclude;
    opts.Deps = p.Deps;
    opts.Emit = [&](const Event& e) {
      if (e.Kind == KindSucceeded || e.Kind == KindFailed || e.Kind == KindCancelled) {
        // Should a second finishing event arrive, the earlier one is sent first, so neither is
        // lost and their order stays.
        if (held) deliver(*held);
        held = e;
        return;
      }
      deliver(e);
    };
    installplan::Result res = Run(r->ctx, p.Spec, p.Plan, p.Strategies, std::move(opts));
    {
      std::lock_guard lock(r->mu);
      r->info.State = res.Success ? StateSucceeded : res.Cancelled ? StateCancelled : StateFailed;
      r->info.FinishedAt = now();
      r->info.Result = std::move(res);
    }
  } else {
    Event e;
    e.RunID = id;
    e.Tool = req.Tool;
    e.Stage = StageDone;
    e.Percent = -1;
    installplan::Result res;
    // Tested before the builder's error is looked at: a builder that fails because its context was
    // cancelled gives a cancelled run, not a failed one.
    if (r->ctx.Done()) {
      res.Cancelled = true;
      e.Kind = KindCancelled;
      e.Text = {"已取消", "Cancelled"};
    } else {
      Error err;
      if (!prepared) {
        err = AsError(prepared.error());
      } else {
        err.Class = ClassUnknown;
        err.Title = {"没法开始安装", "Cannot start the install"};
        err.Reason = {"没有这个工具的安装方案", "There is no install plan for this tool"};
      }
      Failure f;
      f.Class = err.Class;
      f.Title = err.Title;
      f.Reason = err.Reason;
      f.Detail = err.Detail;
      f.Next.push_back(NextStep{std::string(ActionRetry), {"重试", "Retry"}, "", ""});
      res.Failure = f;
      e.Kind = KindFailed;
      e.Text = err.Title;
      e.Failure = std::move(f);
    }
    Time at = now();
    e.At = at;
    {
      std::lock_guard lock(r->mu);
      r->info.State = res.Cancelled ? StateCancelled : StateFailed;
      r->info.FinishedAt = at;
      r->info.Result = std::move(res);
    }
    held = std::move(e);
  }
  if (release) release();
  if (held) deliver(*held);
}

}  // namespace

Controller::Controller(Context base, Builder build, EventSink emit)
    : base_(std::move(base)),
      build_(std::move(build)),
      emit_(std::move(emit)),
      now_([] { return Now(); }),
      tasks_(std::make_shared<tasks>()) {}

Controller::~Controller() {
  std::vector<RunPtr> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, r] : runs_) all.push_back(r);
  }
  // Stops are requested for all runs before waiting for any, so they wind down side by side.
  for (auto& r : all) r->cancel.request_stop();
  std::unique_lock lock(tasks_->mu);
  tasks_->cv.wait(lock, [&] { return tasks_->live == 0; });
}

std::unique_ptr<Controller> NewController(Context base, Builder build, EventSink emit) {
  return std::make_unique<Controller>(std::move(base), std::move(build), std::move(emit));
}

std::pair<RunInfo, std::optional<deck::Error>> Controller::Start(const Request& req) {
  if (req.Tool.empty()) return {RunInfo{}, deck::Error("installplan: tool is required")};
  RunPtr r;
  {
    std::lock_guard lock(mu_);
    // The tool name alone decides; a different From or Exclude does not make a second run
    // acceptable.
    for (const auto& id : order_) {
      auto it = runs_.find(id);
      if (it == runs_.end() || it->second->tool != req.Tool || it->second->isFinished()) continue;
      RunPtr busy = it->second;
      // The run's lock may be taken under the controller's, so this is safe.
      return {busy->snapshot(), ErrAlreadyInstalling()};
    }
    // The counter keeps IDs apart when two runs start in the same millisecond, as in
    // ip-1700000000000-1 and ip-1700000000000-2.
    ++seq_;
    Time started = now_();
    r = std::make_shared<run>();
    r->tool = req.Tool;
    r->info.ID = Sprintf("ip-%d-%d", started.UnixMilli(), seq_);
    r->info.Tool = req.Tool;
    r->info.State = StatePreparing;
    r->info.StartedAt = started;
    r->info.Request = req;
    std::stop_source* own = &r->cancel;
    // If base_ is already stopped, the callback fires right here and the run begins with a
    // cancelled context.
    r->link.emplace(base_.token(), std::function<void()>([own] { own->request_stop(); }));
    r->ctx = Context(r->cancel.get_token(), base_.deadline());
    runs_[r->info.ID] = r;
    order_.push_back(r->info.ID);
    trimLocked();
  }
  {
    std::lock_guard lock(tasks_->mu);
    // Counted before the thread exists; otherwise the destructor could see zero while a task was
    // about to start.
    ++tasks_->live;
  }
  // Captures copies and shared pointers rather than this, so the thread does not reach into the
  // controller.
  std::thread([r, build = build_, emit = emit_, now = now_, t = tasks_] {
    execute(r, build, emit, now);
    r->cancel.request_stop();
    {
      std::lock_guard lock(r->mu);
      r->done = true;
    }
    r->doneCv.notify_all();
    std::lock_guard lock(t->mu);
    --t->live;
    t->cv.notify_all();
  }).detach();
  return {r->snapshot(), std::nullopt};
}

// Expects mu_ to be held. It drops runs from the oldest end while more than kHistoryLimit remain,
// the new one included: the 21st start removes the first run. An unfinished oldest run stops the
// trimming, so the history can grow past 20 until a Start after that run has finished.
void Controller::trimLocked() {
  while (order_.size() > kHistoryLimit) {
    auto it = runs_.find(order_.front());
    if (it != runs_.end() && !it->second->isFinished()) return;
    if (it != runs_.end()) runs_.erase(it);
    order_.erase(order_.begin());
  }
}

namespace {
template <class Map>
RunPtr findRun(std::mutex& mu, const Map& runs, const std::string& id) {
  // Returns an owning pointer and lets go of mu, so the caller can keep using the run even if it
  // is trimmed meanwhile.
  std::lock_guard lock(mu);
  auto it = runs.find(id);
  return it == runs.end() ? nullptr : it->second;
}
}  // namespace

// True means the stop was requested. The final state still comes from what execute records, and
// Wait tells when the run has ended.
bool Controller::Cancel(const std::string& id) {
  RunPtr r = findRun(mu_, runs_, id);
  if (!r || r->isFinished()) return false;
  r->cancel.request_stop();
  return true;
}

std::optional<RunInfo> Controller::Get(const std::string& id) const {
  RunPtr r = findRun(mu_, runs_, id);
  if (!r) return std::nullopt;
  return r->snapshot();
}

std::vector<RunInfo> Controller::Active() const {
  std::lock_guard lock(mu_);
  std::vector<RunInfo> out;
  for (const auto& id : order_) {
    auto it = runs_.find(id);
    if (it == runs_.end()) continue;
    // The state is tested on the same copy that is returned, so a run finishing in between cannot
    // show up here with a finished state.
    RunInfo info = it->second->snapshot();
    if (!finished(info.State)) out.push_back(std::move(info));
  }
  return out;
}

std::optional<RunInfo> Controller::Latest(const std::string& tool) const {
  std::lock_guard lock(mu_);
  for (auto id = order_.rbegin(); id != order_.rend(); ++id) {
    auto it = runs_.find(*id);
    if (it != runs_.end() && it->second->tool == tool) return it->second->snapshot();
  }
  return std::nullopt;
}

std::pair<RunInfo, std::optional<deck::Error>> Controller::Retry(const std::string& id, const StrategyID& from) {
  RunPtr r = findRun(mu_, runs_, id);
  if (!r) return {RunInfo{}, errUnknownRun()};
  RunInfo old = r->snapshot();
  // Start checks again under mu_, so this can still be refused when another run of the same tool
  // is going.
  if (!finished(old.State)) return {old, ErrAlreadyInstalling()};
  return Start(Request{old.Tool, from, old.Request.Exclude});
}

std::pair<RunInfo, std::optional<deck::Error>> Controller::Wait(const Context& ctx, const std::string& id) const {
  RunPtr r = findRun(mu_, runs_, id);
  if (!r) return {RunInfo{}, errUnknownRun()};
  std::unique_lock lock(r->mu);
  auto ended = [&] { return r->done; };
  if (ctx.deadline()) {
    r->doneCv.wait_until(lock, ctx.token(), *ctx.deadline(), ended);
  } else {
    r->doneCv.wait(lock, ctx.token(), ended);
  }
  std::optional<deck::Error> err;
  // Looks at done rather than at why the wait ended: a run that has ended is reported without an
  // error even if ctx ended too.
  if (!r->done) err = ctx.Err();
  return {r->info, err};
}

}  // namespace deck::installplan
