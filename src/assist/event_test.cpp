#include "assist/event.h"

#include <gtest/gtest.h>

#include <string>

namespace deck::assist {
namespace {

std::string Assistant(const std::string& extra, const std::string& content) {
  return R"({"type":"assistant",)" + extra + R"("message":{"model":"m1","content":)" + content + "}}";
}

TEST(CompactJSON, SortsKeysAndEscapesHTML) {
  EXPECT_EQ(compactJSON(R"({"b": 1, "a": "x<y & z>"})"), R"({"a":"x\u003cy \u0026 z\u003e","b":1})");
  EXPECT_EQ(compactJSON(R"({"n": 1.50, "e": 1e2, "k": {"z": [true, null], "y": 2}})"),
            R"({"e":100,"k":{"y":2,"z":[true,null]},"n":1.5})");
  EXPECT_EQ(compactJSON(R"({"a":1,"a":2})"), R"({"a":2})");
  EXPECT_EQ(compactJSON(""), "");
  // Not decodable into a generic value: carried as it is.
  EXPECT_EQ(compactJSON("{not json"), "{not json");
  EXPECT_EQ(compactJSON(R"({"big": 1e400})"), R"({"big": 1e400})");
}

TEST(Shorten, NeverSplitsACharacter) {
  std::string ascii(10000, 'a');
  std::string cut = shorten(ascii, kMaxToolResult);
  EXPECT_EQ(cut, std::string(8192, 'a') + "\xE2\x80\xA6");
  // "€" is three bytes; byte 8192 falls inside it, so the cut goes before it.
  std::string euro = std::string(8191, 'a') + "\xE2\x82\xAC" + "tail";
  EXPECT_EQ(shorten(euro, 8192), std::string(8191, 'a') + "\xE2\x80\xA6");
  std::string exact(4096, 'x');
  EXPECT_EQ(shorten(exact, 4096), exact);
}

TEST(FlattenContent, Cases) {
  EXPECT_EQ(flattenContent(""), "");
  EXPECT_EQ(flattenContent("null"), "");
  EXPECT_EQ(flattenContent(R"("plain")"), "plain");
  EXPECT_EQ(flattenContent(R"([{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":""},{"type":"text","text":"b"}])"),
            "a\n\nb");
  EXPECT_EQ(flattenContent(R"({"x":1})"), R"({"x":1})");
  EXPECT_EQ(flattenContent(R"([{"type":5}])"), R"([{"type":5}])");
}

TEST(ParseLine, ToolInputIsCompactSortedAndEscaped) {
  auto ev = ParseLine(Assistant("", R"([{"type":"tool_use","id":"t1","name":"Bash","input":{"b":2,"a":"1 < 2"}}])"));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Kind, "tool_use");
  EXPECT_EQ(ev[0].ToolName, "Bash");
  EXPECT_EQ(ev[0].ToolUseID, "t1");
  EXPECT_EQ(ev[0].ToolInput, R"({"a":"1 \u003c 2","b":2})");
  EXPECT_TRUE(ev[0].At.IsZero());
}

TEST(ParseLine, ToolInputOfExactlyTheBoundIsKeptWhole) {
  // {"k":"...."} with the padding chosen so the compact form is 4096 bytes.
  std::string pad(4096 - 8, 'p');
  auto ev = ParseLine(Assistant("", R"([{"type":"tool_use","id":"t","name":"X","input":{"k": ")" + pad + R"("}}])"));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].ToolInput.size(), 4096u);
  auto longer = ParseLine(Assistant("", R"([{"type":"tool_use","id":"t","name":"X","input":{"k": ")" + pad + R"(q"}}])"));
  ASSERT_EQ(longer.size(), 1u);
  EXPECT_EQ(longer[0].ToolInput.size(), 4096u + 3);
}

TEST(ParseLine, SubAgentLinesAreSkipped) {
  struct Case {
    std::string parent;
    size_t events;
  } cases[] = {
      {R"("parent_tool_use_id":"x",)", 0},
      {R"("parent_tool_use_id":null,)", 2},
      {R"("parent_tool_use_id":"",)", 2},
      {"", 2},
  };
  for (const auto& c : cases) {
    auto ev = ParseLine(Assistant(c.parent, R"([{"type":"text","text":"hi"},{"type":"thinking","thinking":"hm"},{"type":"tool_use","id":"t","name":"Read","input":{}}])"));
    EXPECT_EQ(ev.size(), c.events) << c.parent;
    std::string user = R"({"type":"user",)" + c.parent +
                       R"("message":{"content":[{"type":"tool_result","tool_use_id":"t","content":"ok"}]}})";
    EXPECT_EQ(ParseLine(user).size(), c.events / 2) << c.parent;
  }
}

