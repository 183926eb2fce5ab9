/*
 * Drives real controllers with fake one-route plans and checks records, events, history and
 * cancellation. Fixture supplies the builder and the event sink; its blocking tool parks inside
 * Install until the run is cancelled, which lets a test hold a run in the running state without
 * sleeping. The usual order is to wait on entered, check the running run, cancel it and then call
 * Finished. Builder and sink keep a pointer to the Fixture, so it is declared before the
 * controller, whose destructor waits for the run threads.
 */
#include "installplan/controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>

namespace deck::installplan {
namespace {

using ::testing::ElementsAre;

// Blocks until ctx is cancelled and fails with its error.
deck::Result<void> UntilCancelled(const Context& ctx) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate stays false, so a stop request is what ends this wait; a deadline on ctx would
  // not.
  cv.wait(lock, ctx.token(), [] { return false; });
  return Fail(*ctx.Err());
}

// A route that installs at once, or waits for the run's cancel when told to.
class Route final : public Strategy {
 public:
  // entered, when given, is raised once the install has begun blocking.
  Route(std::string id, std::promise<void>* entered) : id_(std::move(id)), entered_(entered) {}
  deck::Result<void> Available(const Context&) override { return {}; }
  void Cleanup() override {}
  StrategyID ID() const override { return id_; }
  deck::Result<void> Install(const Context& ctx, Runtime&) override {
    if (!entered_) return {};
    // A promise can be set once, so a Fixture supports a single blocking install; a second one
    // would throw.
    entered_->set_value();
    return UntilCancelled(ctx);
  }
  deck::Result<void> Rollback(const Context&) override { return {}; }

 private:
  std::string id_;
  std::promise<void>* entered_;
};

// Builds one-route plans and records what it was asked and what it freed.
struct Fixture {
  // Runs of this tool block in their install until cancelled.
  std::string blocking;
  std::promise<void> entered;
  // Atomic because runs of different tools call Release on their own threads while the test reads
  // the count.
  std::atomic<int> released{0};
  std::mutex mu;
  std::vector<Request> asked;
  std::vector<Event> events;

  Builder builder() {
    return [this](const Context&, const Request& req) -> deck::Result<std::optional<Prepared>> {
      {
        std::lock_guard lock(mu);
        asked.push_back(req);
      }
      Prepared p;
      p.Spec.Tool = req.Tool;
      // The version given here is the one the success test expects to find in the run's Result.
      p.Spec.Verify = [](const Context&) -> deck::Result<Verified> { return Verified{"1.0.0", "/x/bin/tool"}; };
      // Only the blocking tool's route gets the promise; other tools install at once.
      auto r = std::make_shared<Route>("npm", req.Tool == blocking ? &entered : nullptr);
      p.Plan.Tool = req.Tool;
      p.Plan.Steps.push_back(Step{r->ID(), {"因为", "because"}});
      p.Strategies[r->ID()] = r;
      // Returns at once, so a pause asked for through Deps costs the test no time.
      p.Deps.Sleep = [](const Context&, nanoseconds) -> deck::Result<void> { return {}; };
      p.Release = [this] { ++released; };
      return p;
    };
  }
  EventSink sink() {
    return [this](const Event& e) {
      std::lock_guard lock(mu);
      events.push_back(e);
    };
  }
};

RunInfo Finished(Controller& c, const std::string& id) {
  // Waits without a deadline. Wait returns after the finishing event has gone through the sink, so
  // callers may read what the sink stored right afterwards.
  auto [info, err] = c.Wait(Context(), id);
  EXPECT_FALSE(err);
  EXPECT_TRUE(finished(info.State)) << info.State;
  return info;
}

TEST(ControllerTest, RunSucceedsAndSendsTheFinishingEventLast) {
  Fixture f;
  Controller* self = nullptr;
  // What the finishing event's listener saw when it arrived.
  std::optional<RunInfo> seen;
  int released_at_finish = -1;
  // Starts out as an error so that the check below fails if the sink never gets as far as calling
  // Start.
  std::optional<deck::Error> next_err = deck::Error("not started");
  auto sink = f.sink();
  Controller c(Context(), f.builder(), [&](const Event& e) {
    sink(e);
    // The run started below succeeds too and comes back through this sink; without the check on
    // seen, each success would start yet another run.
    if (e.Kind != KindSucceeded || seen) return;
    // Calling back into the controller from the sink works because the event is sent with no lock
    // held.
    seen = self->Get(e.RunID);
    released_at_finish = f.released;
    next_err = self->Start(Request{"claude"}).second;
  });
  self = &c;
  FakeClock clock;
  c.SetClock([&] { return clock.Now(); });

  auto [started, err] = c.Start(Request{"claude"});
  ASSERT_FALSE(err);
  // The fake clock reads 1700000000000 ms here, and the counter is 1 for the first run.
  EXPECT_EQ(started.ID, "ip-1700000000000-1");
  RunInfo done = Finished(c, started.ID);
  EXPECT_EQ(done.State, StateSucceeded);
  ASSERT_TRUE(done.Result);
  EXPECT_EQ(done.Result->Version, "1.0.0");
  ASSERT_TRUE(done.Plan);
  EXPECT_EQ(done.Plan->Steps.at(0).ID, "npm");
  ASSERT_TRUE(done.Last);
  EXPECT_EQ(done.Last->Kind, KindSucceeded);

  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->State, StateSucceeded);
  EXPECT_TRUE(seen->Result);
  EXPECT_EQ(released_at_finish, 1);
  EXPECT_FALSE(next_err) << "the tool was still busy when its finishing event arrived";

