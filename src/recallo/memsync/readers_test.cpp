#include "recallo/memsync/readers.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"

namespace deck::recallo::memsync {
namespace {

const std::string kFixtures = DECK_TRANSCRIPT_FIXTURES;

Time At(std::string_view text) { return ParseRFC3339(text)->UTC(); }

std::string Lines(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (auto l : lines) {
    out.append(l);
    out.push_back('\n');
  }
  return out;
}

TEST(Ids, SafeAndHashed) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {" abc-1.2:3_x ", "abc-1.2:3_x"},
      {"a b/c", "a_b_c"},
      {"日本", "__"},
      {"   ", "unknown"},
      {std::string(200, 'x'), std::string(128, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(safeID(c.in), c.want) << c.in;
  EXPECT_EQ(hashedID("abc"), "h-a9993e364706816aba3e25717850c26c");
  EXPECT_TRUE(validMessageID("msg_01:a.b-c"));
  EXPECT_FALSE(validMessageID("a/b"));
  EXPECT_FALSE(validMessageID(std::string(129, 'a')));
}

TEST(Lines, OnlyCompleteLinesAreConsumed) {
  const std::string line = R"({"type":"user","uuid":"u1","timestamp":"2026-01-02T03:04:05Z","message":{"content":"hi"}})";
  EXPECT_EQ(Extract(line, "s").consumed, 0u);
  EXPECT_TRUE(Extract(line, "s").records.empty());
  auto two = Extract(line + "\n" + line.substr(0, 20), "s");
  EXPECT_EQ(two.consumed, line.size() + 1);
  EXPECT_EQ(two.records.size(), 1u);
}

struct ClaudeCase {
  const char* name;
  std::string line;
  bool yields;
  std::string text = "";
  std::string session = "stem";
};

TEST(ExtractClaude, WhichLinesAreDialogue) {
  const ClaudeCase cases[] = {
      {"plain user text", R"({"type":"user","uuid":"u","sessionId":"s1","timestamp":"2026-01-02T03:04:05Z","message":{"content":"Fix it"}})",
       true, "Fix it", "s1"},
      {"only a reminder", R"({"type":"user","uuid":"u","timestamp":"2026-01-02T03:04:05Z","message":{"content":"<system-reminder>x</system-reminder>"}})",
       false},
      {"question after a reminder block",
       R"({"type":"user","uuid":"u","timestamp":"2026-01-02T03:04:05Z","message":{"content":[{"type":"text","text":"<system-reminder>\nctx\n</system-reminder>"},{"type":"text","text":"Why?"}]}})",
       true, "Why?"},
      {"reminder inside a block",
       R"({"type":"user","uuid":"u","timestamp":"2026-01-02T03:04:05Z","message":{"content":[{"type":"text","text":"Why?\n<system-reminder>\nctx\n</system-reminder>"}]}})",
       true, "Why?"},
      {"assistant blocks joined, tool use skipped",
       R"({"type":"assistant","uuid":"a","timestamp":"2026-01-02T03:04:05Z","message":{"content":[{"type":"text","text":"one"},{"type":"tool_use","name":"Bash"},{"type":"text","text":" "},{"type":"text","text":"two"}]}})",
       true, "one\n\ntwo"},
      {"assistant text is never cleaned",
       R"({"type":"assistant","uuid":"a","timestamp":"2026-01-02T03:04:05Z","message":{"content":"<system-reminder>kept</system-reminder>"}})",
       true, "<system-reminder>kept</system-reminder>"},
      {"assistant without text", R"({"type":"assistant","uuid":"a","timestamp":"2026-01-02T03:04:05Z","message":{"content":[{"type":"tool_use"}]}})",
       false},
      {"sidechain", R"({"type":"user","isSidechain":true,"uuid":"u","timestamp":"2026-01-02T03:04:05Z","message":{"content":"x"}})", false},
      {"meta", R"({"type":"user","isMeta":true,"uuid":"u","timestamp":"2026-01-02T03:04:05Z","message":{"content":"x"}})", false},
      {"compact summary", R"({"type":"user","isCompactSummary":true,"uuid":"u","timestamp":"2026-01-02T03:04:05Z","message":{"content":"x"}})", false},
      {"sub-agent", R"({"type":"user","agentId":"ag","uuid":"u","timestamp":"2026-01-02T03:04:05Z","message":{"content":"x"}})", false},
      {"no message", R"({"type":"user","uuid":"u","timestamp":"2026-01-02T03:04:05Z"})", false},
      {"bad time", R"({"type":"user","uuid":"u","timestamp":"yesterday","message":{"content":"x"}})", false},
      {"other type", R"({"type":"attachment","uuid":"u","timestamp":"2026-01-02T03:04:05Z","message":{"content":"x"}})", false},
      {"wrong field type", R"({"type":"user","uuid":7,"timestamp":"2026-01-02T03:04:05Z","message":{"content":"x"}})", false},
      {"not JSON", "{nope", false},
      {"blank session falls back to the stem", R"({"type":"user","uuid":"u","sessionId":"  ","timestamp":"2026-01-02T03:04:05Z","message":{"content":"x"}})",
       true, "x", "stem"},
      {"long session cut to 128", R"({"type":"user","uuid":"u","sessionId":")" + std::string(200, 's') +
       R"(","timestamp":"2026-01-02T03:04:05Z","message":{"content":"x"}})", true, "x", std::string(128, 's')},
  };
  for (const auto& c : cases) {
    auto out = Extract(c.line + "\n", "stem");
    EXPECT_EQ(out.consumed, c.line.size() + 1) << c.name;
    ASSERT_EQ(out.records.size(), c.yields ? 1u : 0u) << c.name;
    if (!c.yields) continue;
    EXPECT_EQ(out.records[0].Text, c.text) << c.name;
    EXPECT_EQ(out.records[0].SessionID, c.session) << c.name;
  }
}

TEST(ExtractClaude, AnIdWithASlashIsHashedTheSameEveryTime) {
  const std::string line =
      R"({"type":"user","uuid":"a/b","timestamp":"2026-01-02T04:04:05+01:00","cwd":"/w","message":{"content":"x"}})";
  auto first = Extract("  " + line + "  \n", "s");
  auto again = Extract(line + "\n", "s");
  ASSERT_EQ(first.records.size(), 1u);
  EXPECT_EQ(first.records[0].ID, hashedID(line));
  EXPECT_EQ(first.records[0].ID.size(), 34u);
  EXPECT_EQ(first.records[0].ID, again.records[0].ID);
  EXPECT_EQ(first.records[0].TS, At("2026-01-02T03:04:05Z"));
  EXPECT_EQ(first.records[0].TS.Offset(), 0) << "times are kept in UTC";
  EXPECT_EQ(first.records[0].Cwd, "/w");
}

TEST(ExtractCodex, SessionFromMetaOrTheCurrentConversation) {
  const std::string meta = R"({"timestamp":"2026-01-02T03:04:05Z","type":"session_meta","payload":{"id":"sess 1","cwd":" /w/app "}})";
  const std::string meta2 = R"({"timestamp":"2026-01-02T03:04:05Z","type":"session_meta","payload":{"id":"other","cwd":"/x"}})";
  const std::string env = R"({"timestamp":"2026-01-02T03:04:06Z","type":"response_item","payload":{"type":"message","role":"user","id":"m0","content":[{"type":"input_text","text":"<environment_context>\n<cwd>/w</cwd>\n</environment_context>"}]}})";
  const std::string user = R"({"timestamp":"2026-01-02T03:04:07Z","type":"response_item","payload":{"type":"message","role":"user","id":"m1","content":[{"type":"input_text","text":"List"},{"type":"input_image"},{"type":"input_text","text":"tests"}]}})";
  const std::string dev = R"({"timestamp":"2026-01-02T03:04:08Z","type":"response_item","payload":{"type":"message","role":"developer","id":"m2","content":[{"type":"input_text","text":"rules"}]}})";
  const std::string call = R"({"timestamp":"2026-01-02T03:04:08Z","type":"response_item","payload":{"type":"function_call","id":"m3"}})";
  const std::string answer = R"({"timestamp":"2026-01-02T03:04:09Z","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"Done"}]}})";
  auto out = ExtractCodex(Lines({user, meta, env, dev, call, meta2, answer}), "rollout-x");
  EXPECT_EQ(out.sessionID, "sess_1");
  ASSERT_EQ(out.records.size(), 2u);
  EXPECT_EQ(out.records[0].Text, "List\n\ntests");
  EXPECT_EQ(out.records[0].ID, "m1");
  EXPECT_EQ(out.records[0].SessionID, "sess_1") << "records before the meta line get the session too";
  EXPECT_EQ(out.records[0].Cwd, "/w/app");
  EXPECT_EQ(out.records[1].Role, "assistant");
  EXPECT_EQ(out.records[1].ID, hashedID(answer)) << "no id of its own";

  auto later = ExtractCodex(Lines({answer}), "sess_1");
  EXPECT_EQ(later.sessionID, "");
  ASSERT_EQ(later.records.size(), 1u);
  EXPECT_EQ(later.records[0].SessionID, "sess_1");
  EXPECT_EQ(later.records[0].Cwd, "");
}

