/*
 * Drives the engine with a hand-set clock and an editable session list, so limits of minutes are
 * tested without waiting. Most cases change a session, advance the time with step and look at the
 * notices of that one pass. They cover the climb of the stuck levels, the arming of the done
 * notice, and when memory is kept or lost. The last test alone uses the real loop and its thread.
 */
#include "notify/rules/rules.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/fmt.h"

namespace deck::notify::rules {
namespace {

using namespace std::chrono_literals;

// The engine's callbacks hold the address of this object, so a Rig must stay where it was built.
// The engine is declared last and therefore destroyed first, while the lists it reads still exist.
struct Rig {
  Time now = Time::FromUnix(1'800'000'000);
  std::vector<livesession::LiveSession> sessions;
  std::vector<Event> published;
  std::unique_ptr<Engine> engine;

  Rig() {
    engine = NewEngine(DefaultConfig(), [this] { return sessions; },
                       [this](const Context&, const Event& e) {
                         published.push_back(e);
                         return 1;
                       });
    engine->SetClock([this] { return now; });
  }
  // The returned reference points into the vector, so another add may invalidate it.
  livesession::LiveSession& add(std::string path) {
    livesession::LiveSession s;
    s.TranscriptPath = std::move(path);
    s.SessionID = "sid-" + s.TranscriptPath;
    s.ProjectName = "proj";
    s.Tool = "claude";
    // A new session counts as active and working right now, which arms the done rule on the first
    // pass unless a test changes it.
    s.LastActivity = now;
    s.Status = "running";
    sessions.push_back(s);
    return sessions.back();
  }
  void pend(livesession::LiveSession& s, std::string name, Time started, std::string preview = "ls -la") {
    // The start time may lie in the past, which gives a call an age without moving the clock.
    s.Pending = std::make_shared<livesession::PendingTool>(livesession::PendingTool{name, preview, started});
    s.Status = "tool_call";
  }
  // Advances the clock and evaluates; returns the notices of this step.
  std::vector<Event> step(std::chrono::nanoseconds d) {
    now += d;
    size_t before = published.size();
    engine->evaluate();
    // Published notices pile up over the whole test; only those added by this pass are returned.
    return {published.begin() + static_cast<long>(before), published.end()};
  }
};

TEST(RulesTest, StuckClimbsTwoLevelsOncePerCall) {
  Rig r;
  auto& s = r.add("/t/a.jsonl");
  Time started = r.now;
  r.pend(s, "Bash", started);
  // One second short of the 60 s limit.
  EXPECT_TRUE(r.step(59s).empty());
  // Exactly 60 s: the limit itself already counts.
  auto first = r.step(1s);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Kind, "tool_stuck");
  EXPECT_EQ(first[0].Severity, "warning");
  EXPECT_EQ(first[0].Title, "proj · 工具调用偏长 · Bash");
  EXPECT_EQ(first[0].Body, "**Bash** 已运行 1 分\n```\nls -la\n```");
  EXPECT_EQ(first[0].ID, "stuck:/t/a.jsonl:1:" + FormatRFC3339(started));
  EXPECT_EQ(first[0].Tool, "claude");
  // 65 s is still level 1, which has been announced.
  EXPECT_TRUE(r.step(5s).empty());
  EXPECT_TRUE(r.step(230s).empty());  // 295 s
  // 300 s in total reaches the second level.
  auto second = r.step(5s);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].Severity, "error");
  EXPECT_EQ(second[0].Title, "proj · 工具可能卡住 · Bash");
  EXPECT_TRUE(r.step(5s).empty());
  // There is no level above 2, so the same call stays silent however long it runs.
  EXPECT_TRUE(r.step(600s).empty());
}

TEST(RulesTest, OldCallFirstSeenRaisesOnlySecondLevel) {
  Rig r;
  auto& s = r.add("/t/a.jsonl");
  // 600 s is beyond both limits, yet only the higher level is reported.
  r.pend(s, "Bash", r.now - 600s);
  auto got = r.step(0s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Severity, "error");
  EXPECT_TRUE(r.step(5s).empty());
}