  // Events come in order with one finishing event, the last of the first run.
  auto latest = c.Latest("claude");
  ASSERT_TRUE(latest);
  // This is the run started from inside the sink. It has to end before the events are read, or it
  // could still be adding to them.
  Finished(c, latest->ID);
  std::lock_guard lock(f.mu);
  std::vector<Event> first;
  for (const auto& e : f.events)
    if (e.RunID == started.ID) first.push_back(e);
  ASSERT_FALSE(first.empty());
  // Numbering starts at 1 for each run, and holding back the finishing event must not disturb it:
  // index 0 has Seq 1, index 1 has Seq 2.
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i].Seq, static_cast<int64_t>(i + 1));
  EXPECT_EQ(first.back().Kind, KindSucceeded);
}

TEST(ControllerTest, OneUnfinishedRunPerTool) {
  Fixture f;
  f.blocking = "gemini";
  Controller c(Context(), f.builder(), f.sink());
  FakeClock clock;
  c.SetClock([&] { return clock.Now(); });

  auto [first, err] = c.Start(Request{"gemini"});
  ASSERT_FALSE(err);
  // From here on the run is known to be inside Install, so its state is running and no longer
  // preparing.
  f.entered.get_future().wait();
  // Asks for another starting route, to show that the refusal depends on the tool and not on the
  // rest of the request.
  auto [again, busy] = c.Start(Request{"gemini", "bun"});
  ASSERT_TRUE(busy);
  EXPECT_TRUE(busy->Is(ErrAlreadyInstalling()));
  EXPECT_EQ(busy->message(), "installplan: this tool is already being installed");
  EXPECT_EQ(again.ID, first.ID);
  EXPECT_EQ(again.State, StateRunning);

  // A different tool is not held up by the blocked one.
  auto [other, other_err] = c.Start(Request{"codex"});
  ASSERT_FALSE(other_err);
  // Same millisecond, next counter value.
  EXPECT_EQ(other.ID, "ip-1700000000000-2");
  Finished(c, other.ID);

  std::vector<std::string> active;
  for (const auto& r : c.Active()) active.push_back(r.ID);
  EXPECT_THAT(active, ElementsAre(first.ID));
  // Retry of an unfinished run is refused as well and hands back the record of that run.
  auto [retried, retry_busy] = c.Retry(first.ID, "npm");
  EXPECT_TRUE(retry_busy && retry_busy->Is(ErrAlreadyInstalling()));
  EXPECT_EQ(retried.ID, first.ID);

  // Cancelling the running run ends it cancelled after its rollback.
  EXPECT_TRUE(c.Cancel(first.ID));
  RunInfo done = Finished(c, first.ID);
  EXPECT_EQ(done.State, StateCancelled);
  ASSERT_TRUE(done.Result);
  EXPECT_TRUE(done.Result->Cancelled);
  // The run has finished by now, so there is nothing left to stop and Cancel answers false.
  EXPECT_FALSE(c.Cancel(first.ID));
  EXPECT_EQ(c.Get(first.ID)->State, StateCancelled);
  std::lock_guard lock(f.mu);
  std::vector<std::string> tail;
  for (const auto& e : f.events)
    if (e.RunID == first.ID) tail.push_back(e.Stage + "/" + e.Kind);
  ASSERT_GE(tail.size(), 2u);
  // The rollback is reported before the finishing event, which stays last.
  EXPECT_EQ(tail[tail.size() - 2], "rollback/stage");
  EXPECT_EQ(tail.back(), "done/cancelled");
  // One release for codex and one for gemini. The refused Start and Retry created no run, so they
  // add nothing.
  EXPECT_EQ(f.released, 2);
}