TEST(ParseLine, TextEventsKeepTextAndModel) {
  auto ev = ParseLine(Assistant("", R"([{"type":"text","text":"  \n "},{"type":"text","text":" two "}])"));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Kind, "text");
  EXPECT_EQ(ev[0].Text, " two ");
  EXPECT_EQ(ev[0].Model, "m1");
}

TEST(ParseLine, ErrorLineGivesOneErrorEvent) {
  auto ev = ParseLine(Assistant(R"("error":"rate_limit",)", R"([{"type":"text","text":"API Error"},{"type":"text","text":""}])"));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Kind, "error");
  EXPECT_TRUE(ev[0].IsError);
  EXPECT_EQ(ev[0].Text, "API Error");
  EXPECT_EQ(ev[0].Reason, "rate_limit");
  auto flagged = ParseLine(Assistant(R"("is_api_error_message":true,)", R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])"));
  ASSERT_EQ(flagged.size(), 1u);
  EXPECT_EQ(flagged[0].Text, "a\nb");
  EXPECT_EQ(flagged[0].Reason, "");
}

TEST(ParseLine, ResultLine) {
  auto ev = ParseLine(R"({"type":"result","subtype":"error_max_turns","is_error":true,"session_id":"s","num_turns":3})");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Kind, "result");
  EXPECT_EQ(ev[0].Reason, "error_max_turns");
  EXPECT_EQ(ev[0].CostUSD, 0);
  EXPECT_EQ(ev[0].Turns, 3);
  EXPECT_TRUE(ev[0].IsError);

  auto ok = ParseLine(R"({"type":"result","subtype":"success","result":"done","total_cost_usd":0.25,"session_id":"s",)"
                      R"("permission_denials":[{"tool_name":"Write","tool_use_id":"w1","tool_input":{"z":1,"a":"<"}}]})");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].Reason, "");
  EXPECT_EQ(ok[0].Text, "done");
  EXPECT_EQ(ok[0].CostUSD, 0.25);
  ASSERT_EQ(ok[0].Denials.size(), 1u);
  EXPECT_EQ(ok[0].Denials[0], (Denial{"Write", "w1", R"({"a":"\u003c","z":1})"}));

  auto reason = ParseLine(R"({"type":"result","subtype":"error_during_execution","terminal_reason":"interrupted","result":null,"total_cost_usd":null})");
  ASSERT_EQ(reason.size(), 1u);
  EXPECT_EQ(reason[0].Reason, "interrupted");
}

TEST(ParseLine, SystemLines) {
  auto init = ParseLine(R"({"type":"system","subtype":"init","session_id":"abc","model":"opus","permissionMode":"plan","tools":[]})");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0].Kind, "init");
  EXPECT_EQ(init[0].SessionID, "abc");
  EXPECT_EQ(init[0].Model, "opus");
  EXPECT_EQ(init[0].Mode, "plan");
  auto denied = ParseLine(R"({"type":"system","subtype":"permission_denied","tool_name":"Bash","tool_use_id":"b","message":"no"})");
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0].Kind, "permission");
  EXPECT_EQ(denied[0].Text, "no");
  // A message that is not a string only leaves the text empty.
  auto odd = ParseLine(R"({"type":"system","subtype":"permission_denied","tool_name":"Bash","message":{"x":1}})");
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_EQ(odd[0].Text, "");
  EXPECT_TRUE(ParseLine(R"({"type":"system","subtype":"compact_boundary"})").empty());
}

