/*
 * Drives installplan::Run with scripted routes and checks what it returns and what it reports. The
 * fixture collects emitted events and requested pauses in its own members, and RunPlan checks the
 * event stream after each run, so a test that runs twice must clear events_ in between. Sleeping
 * and the runner's clock are replaced, so retries take no real time. The tests after the fixture
 * call the helpers for route selection, titles, failure ranking and JSON directly, without a run.
 */
#include "installplan/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace deck::installplan {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// A route whose attempts answer from a script, counting what the runner asks.
class FakeStrategy final : public Strategy {
 public:
  explicit FakeStrategy(std::string id) : id_(std::move(id)) {}

  std::function<deck::Result<void>()> available;
  // Attempt k (from 1) answers with this; unset answers success.
  std::function<deck::Result<void>(int attempt, Runtime& rt)> install;

  int installs = 0, rollbacks = 0, cleanups = 0;
  // What the rollback's context looked like.
  std::vector<bool> rollback_done;
  std::vector<std::optional<std::chrono::milliseconds>> rollback_left;

  // An unset script means success, so a test only scripts the step it wants to fail.
  deck::Result<void> Available(const Context&) override { return available ? available() : deck::Result<void>{}; }
  void Cleanup() override { ++cleanups; }
  StrategyID ID() const override { return id_; }
  deck::Result<void> Install(const Context&, Runtime& rt) override {
    // Counted before the script is called, so the first attempt sees 1 and a script can fail on
    // attempt 1 and succeed on attempt 2.
    ++installs;
    return install ? install(installs, rt) : deck::Result<void>{};
  }
  deck::Result<void> Rollback(const Context& ctx) override {
    ++rollbacks;
    rollback_done.push_back(ctx.Done());
    rollback_left.push_back(ctx.Remaining());
    // Each rollback fails after recording its context, so every test that reaches one also shows
    // that the run's outcome does not depend on the rollback's result.
    return Fail("rollback errors are ignored");
  }

 private:
  std::string id_;
};

// Derives every text from the class, so a test can tell which error reached the result:
// Fails("network") has the English reason "network reason" and the detail "network detail".
deck::Error Fails(std::string cls, bool hard_stop = false, bool no_retry = false) {
  Error e;
  e.Class = cls;
  e.Title = {cls + " 标题", cls + " title"};
  e.Reason = {cls + " 原因", cls + " reason"};
  e.Detail = cls + " detail";
  e.HardStop = hard_stop;
  e.NoRetry = no_retry;
  return e.ToError();
}

