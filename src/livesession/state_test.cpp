/*
 * Drives a session state through the transcript parser: helpers build transcript lines as JSON,
 * `line` dumps each and has conversation::parseLine make the event, and the tests apply it and
 * compare snapshots. A failure can therefore come from the parser as well as from the state. Times
 * are seconds passed through at(), and the clock is an argument, so no test waits. The last tests
 * check the text helpers and the JSON form.
 */
#include "livesession/state.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "conversation/parse.h"

namespace deck::livesession {
namespace {

using conversation::Event;
using Json = nlohmann::ordered_json;

// Seconds from a fixed moment, so at(0) is a real time and not the zero Time that stands for no
// activity.
Time at(int sec) { return Time::FromUnix(1'800'000'000 + sec); }

// The event the parser makes of one transcript line.
Event line(const Json& j) {
  Event e;
  // EXPECT and not ASSERT, which needs a function returning void.
  EXPECT_TRUE(conversation::parseLine(j.dump(), e)) << j.dump();
  return e;
}

Json stamp(int sec) { return FormatRFC3339Nano(at(sec)); }

Json userText(int sec, std::string text) {
  return {{"type", "user"}, {"timestamp", stamp(sec)}, {"message", {{"role", "user"}, {"content", text}}}};
}

// msg_id names the message for usage counting. The default makes separate lines share one message,
// which matters once usage is attached. In the nested braces, a list of string-first pairs becomes
// an object and the level around it the one-element array of blocks.
Json assistantText(int sec, std::string text, std::string msg_id = "m1") {
  return {{"type", "assistant"},
          {"timestamp", stamp(sec)},
          {"message",
           {{"id", msg_id}, {"role", "assistant"}, {"model", "zz-unpriced"}, {"content", {{{"type", "text"}, {"text", text}}}}}}};
}

Json toolUse(int sec, std::string id, std::string name, Json input) {
  return {{"type", "assistant"},
          {"timestamp", stamp(sec)},
          {"message",
           {{"id", "msg-" + id},
            {"role", "assistant"},
            {"content", {{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}}}}}}};
}

Json toolResult(int sec, std::string id) {
  // The result sits in a user line; the state has to find the tool_result block to tell it from
  // typed text.
  return {{"type", "user"},
          {"timestamp", stamp(sec)},
          {"message",
           {{"role", "user"},
            {"content", {{{"type", "tool_result"}, {"tool_use_id", id}, {"content", "ok"}}}}}}};
}

std::string repeat(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

sessionState fresh() { return newState("s1", "claude", "/home/u/app", "/t/s1.jsonl"); }

TEST(State, StatusFollowsTheClockAndThePendingCall) {
  auto s = fresh();
  EXPECT_EQ(s.statusAt(at(0)), status::kIdle);  // never active
  s.applyEvent(line(assistantText(0, "hi")));
  // Both sides of each bound: 10 and 300 seconds still belong to the earlier status.
  struct Case {
    int now;
    std::string_view want;
  } cases[] = {{0, status::kRunning}, {10, status::kRunning}, {11, status::kAwaitingUser},
               {300, status::kAwaitingUser}, {301, status::kIdle}};
  for (const auto& c : cases) EXPECT_EQ(s.statusAt(at(c.now)), c.want) << c.now;

  s.applyEvent(line(toolUse(400, "toolu_1", "Bash", {{"command", "ls"}})));
  // An hour without events changes nothing while the call is unanswered.
  EXPECT_EQ(s.statusAt(at(400 + 3600)), status::kToolCall);
  auto snap = s.snapshot(at(401));
  ASSERT_TRUE(snap.Pending);
  EXPECT_EQ(snap.Pending->Name, "Bash");
  EXPECT_EQ(snap.Pending->Preview, "ls");
  EXPECT_EQ(snap.Pending->StartedAt, at(400));

  // Claude Code answers inside a user line; that clears the call and is no user message.
  int before = s.snapshot(at(0)).MessageCount;
  s.applyEvent(line(toolResult(402, "toolu_1")));
  EXPECT_EQ(s.awaitingCount(), 0u);
  EXPECT_EQ(s.statusAt(at(403)), status::kRunning);
  // The result's stamp, 402, is now the last activity, so 703 is 301 seconds later.
  EXPECT_EQ(s.statusAt(at(402 + 301)), status::kIdle);
  snap = s.snapshot(at(403));
  EXPECT_FALSE(snap.Pending);
  EXPECT_EQ(snap.MessageCount, before);
  EXPECT_EQ(snap.Recent.back().Kind, "result");
  EXPECT_EQ(snap.Recent.back().Label, "工具返回");
}

TEST(State, PendingStaysWhileAnotherCallAwaits) {
  auto s = fresh();
  s.applyEvent(line(toolUse(1, "a", "Read", {{"file_path", "/x"}})));
  s.applyEvent(line(toolUse(2, "b", "Grep", {{"pattern", "main"}})));
  s.applyEvent(line(toolResult(3, "b")));
  auto snap = s.snapshot(at(4));
  ASSERT_TRUE(snap.Pending);
  // The latest call stays on show although only the older Read, id a, is still unanswered.
  EXPECT_EQ(snap.Pending->Name, "Grep");
  s.applyEvent(line(toolResult(5, "a")));
  EXPECT_FALSE(s.snapshot(at(6)).Pending);
}

TEST(State, TimesModelsAndCost) {
  auto s = fresh();
  for (int sec : {5, 1, 7}) s.applyEvent(line(userText(sec, "x")));
  Json a = assistantText(8, "done", "msg-9");
  a["message"]["usage"] = {{"input_tokens", 100}, {"output_tokens", 20}, {"cache_read_input_tokens", 1000}};
  s.applyEvent(line(a));
  s.applyEvent(line(a));  // the same message again adds nothing
  auto snap = s.snapshot(at(9));
  EXPECT_EQ(snap.StartedAt, at(5));
  EXPECT_EQ(snap.LastActivity, at(8));
  EXPECT_EQ(snap.Model, "zz-unpriced");
  EXPECT_EQ(snap.ModelsSeen, std::vector<std::string>{"zz-unpriced"});
  EXPECT_EQ(snap.InputTokens, 100);
  EXPECT_EQ(snap.CacheReadTokens, 1000);
  // 100 x 3 + 20 x 15 + 1000 x 0.3 = 900, which per million tokens is 0.0009.
  EXPECT_NEAR(snap.EstimatedUSD, 0.0009, 1e-12);  // fallback prices 3, 15, 3.75, 0.3
  // Three user lines and the assistant line twice: a repeat adds no tokens but is counted as a
  // message.
  EXPECT_EQ(snap.MessageCount, 5);
}

TEST(State, RecentBashesAndFilesAreBounded) {
  auto s = fresh();
  for (int i = 1; i <= 12; ++i) s.applyEvent(line(userText(i, Sprintf("m%d", i))));
  auto snap = s.snapshot(at(13));
  ASSERT_EQ(snap.Recent.size(), 10u);
  EXPECT_EQ(snap.Recent.front().Label, "用户消息: m3");
  EXPECT_EQ(snap.Recent.back().Label, "用户消息: m12");

  // 25 commands with 20 kept drop echo 0 to echo 4.
  for (int i = 0; i < 25; ++i) s.applyEvent(line(toolUse(20 + i, Sprintf("b%d", i), "Bash", {{"command", Sprintf("echo %d", i)}})));
  snap = s.snapshot(at(50));
  ASSERT_EQ(snap.BashCommands.size(), 20u);
  EXPECT_EQ(snap.BashCommands.front(), "echo 5");

  auto f = fresh();
  // The last Read raises the count but does not lower the kind from write.
  for (std::string tool : {"Read", "Write", "Read"}) f.applyEvent(line(toolUse(1, tool + "x", tool, {{"file_path", "C:/notes/a.md"}})));
  snap = f.snapshot(at(2));
  ASSERT_EQ(snap.FilesTouched.size(), 1u);
  EXPECT_EQ(snap.FilesTouched[0].Count, 3);
  EXPECT_EQ(snap.FilesTouched[0].Kind, "write");

  // 64 files, one touched five times: a 65th leaves that one, 31 others and the new one.
  auto g = fresh();
  for (int i = 0; i < 5; ++i) g.applyEvent(line(toolUse(1, Sprintf("h%d", i), "Read", {{"file_path", "/hot"}})));
  // /hot and these 63 fill the map to its 64.
  for (int i = 0; i < 63; ++i) g.applyEvent(line(toolUse(1, Sprintf("c%d", i), "Edit", {{"file_path", Sprintf("/f%02d", i)}})));
  g.applyEvent(line(toolUse(1, "new", "Write", {{"file_path", "/new"}})));
  snap = g.snapshot(at(2));
  // All but /hot have count 1, and /new sorts after /f00 to /f30, so it is the 33rd and is cut
  // off.
  EXPECT_EQ(snap.FilesTouched.size(), 32u);  // the snapshot shows 32 of the 33 kept
  EXPECT_EQ(snap.FilesTouched[0].Path, "/hot");
  bool has_new = false;
  g.applyEvent(line(toolUse(1, "new2", "Read", {{"file_path", "/new"}})));  // count 2 now: shown
  for (const auto& t : g.snapshot(at(2)).FilesTouched) has_new |= t.Path == "/new";
  EXPECT_TRUE(has_new);
}

TEST(State, SummariesAndCuts) {
  // Empty or non-object arguments give no summary at all, while an object lacking the expected key
  // gives what the tool's format leaves: "pattern: " for Glob, nothing for Read.
  struct Case {
    std::string tool;
    std::string args;
    std::string want;
  } cases[] = {
      {"Grep", R"({"pattern":"main","path":"src"})", "/main/ in src"},
      {"Glob", "", ""},
      {"Glob", "{}", "pattern: "},
      {"Read", R"({"path":"/x"})", ""},
      {"WebFetch", R"({"query":"q"})", "q"},
      {"Mystery", R"({"n":1,"s":"val"})", "val"},
      {"Bash", "[1]", ""},
      {"Bash", Json{{"command", std::string(300, 'a')}}.dump(), std::string(120, 'a') + "\u2026"},
      // Cuts count code points, never split a character.
      {"Bash", Json{{"command", repeat("\u00e9", 130)}}.dump(), repeat("\u00e9", 120) + "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(summariseToolArgs(c.tool, c.args), c.want) << c.tool << " " << c.args;

  EXPECT_EQ(previewText("用户消息", "", 80), "用户消息");
  EXPECT_EQ(previewText("用户消息", " hi\n", 80), "用户消息: hi");
  EXPECT_EQ(previewText("", "a\nb", 80), "a b");
  EXPECT_EQ(projectNameFromCwd("C:\\work\\app\\"), "app");
  EXPECT_EQ(projectNameFromCwd(""), "(unknown)");
  EXPECT_EQ(projectNameFromCwd("/"), "");
  EXPECT_EQ(projectNameFromCwd("app"), "app");
}

TEST(State, LineFolderWinsAndJsonIsValidUTF8) {
  auto s = fresh();
  Json u = userText(1, "hello");
  // Replaces the /home/u/app that fresh() started with.
  u["cwd"] = "/home/u/real-app";
  s.applyEvent(line(u));
  auto snap = s.snapshot(at(2));
  EXPECT_EQ(snap.Cwd, "/home/u/real-app");
  EXPECT_EQ(snap.ProjectName, "real-app");
  Json j = ToJSON(snap);
  EXPECT_TRUE(j["recent"].is_array());
  EXPECT_FALSE(j.contains("pendingTool"));
  // A state without events still has the key, as null.
  EXPECT_TRUE(ToJSON(fresh().snapshot(at(0)))["recent"].is_null());

  // File names need not be UTF-8; the record still encodes.
  auto odd = newState("s\xff", "claude", "/home/u/\xff", "/t/\xff.jsonl");
  std::string text = ToJSON(odd.snapshot(at(0))).dump();  // throws on invalid UTF-8
  // Id, folder, project name and path each hold the byte FF; one left unconverted would make dump
  // throw.
  EXPECT_NE(text.find("\uFFFD"), std::string::npos) << text;
}

}  // namespace
}  // namespace deck::livesession
