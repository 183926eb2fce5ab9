/*
 * Checks the parser from outside, mostly by feeding literal transcript lines through ParseText and
 * comparing the resulting events. A scripted ReadFn covers read failures, and UsageFolder is fed
 * hand-built events because it looks only at the id and token counts. The expected values pin down
 * which lines are refused, how content is flattened, where the line cap lies and when a message id
 * is forgotten.
 */
#include "conversation/parse.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testutil.h"

namespace deck::conversation {
namespace {

Event One(std::string_view line) {
  auto r = ParseText(line);
  EXPECT_FALSE(r.error);
  // EXPECT is used because gtest's fatal ASSERT macros need a function returning void. The
  // fallback below then avoids indexing an empty vector.
  EXPECT_EQ(r.events.size(), 1u) << line;
  return r.events.empty() ? Event{} : r.events[0];
}

TEST(ParseTest, AssistantWithTextAndToolCallBecomesOneToolUse) {
  // The line holds a model both outside and inside the message, and a text block before the call,
  // so one event shows which model wins and that text, call and usage are kept together.
  Event e = One(R"({"type":"assistant","uuid":"u1","parentUuid":"u0","timestamp":"2025-03-01T10:00:00Z",)"
                R"("model":"outer","message":{"id":"msg_1","role":"assistant","model":"claude-x",)"
                R"("content":[{"type":"text","text":"Let me look"},{"type":"tool_use","name":"Read","input":{"z":1,"a":2}}],)"
                R"("usage":{"input_tokens":10,"output_tokens":5,"cache_creation_input_tokens":3,"cache_read_input_tokens":2}}})");
  EXPECT_EQ(e.Type, EventType::kToolUse);
  EXPECT_EQ(e.Content, "Let me look");
  EXPECT_EQ(e.ToolName, "Read");
  EXPECT_EQ(e.ToolArgs, R"({"z":1,"a":2})");  // as written, key order kept
  EXPECT_EQ(e.Model, "claude-x");
  EXPECT_EQ(e.MessageID, "msg_1");
  EXPECT_EQ(e.Role, "assistant");
  EXPECT_EQ(e.InputTokens, 10);
  EXPECT_EQ(e.OutputTokens, 5);
  EXPECT_EQ(e.CacheCreationTokens, 3);
  EXPECT_EQ(e.CacheReadTokens, 2);
  // One tool_use block gives one call; the text block isn't counted.
  EXPECT_EQ(SignalsOf(e).ToolCalls, 1);
  EXPECT_EQ(e.MessageUUID, "u1");
  EXPECT_EQ(e.ParentUUID, "u0");
}

TEST(ParseTest, SignalsOfUserLines) {
  // `want` is brace-filled in the order of Signals: interrupt, rejects, errors, calls. So {false,
  // 1, 0, 0} means one rejection.
  struct Case {
    const char* name;
    std::string line;
    Signals want;
    bool isError;
  };
  // The cases pair near misses with hits: the same interrupt text counts at the start of a
  // message, but not in the middle or on a meta line. The "tool-result" case carries is_error and
  // content on the line itself, without a message.
  const std::vector<Case> cases = {
      {"rejected tool result",
       R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","is_error":true,"content":"User rejected tool use"}]}})",
       {false, 1, 0, 0}, true},
      {"typographic apostrophe",
       "{\"type\":\"user\",\"message\":{\"content\":[{\"type\":\"tool_result\",\"is_error\":true,\"content\":[{\"type\":\"text\",\"text\":\"The user doesn\u2019t want to proceed with this tool use.\"}]}]}}",
       {false, 1, 0, 0}, true},
      {"failed tool result",
       R"({"type":"user","message":{"content":[{"type":"tool_result","is_error":true,"content":"exit status 1"}]}})",
       {false, 0, 1, 0}, true},
      {"interrupt string with more words",
       R"({"type":"user","message":{"content":"  [Request interrupted by user for tool use] then more"}})",
       {true, 0, 0, 0}, false},
      {"interrupt in a text block",
       R"({"type":"user","message":{"content":[{"type":"text","text":"[Request interrupted by user]"}]}})",
       {true, 0, 0, 0}, false},
      {"meta line has no signal",
       R"({"type":"user","isMeta":true,"message":{"content":"[Request interrupted by user]"}})", {}, false},
      {"sidechain line has no signal",
       R"({"type":"user","isSidechain":true,"message":{"content":[{"type":"tool_result","is_error":true,"content":"x"}]}})",
       {}, false},
      {"phrase in the middle",
       R"({"type":"user","message":{"content":"see [Request interrupted by user]"}})", {}, false},
      {"tool_result line of its own",
       R"({"type":"tool-result","is_error":true,"content":"tool use was rejected"})", {false, 1, 0, 0}, true},
      {"tool_use line", R"({"type":"tool_use","message":{"content":[]}})", {false, 0, 0, 1}, false},
      {"assistant with two calls",
       R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"A"},{"type":"tool_use","name":"B"}]}})",
       {false, 0, 0, 2}, false},
  };
  for (const auto& c : cases) {
    Event e = One(c.line);
    EXPECT_EQ(SignalsOf(e), c.want) << c.name;
    // IsError follows rejects and errors only, so the interrupt and tool call cases expect false.
    EXPECT_EQ(e.IsError, c.isError) << c.name;
  }
}