// Steps keep the order of the ids given. Their titles, such as "native step", differ on purpose
// from what the stage events show ("official installer"), so the two cannot be confused in an
// assertion.
Plan PlanOf(std::vector<std::string> steps, std::vector<Skip> skipped = {}) {
  Plan p;
  p.Tool = "claude";
  for (auto& id : steps) p.Steps.push_back(Step{id, {id + " 步骤", id + " step"}});
  p.Skipped = std::move(skipped);
  return p;
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The same tool name is set in PlanOf and expected by CheckEvents; the three have to change
    // together.
    spec_.Tool = "claude";
    opts_.RunID = "run-1";
    // Copies the event, since the reference is only good for the duration of the call.
    opts_.Emit = [this](const Event& e) { events_.push_back(e); };
    Deps deps;
    // Returns at once instead of waiting. The pause is recorded before the cancel checks, so even
    // an interrupted pause shows up in pauses_.
    deps.Sleep = [this](const Context& ctx, nanoseconds d) -> deck::Result<void> {
      pauses_.push_back(d);
      // Simulates a cancel that arrives during the pause, without the test having to end a real
      // context at the right moment.
      if (sleep_cancels_) return Fail(ErrContextCanceled());
      if (auto err = ctx.Err()) return Fail(*err);
      return {};
    };
    deps.Now = [this] { return clock_.Now(); };
    opts_.Deps = deps;
  }

  // Registers a route under its id, replacing an earlier one with the same id. The returned
  // pointer shares ownership with strategies_, so the counters can still be read after the run.
  std::shared_ptr<FakeStrategy> Add(const std::string& id) {
    auto s = std::make_shared<FakeStrategy>(id);
    strategies_[id] = s;
    return s;
  }

  installplan::Result RunPlan(const Plan& plan, const Context& ctx = Context()) {
    installplan::Result r = installplan::Run(ctx, spec_, plan, strategies_, opts_);
    CheckEvents();
    return r;
  }

  // Every run: seq from 1 without gaps, one final "done" event, last.
  void CheckEvents() {
    // A fatal assertion here leaves only this helper, not the calling test; it keeps back() below
    // from being used on an empty vector.
    ASSERT_FALSE(events_.empty());
    int done = 0;
    for (std::size_t i = 0; i < events_.size(); ++i) {
      // Seq restarts at 1 with every run, so events left over from an earlier run would break this
      // check as well as the count of "done" events.
      EXPECT_EQ(events_[i].Seq, static_cast<int64_t>(i + 1));
      EXPECT_EQ(events_[i].RunID, "run-1");
      EXPECT_EQ(events_[i].Tool, "claude");
      if (events_[i].Stage == "done") ++done;
    }
    EXPECT_EQ(done, 1);
    EXPECT_EQ(events_.back().Stage, "done");
  }

  // English texts of the events of one kind, in the order they were emitted; an empty kind selects
  // all of them.
  std::vector<std::string> Texts(std::string_view kind = "") const {
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (kind.empty() || e.Kind == kind) out.push_back(e.Text.EN);
    }
    return out;
  }

  ToolSpec spec_;
  RunOptions opts_;
  Strategies strategies_;
  std::vector<Event> events_;
  std::vector<nanoseconds> pauses_;
  bool sleep_cancels_ = false;
  FakeClock clock_;
};

TEST_F(RunnerTest, NetworkFailuresAreRetriedWithPauses) {
  auto native = Add("native");
  native->install = [](int, Runtime&) -> deck::Result<void> { return Fail(Fails("network")); };
  installplan::Result r = RunPlan(PlanOf({"native"}));
  // Two attempts are the default for a network failure. Each one is rolled back, but the route is
  // cleaned up once, after the last.
  EXPECT_EQ(native->installs, 2);
  EXPECT_EQ(native->rollbacks, 2);
  EXPECT_EQ(native->cleanups, 1);
  // Two attempts have one pause between them; none follows the last attempt.
  EXPECT_THAT(pauses_, ElementsAre(nanoseconds(2s)));
  EXPECT_FALSE(r.Success);
  EXPECT_FALSE(r.Cancelled);
  ASSERT_EQ(r.Tried.size(), 1u);
  // The form is id, "x" with the number of tries, then the class of the last error.
  EXPECT_EQ(r.Tried[0].String(), "native x2 network");
  // The order matters: an attempt is undone before the retry is announced, so the pause begins
  // with nothing left of the failed try. The "(try 2)" suffix appears from the second attempt on.
  EXPECT_THAT(Texts("stage"), ElementsAre("Preparing: 1 ways to try, in order", "Way 1/1: official installer",
                                          "Undoing the unsuccessful attempt…", "Network is flaky; retrying in 2s…",
                                          "Way 1/1: official installer (try 2)", "Undoing the unsuccessful attempt…"));
  // The route's own failure comes directly before the run's closing "done" event, hence the index
  // of size minus 2.
  EXPECT_EQ(events_[events_.size() - 2].Kind, "strategy-fail");
  EXPECT_EQ(events_[events_.size() - 2].Text.EN, "network reason");

  // Both records are emptied because CheckEvents expects a single run, and the pauses are compared
  // as a whole list.
  events_.clear();
  pauses_.clear();
  opts_.MaxAttempts = 3;
  // A fresh fake under the same id starts its counters at zero while reusing the old script.
  auto again = Add("native");
  again->install = native->install;
  RunPlan(PlanOf({"native"}));
  EXPECT_EQ(again->installs, 3);
  // The default pauses grow from 2 s to 5 s; three attempts use both.
  EXPECT_THAT(pauses_, ElementsAre(nanoseconds(2s), nanoseconds(5s)));
}