TEST(ControllerTest, HistoryKeepsTwentyAndStopsAtAnUnfinishedOldest) {
  Fixture f;
  Controller c(Context(), f.builder(), nullptr);
  std::vector<std::string> ids;
  // The 21st start makes the history one too long, and t0, finished by then, is dropped; t1 to t20
  // remain.
  for (int i = 0; i < 21; ++i) {
    auto [info, err] = c.Start(Request{"t" + std::to_string(i)});
    ASSERT_FALSE(err);
    Finished(c, info.ID);
    ids.push_back(info.ID);
  }
  EXPECT_FALSE(c.Get(ids[0]));
  EXPECT_FALSE(c.Latest("t0"));
  for (int i = 1; i < 21; ++i) EXPECT_TRUE(c.Get(ids[i])) << i;

  // A blocked run becomes the oldest once twenty newer runs pushed the rest out.
  Fixture g;
  g.blocking = "slow";
  Controller d(Context(), g.builder(), nullptr);
  auto [slow, err] = d.Start(Request{"slow"});
  ASSERT_FALSE(err);
  g.entered.get_future().wait();
  // With slow at the front and q0 to q20 behind it, the history holds 22 runs, two above the
  // limit, because trimming does not step over an unfinished run.
  for (int i = 0; i < 21; ++i) Finished(d, d.Start(Request{"q" + std::to_string(i)}).first.ID);
  EXPECT_TRUE(d.Get(slow.ID));
  EXPECT_TRUE(d.Latest("q0")) << "the trim stops at the unfinished oldest run";
  EXPECT_TRUE(d.Cancel(slow.ID));
  Finished(d, slow.ID);
  // This start brings the history to 23 runs. The oldest is finished now, so slow, q0 and q1 go,
  // leaving q2 to q20 and last, which makes 20.
  Finished(d, d.Start(Request{"last"}).first.ID);
  EXPECT_FALSE(d.Get(slow.ID));
  EXPECT_FALSE(d.Latest("q0"));
  EXPECT_TRUE(d.Latest("q2"));
}

