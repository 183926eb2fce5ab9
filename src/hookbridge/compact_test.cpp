/*
 * Checks CompactPayload, flattenAssistantMessage and CapRunes against literal expected texts; the
 * tests share no state. The first test walks a table that pairs a raw event with its compact form,
 * or with no value when the event must be refused. The later ones build inputs too large to write
 * out, a very long value and very deep nesting, and then call the two text functions directly.
 */
#include "hookbridge/compact.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace deck::hookbridge {
namespace {

// Appends whole byte sequences, so a multi-byte character stays intact; n of zero or less gives an
// empty string.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// An empty want means the input must be refused, which differs from an event that is accepted but
// loses some keys.
struct Case {
  const char* name;
  std::string input;
  std::optional<std::string> want;
};

TEST(CompactPayload, KeepsTellingKeysSortedAndDropsTheRest) {
  // Each of these characters takes three bytes in UTF-8, so 4500 bytes go in and a limit counted
  // in bytes would cut far earlier than the expected 1000 characters.
  const std::string zh1500 = Repeat("汉", 1500);
  // A blank title stays as an empty string while the number 5 under "message" vanishes: a kept key
  // needs a string value, not a non-blank one. The event name is stricter, since a blank one
  // refuses the whole input.
  const Case cases[] = {
      {"not json", "not json", std::nullopt},
      {"array", "[1,2]", std::nullopt},
      {"trailing text", R"({"hook_event_name":"Stop"} x)", std::nullopt},
      {"numeric name", R"({"hook_event_name":42})", std::nullopt},
      {"blank name", R"({"hook_event_name":"   "})", std::nullopt},
      {"no name", R"({"session_id":"s"})", std::nullopt},
      {"sorted, trimmed, blanks kept empty, numbers dropped",
       R"(  {"title":"   ","session_id":"s1","cwd":"  /src/shop ","message":5,"hook_event_name":"Notification","tool_input":{"command":"ls"}}  )",
       R"({"cwd":"/src/shop","hook_event_name":"Notification","session_id":"s1","title":""})"},
      {"prompt dropped, correction added", R"({"hook_event_name":"UserPromptSubmit","prompt":"No, stop that"})",
       R"({"correction":"true","hook_event_name":"UserPromptSubmit"})"},
      {"missing prompt is no correction", R"({"hook_event_name":"UserPromptSubmit","prompt":7})",
       R"({"correction":"false","hook_event_name":"UserPromptSubmit"})"},
      {"correction only on prompts", R"({"hook_event_name":"Stop","correction":"true"})", R"({"hook_event_name":"Stop"})"},
      {"1500 Chinese characters cut to 1000", R"({"hook_event_name":"Notification","message":")" + zh1500 + R"("})",
       R"({"hook_event_name":"Notification","message":")" + Repeat("汉", 1000) + R"(…"})"},
      {"answer blocks joined, tool use skipped",
       R"({"hook_event_name":"Stop","last_assistant_message":{"content":[{"type":"text","text":"one"},{"type":"tool_use","text":"x"},{"type":"text","text":"two"}]}})",
       R"({"hook_event_name":"Stop","last_assistant_message":"one\ntwo"})"},
      {"answer as string", R"({"hook_event_name":"Stop","last_assistant_message":"done"})",
       R"({"hook_event_name":"Stop","last_assistant_message":"done"})"},
      {"blank answer left out",
       R"({"hook_event_name":"Stop","last_assistant_message":{"content":[{"type":"text","text":"  "}]}})",
       R"({"hook_event_name":"Stop"})"},
      {"answer and notice texts redacted",
       R"({"hook_event_name":"StopFailure","error_details":"key sk-abcdefghijklmnopqrstuv failed","last_assistant_message":"mail me@example.com"})",
       R"({"error_details":"key <redacted> failed","hook_event_name":"StopFailure","last_assistant_message":"mail <email>"})"},
      {"escapes survive", R"({"hook_event_name":"Notification","message":"a\"b\\c\nd\u0001\u00e9\ud83d\ude00"})",
       "{\"hook_event_name\":\"Notification\",\"message\":\"a\\\"b\\\\c\\nd\\u0001é😀\"}"},
      {"repeated key keeps the last", R"({"hook_event_name":"Stop","cwd":"/a","cwd":"/b"})",
       R"({"cwd":"/b","hook_event_name":"Stop"})"},
      {"bad escape", R"({"hook_event_name":"Stop","x":"\q"})", std::nullopt},
      {"raw control byte", "{\"hook_event_name\":\"Stop\",\"x\":\"a\tb\"}", std::nullopt},
      {"bad number", R"({"hook_event_name":"Stop","x":01})", std::nullopt},
      {"unclosed", R"({"hook_event_name":"Stop","x":[1,2})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompactPayload(c.input), c.want) << c.name;
  }
}

TEST(CompactPayload, LongValuesInsideOtherKeysStillValidate) {
  // The string value is 8 * 200000 = 1,600,000 bytes long, and the array after it takes in a
  // fraction, an exponent, a negative number and the three literals.
  std::string big = R"({"hook_event_name":"PostToolUse","tool_response":{"stdout":")" + Repeat("abcdefgh", 200000) +
                    R"(","n":[1.5e3,-0.25,true,false,null]}})";
  EXPECT_EQ(CompactPayload(big), R"({"hook_event_name":"PostToolUse"})");
  // The text ends in "]}}", so three from the end puts the control byte between null and the
  // closing bracket. An error inside a dropped key must still refuse the event.
  big.insert(big.size() - 3, "\x01");
  EXPECT_EQ(CompactPayload(big), std::nullopt);
}

TEST(CompactPayload, NestingIsBounded) {
  // Opens and closes the same number of arrays, so the input is well formed at any depth and only
  // the nesting limit can refuse it.
  auto nested = [](int depth) {
    return R"({"hook_event_name":"Stop","x":)" + std::string(static_cast<size_t>(depth), '[') +
           std::string(static_cast<size_t>(depth), ']') + "}";
  };
  EXPECT_EQ(CompactPayload(nested(9000)), R"({"hook_event_name":"Stop"})");
  EXPECT_EQ(CompactPayload(nested(20000)), std::nullopt);
}

TEST(FlattenAssistantMessage, Forms) {
  EXPECT_EQ(flattenAssistantMessage(""), "");
  EXPECT_EQ(flattenAssistantMessage("12"), "");
  EXPECT_EQ(flattenAssistantMessage(R"("plain")"), "plain");
  EXPECT_EQ(flattenAssistantMessage(R"({"content":[]})"), "");
  // Blocks keep their own outer spaces; only the line feed is added between them.
  EXPECT_EQ(flattenAssistantMessage(R"({"content":[{"type":"text","text":" a "},{"type":"text","text":"b"}]})"), " a \nb");
}

TEST(CapRunes, CountsCodePoints) {
  EXPECT_EQ(CapRunes("abc", 3), "abc");
  EXPECT_EQ(CapRunes("abcd", 3), "abc…");
  // Two characters remain out of five, and the ellipsis comes on top of the limit.
  EXPECT_EQ(CapRunes("日本語です", 2), "日本…");
}

}  // namespace
}  // namespace deck::hookbridge