TEST_F(RunnerTest, PauseIsAnnouncedInWholeSeconds) {
  opts_.Backoff = [](int) -> nanoseconds { return 1500ms; };
  auto npm = Add("npm");
  npm->install = [](int k, Runtime&) -> deck::Result<void> {
    if (k == 1) return Fail(Fails("timeout"));
    return {};
  };
  installplan::Result r = RunPlan(PlanOf({"npm"}));
  EXPECT_TRUE(r.Success);
  EXPECT_THAT(pauses_, ElementsAre(nanoseconds(1500ms)));
  // The text drops the fraction, so 1500 ms is announced as 1s, while the pause itself keeps its
  // full length, as checked above.
  EXPECT_THAT(Texts("stage"), ::testing::Contains("Network is flaky; retrying in 1s…"));
  // A successful route has no error class, which leaves the trailing space after the try count.
  EXPECT_EQ(r.Tried.back().String(), "npm x2 ");
}

TEST_F(RunnerTest, IntegrityHardStopEndsTheRun) {
  auto native = Add("native");
  auto npm = Add("npm");
  native->install = [](int, Runtime&) -> deck::Result<void> { return Fail(Fails("integrity", true)); };
  installplan::Result r = RunPlan(PlanOf({"native", "npm"}));
  // A hard stop ends everything: no second attempt on this route and no move to the next. A route
  // that was never reached is not cleaned up either.
  EXPECT_EQ(native->installs, 1);
  EXPECT_EQ(npm->installs, 0);
  EXPECT_EQ(npm->cleanups, 0);
  ASSERT_TRUE(r.Failure);
  EXPECT_EQ(r.Failure->Class, "integrity");
  EXPECT_EQ(r.Failure->Strategy, "native");
  EXPECT_EQ(r.Failure->Detail, "integrity detail");
  ASSERT_FALSE(r.Failure->Next.empty());
  EXPECT_EQ(r.Failure->Next[0].Action, "retry");
  EXPECT_EQ(r.Failure->Next[0].Label, (Text{"重新下载", "Download again"}));
  const Event& last = events_.back();
  EXPECT_EQ(last.Kind, "failed");
  EXPECT_EQ(last.Text.EN, "integrity title");
  // The closing "failed" event speaks for the whole run, so its route fields are blank; the route
  // to blame is named inside Failure instead.
  EXPECT_EQ(last.Strategy, "");
  EXPECT_EQ(last.Index, 0);
  EXPECT_EQ(last.Attempt, 0);
  ASSERT_TRUE(last.Failure);
  EXPECT_EQ(last.Failure->Tried.size(), 1u);
}

TEST_F(RunnerTest, MostSevereFailureIsReportedWithRetryFromTheNextRoute) {
  Add("native")->install = [](int, Runtime&) -> deck::Result<void> { return Fail(Fails("network")); };
  Add("npm")->install = [](int, Runtime&) -> deck::Result<void> { return Fail(Fails("tool")); };
  installplan::Result r = RunPlan(PlanOf({"native", "npm"}));
  ASSERT_TRUE(r.Failure);
  // The network failure is reported although the tool failure came later: severity decides, not
  // order.
  EXPECT_EQ(r.Failure->Class, "network");
  EXPECT_EQ(r.Failure->Strategy, "native");
  ASSERT_EQ(r.Failure->Next.size(), 3u);
  EXPECT_EQ(r.Failure->Next[0].Action, "enable-mirror");
  EXPECT_EQ(r.Failure->Next[1].Action, "retry");
  EXPECT_EQ(r.Failure->Next[1].Label.ZH, "重新检测并重试");
  // The suggested restart is the route after the one reported, here npm after native, and is
  // carried in Strategy rather than in the URL.
  EXPECT_EQ(r.Failure->Next[2], (NextStep{"retry-from", {"改用npm 软件源试试", "Try npm registry instead"}, "", "npm"}));
  // The try counts show which classes are retried: network took 2 attempts, tool was given up
  // after 1.
  EXPECT_THAT(r.Failure->Tried, ElementsAre(Attempt{"native", 2, "network", {"network 原因", "network reason"}},
                                            Attempt{"npm", 1, "tool", {"tool 原因", "tool reason"}}));
}

