#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/agenthooks/register.h"
#include "app/hookbridge/register.h"
#include "app/hookbridge/runtime.h"
#include "app/insights/register.h"
#include "base/testutil.h"
#include "deeplink/dispatch.h"
#include "hookbridge/spool.h"
#include "notify/recorder.h"

namespace deck::app {
namespace {

namespace fs = std::filesystem;

template <typename F>
bool WaitFor(F cond) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

class FakeRoutines : public HookRoutineScheduler {
 public:
  bool HasEnabledEventRoutine(const std::string& kind) override {
    std::lock_guard lock(mu);
    ++asked;
    lastKind = kind;
    return listens;
  }
  void Trigger(const routine::EventPayload& p) override {
    std::lock_guard lock(mu);
    triggered.push_back(p);
  }
  bool IsOwnSession(const std::string& id) override {
    std::lock_guard lock(mu);
    return own.contains(id);
  }
  std::vector<routine::EventPayload> Triggered() {
    std::lock_guard lock(mu);
    return triggered;
  }

  std::mutex mu;
  bool listens = true;
  int asked = 0;
  std::string lastKind;
  std::set<std::string> own;
  std::vector<routine::EventPayload> triggered;
};

class HookBridgeApp : public ::testing::Test {
 protected:
  void SetUp() override {
    savedProviders_ = agentHooksProviders();
    savedNeighbours_ = hookBridgeNeighbours();
    agentHooksProviders().dataDir = [this] { return data; };
    agentHooksProviders().settingsPath = [this] { return tmp.path() + "/home/.claude/settings.json"; };
    agentHooksProviders().exePath = [] { return Result<std::string>("/opt/kavra/kavra-deck"); };
    auto& n = hookBridgeNeighbours();
    n.bus = [this]() -> std::optional<std::function<int(const Context&, const notify::Event&)>> {
      if (!withBus) return std::nullopt;
      return [this](const Context& ctx, const notify::Event& e) {
        (void)recorder->Deliver(ctx, e);
        return 1;
      };
    };
    n.routines = [this] { return routines; };
    n.assistantSessions = [this] {
      std::lock_guard lock(assistMu);
      return assistant;
    };
    n.friction = {};
    n.now = [this] { return std::chrono::steady_clock::time_point{} + std::chrono::hours(1) + fakeNow.load(); };
    resetHookListenerCacheForTest();
  }
  void TearDown() override {
    stopHookBridge();
    agentHooksProviders() = savedProviders_;
    hookBridgeNeighbours() = savedNeighbours_;
    resetHookListenerCacheForTest();
  }

  // Starts the bridge and waits for its first poll, which only records where the spool ends.
  void Start() {
    startHookBridge(data);
    auto t = currentHookTailer();
    ASSERT_TRUE(t);
    ASSERT_TRUE(WaitFor([&] { return t->LoopPolls() >= 1; }));
  }
  // One spool line as the --hook bridge writes it, then the link's ping.
  void Hook(const std::string& compact) {
    ASSERT_EQ(hookbridge::AppendRaw(data, compact, hookbridge::LocalNow()), "");
    deeplink::pingHook();
  }
  size_t Recent() { return HookBridgeRecent(0, {}).size(); }

  testutil::TempDir tmp;
  std::string data = tmp.path() + "/data";
  bool withBus = true;
  std::shared_ptr<notify::RecorderTransport> recorder = std::make_shared<notify::RecorderTransport>();
  std::shared_ptr<FakeRoutines> routines = std::make_shared<FakeRoutines>();
  std::mutex assistMu;
  std::set<std::string> assistant;
  std::atomic<std::chrono::milliseconds> fakeNow{std::chrono::milliseconds(0)};

