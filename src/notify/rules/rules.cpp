/*
 * Turns snapshots of live sessions into two kinds of notice, one for a long-running tool call and
 * one for a session gone quiet after work. A background loop, or a direct caller, runs evaluate,
 * which takes a snapshot, drops the memory of sessions no longer in it and checks the rest one by
 * one against a copy of the config. The per-session memory is what keeps a notice from repeating
 * on each pass. mu_ guards that memory and the settings; it is not recursive, so it is released
 * before a notice is built and published.
 */
#include "notify/rules/rules.h"

#include <unordered_set>

#include "base/fmt.h"

namespace deck::notify::rules {

using namespace std::chrono_literals;

Config DefaultConfig() { return Config{}; }

// Fractions of a second are cut, and from an hour up the seconds are dropped: 3725 s gives 1 hour,
// and the remaining 125 s give 2 minutes.
std::string fmtDuration(std::chrono::nanoseconds d) {
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (secs < 60) return Sprintf("%d 秒", secs);
  if (secs >= 3600) return Sprintf("%d 小时 %d 分", secs / 3600, (secs % 3600) / 60);
  int64_t m = secs / 60, s = secs % 60;
  if (s == 0) return Sprintf("%d 分", m);
  return Sprintf("%d 分 %d 秒", m, s);
}

std::string truncate(const std::string& s, size_t n) {
  if (s.size() <= n) return s;
  // s[cut] is the first byte left out. With 199 one-byte characters, a two-byte one and n = 200,
  // s[200] is a continuation byte, so cut falls back to 199. The ellipsis comes on top of n.
  size_t cut = n;
  // Back up over continuation bytes so the text stays valid UTF-8.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut) + "…";
}

Engine::Engine(Config cfg, SessionSource snap, Publisher pub)
    : snap_(std::move(snap)), pub_(std::move(pub)), cfg_(cfg), now_([] { return Now(); }) {}

// Stop does not wait, so the join is needed here: the loops use this engine, and destroying a
// joinable std::thread ends the program.
Engine::~Engine() {
  Stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

std::unique_ptr<Engine> NewEngine(Config cfg, SessionSource snap, Publisher pub) {
  return std::make_unique<Engine>(cfg, std::move(snap), std::move(pub));
}

void Engine::Start() {
  std::lock_guard lock(mu_);
  if (run_) return;
  // Each start gets its own state, so starting again cannot revive a loop that was told to stop
  // but is still finishing.
  auto run = std::make_shared<runState>();
  run_ = run;
  // The interval is copied here; a later SetInterval takes effect at the next start.
  threads_.emplace_back([this, run, interval = interval_] { loop(run, interval); });
}

void Engine::Stop() {
  std::shared_ptr<runState> run;
  {
    std::lock_guard lock(mu_);
    // Leaves run_ null, which makes a second Stop harmless and lets Start run again.
    run = std::move(run_);
  }
  if (!run) return;
  {
    // Set under the lock the loop waits with; otherwise the change could fall between its check
    // and its sleep, and the wakeup would be lost.
    std::lock_guard lock(run->mu);
    run->stopped = true;
  }
  run->cv.notify_all();
}

bool Engine::Running() const {
  std::lock_guard lock(mu_);
  return run_ != nullptr;
}

void Engine::SetConfig(const Config& cfg) {
  std::lock_guard lock(mu_);
  cfg_ = cfg;
}

void Engine::SetSessionActiveCheck(std::function<bool(const std::string&)> check) {
  std::lock_guard lock(mu_);
  sessionActive_ = std::move(check);
}

void Engine::SetClock(std::function<Time()> now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
}

void Engine::SetInterval(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  interval_ = d;
}

void Engine::loop(std::shared_ptr<runState> run, std::chrono::milliseconds interval) {
  // The loop watches the run it was started with, so a stop during an
  // evaluation ends it right after that evaluation.
  auto next = std::chrono::steady_clock::now();
  while (true) {
    evaluate();
    next += interval;
    auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;  // missed ticks are not made up
    std::unique_lock lock(run->mu);
    if (run->cv.wait_until(lock, next, [&] { return run->stopped; })) return;
  }
}

Time Engine::clockNow() const {
  std::function<Time()> clock;
  {
    std::lock_guard lock(mu_);
    clock = now_;
  }
  // Called on a copy with mu_ released, so a clock may itself use the engine.
  return clock();
}

void Engine::evaluate() {
  std::vector<livesession::LiveSession> sessions = snap_ ? snap_() : std::vector<livesession::LiveSession>{};
  Time now = clockNow();
  Config cfg;
  {
    std::lock_guard lock(mu_);
    cfg = cfg_;
    std::unordered_set<std::string> live;
    for (const auto& s : sessions) live.insert(s.TranscriptPath);
    // A session that comes back later is treated as seen for the first time.
    std::erase_if(mem_, [&](const auto& kv) { return !live.contains(kv.first); });
  }
  for (const auto& s : sessions) checkOne(s, cfg, now);
}

namespace {
bool working(const std::string& status) { return status == "running" || status == "tool_call"; }
}  // namespace

void Engine::checkOne(const livesession::LiveSession& s, const Config& cfg, Time now) {
  {
    std::lock_guard lock(mu_);
    mem_[s.TranscriptPath].lastStatus = s.Status;
  }

  // With the rule off and a call pending, neither branch runs, so the level already announced is
  // kept for when the rule is turned on again.
  if (cfg.NotifyStuck && s.Pending) {
    auto elapsed = now - s.Pending->StartedAt;
    int level = 0;
    bool announce = false;
    {
      std::lock_guard lock(mu_);
      sessionMemory& m = mem_[s.TranscriptPath];
      std::string id = s.Pending->Name + "@" + FormatRFC3339Nano(s.Pending->StartedAt);
      // A call is told apart by name and start time; a different one starts again from level 0.
      if (id != m.stuckPendingID) {
        m.stuckPendingID = id;
        m.lastStuckLevel = 0;
      }
      // The higher limit is tested first, so a call first seen after 600 s goes from 0 straight to
      // 2 and raises one notice, not two.
      level = elapsed >= cfg.StuckEscalate ? 2 : elapsed >= cfg.StuckAfter ? 1 : 0;
      announce = level > m.lastStuckLevel;
    }
    if (announce) {
      // Published outside the lock, because publishStuck takes mu_ again through clockNow.
      publishStuck(s, elapsed, level);
      std::lock_guard lock(mu_);
      mem_[s.TranscriptPath].lastStuckLevel = level;
    }
  } else if (!s.Pending) {
    std::lock_guard lock(mu_);
    sessionMemory& m = mem_[s.TranscriptPath];
    m.lastStuckLevel = 0;
    m.stuckPendingID.clear();
  }

  if (!cfg.NotifyDone) return;
  bool quiet = now - s.LastActivity >= cfg.IdleAfter;
  bool send = false;
  {
    std::lock_guard lock(mu_);
    sessionMemory& m = mem_[s.TranscriptPath];
    // A call still pending is the stuck rule's concern, not a finished task.
    if (m.workedSinceQuiet && quiet && !m.doneEmitted && !s.Pending) {
      // Marked before the check is asked, so a suppressed notice is not tried again on the next
      // pass.
      m.doneEmitted = true;
      m.workedSinceQuiet = false;
      // The check runs with mu_ held and must not call back into methods of the engine that lock
      // it.
      send = !(sessionActive_ && !s.SessionID.empty() && sessionActive_(s.SessionID));
    } else if (working(s.Status) && !quiet) {
      m.doneEmitted = false;
      m.workedSinceQuiet = true;
    }
  }
  if (send) publishDone(s, now);
}

void Engine::publishStuck(const livesession::LiveSession& s, std::chrono::nanoseconds elapsed, int level) {
  Event e;
  // Level and start time are part of the ID, so the warning and the later error for one call
  // differ.
  e.ID = Sprintf("stuck:%s:%d:%s", s.TranscriptPath, level, FormatRFC3339(s.Pending->StartedAt));
  e.time = clockNow();
  e.Kind = "tool_stuck";
  e.Severity = level == 2 ? "error" : "warning";
  e.Title = Sprintf("%s · %s · %s", s.ProjectName, level == 2 ? "工具可能卡住" : "工具调用偏长", s.Pending->Name);
  e.Body = Sprintf("**%s** 已运行 %s\n```\n%s\n```", s.Pending->Name, fmtDuration(elapsed),
                   truncate(s.Pending->Preview, 200));
  e.Project = s.ProjectName;
  e.Tool = s.Tool;
  if (pub_) (void)pub_(Context(), e);
}

void Engine::publishDone(const livesession::LiveSession& s, Time now) {
  Event e;
  // Built from the last activity, so a later quiet period after new activity gets its own ID, to
  // the second.
  e.ID = Sprintf("done:%s:%d", s.TranscriptPath, s.LastActivity.Unix());
  e.time = clockNow();
  e.Kind = "session_done";
  e.Severity = "success";
  e.Title = Sprintf("%s · 任务完成,等你处理", s.ProjectName);
  e.Body = Sprintf("项目 **%s** 静默已 %s · 累计 $%.2f · 共 %d 条消息", s.ProjectName, fmtDuration(now - s.LastActivity),
                   s.EstimatedUSD, s.MessageCount);
  e.Project = s.ProjectName;
  e.Tool = s.Tool;
  if (pub_) (void)pub_(Context(), e);
}

}  // namespace deck::notify::rules