TEST_F(RunnerTest, CancelDuringAnAttemptRollsBackFirst) {
  std::stop_source stop;
  auto native = Add("native");
  auto npm = Add("npm");
  native->install = [&](int, Runtime&) -> deck::Result<void> {
    // Ends the run's context first and then returns an ordinary error, so the runner can only
    // recognise the cancel from the context, not from the error.
    stop.request_stop();
    return Fail("read error: aborted");
  };
  installplan::Result r = RunPlan(PlanOf({"native", "npm"}), Context(stop.get_token()));
  EXPECT_TRUE(r.Cancelled);
  EXPECT_FALSE(r.Success);
  EXPECT_FALSE(r.Failure);
  EXPECT_EQ(npm->installs, 0);
  EXPECT_EQ(native->cleanups, 1);
  // Fatal, because the vectors indexed below have an entry only if the rollback ran.
  ASSERT_EQ(native->rollbacks, 1);
  // The rollback's own context: not ended by the run's cancel, limited to a minute.
  EXPECT_FALSE(native->rollback_done[0]);
  ASSERT_TRUE(native->rollback_left[0]);
  // The lower bound leaves 10 s of slack for time that passes between setting the limit and
  // reading it.
  EXPECT_GT(*native->rollback_left[0], 50s);
  EXPECT_LE(*native->rollback_left[0], 60s);
  ASSERT_EQ(r.Tried.size(), 1u);
  EXPECT_EQ(r.Tried[0].String(), "native x1 cancelled");
  ASSERT_GE(events_.size(), 2u);
  EXPECT_EQ(events_[events_.size() - 2].Stage, "rollback");
  EXPECT_EQ(events_.back().Kind, "cancelled");
  // This wording belongs to a cancel that interrupted an attempt and was followed by a rollback.
  // Unlike a "failed" event, this one keeps the route and attempt it stopped at.
  EXPECT_EQ(events_.back().Text, (Text{"已取消，已撤销这次改动", "Cancelled; this attempt was undone"}));
  EXPECT_EQ(events_.back().Strategy, "native");
  EXPECT_EQ(events_.back().Attempt, 1);
}

TEST_F(RunnerTest, CancelledClassEndsTheRun) {
  // Here the context stays alive; the error class alone is enough to count as a cancel and keep
  // npm from being tried.
  Add("native")->install = [](int, Runtime&) -> deck::Result<void> { return Fail(Fails("cancelled")); };
  auto npm = Add("npm");
  installplan::Result r = RunPlan(PlanOf({"native", "npm"}));
  EXPECT_TRUE(r.Cancelled);
  EXPECT_EQ(npm->installs, 0);
  EXPECT_EQ(events_.back().Kind, "cancelled");
}

TEST_F(RunnerTest, CancelDuringAPause) {
  sleep_cancels_ = true;
  auto native = Add("native");
  native->install = [](int, Runtime&) -> deck::Result<void> { return Fail(Fails("network")); };
  installplan::Result r = RunPlan(PlanOf({"native"}));
  EXPECT_TRUE(r.Cancelled);
  EXPECT_EQ(native->installs, 1);
  // The one rollback happened before the pause; the cancel does not trigger another.
  EXPECT_EQ(native->rollbacks, 1);
  EXPECT_EQ(native->cleanups, 1);
  // The attempt failed with class network, but the cancel during the pause replaces that class in
  // the record.
  EXPECT_EQ(r.Tried[0].String(), "native x1 cancelled");
  // Plain "Cancelled", without mention of undoing, because no attempt was in progress when the
  // cancel came.
  EXPECT_EQ(events_.back().Text, (Text{"已取消", "Cancelled"}));
}

