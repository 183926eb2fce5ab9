#include "recallo/memsync/trigger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace deck::recallo::memsync {
namespace {

using namespace std::chrono_literals;

PersonalStatus Status(bool search, bool generate, int64_t pending = 0, bool model = true,
                      std::string state = "idle") {
  PersonalStatus s;
  s.Settings_.SearchChats = search;
  s.Settings_.Generate = generate;
  s.PendingMessages = pending;
  s.Synthesis.ModelConfigured = model;
  s.Synthesis.State = std::move(state);
  return s;
}

// A trigger whose every step is a fake; now moves only when told.
struct Rig {
  Time now = Time::FromUnix(1800000000);
  Result<PersonalStatus> status = Status(true, true, 5);
  Result<PersonalStatus> after = Status(true, true, 5);
  int statusCalls = 0;
  bool syncFails = false;
  bool synthFails = false;
  int syncs = 0;
  int synths = 0;
  Time latest;
  bool budget = false;
  bool locked = false;
  std::vector<std::string> errors;

  TriggerOptions Options() {
    TriggerOptions o;
    o.Now = [this] { return now; };
    o.Status = [this](const Context&) { return statusCalls++ == 0 ? status : after; };
    o.Sync = [this](const Context&) -> Result<SyncReport> {
      ++syncs;
      if (syncFails) return Fail("server down");
      return SyncReport{};
    };
    o.Synthesize = [this](const Context&) -> Result<void> {
      ++synths;
      if (synthFails) return Fail("no budget");
      return {};
    };
    o.LatestChange = [this] { return latest; };
    o.BudgetSoft = [this] { return budget; };
    o.Locked = [this] { return locked; };
    o.OnError = [this](std::string_view stage, const Error& e) { errors.push_back(std::string(stage) + ": " + e.message()); };
    return o;
  }
};

TEST(Trigger, SkipReasonsInOrder) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> set;
    bool synced;
    bool synthesized;
    std::string skipped;
  };
  const Case cases[] = {
      {"locked", [](Rig& r) { r.locked = true; }, false, false, "locked"},
      {"no status", [](Rig& r) { r.status = Fail("down"); }, false, false, "status_unavailable"},
      {"both off", [](Rig& r) { r.status = Status(false, false, 5); }, false, false, "both_off"},
      {"sync fails", [](Rig& r) { r.syncFails = true; }, false, false, "sync_failed"},
      {"nothing pending", [](Rig& r) { r.after = Status(true, true, 0); }, true, false, ""},
      {"search only", [](Rig& r) { r.after = Status(true, false, 9); }, true, false, ""},
      {"second status fails: the first stands", [](Rig& r) { r.after = Fail("gone"); }, true, true, ""},
      {"no model", [](Rig& r) { r.after = Status(true, true, 5, false); }, true, false, "no_model"},
      {"already running", [](Rig& r) { r.after = Status(true, true, 5, true, "running"); }, true, false, "running"},
      {"not idle", [](Rig& r) { r.latest = r.now - 3min; }, true, false, "not_idle"},
      {"idle long enough", [](Rig& r) { r.latest = r.now - 11min; }, true, true, ""},
      {"budget", [](Rig& r) { r.budget = true; }, true, false, "budget"},
      {"synthesis fails", [](Rig& r) { r.synthFails = true; }, true, false, ""},
  };
  for (const auto& c : cases) {
    Rig rig;
    c.set(rig);
    Trigger t(rig.Options());
    TickResult res = t.Tick(Context());
    EXPECT_EQ(res.Synced, c.synced) << c.name;
    EXPECT_EQ(res.Synthesized, c.synthesized) << c.name;
    EXPECT_EQ(res.Skipped, c.skipped) << c.name;
  }
}

TEST(Trigger, ErrorsAreReportedByStage) {
  Rig rig;
  rig.syncFails = true;
  Trigger t(rig.Options());
  (void)t.Tick(Context());
  rig.syncFails = false;
  rig.synthFails = true;
  rig.statusCalls = 0;
  (void)t.Tick(Context());
  EXPECT_EQ(rig.errors, (std::vector<std::string>{"sync: server down", "synthesize: no budget"}));
}

TEST(Trigger, NotIdleThenMinGapAfterAFailedAttempt) {
  Rig rig;
  rig.latest = rig.now - 3min;
  Trigger t(rig.Options());
  TickResult first = t.Tick(Context());
  EXPECT_TRUE(first.Synced);
  EXPECT_EQ(first.Skipped, "not_idle");
  EXPECT_EQ(rig.synths, 0);

  rig.latest = Time();
  rig.synthFails = true;
  rig.statusCalls = 0;
  EXPECT_EQ(t.Tick(Context()).Skipped, "");
  EXPECT_EQ(rig.synths, 1) << "the first attempt is not held back";

  rig.synthFails = false;
  rig.now += 20min;
  rig.statusCalls = 0;
  EXPECT_EQ(t.Tick(Context()).Skipped, "min_gap") << "a failed attempt counts for the gap";
  rig.now += 11min;
  rig.statusCalls = 0;
  TickResult later = t.Tick(Context());
  EXPECT_TRUE(later.Synthesized);
  EXPECT_EQ(rig.synths, 2);
}

TEST(Trigger, KicksDuringALongTickGiveOneMoreTick) {
  std::atomic<int> ticks{0};
  std::promise<void> releaseFirst, releaseSecond;
  std::shared_future<void> first = releaseFirst.get_future().share();
  std::shared_future<void> second = releaseSecond.get_future().share();
  TriggerOptions o;
  o.Interval = 24h;  // only kicks wake it here
  o.Status = [](const Context&) -> Result<PersonalStatus> { return Status(true, false); };
  o.Sync = [&](const Context&) -> Result<SyncReport> {
    int n = ++ticks;
    if (n == 1) first.wait();
    if (n == 2) second.wait();
    return SyncReport{};
  };
  o.Synthesize = [](const Context&) -> Result<void> { return {}; };
  Trigger t(o);
  std::stop_source stop;
  std::thread loop([&] { t.Run(Context(stop.get_token())); });

  auto until = [](auto fn) {
    for (int i = 0; i < 6000 && !fn(); ++i) std::this_thread::sleep_for(10ms);
    return fn();
  };
  ASSERT_TRUE(until([&] { return ticks.load() == 1; }));
  t.Kick();
  t.Kick();
  t.Kick();
  releaseFirst.set_value();
  ASSERT_TRUE(until([&] { return ticks.load() == 2; }));
  EXPECT_FALSE(t.kickPendingForTest()) << "the three kicks were one";
  releaseSecond.set_value();
  t.Kick();
  ASSERT_TRUE(until([&] { return ticks.load() == 3; })) << "the loop still answers a kick";
  stop.request_stop();
  loop.join();
  EXPECT_EQ(ticks.load(), 3);
}

TEST(Trigger, TheIntervalTicksAndTheContextEndsTheLoop) {
  std::atomic<int> ticks{0};
  TriggerOptions o;
  o.Interval = 1ms;
  o.Status = [](const Context&) -> Result<PersonalStatus> { return Status(true, false); };
  o.Sync = [&](const Context&) -> Result<SyncReport> {
    ++ticks;
    return SyncReport{};
  };
  o.Synthesize = [](const Context&) -> Result<void> { return {}; };
  Trigger t(o);
  std::stop_source stop;
  std::thread loop([&] { t.Run(Context(stop.get_token())); });
  for (int i = 0; i < 6000 && ticks.load() < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(ticks.load(), 3);
  stop.request_stop();
  loop.join();
}

}  // namespace
}  // namespace deck::recallo::memsync
