#include "routine/scheduler.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/testutil.h"

namespace deck::routine {
namespace {

using namespace std::chrono_literals;

// Polls pred until it holds or five seconds pass.
bool eventually(const std::function<bool()>& pred) {
  auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// A runner that holds each run until released or until its context ends.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> started{0};
  std::atomic<int> returned{0};
  RunResult result;

  Runner runner() {
    return [this](const Context& ctx, const Routine&, const routine::Run&) {
      ++started;
      std::unique_lock lock(mu);
      while (!open && !ctx.Done()) cv.wait_for(lock, 1ms);
      RunResult r = result;
      if (!open) r.Err = *ctx.Err();
      ++returned;
      return r;
    };
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = db::Open(dir_.path());
    ASSERT_TRUE(d);
    db_ = *d;
    store_ = NewStore(db_);
  }
  Options options(Runner runner) {
    Options o;
    o.store = store_.get();
    o.runner = std::move(runner);
    o.now = [this] { return clock_.Now(); };
    o.tick = 1h;  // tests call Poll themselves
    o.emit = [this](const Update& u) {
      std::lock_guard lock(mu_);
      updates_.push_back(u);
    };
    return o;
  }
  Routine daily(std::string id, std::optional<Time> next) {
    Routine r{.ID = std::move(id), .Name = "d", .Enabled = true, .Sched = {.Kind = "daily", .At = "09:00"},
              .Act = {.Kind = "digest", .DigestDays = 1}};
    r.CreatedAt = clock_.Now();
    r.UpdatedAt = clock_.Now();
    r.NextRunAt = next;
    EXPECT_TRUE(store_->Save(r));
    return r;
  }
  std::vector<Update> updates() {
    std::lock_guard lock(mu_);
    return updates_;
  }
  int runRows(const std::string& id) {
    auto rows = db_->Conn().QueryRow("SELECT COUNT(*) FROM routine_runs WHERE routine_id = ?", id);
    return static_cast<int>(rows->Int(0));
  }
  routine::Run onlyRun(const std::string& id) {
    auto runs = store_->Runs(id, 0);
    EXPECT_TRUE(runs && runs->size() == 1);
    return runs && !runs->empty() ? runs->front() : routine::Run{};
  }

  testutil::ScopedTZ tz_{"UTC"};
  testutil::TempDir dir_;
  std::shared_ptr<db::DB> db_;
  std::unique_ptr<Store> store_;
  FakeClock clock_{*ParseRFC3339("2026-03-02T11:00:00Z")};
  std::mutex mu_;
  std::vector<Update> updates_;
};

TEST_F(SchedulerTest, StartMarksLeftoversAndCatchesUpWithinTheInclusiveGrace) {
  Time now = clock_.Now();
  daily("late2h", now - 2h);
  daily("exactly24h", now - 24h);
  daily("late48h", now - 48h);
  Routine off = daily("disabled", now - 1h);
  off.Enabled = false;
  ASSERT_TRUE(store_->Save(off));
  ASSERT_TRUE(store_->SaveRun(routine::Run{.ID = "old", .RoutineID = "late48h", .Trigger = "schedule",
                                           .Status = "running", .StartedAt = now - 50h}));
  Gate gate;
  gate.release();
  Scheduler s(options(gate.runner()));
  s.Start();
  ASSERT_TRUE(eventually([&] { return !s.IsRunning("late2h") && !s.IsRunning("exactly24h"); }));
  s.Stop();

  EXPECT_EQ(onlyRun("late2h").Trigger, "catchup");
  EXPECT_EQ(onlyRun("exactly24h").Trigger, "catchup");
  EXPECT_EQ(runRows("disabled"), 0);
  auto left = onlyRun("late48h");
  EXPECT_EQ(left.ID, "old");
  EXPECT_EQ(left.Status, "failed");
  EXPECT_EQ(left.Error, "应用在运行途中退出");
  auto advanced = store_->Get("late48h");
  EXPECT_EQ(FormatRFC3339(*advanced->NextRunAt), "2026-03-03T09:00:00Z");
  EXPECT_EQ(FormatRFC3339(*store_->Get("late2h")->NextRunAt), "2026-03-03T09:00:00Z");
}

TEST_F(SchedulerTest, PollStartsDueRoutineAndEmitsAdvanceThenRun) {
  clock_.Set(*ParseRFC3339("2026-03-02T08:59:00Z"));
  daily("r", *ParseRFC3339("2026-03-02T09:00:00Z"));
  Gate gate;
  gate.result.Summary = std::string(5000, 'x');
  Scheduler s(options(gate.runner()));
  s.Poll();
  EXPECT_EQ(gate.started, 0);
  clock_.Set(*ParseRFC3339("2026-03-02T09:00:10Z"));
  s.Poll();
  ASSERT_TRUE(eventually([&] { return gate.started == 1; }));
  auto u = updates();
  ASSERT_EQ(u.size(), 2u);
  EXPECT_FALSE(u[0].Run_);
  EXPECT_EQ(FormatRFC3339(*u[0].Routine_->NextRunAt), "2026-03-03T09:00:00Z");
  ASSERT_TRUE(u[1].Run_);
  EXPECT_EQ(u[1].Run_->Trigger, "schedule");
  EXPECT_TRUE(u[1].Routine_->Running);
  // One run per routine: neither a pass nor a hand start adds a second.
  clock_.Set(*ParseRFC3339("2026-03-03T09:00:00Z"));
  s.Poll();
  auto again = s.RunNow("r");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "这个例程正在运行,等它结束再试");
  EXPECT_EQ(gate.started, 1);
  gate.release();
  ASSERT_TRUE(eventually([&] { return !s.IsRunning("r"); }));
  auto run = onlyRun("r");
  EXPECT_EQ(run.Status, "success");
  EXPECT_EQ(run.Summary, std::string(4000, 'x') + "…");
  EXPECT_EQ(updates().back().Routine_->LastRun->ID, run.ID);
  // The update that carries the finished run shows the routine idle.
  EXPECT_FALSE(updates().back().Routine_->Running);
}

TEST_F(SchedulerTest, ManualStartTakesOnlyADueSlot) {
  Time now = clock_.Now();
  daily("future", now + 22h);
  Routine due = daily("due", now - 10s);
  due.Notify = true;
  ASSERT_TRUE(store_->Save(due));
  Gate gate;
  gate.release();
  Options o = options(gate.runner());
  std::mutex nmu;
  std::vector<std::string> notified;
  o.notify = [&](const Routine& r, const routine::Run& run) {
    std::lock_guard lock(nmu);
    notified.push_back(r.ID + ":" + run.Status);
  };
  Scheduler s(o);
  ASSERT_TRUE(s.RunNow("future"));
  ASSERT_TRUE(s.RunNow("due"));
  ASSERT_TRUE(eventually([&] { return !s.IsRunning("future") && !s.IsRunning("due"); }));
  {
    // Only the routine that asks for notices gets one, after its run ended.
    std::lock_guard lock(nmu);
    EXPECT_EQ(notified, std::vector<std::string>{"due:success"});
  }
  EXPECT_EQ(*store_->Get("future")->NextRunAt, now + 22h);
  EXPECT_EQ(FormatRFC3339(*store_->Get("due")->NextRunAt), "2026-03-03T09:00:00Z");
  EXPECT_EQ(onlyRun("due").Trigger, "manual");
  EXPECT_EQ(s.RunNow("missing").error().message(), "routine: not found");
}

TEST_F(SchedulerTest, AFinishedRunReadsAsNotRunningBeforeItsEntryIsReleased) {
  Routine r = daily("r", clock_.Now() + 22h);
  r.Notify = true;
  ASSERT_TRUE(store_->Save(r));
  Gate gate;
  gate.release();
  Options o = options(gate.runner());
  // The notice is sent after the run's last update; hold it there.
  Gate notice;
  std::atomic<bool> noticing{false};
  o.notify = [&](const Routine&, const routine::Run&) {
    noticing = true;
    std::unique_lock lock(notice.mu);
    while (!notice.open) notice.cv.wait_for(lock, 1ms);
  };
  Scheduler s(o);
  ASSERT_TRUE(s.RunNow("r"));
  ASSERT_TRUE(eventually([&] { return noticing.load(); }));
  // A page reloading the list on the last update sees the run over...
  auto listed = s.List();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_FALSE(listed->front().Running);
  ASSERT_TRUE(listed->front().LastRun);
  EXPECT_EQ(listed->front().LastRun->Status, "success");
  // ...while a second start still waits for the first to let go.
  EXPECT_TRUE(s.IsRunning("r"));
  EXPECT_FALSE(s.RunNow("r"));
  notice.release();
  ASSERT_TRUE(eventually([&] { return !s.IsRunning("r"); }));
  ASSERT_TRUE(s.RunNow("r"));
  ASSERT_TRUE(eventually([&] { return noticing.load() && s.List() && s.List()->front().LastRun; }));
  ASSERT_TRUE(eventually([&] { return !s.IsRunning("r"); }));
}

TEST_F(SchedulerTest, TimeLimitStopAndNoRunner) {
  daily("slow", std::nullopt);
  Gate gate;
  Options o = options(gate.runner());
  o.maxRunDuration = 50ms;
  Scheduler s(o);
  ASSERT_TRUE(s.RunNow("slow"));
  ASSERT_TRUE(eventually([&] { return !s.IsRunning("slow"); }));
  EXPECT_EQ(onlyRun("slow").Status, "failed");
  EXPECT_EQ(onlyRun("slow").Error, "超过 50ms 未完成,已停止");
  EXPECT_EQ(timeLimitMessage(kDefaultMaxRunDuration), "超过 45m0s 未完成,已停止");
  EXPECT_EQ(timeLimitMessage(90min), "超过 1h30m0s 未完成,已停止");

  daily("stopped", std::nullopt);
  Scheduler t(options(gate.runner()));
  ASSERT_TRUE(t.RunNow("stopped"));
  ASSERT_TRUE(t.StopRun("stopped"));
  ASSERT_TRUE(eventually([&] { return !t.IsRunning("stopped"); }));
  EXPECT_EQ(onlyRun("stopped").Error, "已停止");
  EXPECT_EQ(t.StopRun("stopped").error().message(), "这个例程当前没有在运行");

  Scheduler none(Options{.store = store_.get()});
  EXPECT_EQ(none.RunNow("slow").error().message(), "routine: no runner");
}

TEST_F(SchedulerTest, ARunThatIsOverCannotBeStoppedWhileItsEntryWaits) {
  Routine r = daily("told", std::nullopt);
  r.Notify = true;
  ASSERT_TRUE(store_->Save(r));
  Options o = options([](const Context&, const Routine&, const routine::Run&) { return RunResult{}; });
  Scheduler* self = nullptr;
  std::optional<bool> listed;
  std::string stop;
  // The notice goes out once the run is over, before the routine's entry is let go.
  o.notify = [&](const Routine& n, const routine::Run&) {
    auto all = self->List();
    for (const auto& x : *all)
      if (x.ID == n.ID) listed = x.Running;
    auto st = self->StopRun(n.ID);
    stop = st ? "stopped" : st.error().message();
  };
  Scheduler s(o);
  self = &s;
  ASSERT_TRUE(s.RunNow("told"));
  ASSERT_TRUE(eventually([&] { return !s.IsRunning("told"); }));
  EXPECT_EQ(listed, std::optional<bool>(false));
  EXPECT_EQ(stop, "这个例程当前没有在运行");
}

TEST_F(SchedulerTest, HistoryIsPrunedToTheNewestHundred) {
  daily("r", std::nullopt);
  Scheduler s(options([](const Context&, const Routine&, const routine::Run&) { return RunResult{}; }));
  for (int i = 0; i < 101; ++i) {
    clock_.Advance(1s);
    ASSERT_TRUE(s.RunNow("r"));
    ASSERT_TRUE(eventually([&] { return !s.IsRunning("r"); }));
  }
  auto runs = store_->Runs("r", 500);
  ASSERT_EQ(runs->size(), 100u);
  EXPECT_EQ(runs->back().StartedAt, *ParseRFC3339("2026-03-02T11:00:02Z"));
}

TEST_F(SchedulerTest, DeletedDuringRunLeavesNoRunAndSendsNoRoutineBack) {
  daily("r", std::nullopt);
  Gate gate;
  Scheduler s(options(gate.runner()));
  ASSERT_TRUE(s.RunNow("r"));
  ASSERT_TRUE(eventually([&] { return gate.started == 1; }));
  ASSERT_TRUE(s.Delete("r"));
  ASSERT_TRUE(eventually([&] { return gate.returned == 1 && !s.IsRunning("r"); }));
  s.Stop();
  EXPECT_EQ(runRows("r"), 0);
  EXPECT_FALSE(store_->Get("r"));
  auto u = updates();
  auto del = std::find_if(u.begin(), u.end(), [](const Update& x) { return x.Deleted == "r"; });
  ASSERT_NE(del, u.end());
  for (auto it = del + 1; it != u.end(); ++it) EXPECT_FALSE(it->Routine_) << "routine sent after its deletion";
}

TEST_F(SchedulerTest, SaveFillsIdsAndTimesAndRefusesAnUnwatchablePath) {
  Scheduler s(options([](const Context&, const Routine&, const routine::Run&) { return RunResult{}; }));
  Routine r{.Name = "n", .Enabled = true, .Sched = {.Kind = "daily", .At = "09:00"},
            .Act = {.Kind = "digest", .DigestDays = 7}, .Running = true, .WatchError = "x"};
  auto saved = s.Save(r);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->ID.size(), 36u);
  EXPECT_EQ(saved->CreatedAt, saved->UpdatedAt);
  EXPECT_FALSE(saved->Running);
  EXPECT_EQ(saved->WatchError, "");
  EXPECT_EQ(FormatRFC3339(*saved->NextRunAt), "2026-03-03T09:00:00Z");
  clock_.Advance(1h);
  Routine again = *saved;
  again.Enabled = false;
  auto second = s.Save(again);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->CreatedAt, saved->CreatedAt);
  EXPECT_FALSE(second->NextRunAt);
  EXPECT_FALSE(store_->Get(saved->ID)->NextRunAt);

  Routine bad = r;
  bad.Name = "";
  EXPECT_EQ(s.Save(bad).error().message(), "请给例程起个名字");
  Routine watch{.Name = "w", .Enabled = true,
                .Sched = {.Kind = "event", .Event = EventTrigger{.Kind = "git_commit", .Path = dir_.path()}},
                .Act = {.Kind = "assist", .Prompt = "p"}};
  auto refused = s.Save(watch);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrNoRepo()));
  EXPECT_EQ(s.List()->size(), 1u);
}

TEST_F(SchedulerTest, StopWaitsForEveryRunToRecordItsEnd) {
  daily("a", std::nullopt);
  daily("b", std::nullopt);
  Gate gate;
  auto s = NewScheduler(options(gate.runner()));
  s->Start();
  ASSERT_TRUE(s->RunNow("a"));
  ASSERT_TRUE(s->RunNow("b"));
  ASSERT_TRUE(eventually([&] { return gate.started == 2; }));
  s->Stop();
  EXPECT_EQ(gate.returned, 2);
  EXPECT_EQ(onlyRun("a").Error, "已停止");
  EXPECT_EQ(onlyRun("b").Status, "failed");
  s->Stop();  // a second stop does nothing
}

}  // namespace
}  // namespace deck::routine