TEST_F(RunnerTest, SuccessChecksTheInstall) {
  spec_.SelfUpdates = true;
  spec_.Verify = [](const Context&) -> deck::Result<Verified> { return Verified{"2.1.0", "/home/u/.local/bin/claude"}; };
  auto mirror = Add("mirror");
  mirror->install = [](int, Runtime& rt) -> deck::Result<void> {
    rt.Stage("download", {"下载", "Downloading"}, 10);
    // Percent is left at 0 so that Runtime::Download computes it: 10 of 10 gives the 100 expected
    // below.
    rt.Download(DownloadInfo{.Done = 10, .Total = 10});
    return {};
  };
  installplan::Result r = RunPlan(PlanOf({"mirror", "npm", "manual"}));
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.Strategy, "mirror");
  EXPECT_EQ(r.Version, "2.1.0");
  EXPECT_EQ(r.Path, "/home/u/.local/bin/claude");
  EXPECT_TRUE(r.SelfUpdates);
  EXPECT_EQ(mirror->rollbacks, 0);
  EXPECT_EQ(mirror->cleanups, 1);
  // npm is in the plan but was not reached, so it leaves no entry.
  EXPECT_THAT(r.Tried, ElementsAre(Attempt{"mirror", 1, "", {}, false}));

  // The strategy's own reports carry the route's context and its percent.
  auto progress = std::find_if(events_.begin(), events_.end(), [](const Event& e) { return e.Kind == "progress"; });
  // Fatal, since the iterator is dereferenced next.
  ASSERT_NE(progress, events_.end());
  EXPECT_EQ(progress->Strategy, "mirror");
  EXPECT_EQ(progress->Index, 1);
  // Total is 2 for a plan of three steps because "manual" is not a route the runner can try.
  EXPECT_EQ(progress->Total, 2);
  EXPECT_EQ(progress->Attempt, 1);
  EXPECT_EQ(progress->Percent, 100);
  // Entry 0 is the "Preparing" text, so the first route's title is entry 1.
  EXPECT_EQ(Texts("stage")[1], "Way 1/2: China mirror download");
  EXPECT_EQ(Texts("stage").back(), "Checking that it works…");
  const Event& last = events_.back();
  EXPECT_EQ(last.Kind, "succeeded");
  EXPECT_EQ(last.Percent, 100);
  EXPECT_EQ(last.Version, "2.1.0");
  EXPECT_EQ(last.Text, (Text{"安装完成", "Installed"}));

  // npm never updates itself.
  events_.clear();
  strategies_.clear();
  Add("npm");
  // spec_.SelfUpdates is still true from above, so the false result comes from the route.
  EXPECT_FALSE(RunPlan(PlanOf({"npm"})).SelfUpdates);
}

TEST_F(RunnerTest, FailedCheckIsNotRetriedAndIsRolledBack) {
  // The install itself succeeds and a plain error comes from the check. It becomes class verify,
  // which is undone like a failed install but not attempted again.
  spec_.Verify = [](const Context&) -> deck::Result<Verified> { return Fail("not on PATH"); };
  auto npm = Add("npm");
  installplan::Result r = RunPlan(PlanOf({"npm"}));
  EXPECT_EQ(npm->installs, 1);
  EXPECT_EQ(npm->rollbacks, 1);
  ASSERT_TRUE(r.Failure);
  EXPECT_EQ(r.Failure->Class, "verify");
  EXPECT_EQ(r.Failure->Title, (Text{"装完了，但找不到这个工具", "Installed, but the tool cannot be found"}));
  EXPECT_THAT(r.Failure->Next, ElementsAre(NextStep{"retry", {"重试", "Retry"}, "", ""}));
}