TEST(ParseTest, RejectPhrases) {
  for (std::string_view p : {"The user doesn't want to proceed with this tool use",
                             "The user doesn\u2019t want to proceed with this tool use",
                             "The user doesn't want to take this action right now",
                             "The user doesn\u2019t want to take this action right now", "User rejected tool use",
                             "tool use was rejected"}) {
    // The padding on both sides shows that a phrase is found inside longer text.
    EXPECT_TRUE(IsRejectText("x " + std::string(p) + " y")) << p;
  }
  EXPECT_FALSE(IsRejectText("user rejected tool use"));  // case matters
  // Leading whitespace is trimmed, and the closing bracket isn't needed.
  EXPECT_TRUE(IsInterruptText("\n\t[Request interrupted by user"));
  EXPECT_FALSE(IsInterruptText("[Request interrupted by"));
}

TEST(ParseTest, KindsAndShapes) {
  // Ten lines go in and six events come out. The array, the non-JSON text and the numeric type are
  // refused, and the empty line never reaches the parser. The bare null is accepted.
  auto r = ParseText(
      "{\"type\":\"Assistant\",\"message\":{\"content\":\"hi\"}}\n"
      "{\"type\":\"response_item\",\"timestamp\":\"2025-03-01T10:00:00.123456789+08:00\",\"payload\":{}}\n"
      "null\n"
      "[1,2]\n"
      "not json\n"
      "\n"
      "{\"type\":\"system\",\"content\":[{\"type\":\"text\",\"text\":\"a\"},{\"content\":[{\"text\":\"b\"}]},{\"type\":\"x\"}]}\r\n"
      "{\"type\":\"user\",\"timestamp\":\"yesterday\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"a\"},{\"type\":\"image\",\"content\":[]},{\"text\":\"c\"}]}}\n"
      "{\"type\":5}\n"
      "{\"type\":\"tool_result\",\"content\":{\"k\":1}}");
  ASSERT_FALSE(r.error);
  ASSERT_EQ(r.events.size(), 6u);
  // The input says "Assistant", so this also covers the lowercasing of types.
  EXPECT_EQ(r.events[0].Type, EventType::kAssistant);
  EXPECT_EQ(r.events[0].Content, "hi");
  EXPECT_EQ(r.events[1].Type, EventType::kMeta);
  EXPECT_TRUE(r.events[1].Content.empty());
  // Both the nanoseconds and the +08:00 offset must survive parsing and formatting.
  EXPECT_EQ(FormatRFC3339Nano(r.events[1].Timestamp), "2025-03-01T10:00:00.123456789+08:00");
  EXPECT_EQ(r.events[2].Type, EventType::kMeta);
  EXPECT_EQ(r.events[2].Raw, "null");
  EXPECT_TRUE(r.events[2].Timestamp.IsZero());
  EXPECT_EQ(r.events[3].Type, EventType::kSystem);
  // The "b" comes from a nested content list. The last block has neither text nor content, so no
  // trailing newline follows.
  EXPECT_EQ(r.events[3].Content, "a\nb");
  EXPECT_EQ(r.events[3].Raw.back(), '}');  // the "\r" is not part of the line
  EXPECT_EQ(r.events[4].Content, "a\n\nc");  // an empty nested content keeps its place
  // "yesterday" is no valid time, yet the line is kept with a zero timestamp.
  EXPECT_TRUE(r.events[4].Timestamp.IsZero());
  EXPECT_EQ(r.events[5].Type, EventType::kToolResult);
  // An object is neither a string nor a block list, so its JSON text becomes the content.
  EXPECT_EQ(r.events[5].Content, R"({"k":1})");

  auto js = EventToJSON(r.events[2]);
  // Empty strings and zero counts are left out, the timestamp is written even when zero, and raw
  // is a real JSON null, not the string "null".
  EXPECT_EQ(js.dump(), R"({"type":"meta","timestamp":"0001-01-01T00:00:00Z","raw":null})");
}

