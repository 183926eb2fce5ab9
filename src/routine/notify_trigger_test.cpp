#include "routine/notify_trigger.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "routine/model.h"

namespace deck::routine {
namespace {

TEST(NotifyTriggerTest, HandsOnTriggerKindsOnly) {
  std::vector<EventPayload> got;
  NotifyTrigger t([] { return std::vector<SessionRef>{{"s1", "/w/proj", "/t/s1.jsonl", "proj"}}; },
                  [&](const EventPayload& p) { got.push_back(p); });
  EXPECT_EQ(t.Name(), "routine-trigger");
  EXPECT_FALSE(t.SupportsApproval());
  EXPECT_TRUE(IsInternalTransport(t.Name()));
  for (const char* other : {"desktop", "slack", "telegram", "feishu", "", "routine-trigger2"}) {
    EXPECT_FALSE(IsInternalTransport(other)) << other;
  }
  notify::Event e;
  for (const char* kind : {"test", "quota_low", "download_done", "routine_done"}) {
    e.Kind = kind;
    EXPECT_TRUE(t.Deliver(Context(), e).has_value());
  }
  EXPECT_TRUE(got.empty());
  e.Kind = "tool_stuck";
  e.Project = "proj";
  e.Title = "proj · stuck";
  EXPECT_TRUE(t.Deliver(Context(), e).has_value());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Kind, "tool_stuck");
  EXPECT_EQ(got[0].Cwd, "/w/proj");
  EXPECT_EQ(got[0].SessionID, "s1");
  EXPECT_EQ(got[0].Path, "/t/s1.jsonl");
  EXPECT_EQ(got[0].Summary, "proj · stuck");
  EXPECT_TRUE(got[0].HookEvent.empty());
  // A notice that names its folder keeps it, with its url as path and its
  // thread as session; the live sessions are not asked.
  e.Cwd = "/elsewhere";
  e.URL = "https://ci.example/run/1";
  e.ThreadID = "th-9";
  EXPECT_TRUE(t.Deliver(Context(), e).has_value());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Cwd, "/elsewhere");
  EXPECT_EQ(got[1].Path, "https://ci.example/run/1");
  EXPECT_EQ(got[1].SessionID, "th-9");
  // Approval requests never reach the routines, whatever their kind.
  e.Kind = "needs_input";
  e.Approval = std::make_shared<notify::ApprovalRequest>();
  EXPECT_TRUE(t.Deliver(Context(), e).has_value());
  EXPECT_EQ(got.size(), 2u);
}

TEST(NotifyTriggerTest, WithoutSessionsOrSinkNothingBreaks) {
  std::vector<EventPayload> got;
  NotifyTrigger no_sessions(nullptr, [&](const EventPayload& p) { got.push_back(p); });
  notify::Event e{.Kind = "session_done", .Title = "done", .Project = "proj"};
  EXPECT_TRUE(no_sessions.Deliver(Context(), e).has_value());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].Cwd.empty());
  EXPECT_EQ(got[0].Summary, "done");
  NotifyTrigger no_sink([] { return std::vector<SessionRef>{}; }, nullptr);
  EXPECT_TRUE(no_sink.Deliver(Context(), e).has_value());
}

TEST(NotifyTriggerTest, MatchSessionTable) {
  const SessionRef a{"sa", "/w/proj", "/home/u/.claude/projects/p/sa.jsonl", "proj"};
  const SessionRef b{"sb", "/W/Proj/", "/home/u/.claude/projects/p/sb.jsonl", "proj"};
  const SessionRef c{"sc", "/w/other", "/home/u/.claude/projects/o/sc.jsonl", "proj"};
  const SessionRef d{"sd", "/w/solo", "", "solo"};
  struct Case {
    const char* name;
    std::vector<SessionRef> sessions;
    std::string id, project;
    std::optional<SessionRef> want;
  };
  const std::vector<Case> cases = {
      {"transcript path inside the id wins over the project", {a, b, d},
       "stuck:/home/u/.claude/projects/p/sb.jsonl:42", "solo", b},
      {"first session in list order whose path is named", {a, b}, a.TranscriptPath + "|" + b.TranscriptPath, "", a},
      {"an empty transcript path never matches", {d}, "anything", "", std::nullopt},
      {"one session of the project", {a, d}, "n-1", "solo", d},
      {"project compared exactly", {a}, "n-1", "Proj", std::nullopt},
      {"no project and no path", {a, d}, "n-1", "", std::nullopt},
      {"several sessions in one folder written differently", {a, b}, "n-1", "proj",
       SessionRef{"", "/w/proj", "", "proj"}},
      {"several sessions in different folders", {a, b, c}, "n-1", "proj", std::nullopt},
      {"no sessions", {}, "n-1", "proj", std::nullopt},
  };
  for (const auto& tc : cases) {
    notify::Event e{.ID = tc.id, .Project = tc.project};
    auto got = matchSession(tc.sessions, e);
    ASSERT_EQ(got.has_value(), tc.want.has_value()) << tc.name;
    if (!got) continue;
    EXPECT_EQ(got->SessionID, tc.want->SessionID) << tc.name;
    EXPECT_EQ(got->Cwd, tc.want->Cwd) << tc.name;
    EXPECT_EQ(got->TranscriptPath, tc.want->TranscriptPath) << tc.name;
    EXPECT_EQ(got->ProjectName, tc.want->ProjectName) << tc.name;
  }
}

TEST(NotifyTriggerTest, DeliverFillsFolderFromTranscriptInId) {
  std::vector<EventPayload> got;
  NotifyTrigger t(
      [] {
        return std::vector<SessionRef>{{"s1", "/w/a", "/t/s1.jsonl", "a"}, {"s2", "/w/b", "/t/s2.jsonl", "b"}};
      },
      [&](const EventPayload& p) { got.push_back(p); });
  notify::Event e{.ID = "stuck|/t/s2.jsonl", .Kind = "tool_stuck", .Body = "Bash 卡住了\n第二行"};
  ASSERT_TRUE(t.Deliver(Context(), e).has_value());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Cwd, "/w/b");
  EXPECT_EQ(got[0].Path, "/t/s2.jsonl");
  EXPECT_EQ(got[0].SessionID, "s2");
  EXPECT_EQ(got[0].Summary, "Bash 卡住了");
}

TEST(NotifyTriggerTest, SummarizeTable) {
  const std::string long200(200, 'x');
  const std::string han201 = [] {
    std::string s;
    for (int i = 0; i < 201; ++i) s += "字";
    return s;
  }();
  struct Case {
    std::string title, body, want;
  };
  const std::vector<Case> cases = {
      {"  标题  ", "正文", "标题"},
      {"", "  第一行\n第二行\n第三行", "第一行"},
      {" \t", "\n\n  只有一行  \n", "只有一行"},
      {"", "", ""},
      {long200, "", long200},
      {long200 + "y", "", long200 + "…"},
      {"", han201, cutRunes(han201, 200)},
  };
  for (const auto& tc : cases) {
    notify::Event e{.Title = tc.title, .Body = tc.body};
    EXPECT_EQ(summarizeNotifyEvent(e), tc.want) << tc.title << "|" << tc.body;
  }
  EXPECT_EQ(RuneCount(summarizeNotifyEvent(notify::Event{.Title = han201})), 201u);
}

}  // namespace
}  // namespace deck::routine