TEST_F(RunnerTest, VerifyInstalledPassesEngineErrorsAndContextEnds) {
  // With no Verify function set there is nothing to check, and the result is a success.
  EXPECT_TRUE(verifyInstalled(Context(), spec_));

  // An error that already has a class keeps it instead of being turned into "verify".
  spec_.Verify = [](const Context&) -> deck::Result<Verified> { return Fail(Fails("permission")); };
  auto engine = verifyInstalled(Context(), spec_);
  ASSERT_FALSE(engine);
  EXPECT_EQ(AsError(engine.error()).Class, "permission");

  spec_.Verify = [](const Context&) -> deck::Result<Verified> { return Fail(ErrContextDeadlineExceeded()); };
  auto late = verifyInstalled(Context(), spec_);
  ASSERT_FALSE(late);
  EXPECT_EQ(AsError(late.error()).Class, "timeout");

  std::stop_source stop;
  stop.request_stop();
  // The plain error would otherwise count as a failed check; the ended context takes precedence
  // and makes it "cancelled".
  spec_.Verify = [](const Context&) -> deck::Result<Verified> { return Fail("probe failed"); };
  auto cancelled = verifyInstalled(Context(stop.get_token()), spec_);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(AsError(cancelled.error()).Class, "cancelled");
}

TEST_F(RunnerTest, NoRunnableStep) {
  spec_.ManualURL = "https://example.invalid/guide";
  spec_.ManualHint = {"", "Vendor guide"};
  // Skips found while planning are passed in ready-made; the only step is "manual", so nothing is
  // left to run.
  Plan plan = PlanOf({"manual"}, {Skip{"native", "no-native", {"没有", "none"}}, Skip{"npm", "npm-unreachable", {"连不上", "down"}}});
  installplan::Result r = RunPlan(plan);
  EXPECT_EQ(events_[0].Text.EN, "Preparing: 0 ways to try, in order");
  EXPECT_EQ(events_[0].Total, 0);
  EXPECT_THAT(Texts("skip"), ElementsAre("none", "down"));
  // Event 0 is the "Preparing" stage, so the two skips follow at 1 and 2. They have index 0
  // because they are not among the routes being tried.
  EXPECT_EQ(events_[1].Strategy, "native");
  EXPECT_EQ(events_[2].Strategy, "npm");
  EXPECT_EQ(events_[1].Index, 0);
  ASSERT_TRUE(r.Failure);
  EXPECT_EQ(r.Failure->Class, "unavailable");
  EXPECT_EQ(r.Failure->Title.EN, "No way to install is available right now");
  EXPECT_EQ(r.Failure->Strategy, "");
  ASSERT_EQ(r.Failure->Next.size(), 3u);
  EXPECT_EQ(r.Failure->Next[0].Action, "enable-mirror");
  EXPECT_EQ(r.Failure->Next[1].Action, "retry");
  EXPECT_EQ(r.Failure->Next[2],
            (NextStep{"open-url", {"打开官方安装说明", "Open the official install guide"}, "https://example.invalid/guide", ""}));
  // Planned skips appear in Tried with 0 tries and the skipped flag set, next to any real
  // attempts.
  EXPECT_THAT(r.Tried, ElementsAre(Attempt{"native", 0, "", {"没有", "none"}, true},
                                   Attempt{"npm", 0, "", {"连不上", "down"}, true}));
}

TEST_F(RunnerTest, UnavailableAndMissingRoutesAreSkipped) {
  auto native = Add("native");
  native->available = []() -> deck::Result<void> {
    Error e;
    e.Class = "network";
    e.Reason = {"官网连不上", "vendor down"};
    return Fail(e.ToError());
  };
  auto npm = Add("npm");
  installplan::Result r = RunPlan(PlanOf({"native", "winget", "npm"}));
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(native->installs, 0);
  // Cleanup is owed only to a route whose Available passed.
  EXPECT_EQ(native->cleanups, 0);
  // winget is in the plan but was not added to strategies_, so it is recorded as not implemented
  // instead of stopping the run.
  EXPECT_THAT(r.Tried, ElementsAre(Attempt{"native", 0, "network", {"官网连不上", "vendor down"}, true},
                                   Attempt{"winget", 0, "", {"没有实现", "Not implemented"}, true},
                                   Attempt{"npm", 1, "", {}, false}));
  // The missing one says nothing; the unavailable one is a skip of its route.
  EXPECT_THAT(Texts("skip"), ElementsAre("vendor down"));
  EXPECT_EQ(events_[1].Strategy, "native");
  EXPECT_EQ(events_[1].Index, 1);
  // Skipped routes keep their place in the numbering, so npm is 3 of 3 though it is the first to
  // be installed.
  EXPECT_EQ(Texts("stage")[1], "Way 3/3: npm registry");
}