 private:
  AgentHooksProviders savedProviders_;
  HookBridgeNeighbours savedNeighbours_;
};

TEST_F(HookBridgeApp, StatsBeforeStartAfterStopAndASecondStart) {
  auto before = HookBridgeStats(14);
  ASSERT_EQ(before.Days.size(), 14u);
  for (const auto& d : before.Days) EXPECT_EQ(d, hookbridge::DayStats{.Date = d.Date}) << d.Date;
  EXPECT_TRUE(HookBridgeRecent(10, {}).empty());
  EXPECT_FALSE(hookBridgeActive("s1"));

  // The bridge takes the link's ping over at start and lets it go at stop.
  int stray = 0;
  deeplink::SetHookPing([&] { ++stray; });
  Start();
  deeplink::pingHook();
  EXPECT_EQ(stray, 0);
  auto tailer = currentHookTailer();
  auto dispatcher = currentHookDispatcher();
  startHookBridge(data);
  EXPECT_EQ(currentHookTailer(), tailer);
  EXPECT_EQ(currentHookDispatcher(), dispatcher);

  Hook(R"({"cwd":"/w/shop","hook_event_name":"Stop","session_id":"s1"})");
  ASSERT_TRUE(WaitFor([&] { return Recent() == 1; }));
  EXPECT_EQ(HookBridgeStats(3).Days.back().Turns, 1);

  stopHookBridge();
  EXPECT_FALSE(currentHookTailer());
  EXPECT_FALSE(currentHookDispatcher());
  EXPECT_TRUE(HookBridgeRecent(10, {}).empty());
  auto after = HookBridgeStats(2);
  ASSERT_EQ(after.Days.size(), 2u);
  EXPECT_EQ(after.Days.back().Turns, 0);
  const uint64_t polls = tailer->LoopPolls();
  deeplink::pingHook();
  EXPECT_EQ(stray, 0);
  EXPECT_EQ(tailer->LoopPolls(), polls);
}

TEST_F(HookBridgeApp, PingDeliversTheNoticeAndTheRuleSwitchAppliesAtOnce) {
  Start();
  Hook(R"({"cwd":"/w/shop","hook_event_name":"Stop","session_id":"s1"})");
  ASSERT_TRUE(WaitFor([&] { return recorder->Events().size() == 1; }));
  EXPECT_EQ(recorder->Events()[0].Title, "shop · 任务完成,等你处理");
  EXPECT_TRUE(hookBridgeActive("s1"));
  EXPECT_FALSE(hookBridgeActive("other"));

  auto rules = HookBridgeSetRule("session_done", false);
  ASSERT_TRUE(rules) << rules.error().what();
  EXPECT_FALSE(rules->rules.at("session_done"));
  EXPECT_FALSE(HookBridgeRules().RuleEnabled("session_done"));
  EXPECT_FALSE(hookBridgeActive("s1"));

  Hook(R"({"cwd":"/w/shop","hook_event_name":"Stop","session_id":"s2"})");
  ASSERT_TRUE(WaitFor([&] { return Recent() == 2; }));
  // A notification that does pass shows the Stop went through the dispatcher unseen.
  Hook(R"({"cwd":"/w/shop","hook_event_name":"StopFailure","session_id":"s2","error_details":"overloaded"})");
  ASSERT_TRUE(WaitFor([&] { return recorder->Events().size() == 2; }));
  EXPECT_EQ(recorder->Events()[1].Kind, "api_error");

}

TEST_F(HookBridgeApp, OwnSessionsFeedRoutinesButRaiseNoNotice) {
  routines->own = {"routine-run"};
  assistant = {"assistant-thread"};
  Start();
  for (std::string id : {"routine-run", "assistant-thread", "user"}) {
    Hook(R"({"cwd":"/w/shop","hook_event_name":"Stop","session_id":")" + id + R"("})");
  }
  ASSERT_TRUE(WaitFor([&] { return routines->Triggered().size() == 3 && recorder->Events().size() == 1; }));
  EXPECT_EQ(recorder->Events()[0].ThreadID, "user");
  auto t = routines->Triggered();
  EXPECT_EQ(t[0].Kind, "cli_hook");
  EXPECT_EQ(t[0].SessionID, "routine-run");
  EXPECT_EQ(t[0].HookEvent, "Stop");
  EXPECT_EQ(t[0].Cwd, "/w/shop");
  EXPECT_TRUE(hookBridgeOwnSession("assistant-thread"));
  EXPECT_FALSE(hookBridgeOwnSession("user"));
  routines.reset();
  EXPECT_TRUE(hookBridgeOwnSession("assistant-thread"));
  EXPECT_FALSE(hookBridgeOwnSession("routine-run"));
}

TEST_F(HookBridgeApp, ListenerAnswerIsKeptFiveSecondsPerScheduler) {
  routines->listens = false;
  hookBridgeRoutineSink("PostToolUse", "Bash", "/w", "s");
  EXPECT_EQ(routines->asked, 1);
  EXPECT_EQ(routines->lastKind, "cli_hook");
  routines->listens = true;
  fakeNow = std::chrono::milliseconds(4999);
  hookBridgeRoutineSink("PostToolUse", "Bash", "/w", "s");
  EXPECT_EQ(routines->asked, 1);
  EXPECT_TRUE(routines->Triggered().empty());
  fakeNow = std::chrono::milliseconds(5000);
  hookBridgeRoutineSink("PostToolUse", "Bash", "/w", "s");
  EXPECT_EQ(routines->asked, 2);
  ASSERT_EQ(routines->Triggered().size(), 1u);
  auto p = routines->Triggered()[0];
  EXPECT_EQ(p.HookMatcher, "Bash");
  EXPECT_TRUE(p.Path.empty());
  EXPECT_TRUE(p.Summary.empty());

  // Another scheduler is asked afresh.
  routines = std::make_shared<FakeRoutines>();
  routines->listens = false;
  hookBridgeRoutineSink("PostToolUse", "Bash", "/w", "s");
  EXPECT_EQ(routines->asked, 1);
  EXPECT_TRUE(routines->Triggered().empty());

  // Without a scheduler nothing is asked or sent.
  routines.reset();
  hookBridgeRoutineSink("PostToolUse", "Bash", "/w", "s");
}

TEST_F(HookBridgeApp, WithoutABusNoticesBecomeRoutineEventsOfTheirKind) {
  withBus = false;
  appHookPublisher pub;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  notify::Event apiError{.ID = "a", .Kind = "api_error", .Title = "shop · 接口出错", .Body = "overloaded",
                         .ThreadID = "s1", .Cwd = "/w/shop"};
  EXPECT_EQ(pub.Publish(deadline, apiError), 0);
  notify::Event hint{.ID = "h", .Kind = "distill_hint", .Title = "t", .Cwd = "/w"};
  EXPECT_EQ(pub.Publish(deadline, hint), 0);
  auto t = routines->Triggered();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].Kind, "api_error");
  EXPECT_EQ(t[0].Cwd, "/w/shop");
  EXPECT_EQ(t[0].SessionID, "s1");
  EXPECT_EQ(t[0].Summary, "shop · 接口出错");