// Covers the ways a run can end without reaching Run: the builder fails, returns no plan, or is
// cancelled. Each must still give a finished record and exactly one event. An empty text means
// that the event's text is not compared, and cls is not looked at for the cancelled case.
TEST(ControllerTest, BuilderWithoutAPlan) {
  struct Case {
    const char* name;
    Builder build;
    bool cancel_first;
    std::string_view state;
    ErrClass cls;
    std::string text;
  };
  Error busy;
  busy.Class = ClassUnavailable;
  busy.Title = {"忙", "Busy"};
  busy.Reason = {"原因", "Another install is going"};
  busy.Detail = "lock held";
  std::vector<Case> cases = {
      {"engine error", [&](const Context&, const Request&) -> deck::Result<std::optional<Prepared>> { return Fail(busy.ToError()); },
       false, StateFailed, "unavailable", "Busy"},
      {"plain error", [](const Context&, const Request&) -> deck::Result<std::optional<Prepared>> { return Fail("disk on fire"); },
       false, StateFailed, "unknown", ""},
      {"nothing", [](const Context&, const Request&) -> deck::Result<std::optional<Prepared>> { return std::nullopt; },
       false, StateFailed, "unknown", "Cannot start the install"},
      {"cancelled while preparing",
       [](const Context& ctx, const Request&) -> deck::Result<std::optional<Prepared>> {
         // The builder returns an ordinary failure here; the run counts as cancelled because its
         // context has ended.
         return Fail(UntilCancelled(ctx).error());
       },
       true, StateCancelled, "", "Cancelled"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f;
    Controller c(Context(), tc.build, f.sink());
    auto [info, err] = c.Start(Request{"gemini"});
    ASSERT_FALSE(err);
    if (tc.cancel_first) {
      // Cannot come too late: this builder blocks until the cancel arrives, so the run is still
      // preparing.
      EXPECT_TRUE(c.Cancel(info.ID));
    }
    RunInfo done = Finished(c, info.ID);
    EXPECT_EQ(done.State, tc.state);
    EXPECT_FALSE(done.Plan);
    EXPECT_FALSE(done.FinishedAt.IsZero());
    ASSERT_TRUE(done.Result);
    std::lock_guard lock(f.mu);
    // With no plan there are no progress events, so the finishing event is the sole one.
    ASSERT_EQ(f.events.size(), 1u);
    const Event& e = f.events[0];
    EXPECT_EQ(e.RunID, info.ID);
    EXPECT_EQ(e.Tool, "gemini");
    EXPECT_EQ(e.Stage, StageDone);
    EXPECT_EQ(e.Percent, -1);
    if (!tc.text.empty()) {
      EXPECT_EQ(e.Text.EN, tc.text);
    }
    if (tc.state == StateCancelled) {
      EXPECT_TRUE(done.Result->Cancelled);
      EXPECT_EQ(e.Kind, KindCancelled);
      continue;
    }
    EXPECT_EQ(e.Kind, KindFailed);
    ASSERT_TRUE(done.Result->Failure);
    EXPECT_EQ(done.Result->Failure->Class, tc.cls);
    ASSERT_EQ(done.Result->Failure->Next.size(), 1u);
    EXPECT_EQ(done.Result->Failure->Next[0], (NextStep{"retry", {"重试", "Retry"}, "", ""}));
    ASSERT_TRUE(e.Failure);
    EXPECT_EQ(e.Failure->Title, done.Result->Failure->Title);
  }
}

TEST(ControllerTest, RetryKeepsTheExclusionsAndLatestFindsFailedRuns) {
  Fixture f;
  Controller c(Context(), f.builder(), nullptr);
  // The empty second field leaves the starting route open; the exclusion is what Retry has to
  // carry over.
  auto [first, err] = c.Start(Request{"claude", "", {"winget"}});
  ASSERT_FALSE(err);
  Finished(c, first.ID);
  auto [again, retry_err] = c.Retry(first.ID, "npm");
  ASSERT_FALSE(retry_err);
  EXPECT_NE(again.ID, first.ID);
  Finished(c, again.ID);
  EXPECT_EQ(again.Request.From, "npm");
  EXPECT_THAT(again.Request.Exclude, ElementsAre("winget"));
  {
    std::lock_guard lock(f.mu);
    // Checks what reached the builder, not just what the record says.
    ASSERT_EQ(f.asked.size(), 2u);
    EXPECT_EQ(f.asked[1].From, "npm");
    EXPECT_THAT(f.asked[1].Exclude, ElementsAre("winget"));
  }
  EXPECT_EQ(c.Get(first.ID)->Request.From, "") << "the old record is left as it was";
  EXPECT_EQ(c.Latest("claude")->ID, again.ID);
  EXPECT_FALSE(c.Latest("codex"));

  // The counter is raised before its first use, so no run gets the number 0 and this ID stays
  // unknown.
  EXPECT_EQ(c.Retry("ip-0-0", "npm").second->message(), "installplan: unknown run");
  EXPECT_EQ(c.Wait(Context(), "ip-0-0").second->message(), "installplan: unknown run");
  EXPECT_EQ(c.Start(Request{}).second->message(), "installplan: tool is required");
  EXPECT_FALSE(c.Cancel("ip-0-0"));

  Controller failing(Context(), [](const Context&, const Request&) -> deck::Result<std::optional<Prepared>> {
    return Fail("no");
  }, nullptr);
  auto [bad, bad_err] = failing.Start(Request{"aider"});
  Finished(failing, bad.ID);
  // A run that failed before it had a plan is kept in the history like the others.
  EXPECT_EQ(failing.Latest("aider")->State, StateFailed);
}

TEST(ControllerTest, WaitEndsWithItsContext) {
  Fixture f;
  f.blocking = "gemini";
  Controller c(Context(), f.builder(), nullptr);
  auto [info, err] = c.Start(Request{"gemini"});
  f.entered.get_future().wait();
  std::stop_source stop;
  // Stopped before Wait is called, so the wait returns at once with the run's current record and
  // the context's error.
  stop.request_stop();
  auto [seen, wait_err] = c.Wait(Context(stop.get_token()), info.ID);
  ASSERT_TRUE(wait_err);
  EXPECT_TRUE(wait_err->Is(ErrContextCanceled()));
  EXPECT_EQ(seen.State, StateRunning);
  // Nobody requests a stop here; the deadline alone ends the wait, and its error differs from the
  // one for a cancel. The run itself is still blocked, and the controller's destructor is what
  // cancels it at the end of the test.
  auto [late, late_err] = c.Wait(Context().WithTimeout(std::chrono::milliseconds(1)), info.ID);
  EXPECT_TRUE(late_err && late_err->Is(ErrContextDeadlineExceeded()));
}

TEST(ControllerTest, BaseContextCancelReachesRuns) {
  Fixture f;
  f.blocking = "gemini";
  std::stop_source base;
  Controller c(Context(base.get_token()), f.builder(), nullptr);
  auto [info, err] = c.Start(Request{"gemini"});
  f.entered.get_future().wait();
  // Cancel is not called: the stop has to travel from the base context to the run's own stop
  // source.
  base.request_stop();
  EXPECT_EQ(Finished(c, info.ID).State, StateCancelled);
}

TEST(ControllerTest, RecordJSON) {
  RunInfo r;
  r.ID = "ip-1-1";
  r.Tool = "gemini";
  r.State = std::string(StateRunning);
  r.StartedAt = Time::FromUnixMilli(1700000000120);
  // From and Exclude stay empty, as do Plan, Last and Result, so the expected text has no keys for
  // them, while finishedAt shows the zero time.
  r.Request = Request{"gemini"};
  nlohmann::ordered_json j = r;
  EXPECT_EQ(j.dump(), R"({"id":"ip-1-1","tool":"gemini","state":"running","startedAt":"2023-11-14T22:13:20.12Z",)"
                      R"("finishedAt":"0001-01-01T00:00:00Z","request":{"tool":"gemini"}})");
  // With all fields set, the keys follow the order in which to_json writes them.
  nlohmann::ordered_json req = Request{"gemini", "npm", {"winget"}};
  EXPECT_EQ(req.dump(), R"({"tool":"gemini","from":"npm","exclude":["winget"]})");
}

}  // namespace
}  // namespace deck::installplan