TEST_F(RunnerTest, NoRetryMovesOnAtOnce) {
  // A timeout is normally retried after a pause; the third argument, no_retry, turns that off for
  // this error.
  Add("native")->install = [](int, Runtime&) -> deck::Result<void> { return Fail(Fails("timeout", false, true)); };
  auto npm = Add("npm");
  installplan::Result r = RunPlan(PlanOf({"native", "npm"}));
  EXPECT_TRUE(r.Success);
  EXPECT_TRUE(pauses_.empty());
  EXPECT_EQ(r.Tried[0].String(), "native x1 timeout");
}

TEST_F(RunnerTest, WithoutEmitTheResultIsTheSame) {
  Add("native")->install = [](int, Runtime&) -> deck::Result<void> { return Fail(Fails("disk")); };
  Add("npm")->install = [](int, Runtime&) -> deck::Result<void> { return Fail(Fails("blocked")); };
  installplan::Result with = RunPlan(PlanOf({"native", "npm"}));
  opts_.Emit = nullptr;
  // Calls Run directly, because RunPlan would check events and this run emits none.
  installplan::Result without = installplan::Run(Context(), spec_, PlanOf({"native", "npm"}), strategies_, opts_);
  // Comparing the JSON covers all serialised fields at once, including the nested failure and its
  // next steps.
  nlohmann::ordered_json a = with, b = without;
  EXPECT_EQ(json::Marshal(a), json::Marshal(b));
  // disk ranks above blocked, so the first route is the one reported and npm remains as the
  // restart offered last.
  EXPECT_EQ(with.Failure->Class, "disk");
  EXPECT_EQ(with.Failure->Next[0].Action, "free-space");
  ASSERT_EQ(with.Failure->Next.size(), 3u);
  EXPECT_EQ(with.Failure->Next[2].Strategy, "npm");
}

TEST(Runnable, StartAtAndExclude) {
  RunOptions o;
  const Plan p = PlanOf({"native", "winget", "npm", "manual"});
  // "manual" is dropped even with no options set.
  EXPECT_THAT(runnable(p, o), ElementsAre("native", "winget", "npm"));
  // mirror is not in this plan, so the start falls to the first step that comes after it in the
  // fixed order, which is winget.
  o.StartAt = "mirror";
  EXPECT_THAT(runnable(p, o), ElementsAre("winget", "npm"));
  o.StartAt = "npm";
  o.Exclude = {"npm"};
  // StartAt leaves only npm and Exclude then removes it; the result is empty rather than falling
  // back to earlier routes.
  EXPECT_TRUE(runnable(p, o).empty());
  o.StartAt = "winget";
  EXPECT_THAT(runnable(p, o), ElementsAre("winget"));
  // An unknown start is ignored, so only Exclude has an effect.
  o.StartAt = "nonsense";
  o.Exclude = {"winget"};
  EXPECT_THAT(runnable(p, o), ElementsAre("native", "npm"));
  // bun is a known name placed after npm in the fixed order, so no step of this plan qualifies.
  o.StartAt = "bun";
  o.Exclude.clear();
  EXPECT_TRUE(runnable(p, o).empty());

  // A step outside the fixed order starts at once when the start is a route this plan lacks.
  const Plan custom = PlanOf({"legacy", "npm"});
  o.StartAt = "native";
  EXPECT_THAT(runnable(custom, o), ElementsAre("legacy", "npm"));
  o.StartAt = "legacy";
  EXPECT_THAT(runnable(custom, o), ElementsAre("legacy", "npm"));
}