TEST(RulesTest, NewCallStartsAgain) {
  Rig r;
  auto& s = r.add("/t/a.jsonl");
  r.pend(s, "Bash", r.now - 400s);
  EXPECT_EQ(r.step(0s).size(), 1u);
  // Another start time of the same tool is another call.
  r.pend(r.sessions[0], "Bash", r.now);
  // The new call has run for 0 s, so its level is 0 and the remembered 2 is gone.
  EXPECT_TRUE(r.step(0s).empty());
  EXPECT_EQ(r.step(60s).size(), 1u);
  // 60 s and 240 s make 300 s, the second level of this call.
  EXPECT_EQ(r.step(240s).size(), 1u);
  // Another name at the same start is another call too.
  r.pend(r.sessions[0], "Edit", r.sessions[0].Pending->StartedAt);
  auto got = r.step(0s);
  ASSERT_EQ(got.size(), 1u);
  // The renamed call keeps a start 300 s back, so its first notice is already the error.
  EXPECT_EQ(got[0].Severity, "error");
}

// Turning the rule off must not record a level; otherwise the call could not be announced once the
// rule is on again.
TEST(RulesTest, StuckOffLeavesMemoryAlone) {
  Rig r;
  Config c = DefaultConfig();
  c.NotifyStuck = false;
  r.engine->SetConfig(c);
  auto& s = r.add("/t/a.jsonl");
  r.pend(s, "Bash", r.now - 100s);
  EXPECT_TRUE(r.step(0s).empty());
  r.engine->SetConfig(DefaultConfig());
  // The call is 100 s old, past the 60 s limit, and nothing was announced for it before.
  EXPECT_EQ(r.step(0s).size(), 1u);
}

TEST(RulesTest, DoneAfterQuietPeriodOnceAndRearmed) {
  Rig r;
  auto& s = r.add("/t/a.jsonl");
  s.MessageCount = 12;
  s.EstimatedUSD = 1.234;
  EXPECT_TRUE(r.step(0s).empty());  // first sight: running
  // It passes through awaiting_user before it is quiet: the work seen earlier still counts.
  r.sessions[0].Status = "awaiting_user";
  // 150 s of silence is under the 300 s limit, so the session is not quiet yet.
  EXPECT_TRUE(r.step(150s).empty());
  r.sessions[0].Status = "idle";
  // Silence is now 300 s, since LastActivity has not moved from the first pass.
  auto got = r.step(150s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Kind, "session_done");
  EXPECT_EQ(got[0].Severity, "success");
  EXPECT_EQ(got[0].Title, "proj · 任务完成,等你处理");
  EXPECT_EQ(got[0].Body, "项目 **proj** 静默已 5 分 · 累计 $1.23 · 共 12 条消息");
  EXPECT_EQ(got[0].ID, Sprintf("done:/t/a.jsonl:%d", r.sessions[0].LastActivity.Unix()));
  // Longer silence does not repeat the notice while no new work is seen.
  EXPECT_TRUE(r.step(600s).empty());
  // New activity re-arms it; the next quiet period raises one more.
  r.sessions[0].LastActivity = r.now;
  r.sessions[0].Status = "running";
  // This pass is needed: the engine learns of the new work only by seeing a working status while
  // the activity is recent.
  EXPECT_TRUE(r.step(0s).empty());
  r.sessions[0].Status = "idle";
  EXPECT_EQ(r.step(300s).size(), 1u);
}

TEST(RulesTest, FirstSightNeverDoneWhateverSilence) {
  Rig r;
  auto& s = r.add("/t/a.jsonl");
  s.LastActivity = r.now - 3600s;
  s.Status = "idle";
  // An hour of silence is not enough on its own, because the engine never saw this session work.
  EXPECT_TRUE(r.step(0s).empty());
  EXPECT_TRUE(r.step(5s).empty());
}

