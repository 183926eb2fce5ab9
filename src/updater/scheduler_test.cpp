/*
 * Tests the scheduler with hand-fired timers instead of real waits, and its saved state through
 * real files in a temporary folder. ManualTimers records the delays the loop asks for and keeps
 * the newest fire callback, so a test waits for an arming, fires it and waits for the next one or
 * for the check function to report. After a firing the loop arms again only once tick has
 * returned, so the next arming also proves that the tick is over. RunNow runs the check on the
 * test's own thread, beside the loop.
 */
#include "updater/scheduler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/testutil.h"

namespace deck::updater {
namespace {

using namespace std::chrono_literals;
constexpr auto kBound = 10s;  // only reached when something is broken

// Timers that fire only when the test says so; remembers every arming.
class ManualTimers {
 public:
  TimerFactory Factory() {
    return [this](std::chrono::nanoseconds after, std::function<void()> fire) -> std::unique_ptr<Timer> {
      std::lock_guard lock(mu_);
      armed_.push_back(after);
      // Only the newest callback is kept; the scheduler would ignore an older one anyway, its
      // number being out of date.
      fire_ = std::move(fire);
      cv_.notify_all();
      return std::make_unique<Manual>();
    };
  }
  // Waits until n timers were armed; false on time-out.
  bool WaitArmed(size_t n) {
    // armed_ never shrinks, so n counts the armings since the object was made, across a restart of
    // the loop too.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound, [&] { return armed_.size() >= n; });
  }
  std::vector<std::chrono::nanoseconds> Armed() {
    std::lock_guard lock(mu_);
    return armed_;
  }
  // Call after WaitArmed(1): before the first arming fire_ is empty and calling it throws. The
  // callback runs outside the lock, so the loop it wakes can arm the next timer at once.
  void FireLatest() {
    std::function<void()> fire;
    {
      std::lock_guard lock(mu_);
      fire = fire_;
    }
    fire();
  }