  withBus = true;
  EXPECT_EQ(pub.Publish(deadline, hint), 1);
  EXPECT_EQ(routines->Triggered().size(), 1u);
  EXPECT_EQ(recorder->Events().size(), 1u);

  withBus = false;
  auto approval = apiError;
  approval.Approval = std::make_shared<notify::ApprovalRequest>();
  EXPECT_EQ(pub.Publish(deadline, approval), 0);
  EXPECT_EQ(routines->Triggered().size(), 1u);
  for (std::string kind : {"ci_failed", "tool_stuck", "needs_input", "budget_alert", "session_done"}) {
    notify::Event e{.Kind = kind, .Body = "第一行\n第二行"};
    EXPECT_EQ(pub.Publish(deadline, e), 0);
    ASSERT_FALSE(routines->Triggered().empty());
    EXPECT_EQ(routines->Triggered().back().Kind, kind);
    EXPECT_EQ(routines->Triggered().back().Summary, "第一行");
  }
  EXPECT_EQ(routines->Triggered().size(), 6u);
}

TEST_F(HookBridgeApp, RecentFilterByEventAndMatcherIgnoringCase) {
  Start();
  Hook(R"({"hook_event_name":"PostToolUse","session_id":"a","tool_name":"Bash"})");
  Hook(R"({"hook_event_name":"PostToolUse","session_id":"b","tool_name":"Edit"})");
  Hook(R"({"hook_event_name":"Stop","session_id":"c"})");
  ASSERT_TRUE(WaitFor([&] { return Recent() == 3; }));
  struct Case {
    std::string event, matcher;
    std::vector<std::string> sessions;
  };
  for (const Case& c : std::vector<Case>{{"", "", {"a", "b", "c"}},
                                         {" stop ", "", {"c"}},
                                         {"", " BASH ", {"a"}},
                                         {"posttooluse", "ed", {"b"}},
                                         {"Stop", "bash", {}}}) {
    std::vector<std::string> got;
    for (const auto& e : HookBridgeRecent(0, {c.event, c.matcher})) got.push_back(e.SessionID);
    EXPECT_EQ(got, c.sessions) << "event=" << c.event << " matcher=" << c.matcher;
  }
  ASSERT_EQ(HookBridgeRecent(1, {}).size(), 1u);
  EXPECT_EQ(HookBridgeRecent(1, {})[0].SessionID, "c");
}

TEST_F(HookBridgeApp, InsightsReadTheRunningBridge) {
  InsightHooks saved = InsightHooksForProcess();
  wireInsightHookBridge();
  InsightHooks& h = InsightHooksForProcess();
  EXPECT_FALSE(h.recentHookEvents());
  EXPECT_FALSE(h.hooksInstalled());
  EXPECT_EQ(h.hookDayStats(14).size(), 14u);
  ASSERT_TRUE(HookBridgeInstall({}));
  EXPECT_TRUE(h.hooksInstalled());
  Start();
  Hook(R"({"hook_event_name":"UserPromptSubmit","session_id":"a","correction":"true"})");
  ASSERT_TRUE(WaitFor([&] { return Recent() == 1; }));
  auto recent = h.recentHookEvents();
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 1u);
  EXPECT_TRUE((*recent)[0].Correction);
  EXPECT_EQ(h.hookDayStats(14).back().Corrections, 1);
  InsightHooksForProcess() = saved;
}

TEST_F(HookBridgeApp, InstallWritesNineHandlersAndUninstallTakesThemOut) {
  auto preview = HookBridgePreview({});
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->size(), 9u);
  ASSERT_TRUE(HookBridgeInstall({}));
  auto s = HookBridgeStatus();
  ASSERT_TRUE(s) << s.error().what();
  EXPECT_TRUE(s->Installed);
  EXPECT_EQ(s->Events.size(), 9u);
  ASSERT_TRUE(HookBridgeUninstall());
  s = HookBridgeStatus();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->Installed);

  agentHooksProviders().exePath = [] { return Result<std::string>(Fail("no executable")); };
  EXPECT_FALSE(HookBridgePreview({}));
  EXPECT_FALSE(HookBridgeInstall({}));
  EXPECT_TRUE(HookBridgeUninstall());
}

}  // namespace
}  // namespace deck::app