TEST(ParseLine, LinesThatYieldNothing) {
  const char* lines[] = {
      "",
      "starting agent...",
      "[1,2]",
      R"({"type":"stream_event"})",
      R"({"subtype":"init"})",
      // A listed key of the wrong JSON type drops the line.
      R"({"type":"system","subtype":"init","session_id":5})",
      R"({"type":"result","num_turns":"3"})",
      R"({"type":"result","num_turns":1.5})",
      R"({"type":"assistant","error":{"x":1},"message":{"content":[{"type":"text","text":"a"}]}})",
      R"({"type":"assistant","message":{"content":[{"type":"text","text":7}]}})",
      R"({"type":"assistant","message":{"content":"plain string"}})",
      R"({"type":"assistant","message":null})",
      R"({"type":"assistant"})",
      R"({"type":"user","message":{"content":"typed prompt"}})",
      R"({"type":"result","permission_denials":[1]})",
  };
  for (const char* l : lines) EXPECT_TRUE(ParseLine(l).empty()) << l;
  // null never drops a line.
  EXPECT_EQ(ParseLine(R"({"type":"result","subtype":null,"session_id":null,"num_turns":null,"is_error":null})").size(), 1u);
}

TEST(ParseLine, ToolResultText) {
  std::string big(10000, 'r');
  auto ev = ParseLine(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t","is_error":true,"content":[{"type":"text","text":")" + big + R"("}]},{"type":"text","text":"ignored"}]}})");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Kind, "tool_result");
  EXPECT_TRUE(ev[0].IsError);
  EXPECT_EQ(ev[0].Text, std::string(8192, 'r') + "\xE2\x80\xA6");
}

TEST(ParseTranscriptLine, Cases) {
  auto user = ParseTranscriptLine(R"({"type":"user","timestamp":"2026-03-01T10:20:30.5Z","message":{"role":"user","content":"  fix the bug  "}})");
  ASSERT_EQ(user.size(), 1u);
  EXPECT_EQ(user[0].Kind, "user");
  EXPECT_EQ(user[0].Text, "  fix the bug  ");
  EXPECT_EQ(FormatRFC3339Nano(user[0].At), "2026-03-01T10:20:30.5Z");

  auto assistant = ParseTranscriptLine(R"({"type":"assistant","timestamp":"2026-03-01T10:20:31Z","message":{"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}})");
  ASSERT_EQ(assistant.size(), 2u);
  EXPECT_EQ(FormatRFC3339(assistant[1].At), "2026-03-01T10:20:31Z");

  auto bad_time = ParseTranscriptLine(R"({"type":"user","timestamp":"yesterday","message":{"content":"hi"}})");
  ASSERT_EQ(bad_time.size(), 1u);
  EXPECT_TRUE(bad_time[0].At.IsZero());

  auto results = ParseTranscriptLine(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":"x"}]}})");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Kind, "tool_result");

  const char* nothing[] = {
      R"({"type":"user","message":{"content":"  <command-name>/clear</command-name>"}})",
      R"({"type":"user","message":{"content":"   "}})",
      R"({"type":"user","isMeta":true,"message":{"content":"hi"}})",
      R"({"type":"assistant","isSidechain":true,"message":{"content":[{"type":"text","text":"a"}]}})",
      R"({"type":"result","subtype":"success","result":"x"})",
      R"({"type":"system","subtype":"init","session_id":"s"})",
      R"({"type":"user","parent_tool_use_id":"p","message":{"content":[{"type":"tool_result","tool_use_id":"t"}]}})",
  };
  for (const char* l : nothing) EXPECT_TRUE(ParseTranscriptLine(l).empty()) << l;
}

TEST(EventJSON, KeysOrderAndOmission) {
  Event e;
  e.Kind = "status";
  EXPECT_EQ(EventJSON(e), R"({"threadId":"","seq":0,"kind":"status","at":"0001-01-01T00:00:00Z"})");
  Event full;
  full.ThreadID = "th";
  full.Seq = 4;
  full.Kind = "result";
  full.At = Time::FromUnix(1772360430, 250000000);
  full.Text = "a<b";
  full.IsError = true;
  full.SessionID = "s";
  full.CostUSD = 0.5;
  full.Turns = 2;
  full.Denials = {{"Bash", "b1", ""}, {"Write", "w1", "{}"}};
  full.Reason = "r";
  EXPECT_EQ(EventJSON(full),
            R"({"threadId":"th","seq":4,"kind":"result","at":"2026-03-01T10:20:30.25Z","text":"a\u003cb","isError":true,)"
            R"("sessionId":"s","costUsd":0.5,"turns":2,"denials":[{"toolName":"Bash","toolUseId":"b1"},)"
            R"({"toolName":"Write","toolUseId":"w1","input":"{}"}],"reason":"r"})");
}

}  // namespace
}  // namespace deck::assist