 private:
  // With no deadline the loop waits without limit: it wakes for the fire callback, a policy change
  // or a stop.
  struct Manual final : Timer {
    std::optional<std::chrono::steady_clock::time_point> Deadline() const override { return std::nullopt; }
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::chrono::nanoseconds> armed_;
  std::function<void()> fire_;
};

CheckSummary WithSelf(const std::string& latest, bool available) {
  CheckSummary s;
  s.checkedAt = Time::FromUnix(1700000000);
  s.selfUpdate = UpdateInfoLite{"deck", "0.1.0", latest, available};
  return s;
}

// The interval is the factor times the hours in double precision, truncated
// to whole nanoseconds, so it may fall a nanosecond short of the exact span.
void ExpectSpan(std::chrono::nanoseconds got, std::chrono::nanoseconds want) {
  EXPECT_LE(got, want);
  EXPECT_GE(got, want - 1us);
}

std::string PolicyFile(const testutil::TempDir& dir) { return JoinPath(dir.path(), kPolicyFileName); }

TEST(Scheduler, DefaultsWithoutAFile) {
  testutil::TempDir dir;
  auto s = InitScheduler(dir.path());
  auto st = s->State();
  EXPECT_TRUE(st.policy.enabled);
  EXPECT_EQ(st.policy.intervalHours, 24);
  EXPECT_FALSE(st.lastCheckAt);
  EXPECT_FALSE(st.lastSummary);
  EXPECT_EQ(ToJSON(st).dump(), R"({"policy":{"enabled":true,"intervalHours":24}})");
  // Loading without a file must not create one.
  EXPECT_FALSE(Exists(PolicyFile(dir)));
}

TEST(Scheduler, LoadingFiles) {
  struct Case {
    std::string name;
    std::string file;
    bool enabled;
    int64_t hours;
    bool hasSummary;
  };
  // Zero hours reset the whole policy, so enabled turns true again, while the summary survives. In
  // the last case the text "yes" makes the file unreadable as a whole, so the valid 6 is lost too
  // and 24 stands.
  const std::vector<Case> cases = {
      {"off with zero hours resets the policy", R"({"policy":{"enabled":false,"intervalHours":0},"lastCheckAt":"2026-01-02T03:04:05Z","lastSummary":{"checkedAt":"2026-01-02T03:04:00Z","errorCount":0}})",
       true, 24, true},
      {"a saved policy", R"({"policy":{"enabled":false,"intervalHours":6}})", false, 6, false},
      {"a huge interval is kept", R"({"policy":{"enabled":true,"intervalHours":9000000000000}})", true, 9000000000000,
       false},
      {"not JSON", "{{{", true, 24, false},
      {"a wrong kind", R"({"policy":{"enabled":"yes","intervalHours":6}})", true, 24, false},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir;
    ASSERT_TRUE(atomicfile::WriteFile(PolicyFile(dir), c.file, 0644));
    auto st = InitScheduler(dir.path())->State();
    EXPECT_EQ(st.policy.enabled, c.enabled) << c.name;
    EXPECT_EQ(st.policy.intervalHours, c.hours) << c.name;
    EXPECT_EQ(st.lastSummary.has_value(), c.hasSummary) << c.name;
    // Loading never writes.
    EXPECT_EQ(*ReadFile(PolicyFile(dir)), c.file) << c.name;
  }
}

TEST(Scheduler, SetPolicyValidatesAndSavesCompact) {
  testutil::TempDir dir;
  auto s = InitScheduler(dir.path());
  // 0 is refused before anything is stored, so neither the file nor the policy in memory changes.
  auto bad = s->SetPolicy(true, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "updater: intervalHours must be >= 1, got 0");
  EXPECT_FALSE(Exists(PolicyFile(dir)));
  EXPECT_EQ(s->State().policy.intervalHours, 24);

  ASSERT_TRUE(s->SetPolicy(false, 6));
  EXPECT_EQ(*ReadFile(PolicyFile(dir)), R"({"policy":{"enabled":false,"intervalHours":6}})");
  struct stat st {};
  ASSERT_EQ(::stat(PolicyFile(dir).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto again = InitScheduler(dir.path())->State();
  EXPECT_FALSE(again.policy.enabled);
  EXPECT_EQ(again.policy.intervalHours, 6);
}

TEST(Scheduler, JitterIsFixedPerSeed) {
  EXPECT_EQ(fnv1a32(""), 2166136261u);
  EXPECT_EQ(fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(fnv1a32("/usr/bin/kavra-deck"), fnv1a32("/usr/bin/kavra-deck"));
  EXPECT_NE(fnv1a32("/usr/bin/kavra-deck"), fnv1a32("/opt/kavra-deck"));
  EXPECT_DOUBLE_EQ(jitterFactor(1500), 1.05);
  // Only the remainder by 2000 counts: 3500 leaves 1500, hence the same factor as above.
  EXPECT_DOUBLE_EQ(jitterFactor(3500), 1.05);
  EXPECT_DOUBLE_EQ(jitterFactor(0), 0.9);
  EXPECT_NEAR(jitterFactor(1999), 1.0999, 1e-12);
  EXPECT_EQ(jitterSeed(), jitterSeed());

  testutil::TempDir dir;
  Scheduler s(PolicyFile(dir));
  s.setJitterSeed(1500);
  // 24 h x 1.05 = 25.2 h, which is 25 h 12 min.
  ExpectSpan(s.nextInterval(), 25h + 12min);
}

TEST(Scheduler, ArmsAtMostAYear) {
  testutil::TempDir dir;
  Scheduler s(PolicyFile(dir));
  s.setJitterSeed(1000);  // factor 1.0
  State st;
  st.policy.intervalHours = INT64_MAX / 2;  // would overflow the nanosecond count
  s.loadState(st);
  EXPECT_EQ(s.nextInterval(), std::chrono::hours(kMaxArmedIntervalHours));
  EXPECT_EQ(s.State().policy.intervalHours, INT64_MAX / 2);  // the policy keeps its number
  // A million hours is a valid policy and is saved as given; only the armed time is cut to 8760
  // hours.
  ASSERT_TRUE(s.SetPolicy(true, 1'000'000));
  EXPECT_EQ(s.nextInterval(), std::chrono::hours(kMaxArmedIntervalHours));
  EXPECT_EQ(*ReadFile(PolicyFile(dir)), R"({"policy":{"enabled":true,"intervalHours":1000000}})");
  // SetPolicy would refuse -5, so it is put in directly; nextInterval counts it as 1 hour.
  st.policy.intervalHours = -5;
  s.loadState(st);
  EXPECT_EQ(s.nextInterval(), 1h);
}

TEST(Scheduler, LoopChecksAfterTheFirstDelayThenEachInterval) {
  testutil::TempDir dir;
  ManualTimers timers;
  Scheduler s(PolicyFile(dir));
  s.setTimerFactory(timers.Factory());
  s.setJitterSeed(1500);
  std::atomic<int> checks{0};
  std::promise<CheckSummary> told;
  // A promise takes one value only, so the test fires the timer once.
  s.OnUpdatesAvailable([&](const CheckSummary& sum) { told.set_value(sum); });
  s.Start(Context(), [&](const Context&) -> Result<std::optional<CheckSummary>> {
    ++checks;
    return WithSelf("9.9.9", true);
  });
  ASSERT_TRUE(timers.WaitArmed(1));
  EXPECT_EQ(timers.Armed()[0], 90s);
  timers.FireLatest();
  // The future may be taken after the firing, as the promise keeps a value that is already set.
  auto fut = told.get_future();
  ASSERT_EQ(fut.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(fut.get().selfUpdate->latestVersion, "9.9.9");
  ASSERT_TRUE(timers.WaitArmed(2));
  ExpectSpan(timers.Armed()[1], 25h + 12min);
  EXPECT_EQ(checks.load(), 1);

  // A policy change re-arms from now for the new interval, without a check.
  ASSERT_TRUE(s.SetPolicy(true, 1));
  ASSERT_TRUE(timers.WaitArmed(3));
  // 1 h x 1.05 = 63 min.
  ExpectSpan(timers.Armed()[2], 63min);
  EXPECT_EQ(checks.load(), 1);
  s.Stop();
  auto st = s.State();
  ASSERT_TRUE(st.lastSummary);
  ASSERT_TRUE(st.lastCheckAt);
}

TEST(Scheduler, PolicyOffSkipsTheTickButRunNowChecks) {
  testutil::TempDir dir;
  ManualTimers timers;
  Scheduler s(PolicyFile(dir));
  s.setTimerFactory(timers.Factory());
  // Set before Start, so no re-arm is queued and the first arming is the 90 s one.
  ASSERT_TRUE(s.SetPolicy(false, 2));
  std::atomic<int> checks{0};
  std::atomic<int> told{0};
  s.OnUpdatesAvailable([&](const CheckSummary&) { ++told; });
  s.Start(Context(), [&](const Context&) -> Result<std::optional<CheckSummary>> {
    ++checks;
    return WithSelf("9.9.9", true);
  });
  ASSERT_TRUE(timers.WaitArmed(1));
  timers.FireLatest();
  ASSERT_TRUE(timers.WaitArmed(2));  // the timer keeps cycling
  // The second arming comes after the skipped tick has ended, so a check it had run would be
  // counted by now.
  EXPECT_EQ(checks.load(), 0);
  auto now = s.RunNow(Context());
  ASSERT_TRUE(now);
  ASSERT_TRUE(*now);
  EXPECT_EQ(checks.load(), 1);
  EXPECT_EQ(told.load(), 0);  // RunNow never calls back
  s.Stop();
}

TEST(Scheduler, AFailedCheckKeepsTheLastSummaryAndMovesTheTime) {
  testutil::TempDir dir;
  Scheduler s(PolicyFile(dir));
  // Before Start no check function is set, so the call fails without recording a check.
  EXPECT_EQ(s.RunNow(Context()).error().message(), "updater: no check function wired");
  // A plain bool is enough: no timer is fired, so the check runs only on this thread, through
  // RunNow.
  bool fail = false;
  ManualTimers timers;
  s.setTimerFactory(timers.Factory());
  s.Start(Context(), [&](const Context&) -> Result<std::optional<CheckSummary>> {
    if (fail) return Fail(Error("offline"));
    return WithSelf("1.0.0", false);
  });
  ASSERT_TRUE(s.RunNow(Context()));
  auto first = s.State();
  ASSERT_TRUE(first.lastCheckAt);
  // From here the check fails. The loop below waits for the clock to move, or the two check times
  // could be equal.
  fail = true;
  while (Now() == *first.lastCheckAt) std::this_thread::yield();
  auto r = s.RunNow(Context());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "offline");
  auto second = s.State();
  ASSERT_TRUE(second.lastSummary);
  EXPECT_EQ(second.lastSummary->selfUpdate->latestVersion, "1.0.0");
  EXPECT_GT(*second.lastCheckAt, *first.lastCheckAt);
  // The file pairs the old summary with the time of the failed check.
  auto file = nlohmann::ordered_json::parse(*ReadFile(PolicyFile(dir)));
  EXPECT_EQ(file["lastSummary"]["selfUpdate"]["latestVersion"], "1.0.0");
  EXPECT_EQ(file["lastCheckAt"], FormatRFC3339Nano(*second.lastCheckAt));
  s.Stop();
  // The check function stays after Stop.
  fail = false;
  EXPECT_TRUE(s.RunNow(Context()));
}

// Two callers at once share one run of the check function, in success and in failure.
TEST(Scheduler, ConcurrentChecksShareOneRun) {
  for (bool fails : {false, true}) {
    testutil::TempDir dir;
    Scheduler s(PolicyFile(dir));
    ManualTimers timers;
    s.setTimerFactory(timers.Factory());
    // A good summary from before, which a failing shared run leaves in place.
    State before;
    before.lastSummary = WithSelf("1.5.0", true);
    s.loadState(before);
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    bool release = false;
    std::atomic<int> runs{0};
    s.Start(Context(), [&](const Context&) -> Result<std::optional<CheckSummary>> {
      // Only the first run blocks. If sharing broke, a second run would return at once and show as
      // a count of 2 rather than as a hang.
      if (++runs == 1) {
        std::unique_lock lock(mu);
        entered = true;
        cv.notify_all();
        cv.wait_for(lock, kBound, [&] { return release; });
      }
      if (fails) return Fail(Error("hub down"));
      return WithSelf("2.0.0", true);
    });

    auto first = std::async(std::launch::async, [&] { return s.runChecked(Context()); });
    {
      std::unique_lock lock(mu);
      // Once entered is set the first run is in flight, so the second caller has to find it.
      ASSERT_TRUE(cv.wait_for(lock, kBound, [&] { return entered; }));
    }
    auto second = std::async(std::launch::async, [&] { return s.runChecked(Context()); });
    // The second caller is waiting on the first run; give it every chance to start its own.
    for (int i = 0; i < 100 && second.wait_for(1ms) != std::future_status::ready; ++i) {
    }
    {
      // release is set under mu, so the check can't miss the wake-up between its test and its
      // wait.
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    auto a = first.get();
    auto b = second.get();
    EXPECT_EQ(runs.load(), 1) << fails;
    if (fails) {
      ASSERT_TRUE(a.err);
      ASSERT_TRUE(b.err);
      EXPECT_EQ(b.err->message(), "hub down");
      // The runner returns only its own failure, while the waiter gets the stored summary, 1.5.0,
      // beside the error.
      EXPECT_FALSE(a.summary);
      ASSERT_TRUE(b.summary);
      EXPECT_EQ(b.summary->selfUpdate->latestVersion, "1.5.0");
    } else {
      EXPECT_FALSE(a.err);
      EXPECT_FALSE(b.err);
      EXPECT_EQ(a.summary->selfUpdate->latestVersion, "2.0.0");
      EXPECT_EQ(b.summary->selfUpdate->latestVersion, "2.0.0");
    }
    s.Stop();
  }
}

TEST(Scheduler, StartTwiceAndStopWithoutStart) {
  testutil::TempDir dir;
  Scheduler s(PolicyFile(dir));
  s.Stop();  // returns at once
  ManualTimers timers;
  s.setTimerFactory(timers.Factory());
  // Tells which check function ran; RunNow calls it on this thread, so a plain int will do.
  int which = 0;
  s.Start(Context(), [&](const Context&) -> Result<std::optional<CheckSummary>> {
    which = 1;
    return std::optional<CheckSummary>();
  });
  s.Start(Context(), [&](const Context&) -> Result<std::optional<CheckSummary>> {
    which = 2;
    return std::optional<CheckSummary>();
  });
  ASSERT_TRUE(timers.WaitArmed(1));
  ASSERT_TRUE(s.RunNow(Context()));
  // The second Start returned early and left the first function in place.
  EXPECT_EQ(which, 1);
  s.Stop();
  s.Stop();
  // A stopped scheduler starts again.
  s.Start(Context(), [&](const Context&) -> Result<std::optional<CheckSummary>> {
    which = 3;
    return std::optional<CheckSummary>();
  });
  // Two armings in all, one by each loop, as no timer was fired.
  ASSERT_TRUE(timers.WaitArmed(2));
  ASSERT_TRUE(s.RunNow(Context()));
  EXPECT_EQ(which, 3);
}

TEST(Scheduler, TheOwnersCancellationEndsTheLoopAndItsCheck) {
  testutil::TempDir dir;
  ManualTimers timers;
  Scheduler s(PolicyFile(dir));
  s.setTimerFactory(timers.Factory());
  std::stop_source owner;
  std::promise<bool> saw_cancel;
  std::promise<void> entered;
  s.Start(Context(owner.get_token()), [&](const Context& ctx) -> Result<std::optional<CheckSummary>> {
    // A second call would throw, since a promise can be set once; the timer is fired only once.
    entered.set_value();
    // Blocks like a slow request until the loop's context ends.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate stays false, so only the stop or kBound ends the wait.
    cv.wait_for(lock, ctx.token(), kBound, [] { return false; });
    saw_cancel.set_value(ctx.Done());
    return Fail(Error("canceled"));
  });
  ASSERT_TRUE(timers.WaitArmed(1));
  timers.FireLatest();
  ASSERT_EQ(entered.get_future().wait_for(kBound), std::future_status::ready);
  // Cancels through the owner's token alone: Stop has not been called yet when the check sees it.
  owner.request_stop();
  auto fut = saw_cancel.get_future();
  ASSERT_EQ(fut.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(fut.get());
  s.Stop();
}

// Looks at the deadline and does not wait for it. The timer's now() + 5 ms was taken earlier, so
// it can't exceed the same sum taken later.
TEST(Scheduler, RealTimersFire) {
  auto timer = RealTimers()(5ms, [] {});
  ASSERT_TRUE(timer->Deadline());
  EXPECT_LE(*timer->Deadline(), std::chrono::steady_clock::now() + 5ms);
}

TEST(Scheduler, SummaryJSON) {
  CheckSummary s;
  s.checkedAt = Time::FromUnix(1700000000);
  // An errorCount of 0 is still written, while the absent self update and the empty tool list
  // leave no key.
  EXPECT_EQ(ToJSON(s).dump(), R"({"checkedAt":"2023-11-14T22:13:20Z","errorCount":0})");
  EXPECT_FALSE(s.HasAvailable());
  s.toolUpdates.push_back({"codex", "0.1", "0.2", true});
  EXPECT_TRUE(s.HasAvailable());
  // A round trip: the policy, the time and the nested summary have to come back through
  // StateFromJSON.
  auto back = StateFromJSON(ToJSON(State{Policy{false, 3}, Time::FromUnix(5), s}));
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->lastSummary);
  EXPECT_EQ(back->lastSummary->toolUpdates.at(0).name, "codex");
  EXPECT_EQ(*back->lastCheckAt, Time::FromUnix(5));
  EXPECT_FALSE(back->policy.enabled);
}

TEST(Std, InitStdMakesBothAndReplacesAStartedOne) {
  testutil::TempDir dir;
  // Clears what an earlier test in the same process may have left.
  ResetStd();
  EXPECT_FALSE(Std());
  EXPECT_FALSE(StdHistory());
  InitStd(dir.path());
  auto first = Std();
  ASSERT_TRUE(first);
  ASSERT_TRUE(StdHistory());
  ManualTimers timers;
  first->setTimerFactory(timers.Factory());
  first->Start(Context(), [](const Context&) -> Result<std::optional<CheckSummary>> { return std::nullopt; });
  ASSERT_TRUE(timers.WaitArmed(1));
  InitStd(dir.path());
  EXPECT_NE(Std(), first);
  // The replaced scheduler was stopped: starting it again arms a new first timer.
  first->Start(Context(), [](const Context&) -> Result<std::optional<CheckSummary>> { return std::nullopt; });
  // Start does nothing while running_ is set, so a second arming shows that Stop ran.
  ASSERT_TRUE(timers.WaitArmed(2));
  first->Stop();
  ResetStd();
  EXPECT_FALSE(Std());
}

}  // namespace
}  // namespace deck::updater