TEST(RulesTest, NoDoneWhileCallPending) {
  Rig r;
  auto& s = r.add("/t/a.jsonl");
  r.pend(s, "Bash", r.now);
  Config c = DefaultConfig();
  // With the stuck rule off, an empty step speaks for the done rule alone.
  c.NotifyStuck = false;
  r.engine->SetConfig(c);
  EXPECT_TRUE(r.step(0s).empty());
  EXPECT_TRUE(r.step(400s).empty());  // quiet, but the call is still pending
  // The result arrives: activity, then quiet again gives the done notice.
  r.sessions[0].Pending.reset();
  r.sessions[0].Status = "running";
  r.sessions[0].LastActivity = r.now;
  // Activity is fresh again, so the quiet period is counted from here and not from the start of
  // the call.
  EXPECT_TRUE(r.step(0s).empty());
  r.sessions[0].Status = "idle";
  EXPECT_EQ(r.step(300s).size(), 1u);
}

TEST(RulesTest, SessionActiveCheckSuppressesDone) {
  Rig r;
  std::vector<std::string> asked;
  r.engine->SetSessionActiveCheck([&](const std::string& id) {
    asked.push_back(id);
    return true;
  });
  r.add("/t/a.jsonl");
  EXPECT_TRUE(r.step(0s).empty());
  r.sessions[0].Status = "idle";
  // The notice was due at 300 s, but the check answered that the session is active.
  EXPECT_TRUE(r.step(300s).empty());
  EXPECT_EQ(asked, std::vector<std::string>{"sid-/t/a.jsonl"});
  EXPECT_TRUE(r.step(5s).empty());
  // The suppressed notice counts as given, so the check is not asked again.
  EXPECT_EQ(asked.size(), 1u);
}

TEST(RulesTest, SessionLeavingSnapshotLosesMemory) {
  Rig r;
  auto& s = r.add("/t/a.jsonl");
  r.pend(s, "Bash", r.now - 100s);
  EXPECT_EQ(r.step(0s).size(), 1u);
  auto kept = r.sessions;
  r.sessions.clear();
  // The empty snapshot erases the remembered level.
  EXPECT_TRUE(r.step(5s).empty());
  r.sessions = kept;
  // The call is 105 s old, level 1 again, and is compared with fresh memory at level 0.
  EXPECT_EQ(r.step(0s).size(), 1u);  // announced again
}

TEST(RulesTest, DurationFormat) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {59900ms, "59 秒"}, {60s, "1 分"}, {61s, "1 分 1 秒"}, {3600s, "1 小时 0 分"}, {3725s, "1 小时 2 分"}, {0s, "0 秒"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmtDuration(c.d), c.want);
}

TEST(RulesTest, PreviewCut) {
  EXPECT_EQ(truncate(std::string(200, 'a'), 200), std::string(200, 'a'));
  EXPECT_EQ(truncate(std::string(201, 'a'), 200), std::string(200, 'a') + "…");
  // A cut never splits a character.
  std::string wide = std::string(199, 'a') + "é";
  EXPECT_EQ(truncate(wide + "x", 200), std::string(199, 'a') + "…");
  Rig r;
  auto& s = r.add("/t/a.jsonl");
  // An age of 61 s passes the first limit, so the cut preview can be checked inside a real notice.
  r.pend(s, "Bash", r.now - 61s, std::string(201, 'p'));
  auto got = r.step(0s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].Body.find(std::string(200, 'p') + "…\n```"), std::string::npos);
}

TEST(RulesTest, StartEvaluatesAndStopEndsLoop) {
  // Atomic because the loop's thread counts while this one reads. Declared before the engine, so
  // it outlives the threads joined in the engine's destructor.
  std::atomic<int> snaps{0};
  auto e = NewEngine(DefaultConfig(), [&] {
    ++snaps;
    return std::vector<livesession::LiveSession>{};
  }, [](const Context&, const Event&) { return 0; });
  // Must come before Start, which copies the interval for its loop.
  e->SetInterval(10ms);
  e->Start();
  e->Start();  // no second loop
  // The limit only keeps a broken loop from hanging the test; normally three passes take a few
  // intervals.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (snaps.load() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_GE(snaps.load(), 3);
  e->Stop();
  EXPECT_FALSE(e->Running());
  e->Start();  // can run again
  EXPECT_TRUE(e->Running());
  e->Stop();
}

}  // namespace
}  // namespace deck::notify::rules