TEST(ExtractGemini, ReplayRewritesHeaderAndReferencedFiles) {
  const std::string header = R"({"sessionId":"g-1","kind":"main","directories":[" /w/proj "]})";
  const std::string u1 = R"({"id":"u1","timestamp":"2026-01-02T03:04:05Z","type":"user","content":[{"text":"first"}]})";
  const std::string u1b = R"({"id":"u1","timestamp":"2026-01-02T03:04:05Z","type":"user","content":[{"text":"first, edited"}]})";
  const std::string ref = R"({"id":"u2","timestamp":"2026-01-02T03:04:06Z","type":"user","content":[{"text":"look at @a.txt\n--- Content from referenced files ---\nsecret"},{"text":"more secret\n--- End of content ---\nplease"}]})";
  const std::string answer = R"({"id":"a1","timestamp":"2026-01-02T03:04:07Z","type":"gemini","content":[{"text":"thinking","thought":true},{"text":"Sure"}]})";
  const std::string info = R"({"id":"i1","timestamp":"2026-01-02T03:04:07Z","type":"info","content":"note"})";
  auto out = ExtractGemini(Lines({header, u1, ref, answer, info, u1b}), "session-x");
  EXPECT_EQ(out.sessionID, "g-1");
  EXPECT_FALSE(out.snapshot);
  EXPECT_FALSE(out.ignore);
  ASSERT_EQ(out.records.size(), 3u);
  EXPECT_EQ(out.records[0].ID, "u1");
  EXPECT_EQ(out.records[0].Text, "first, edited") << "a rewrite keeps the first place and the last content";
  EXPECT_EQ(out.records[1].Text, "look at @a.txt\n\n\n\nplease") << "the parts keep their own line feeds";
  EXPECT_EQ(out.records[2].Role, "assistant");
  EXPECT_EQ(out.records[2].Text, "Sure");
  for (const auto& r : out.records) {
    EXPECT_EQ(r.Cwd, "/w/proj");
    EXPECT_EQ(r.SessionID, "g-1");
  }
}