TEST(StepTitle, Example) {
  // Arguments are id, index, total and attempt; the attempt is mentioned only from 2 on, and an id
  // without a title of its own is shown as it is.
  EXPECT_EQ(stepTitle("native", 1, 3, 2), (Text{"办法 1/3：官方安装程序（第 2 次）", "Way 1/3: official installer (try 2)"}));
  EXPECT_EQ(stepTitle("legacy", 2, 2, 1), (Text{"办法 2/2：标准安装", "Way 2/2: standard install"}));
  EXPECT_EQ(stepTitle("custom", 1, 1, 1), (Text{"办法 1/1：custom", "Way 1/1: custom"}));
}

TEST(BuildFailure, RanksTiesAndTheLastRoute) {
  ToolSpec spec;
  auto pair = [](std::string id, std::string cls) { return std::pair<StrategyID, Error>{id, AsError(Fails(cls))}; };
  // network and timeout rank equally, and the earlier failure wins a tie. As native is then
  // reported, npm can be offered to restart from.
  Failure tie = buildFailure({"native", "npm"}, {pair("native", "network"), pair("npm", "timeout")}, spec);
  EXPECT_EQ(tie.Strategy, "native");
  EXPECT_EQ(tie.Next.back().Action, "retry-from");

  // permission outranks tool, so npm is reported. It is the last route, so no "retry-from" step is
  // offered.
  Failure last = buildFailure({"native", "npm"}, {pair("native", "tool"), pair("npm", "permission")}, spec);
  EXPECT_EQ(last.Strategy, "npm");
  EXPECT_EQ(last.Class, "permission");
  EXPECT_THAT(last.Next, ElementsAre(NextStep{"retry", {"重试", "Retry"}, "", ""}));

  spec.ManualURL = "https://example.invalid/m";
  // With a hint in both languages, the hint becomes the label of the link, which comes last.
  spec.ManualHint = {"看说明", "See the guide"};
  Failure blocked = buildFailure({"npm"}, {pair("npm", "blocked")}, spec);
  EXPECT_THAT(blocked.Next,
              ElementsAre(NextStep{"allow-file", {"查看如何放行", "How to allow it"}, "", ""},
                          NextStep{"retry", {"放行后重试", "Retry after allowing"}, "", ""},
                          NextStep{"open-url", {"看说明", "See the guide"}, "https://example.invalid/m", ""}));
}

TEST(RunRecords, JSON) {
  installplan::Result r;
  r.Success = true;
  r.Strategy = "npm";
  r.Tried = {Attempt{"native", 0, "", {"没有", "none"}, true}, Attempt{"npm", 1, "", {}, false}};
  nlohmann::ordered_json j = r;
  // Empty optional fields are left out: no version, no path, no class on the attempts, and
  // "skipped" only when true. "reason" stays even when both texts are empty.
  EXPECT_EQ(json::Marshal(j, {.indent = ""}),
            R"({"success":true,"cancelled":false,"strategy":"npm","tried":[)"
            R"({"strategy":"native","tries":0,"reason":{"zh":"没有","en":"none"},"skipped":true},)"
            R"({"strategy":"npm","tries":1,"reason":{"zh":"","en":""}}]})");

  Failure f;
  f.Class = "network";
  f.Title = {"t", "T"};
  f.Reason = {"r", "R"};
  f.Next = {NextStep{"open-url", {"l", "L"}, "https://x.invalid", ""}};
  nlohmann::ordered_json k = f;
  // Strategy, detail and tried are empty here and therefore absent; the next step likewise omits
  // its empty strategy.
  EXPECT_EQ(json::Marshal(k, {.indent = ""}),
            R"({"class":"network","title":{"zh":"t","en":"T"},"reason":{"zh":"r","en":"R"},)"
            R"("next":[{"action":"open-url","label":{"zh":"l","en":"L"},"url":"https://x.invalid"}]})");
}

}  // namespace
}  // namespace deck::installplan
