/*
 * Tests the stored rules, the notice texts and the routing of events. Ev builds events with a
 * fixed time and session, which makes the notice IDs predictable, and a FakePublisher records what
 * Handle sends out. The config test works on a real file in a temporary directory, while the
 * dispatcher tests pass their rules in memory. Several tests reuse one Dispatcher, so the counts
 * of notices, hook calls and fed events add up from step to step.
 */
#include "hookbridge/dispatcher.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/testutil.h"

namespace deck::hookbridge {
namespace {

// Records the notices in order, along with the time left to the deadline at the moment of the
// latest call.
struct FakePublisher : Publisher {
  std::vector<notify::Event> got;
  std::chrono::steady_clock::duration left{};
  int Publish(std::chrono::steady_clock::time_point deadline, const notify::Event& e) override {
    left = deadline - std::chrono::steady_clock::now();
    got.push_back(e);
    return 1;
  }
};

// 2026-12-16T12:00:00.000000123Z
const Time kAt = Time::FromUnixNano(int64_t{1797422400} * 1000000000 + 123);

// The default folder yields the project "shop"; an empty cwd yields a title without a project
// prefix.
Event Ev(std::string name, std::string matcher = "", std::string cwd = "/src/shop") {
  Event e;
  e.ReceivedAt = kAt;
  e.Name = std::move(name);
  e.SessionID = "s1";
  e.Matcher = std::move(matcher);
  e.Cwd = std::move(cwd);
  return e;
}

// A file that cannot be opened reads as an empty string.
std::string Read(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(HookBridgeConfig, DefaultsStoredMapsAndSetRule) {
  testutil::TempDir tmp;
  const std::string dir = tmp.path();
  EXPECT_EQ(LoadConfig(dir).rules, DefaultConfig().rules);
  EXPECT_FALSE(LoadConfig(dir).RuleEnabled("friction_hint"));
  // No file exists yet, so the change is laid over the defaults and the expected text below holds
  // all six rules, sorted by key.
  auto [rules, saved] = SetRule(dir, "api_error", false);
  ASSERT_TRUE(saved);
  EXPECT_EQ(Read(dir + "/hookbridge.json"),
            "{\n  \"rules\": {\n    \"api_error\": false,\n    \"distill_cue\": true,\n    \"friction_hint\": false,\n"
            "    \"needs_input\": true,\n    \"routine_bus\": true,\n    \"session_done\": true\n  }\n}");

  struct Case {
    const char* file;
    std::map<std::string, bool> want;
  };
  // The first file stores a single rule and must come back as just that one, not filled up from
  // the defaults. The other two cannot be used and give the full default set.
  const Case cases[] = {
      {R"({"rules": {"api_error": false}})", {{"api_error", false}}},
      {"{broken", DefaultConfig().rules},
      {R"({"rules": null})", DefaultConfig().rules},
  };
  for (const auto& c : cases) {
    std::ofstream(dir + "/hookbridge.json") << c.file;
    Config got = LoadConfig(dir);
    EXPECT_EQ(got.rules, c.want) << c.file;
    // For the first file neither rule is stored, so these two lines check the fallback for absent
    // rules: on in general, off for friction_hint.
    EXPECT_TRUE(got.RuleEnabled("session_done"));
    EXPECT_FALSE(got.RuleEnabled("friction_hint"));
    EXPECT_EQ(Read(dir + "/hookbridge.json"), c.file) << "loading never rewrites";
  }
}

TEST(Dispatcher, NoticeTextsAndIDs) {
  struct Case {
    Event ev;
    std::string id, kind, severity, title, body;
  };
  Event stop = Ev("Stop");
  // After trimming, the first 120 characters are all "a", so the expected body is those and an
  // ellipsis, and the token lies beyond the cut. The short answer further down covers redaction
  // that shows in the body.
  stop.LastAssistantText = "  " + std::string(130, 'a') + " token sk-abcdefghijklmnopqrstu ";
  // The empty cwd removes the project from the title, and with no message set the event's own
  // title becomes the body.
  Event needs = Ev("Notification", "permission_prompt", "");
  needs.Title = "Permission";
  Event fail = Ev("StopFailure", "rate_limit");
  fail.ErrorMessage = "429 Too Many Requests";
  // This type has no advice, so the body is the error message alone, without a trailing line feed.
  Event failUnknown = Ev("StopFailure", "unknown");
  failUnknown.ErrorMessage = "boom";
  Event failAdviceOnly = Ev("StopFailure", "billing_error");
  Event failModel = Ev("StopFailure", "model_not_found");
  failModel.ErrorMessage = "no such model";
  const Case cases[] = {
      {stop, "hook:stop:s1:1797422400000000123", "session_done", "success", "shop · 任务完成,等你处理",
       std::string(120, 'a') + "…"},
      {needs, "hook:needsinput:s1:1797422400000000123", "needs_input", "warning", "等你处理", "Permission"},
      {fail, "hook:apierror:s1:1797422400000000123", "api_error", "error", "shop · 调用出错",
       "429 Too Many Requests\n建议切换一条线路再试"},
      {failUnknown, "hook:apierror:s1:1797422400000000123", "api_error", "error", "shop · 调用出错", "boom"},
      {failAdviceOnly, "hook:apierror:s1:1797422400000000123", "api_error", "error", "shop · 调用出错", "需要去账户处理"},
      {failModel, "hook:apierror:s1:1797422400000000123", "api_error", "error", "shop · 调用出错",
       "no such model\n请检查请求或模型设置"},
  };
  for (const auto& c : cases) {
    // A new publisher and dispatcher per case keep the count of one notice exact. The null sink
    // also shows that Handle works without routines.
    auto pub = std::make_shared<FakePublisher>();
    Dispatcher d(DefaultConfig(), pub, nullptr);
    d.Handle(c.ev);
    ASSERT_EQ(pub->got.size(), 1u) << c.id;
    const notify::Event& n = pub->got[0];
    EXPECT_EQ(n.ID, c.id);
    EXPECT_EQ(n.Kind, c.kind);
    EXPECT_EQ(n.Severity, c.severity);
    EXPECT_EQ(n.Title, c.title);
    EXPECT_EQ(n.Body, c.body);
    EXPECT_EQ(n.Project, c.ev.Cwd.empty() ? "" : "shop");
    EXPECT_EQ(n.ThreadID, "s1");
    EXPECT_EQ(n.Cwd, c.ev.Cwd);
    EXPECT_EQ(n.time, kAt);
    EXPECT_TRUE(n.Tool.empty() && n.URL.empty());
    // Some time passes between setting the deadline and reading it, so the rest is at most 15
    // seconds; the lower bound leaves one second for a slow run.
    EXPECT_GT(pub->left, std::chrono::seconds(14));
    EXPECT_LE(pub->left, std::chrono::seconds(15));
  }
  // A short answer's secret is redacted in the body.
  Event shortStop = Ev("Stop", "", "");
  shortStop.LastAssistantText = "key sk-abcdefghijklmnopqrstu";
  EXPECT_EQ(finishedTurnNotice(shortStop).Body, "key <redacted>");
  EXPECT_EQ(finishedTurnNotice(shortStop).Title, "任务完成,等你处理");
}

TEST(Dispatcher, FrictionHint) {
  auto pub = std::make_shared<FakePublisher>();
  Config rules = DefaultConfig();
  // This rule is off by default, so without this line the hook would not be asked at all.
  rules.rules["friction_hint"] = true;
  Dispatcher d(rules, pub, nullptr);
  // "length" has no label, so the body names only the rejected tools.
  std::optional<FrictionScore> score = FrictionScore{7, true, {"reject_rate", "length"}};
  int calls = 0;
  // The hook captures score by reference, so assigning to it later changes what the next
  // SessionEnd gets.
  d.SetFrictionHook([&](const Event&) {
    ++calls;
    return score;
  });
  d.Handle(Ev("SessionEnd", "clear"));
  ASSERT_EQ(pub->got.size(), 1u);
  EXPECT_EQ(pub->got[0].ID, "hook:frictionhint:s1:1797422400000000123");
  EXPECT_EQ(pub->got[0].Kind, "distill_hint");
  EXPECT_EQ(pub->got[0].Severity, "info");
  EXPECT_EQ(pub->got[0].Title, "shop · 这次会话可以沉淀一下");
  EXPECT_EQ(pub->got[0].Body, "这次会话的摩擦分是 7(主要来自:拒绝工具)。回看一下这次会话,把有用的做法沉淀成可复用的技能或规则。");
  EXPECT_EQ(frictionNotice(Ev("SessionEnd"), FrictionScore{30, true, {"interrupt_rate", "correction_rate"}}).Body,
            "这次会话的摩擦分是 30(主要来自:打断、纠正)。回看一下这次会话,把有用的做法沉淀成可复用的技能或规则。");
  // With no labelled reason the brackets disappear and the sentence ends right after the score.
  EXPECT_EQ(frictionNotice(Ev("SessionEnd"), FrictionScore{3, true, {"length"}}).Body,
            "这次会话的摩擦分是 3。回看一下这次会话,把有用的做法沉淀成可复用的技能或规则。");

  // A score that is not triggered and a missing score both raise nothing. The hook was still asked
  // each time, hence three calls but one notice.
  score = FrictionScore{7, false, {}};
  d.Handle(Ev("SessionEnd"));
  score = std::nullopt;
  d.Handle(Ev("SessionEnd"));
  EXPECT_EQ(pub->got.size(), 1u);
  EXPECT_EQ(calls, 3);
  d.SetConfig(DefaultConfig());  // friction_hint off: the hook is not asked
  d.Handle(Ev("SessionEnd"));
  EXPECT_EQ(calls, 3);
}

TEST(Dispatcher, RoutineFeedAndOwnSessions) {
  struct Fed {
    std::string name, matcher, cwd, session;
    bool operator==(const Fed&) const = default;
  };
  auto pub = std::make_shared<FakePublisher>();
  std::vector<Fed> fed;
  Config rules = DefaultConfig();
  // Only the SessionEnd feed is switched off; routine_bus stays on and lets the other two events
  // through.
  rules.rules["distill_cue"] = false;
  Dispatcher d(rules, pub, [&](const std::string& n, const std::string& m, const std::string& c, const std::string& s) {
    fed.push_back({n, m, c, s});
  });
  d.Handle(Ev("SessionEnd", "clear"));  // distill_cue off: not fed
  d.Handle(Ev("Notification", "auth_success"));  // fed, but no notice
  // Set only now, so the two events before it were handled as foreign although they carry the same
  // session ID.
  d.SetOwnSessionFilter([](const std::string& s) { return s == "s1"; });
  d.Handle(Ev("Stop"));  // own session: fed, no notice
  EXPECT_EQ(fed, (std::vector<Fed>{{"Notification", "auth_success", "/src/shop", "s1"}, {"Stop", "", "/src/shop", "s1"}}));
  EXPECT_TRUE(pub->got.empty());

  Config off = DefaultConfig();
  // Turns off the stored entries only; a rule that is not in the map keeps its fallback, as the
  // last check shows.
  for (auto& [id, on] : off.rules) on = false;
  d.SetConfig(off);
  // An empty filter lets "s1" through again, so the silence that follows comes from the rules and
  // not from the filter.
  d.SetOwnSessionFilter(nullptr);
  // "idle_prompt" is a matcher that would raise a notice for Notification, so only the disabled
  // rule can hold it back.
  for (const char* name : {"Stop", "Notification", "StopFailure", "SessionEnd", "PostToolUse"})
    d.Handle(Ev(name, "idle_prompt"));
  EXPECT_TRUE(pub->got.empty());
  // Still the two entries from before: with both feed rules off, none of the five events reached
  // the sink.
  EXPECT_EQ(fed.size(), 2u);
  EXPECT_FALSE(d.RuleEnabled("session_done"));
  // An ID that is not in the map counts as on, even with the six known rules off.
  EXPECT_TRUE(d.RuleEnabled("some_new_rule"));
}

}  // namespace
}  // namespace deck::hookbridge