TEST(ExtractGemini, SnapshotIgnoreAndContextFolder) {
  const std::string early = R"({"id":"e1","timestamp":"2026-01-02T03:04:04Z","type":"user","content":"gone"})";
  const std::string set = R"({"$set":{"messages":[{"id":"c1","timestamp":"2026-01-02T03:04:05Z","type":"user","content":[{"text":"<session_context>\n- **Workspace Directories:**\n  - /w/ctx\r\n</session_context>"}]},{"id":"q1","timestamp":"2026-01-02T03:04:06Z","type":"user","content":"asked"}]}})";
  auto snap = ExtractGemini(Lines({early, set}), "conv");
  EXPECT_TRUE(snap.snapshot);
  ASSERT_EQ(snap.records.size(), 1u) << "the set replaces what came before; the session context is dropped";
  EXPECT_EQ(snap.records[0].Text, "asked");
  EXPECT_EQ(snap.records[0].Cwd, "/w/ctx");
  EXPECT_EQ(snap.records[0].SessionID, "conv");

  auto sub = ExtractGemini(Lines({R"({"sessionId":"g","kind":"subagent"})", early}), "conv");
  EXPECT_TRUE(sub.ignore);
  EXPECT_TRUE(sub.records.empty());
  EXPECT_GT(sub.consumed, 0u);
  EXPECT_FALSE(ExtractGemini(Lines({R"({"sessionId":"g"})", early}), "conv").ignore) << "no kind is a main session";
}

