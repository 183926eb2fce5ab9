#include "routine/scheduler.h"

#include <thread>

#include "applog/applog.h"
#include "base/encoding.h"
#include "base/fmt.h"

namespace deck::routine {

namespace {

bool isWatched(const Routine& r) {
  return r.Enabled && r.Sched.Kind == "event" && r.Sched.Event &&
         (r.Sched.Event->Kind == "git_commit" || r.Sched.Event->Kind == "file_change");
}

}  // namespace

std::string timeLimitMessage(std::chrono::nanoseconds limit) {
  return Sprintf("超过 %s 未完成,已停止", FormatDuration(limit));
}

Scheduler::Scheduler(Options o) : o_(std::move(o)) {
  if (!o_.now) o_.now = [] { return deck::Now(); };
  if (o_.tick.count() <= 0) o_.tick = kDefaultTick;
  if (o_.catchupGrace.count() <= 0) o_.catchupGrace = kDefaultCatchupGrace;
  if (o_.maxRunDuration.count() <= 0) o_.maxRunDuration = kDefaultMaxRunDuration;
  if (o_.keepRuns <= 0) o_.keepRuns = kDefaultKeepRuns;
  if (!o_.probe) o_.probe = DefaultProbe;
  if (!o_.emit) o_.emit = [](const Update&) {};
}

Scheduler::~Scheduler() {
  Stop();
  // Runs started by hand without Start still hold this object.
  {
    std::lock_guard lock(mu_);
    for (auto& [id, src] : running_) src->request_stop();
  }
  std::unique_lock lock(wgMu_);
  wgCv_.wait(lock, [this] { return tasks_ == 0; });
}

std::unique_ptr<Scheduler> NewScheduler(Options o) { return std::make_unique<Scheduler>(std::move(o)); }

void Scheduler::emit(const Update& u) { o_.emit(u); }

void Scheduler::taskStarted() {
  std::lock_guard lock(wgMu_);
  ++tasks_;
}

void Scheduler::taskEnded() {
  std::lock_guard lock(wgMu_);
  --tasks_;
  wgCv_.notify_all();
}

void Scheduler::Start() {
  {
    std::lock_guard lock(mu_);
    if (started_) return;
    started_ = true;
    stopping_ = false;
  }
  Time now = o_.now();
  if (o_.store) (void)o_.store->MarkInterrupted(now);
  reconcile(now);
  taskStarted();
  std::thread([this] {
    (void)applog::RunGuarded("routine-scheduler", [this] { loop(); });
    taskEnded();
  }).detach();
}

void Scheduler::reconcile(const Time& now) {
  if (!o_.store) return;
  auto all = o_.store->List();
  if (!all) return;
  for (const auto& r : *all) {
    if (!r.Enabled || !r.NextRunAt || r.NextRunAt->After(now)) continue;
    if (now - *r.NextRunAt > o_.catchupGrace) {
      advance(r, now);
    } else {
      (void)startWith("catchup", "", r, r);
    }
  }
}

void Scheduler::loop() {
  auto next = std::chrono::steady_clock::now() + o_.tick;
  std::unique_lock lock(mu_);
  for (;;) {
    loopCv_.wait_until(lock, next, [this] { return stopping_ || woken_; });
    if (stopping_) return;
    if (woken_) {
      woken_ = false;
      lock.unlock();
      drainEvents();
      lock.lock();
      continue;
    }
    if (std::chrono::steady_clock::now() >= next) {
      next += o_.tick;
      lock.unlock();
      Poll();
      lock.lock();
    }
  }
}

void Scheduler::Poll() {
  if (!o_.store) return;
  Time now = o_.now();
  auto all = o_.store->List();
  if (!all) return;
  for (const auto& r : *all) {
    if (!r.Enabled) continue;
    if (r.Sched.Kind == "event") {
      if (isWatched(r)) checkWatch(now, r);
      continue;
    }
    if (r.NextRunAt && !r.NextRunAt->After(now)) (void)startWith("schedule", "", r, r);
  }
}

Routine Scheduler::advance(Routine r, const Time& now) {
  auto next = Next(r.Sched, now);
  if (next && r.Enabled) {
    r.NextRunAt = *next;
  } else {
    r.NextRunAt.reset();
  }
  r.UpdatedAt = now;
  if (o_.store) (void)o_.store->Save(r);
  emit(Update{.Routine_ = decorate(r)});
  return r;
}

Routine Scheduler::decorate(const Routine& in) {
  Routine r = in;
  std::lock_guard lock(mu_);
  r.Running = running_.count(r.ID) > 0 && !finishing_.count(r.ID);
  r.WatchError.clear();
  if (isWatched(r)) {
    if (auto it = watchErr_.find(r.ID); it != watchErr_.end()) r.WatchError = it->second;
  }
  return r;
}

deck::Result<Run> Scheduler::startWith(const std::string& trigger, const std::string& detail, const Routine& stored,
                                       const Routine& exec) {
  if (!o_.runner) return std::unexpected(Error("routine: no runner"));
  Time now = o_.now();
  auto src = std::make_shared<std::stop_source>();
  {
    std::lock_guard lock(mu_);
    if (running_.count(stored.ID)) return std::unexpected(Error("这个例程正在运行,等它结束再试"));
    running_[stored.ID] = src;
    runningCwd_[stored.ID] = exec.Act.Cwd;
  }
  Run run;
  run.ID = NewUUIDv4();
  run.RoutineID = stored.ID;
  run.Trigger = trigger;
  run.Status = std::string(kStatusRunning);
  run.StartedAt = now;
  run.TriggerDetail = cutRunes(detail, 300);
  if (auto saved = o_.store ? o_.store->SaveRun(run) : deck::Result<void>(std::unexpected(ErrNotInitialised()));
      !saved) {
    release(stored.ID);
    return std::unexpected(saved.error());
  }
  Routine shown = stored;
  bool move_on = trigger == "event"    ? false
                 : trigger == "manual" ? (stored.NextRunAt && !stored.NextRunAt->After(now))
                                       : true;
  if (move_on) shown = advance(stored, now);
  emit(Update{.Routine_ = decorate(shown), .Run_ = run});
  taskStarted();
  std::thread([this, src, exec, run] {
    (void)applog::RunGuarded("routine-run", [&] { perform(src, exec, run); });
    release(run.RoutineID);
    taskEnded();
  }).detach();
  return run;
}

void Scheduler::perform(std::shared_ptr<std::stop_source> src, Routine r, Run run) {
  Context ctx = Context(src->get_token()).WithTimeout(
      std::chrono::duration_cast<std::chrono::milliseconds>(o_.maxRunDuration));
  RunResult res = o_.runner(ctx, r, run);
  run.FinishedAt = o_.now();
  run.ThreadID = res.ThreadID;
  run.CostUSD = res.CostUSD;
  run.PendingID = res.PendingID;
  run.Summary = cutRunes(res.Summary, 4000);
  if (res.Err) {
    run.Status = std::string(kStatusFailed);
    if (src->stop_requested()) {
      run.Error = "已停止";
    } else if (ctx.Err() && ctx.Err()->Is(ErrContextDeadlineExceeded())) {
      run.Error = timeLimitMessage(o_.maxRunDuration);
    } else {
      run.Error = res.Err->message();
    }
  } else {
    run.Status = res.Status.empty() ? std::string(kStatusSuccess) : res.Status;
  }
  // A routine deleted while this run was going keeps no orphan run row and
  // is not sent back to the page; endMu_ orders this end against Delete.
  std::unique_lock end(endMu_);
  {
    std::lock_guard lock(mu_);
    if (deletedRunning_.count(r.ID)) return;
  }
  if (o_.store) {
    (void)o_.store->SaveRun(run);
    (void)o_.store->PruneRuns(r.ID, o_.keepRuns);
  }
  Routine current = r;
  if (o_.store) {
    if (auto got = o_.store->Get(r.ID)) current = *got;
  }
  current.LastRun = run;
  // The run is over though its entry goes only once the baseline below is
  // taken: the page must not show the routine still running.
  {
    // The page reloads the list on this event: it must read the routine as no longer running.
    std::lock_guard lock(mu_);
    finishing_.insert(r.ID);
  }
  Routine shown = decorate(current);
  emit(Update{.Routine_ = shown, .Run_ = run});
  end.unlock();
  if (r.Notify && o_.notify) o_.notify(r, run);
  // Commits and edits the run made itself must not fire watched routines.
  rebaseline(r.Act.Cwd);
}

void Scheduler::release(const std::string& id) {
  std::shared_ptr<std::stop_source> src;
  {
    std::lock_guard lock(mu_);
    if (auto it = running_.find(id); it != running_.end()) src = it->second;
    running_.erase(id);
    runningCwd_.erase(id);
    deletedRunning_.erase(id);
    finishing_.erase(id);
  }
  if (src) src->request_stop();
}

deck::Result<Routine> Scheduler::Save(Routine r) {
  Normalize(r);
  if (auto v = Validate(r); !v) return std::unexpected(v.error());
  if (isWatched(r)) {
    auto obs = o_.probe(Context().WithTimeout(std::chrono::seconds(10)), *r.Sched.Event);
    if (!obs && !obs.error().Is(ErrNoCommit())) return std::unexpected(obs.error());
  }
  if (!o_.store) return std::unexpected(ErrNotInitialised());
  Time now = o_.now();
  if (!r.ID.empty()) {
    auto old = o_.store->Get(r.ID);
    r.CreatedAt = old ? old->CreatedAt : now;
  } else {
    r.ID = NewUUIDv4();
    r.CreatedAt = now;
  }
  r.UpdatedAt = now;
  r.NextRunAt.reset();
  r.LastRun.reset();
  if (r.Enabled) {
    if (auto next = Next(r.Sched, now)) r.NextRunAt = *next;
  }
  if (auto s = o_.store->Save(r); !s) return std::unexpected(s.error());
  clearWatchErr(r.ID);
  if (isWatched(r)) baseline(now, r);
  Routine out = decorate(r);
  emit(Update{.Routine_ = out});
  return out;
}

deck::Result<void> Scheduler::Delete(const std::string& id) {
  std::lock_guard end(endMu_);
  {
    std::lock_guard lock(mu_);
    if (auto it = running_.find(id); it != running_.end()) {
      deletedRunning_.insert(id);
      it->second->request_stop();
    }
    watchErr_.erase(id);
  }
  if (!o_.store) return std::unexpected(ErrNotInitialised());
  if (auto d = o_.store->Delete(id); !d) return d;
  emit(Update{.Deleted = id});
  return {};
}

deck::Result<std::vector<Routine>> Scheduler::List() {
  if (!o_.store) return std::unexpected(ErrNotInitialised());
  auto all = o_.store->List();
  if (!all) return all;
  for (auto& r : *all) r = decorate(r);
  return all;
}

deck::Result<std::vector<Run>> Scheduler::Runs(const std::string& id, int limit) {
  if (!o_.store) return std::unexpected(ErrNotInitialised());
  return o_.store->Runs(id, limit);
}

deck::Result<Run> Scheduler::RunNow(const std::string& id) {
  if (!o_.store) return std::unexpected(ErrNotInitialised());
  auto r = o_.store->Get(id);
  if (!r) return std::unexpected(r.error());
  if (r->Sched.Kind == "event" && r->Sched.Event) {
    EventPayload p{.Kind = r->Sched.Event->Kind, .Path = r->Sched.Event->Path, .Summary = "手动运行"};
    return startWith("manual", "", *r, prepareEventRun(*r, p));
  }
  return startWith("manual", "", *r, *r);
}

deck::Result<void> Scheduler::StopRun(const std::string& id) {
  std::shared_ptr<std::stop_source> src;
  {
    std::lock_guard lock(mu_);
    // A run that is over is not running any more, as the list shows it, though its entry
    // waits for the baseline.
    if (auto it = running_.find(id); it != running_.end() && !finishing_.count(id)) src = it->second;
  }
  if (!src) return std::unexpected(Error("这个例程当前没有在运行"));
  src->request_stop();
  return {};
}

bool Scheduler::IsRunning(const std::string& id) {
  std::lock_guard lock(mu_);
  return running_.count(id) > 0;
}

void Scheduler::Stop() {
  {
    std::lock_guard lock(mu_);
    if (!started_) return;
    started_ = false;
    stopping_ = true;
    for (auto& [id, src] : running_) src->request_stop();
  }
  loopCv_.notify_all();
  std::unique_lock lock(wgMu_);
  wgCv_.wait(lock, [this] { return tasks_ == 0; });
}

}  // namespace deck::routine
