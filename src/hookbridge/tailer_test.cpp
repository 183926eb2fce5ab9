#include "hookbridge/tailer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/testutil.h"
#include "hookbridge/spool.h"

namespace deck::hookbridge {
namespace {

namespace fs = std::filesystem;

// Polls cond for up to 10 s of real time.
template <typename F>
void WaitFor(F cond) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
}

// 2026-12-16T12:00:00Z
const Time kT0 = Time::FromUnix(1797379200 + 12 * 3600);

class TailerTest : public ::testing::Test {
 protected:
  testutil::TempDir tmp;
  testutil::ScopedTZ tz{"UTC"};
  FakeClock clock{kT0};
  std::string data = tmp.path();
  std::string spool = tmp.path() + "/hook-events";
  std::vector<Event> handed;

  Tailer::Handler Collect() {
    return [this](const Event& e) { handed.push_back(e); };
  }

  // A spool line received `ago` before the clock, in file `name`.
  std::string Line(std::string_view event, std::chrono::seconds ago) {
    Time at = clock.Now() - ago;
    return R"({"receivedAt":")" + FormatRFC3339Nano(at) + R"(","event":)" + std::string(event) + "}\n";
  }
  void Append(const std::string& name, const std::string& text) {
    fs::create_directories(spool);
    std::ofstream(spool + "/" + name, std::ios::app) << text;
  }
  std::string OffsetFile() {
    std::ifstream in(spool + "/offset.json");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static std::vector<std::string> Names(const std::vector<Event>& es) {
    std::vector<std::string> out;
    for (const auto& e : es) out.push_back(e.Name + ":" + e.SessionID);
    return out;
  }
};

TEST_F(TailerTest, FirstRunRecordsEverythingAndHandsOutNothing) {
  Append("20261216.001.jsonl", Line(R"({"hook_event_name":"Stop","session_id":"a"})", std::chrono::seconds(1)));
  Append("20261216.001.jsonl", "{not json}\n");
  Append("20261216.001.jsonl", Line(R"({"hook_event_name":"Stop","session_id":"b"})", std::chrono::seconds(1)));
  const std::string partial = R"({"receivedAt":"2026-12-16T12:00:00Z","event":{"hook_event_name":"Stop","session_id":"c"}})";
  Append("20261216.001.jsonl", partial);
  Tailer t(data, Collect(), clock);
  EXPECT_EQ(t.PollOnce(), 0);
  EXPECT_TRUE(handed.empty());
  EXPECT_EQ(Names(t.Recent(0)), (std::vector<std::string>{"Stop:a", "Stop:b"}));
  int64_t complete = static_cast<int64_t>(fs::file_size(spool + "/20261216.001.jsonl") - partial.size());
  EXPECT_EQ(OffsetFile(), R"({"file":"20261216.001.jsonl","offset":)" + std::to_string(complete) +
                              R"(,"seen":true,"files":{"20261216.001.jsonl":)" + std::to_string(complete) + "}}");
  // The unfinished line is handed out once its line feed arrives.
  Append("20261216.001.jsonl", "\n");
  EXPECT_EQ(t.PollOnce(), 1);
  EXPECT_EQ(Names(handed), std::vector<std::string>{"Stop:c"});
}

TEST_F(TailerTest, RestartRebuildsMemoryAndHandsOutOnlyFreshNewLines) {
  Append("20261216.001.jsonl", Line(R"({"hook_event_name":"UserPromptSubmit","session_id":"a","correction":"true"})",
                                    std::chrono::seconds(500)));
  { Tailer first(data, nullptr, clock); first.PollOnce(); }
  Append("20261216.001.jsonl", Line(R"({"hook_event_name":"Stop","session_id":"old"})", std::chrono::seconds(121)));
  Append("20261216.001.jsonl", Line(R"({"hook_event_name":"Stop","session_id":"edge"})", std::chrono::seconds(120)));
  Append("20261216.001.jsonl", Line(R"({"hook_event_name":"Stop","session_id":"future"})", std::chrono::seconds(-30)));
  Tailer t(data, Collect(), clock);
  EXPECT_EQ(t.PollOnce(), 2);
  EXPECT_EQ(Names(handed), (std::vector<std::string>{"Stop:edge", "Stop:future"}));
  EXPECT_EQ(Names(t.Recent(0)),
            (std::vector<std::string>{"UserPromptSubmit:a", "Stop:old", "Stop:edge", "Stop:future"}));
  auto today = t.Stats(1).Days.at(0);
  EXPECT_EQ(today.Prompts, 1);
  EXPECT_EQ(today.Corrections, 1);
  EXPECT_EQ(today.Turns, 3);
  EXPECT_EQ(t.PollOnce(), 0);  // never handed out twice
}

TEST_F(TailerTest, MigratesTheOlderOffsetForm) {
  const std::string ev = R"({"hook_event_name":"Stop","session_id":"%"})";
  auto line = [&](const char* sid) {
    std::string e = ev;
    e.replace(e.find('%'), 1, sid);
    return Line(e, std::chrono::seconds(5));
  };
  struct Case {
    const char* name;
    std::string file;
    int64_t offset;
    std::vector<std::string> want;
  };
  const int64_t len = static_cast<int64_t>(line("x").size());
  const Case cases[] = {
      {"second of three, from byte one line in", "20261215.001.jsonl", len, {"Stop:b2", "Stop:c1"}},
      {"pruned file: everything is unread", "20261201.001.jsonl", 100, {"Stop:a1", "Stop:b1", "Stop:b2", "Stop:c1"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(spool);
    handed.clear();
    Append("20261214.001.jsonl", line("a1"));
    Append("20261215.001.jsonl", line("b1") + line("b2"));
    Append("20261216.001.jsonl", line("c1"));
    std::ofstream(spool + "/offset.json")
        << R"({"file":")" << c.file << R"(","offset":)" << c.offset << R"(,"seen":true})";
    Tailer t(data, Collect(), clock);
    t.PollOnce();
    EXPECT_EQ(Names(handed), c.want) << c.name;
  }
}

TEST_F(TailerTest, KeepsTheLast500AndCountsToolsPerDay) {
  std::string lines;
  for (int i = 0; i < 501; ++i)
    lines += Line(R"({"hook_event_name":"Stop","session_id":")" + std::to_string(i) + R"("})", std::chrono::seconds(0));
  lines += Line(R"({"hook_event_name":"PreToolUse","tool_name":"Bash"})", std::chrono::seconds(0));
  lines += Line(R"({"hook_event_name":"PostToolUse","tool_name":"Bash"})", std::chrono::seconds(0));
  lines += Line(R"({"hook_event_name":"PostToolUse"})", std::chrono::seconds(0));
  Append("20261216.001.jsonl", lines);
  Tailer t(data, nullptr, clock);
  t.PollOnce();
  auto all = t.Recent(0);
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all.front().SessionID, "4");
  auto stops = t.Recent(10, [](const Event& e) { return e.Name == "Stop"; });
  ASSERT_EQ(stops.size(), 10u);
  EXPECT_EQ(stops.front().SessionID, "491");
  EXPECT_EQ(stops.back().SessionID, "500");
  auto week = t.Stats(7);
  ASSERT_EQ(week.Days.size(), 7u);
  EXPECT_EQ(week.Days.front().Date, "2026-12-10");
  EXPECT_EQ(week.Days.back().Date, "2026-12-16");
  EXPECT_EQ(week.Days.back().Turns, 501);
  EXPECT_EQ(week.Days.back().ToolCalls, (std::map<std::string, int64_t>{{"Bash", 2}}));
  EXPECT_EQ(ToJSON(week.Days.front()).dump(),
            R"({"date":"2026-12-10","turns":0,"subagents":0,"notifications":0,"failures":0,"prompts":0,"corrections":0})");
  EXPECT_EQ(t.Stats(0).Days.size(), 1u);
}

TEST_F(TailerTest, DaysFollowTheOffsetTheBridgeWrote) {
  Append("20261216.001.jsonl",
         R"({"receivedAt":"2026-12-16T01:00:00.5+08:00","event":{"hook_event_name":"Stop","session_id":"s"}})" "\n");
  Tailer t(data, nullptr, clock);
  t.PollOnce();
  auto days = t.Stats(2).Days;  // 2026-12-15 and 2026-12-16 in UTC
  ASSERT_EQ(days.size(), 2u);
  EXPECT_EQ(days[0].Turns, 0);
  EXPECT_EQ(days[1].Turns, 1);
  EXPECT_EQ(ToJSON(t.Recent(0).at(0)).dump(), R"({"receivedAt":"2026-12-16T01:00:00.5+08:00","name":"Stop","sessionId":"s"})");
}

TEST_F(TailerTest, StoppedRecentlyHolds120Seconds) {
  Append("20261216.001.jsonl", Line(R"({"hook_event_name":"Stop","session_id":"s"})", std::chrono::seconds(0)));
  Tailer t(data, nullptr, clock);
  t.PollOnce();
  clock.Advance(std::chrono::seconds(120));
  EXPECT_TRUE(t.StoppedRecently("s"));
  clock.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(t.StoppedRecently("s"));
  EXPECT_FALSE(t.StoppedRecently(""));
  EXPECT_FALSE(t.StoppedRecently("other"));
}

TEST_F(TailerTest, TenPingsDuringAPollGiveOneMorePoll) {
  { Tailer seed(data, nullptr, clock); seed.PollOnce(); }  // the spool has been seen
  Append("20261216.001.jsonl", Line(R"({"hook_event_name":"Stop","session_id":"s"})", std::chrono::seconds(0)));
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  bool first = true;
  Tailer t(data, [&](const Event&) {
    if (!first) return;
    first = false;
    entered.set_value();
    released.wait();
  }, clock);
  t.Start();
  entered.get_future().wait();
  for (int i = 0; i < 10; ++i) t.Ping();
  release.set_value();
  WaitFor([&] { return t.LoopPolls() >= 2; });
  t.Stop();
  EXPECT_EQ(t.LoopPolls(), 2u);
  // Stopped and started again, it polls once more at once.
  t.Start();
  WaitFor([&] { return t.LoopPolls() >= 3; });
  t.Stop();
  EXPECT_EQ(t.LoopPolls(), 3u);
}

TEST(ParseEvent, MatcherAndDerivedFields) {
  const Time at = kT0;
  struct Case {
    std::string compact;
    std::string matcher, last, error;
    bool correction;
  };
  const Case cases[] = {
      {R"({"hook_event_name":"PostToolUse","tool_name":"Edit"})", "Edit", "", "", false},
      {R"({"hook_event_name":"Notification","notification_type":"idle_prompt"})", "idle_prompt", "", "", false},
      {R"({"hook_event_name":"SessionStart","source":"resume"})", "resume", "", "", false},
      {R"({"hook_event_name":"PreCompact","trigger":"auto"})", "auto", "", "", false},
      {R"({"hook_event_name":"SessionEnd","reason":"clear"})", "clear", "", "", false},
      {R"({"hook_event_name":"SubagentStop","agent_type":"x","last_assistant_message":"hi "})", "x", "hi ", "", false},
      {R"({"hook_event_name":"StopFailure","error":"rate_limit","error_details":" 429 "})", "rate_limit", "", "429", false},
      {R"({"hook_event_name":"StopFailure","last_assistant_message":" fell over "})", "", "", "fell over", false},
      {R"({"hook_event_name":"UserPromptSubmit","correction":" TRUE "})", "", "", "", true},
      {R"({"hook_event_name":"UserPromptSubmit","correction":true})", "", "", "", true},
      {R"({"hook_event_name":"UserPromptSubmit","correction":1})", "", "", "", false},
      {R"({"hook_event_name":"Stop","correction":"true","tool_name":"Bash"})", "", "", "", false},
  };
  for (const auto& c : cases) {
    auto e = ParseEvent(at, c.compact);
    ASSERT_TRUE(e) << c.compact;
    EXPECT_EQ(e->Matcher, c.matcher) << c.compact;
    EXPECT_EQ(e->LastAssistantText, c.last) << c.compact;
    EXPECT_EQ(e->ErrorMessage, c.error) << c.compact;
    EXPECT_EQ(e->Correction, c.correction) << c.compact;
  }
  EXPECT_FALSE(ParseEvent(at, R"({"hook_event_name":" "})"));
  EXPECT_FALSE(ParseEvent(at, R"({"hook_event_name":"Stop","cwd":3})"));
  EXPECT_FALSE(ParseEvent(at, "[]"));
}

}  // namespace
}  // namespace deck::hookbridge