TEST(StripReferenced, RegionsAcrossParts) {
  bool in = false;
  EXPECT_EQ(stripReferenced("a--- Content from referenced files ---b", in), "a");
  EXPECT_TRUE(in);
  EXPECT_EQ(stripReferenced("c--- End of content ---d", in), "d");
  EXPECT_FALSE(in);
  EXPECT_EQ(stripReferenced("plain", in), "plain");
}

// The transcripts the real CLIs wrote.
TEST(Fixtures, TheThreeCLIsDialogue) {
  auto read = [](std::string_view rel) { return *ReadFile(kFixtures + "/" + std::string(rel)); };
  auto claude = Extract(
      read("claude/.claude/projects/-tmp-kavra-e2e-gateway-7sYr3F-user-work-my-app/11b63f8d-6dcb-41aa-8fb4-1309872c12f4.jsonl"),
      "11b63f8d-6dcb-41aa-8fb4-1309872c12f4");
  ASSERT_EQ(claude.records.size(), 2u);
  EXPECT_EQ(claude.records[0], (Record{"6b753360-4ce8-48c5-91e2-19e90c78b15e", "user", At("2026-12-15T18:44:15.468Z"),
                                       "Fix the build please", "11b63f8d-6dcb-41aa-8fb4-1309872c12f4",
                                       "/tmp/kavra-e2e-gateway-7sYr3F/user/work/my-app"}));
  EXPECT_EQ(claude.records[1].Role, "assistant");
  EXPECT_EQ(claude.records[1].Text, "KAVRA-TRANSCRIPT-ANSWER");

  auto codex = ExtractCodex(
      read("codex/.codex/sessions/2026/12/15/rollout-2026-12-15T18-44-18-01a27b05-0d5c-7470-957f-7457d2cb86ac.jsonl"),
      "rollout-2026-12-15T18-44-18-01a27b05-0d5c-7470-957f-7457d2cb86ac");
  EXPECT_EQ(codex.sessionID, "01a27b05-0d5c-7470-957f-7457d2cb86ac");
  ASSERT_EQ(codex.records.size(), 2u) << "the environment block and the developer rules are left out";
  EXPECT_EQ(codex.records[0].Text, "List the tests");
  EXPECT_EQ(codex.records[1].Text, "KAVRA-TRANSCRIPT-ANSWER");

  auto gemini = ExtractGemini(read("gemini/.gemini/tmp/my-app/chats/session-2026-12-15T18-44-101a48a3.jsonl"),
                              "session-2026-12-15T18-44-101a48a3");
  EXPECT_EQ(gemini.sessionID, "101a48a3-6d54-4a36-b657-259781a2da06");
  ASSERT_EQ(gemini.records.size(), 2u) << "the session context is left out";
  EXPECT_EQ(gemini.records[0].Text, "Explain the layout");
  EXPECT_EQ(gemini.records[0].Cwd, "/tmp/kavra-e2e-gateway-7sYr3F/user/work/my-app");
  EXPECT_EQ(gemini.records[1].Role, "assistant");
}

}  // namespace
}  // namespace deck::recallo::memsync