TEST(ParseTest, LineCapKeepsExactlySixteenMiBAndDropsLonger) {
  // Pads with spaces after the object, which JSON allows, so length is the only thing that varies.
  // `n` must be at least the length of `s`, or the unsigned subtraction wraps.
  auto line_of = [](size_t n) {
    std::string s = R"({"type":"user","message":{"content":"x"}})";
    s.append(n - s.size(), ' ');
    return s;
  };
  // Four lines: a short one, one exactly at the cap, one of 17 MiB and a short one. Only the third
  // is dropped, and the lines around it show that scanning recovers.
  std::string text = "{\"type\":\"system\",\"content\":\"a\"}\n" + line_of(kMaxLineBytes) + "\n" +
                     line_of(17 * 1024 * 1024) + "\n{\"type\":\"system\",\"content\":\"b\"}";
  auto r = ParseText(text);
  ASSERT_EQ(r.events.size(), 3u);
  EXPECT_EQ(r.events[0].Content, "a");
  // Raw includes the padding, so its size proves that the line was kept whole.
  EXPECT_EQ(r.events[1].Raw.size(), kMaxLineBytes);
  EXPECT_EQ(r.events[2].Content, "b");  // last line without a line end

  // One byte past the cap is enough to drop the line; the next line must still be read.
  auto over = ParseText(line_of(kMaxLineBytes + 1) + "\n{\"type\":\"system\",\"content\":\"c\"}\n");
  ASSERT_EQ(over.events.size(), 1u);
  EXPECT_EQ(over.events[0].Content, "c");
}

TEST(ParseTest, ReadErrorKeepsEventsBefore) {
  std::string first = "{\"type\":\"system\",\"content\":\"a\"}\n";
  int calls = 0;
  // The first call serves a complete line and the second fails, so the error arrives after one
  // event has been stored.
  auto r = Parse([&](char* buf, size_t n) -> Result<size_t> {
    if (calls++ == 0) {
      std::memcpy(buf, first.data(), std::min(n, first.size()));
      return first.size();
    }
    return Fail(Error("disk gone"));
  });
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "disk gone");
  ASSERT_EQ(r.events.size(), 1u);

  // Here open itself fails, so there is an error but no events.
  auto missing = ParseFile("/nonexistent/x.jsonl");
  EXPECT_TRUE(missing.error);
  EXPECT_TRUE(missing.events.empty());
}

TEST(UsageFolderTest, RepeatsAddNothingGrowthAddsDifference) {
  UsageFolder f;
  auto ev = [](std::string id, int64_t in, int64_t out = 0) {
    Event e;
    e.MessageID = std::move(id);
    e.InputTokens = in;
    e.OutputTokens = out;
    return e;
  };
  // The first sight of an id counts in full.
  EXPECT_EQ(f.Delta(ev("m", 10, 1)).In, 10);
  EXPECT_EQ(f.Delta(ev("m", 10, 1)), Usage{});
  // Only the growth counts: 25 - 10 = 15 in and 4 - 1 = 3 out.
  EXPECT_EQ(f.Delta(ev("m", 25, 4)), (Usage{15, 3, 0, 0}));
  EXPECT_EQ(f.Delta(ev("m", 20, 4)).In, 0);  // never subtracts
  EXPECT_EQ(f.Delta(ev("m", 26, 4)).In, 1);  // remembered 25
  // Without an id the usage passes through unchanged and nothing is remembered.
  EXPECT_EQ(f.Delta(ev("", 7, 2)), (Usage{7, 2, 0, 0}));
  EXPECT_TRUE(f.Delta(ev("", 0)).IsZero());
}

TEST(UsageFolderTest, ForgetsTheOldestAtThe257thID) {
  UsageFolder f;
  Event e;
  e.InputTokens = 5;
  // Fills the folder to exactly kMaxIDs. Nothing is evicted yet, because that needs more than 256
  // entries.
  for (int i = 0; i < 256; ++i) {
    e.MessageID = "id" + std::to_string(i);
    f.Delta(e);
  }
  EXPECT_TRUE(f.Seen("id0"));
  e.MessageID = "id256";
  // The 257th id pushes out id0, the first one seen, and leaves id1 in place.
  f.Delta(e);
  EXPECT_FALSE(f.Seen("id0"));
  EXPECT_TRUE(f.Seen("id1"));
  e.MessageID = "id0";
  EXPECT_EQ(f.Delta(e).In, 5);  // counted in full again
}

}  // namespace
}  // namespace deck::conversation
