/*
 * Checks the way from a Chat request to a Messages body and the way back for buffered answers,
 * errors, stop reasons and ids. Most tests write JSON as text, run one conversion and compare the
 * result as exact text, so the order of members and the absence of unwanted ones are checked along
 * with the values. Small helpers turn a failure into text and build a request with a fixed
 * one-message history. Tests that depend on the time use a fake clock.
 */
#include "translator/anthropic_upstream.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/rawjson.h"
#include "translator/golden_test_util.h"

namespace deck::translator {
namespace {

// A refusal is printed like a result, so a golden pair can expect an error too.
std::string Convert(const std::string& in) {
  auto out = ChatToAnthropicRequest(in);
  if (!out) return "error: " + out.error().message() + "\n";
  return *out + "\n";
}

// The converted body, or the error text.
std::string Req(const std::string& body) {
  auto out = ChatToAnthropicRequest(body);
  return out ? *out : "error: " + out.error().message();
}

// The extra members must start with a comma, since they are put right after the messages list. The
// history is always the same single user text, so what differs in the results comes from the extra
// members alone.
std::string WithMessages(const std::string& extra) {
  return R"({"model":"claude-x","messages":[{"role":"user","content":"hi"}])" + extra + "}";
}

// Uses EXPECT because an ASSERT cannot stand in a function that returns a value. After a failed
// parse the caller gets a default value, and the printed text shows what went wrong.
json::Value Parsed(const std::string& s) {
  auto v = json::ParseValue(s);
  EXPECT_TRUE(v) << s;
  return v ? *v : json::Value();
}

TEST(ChatToAnthropicRequest, GoldenPairs) { testing::RunGolden("chat_request", ".in.json", ".out.json", Convert); }

TEST(ChatToAnthropicRequest, Refusals) {
  EXPECT_EQ(Req(R"({"model":"  ","messages":[{"role":"user","content":"x"}]})"), "error: model is required");
  EXPECT_EQ(Req(R"({"model":"m","messages":[]})"), "error: messages array is required");
  // Both messages have text, but it all moves into the system prompt and leaves no conversation.
  EXPECT_EQ(Req(R"({"model":"m","messages":[{"role":"system","content":"a"},{"role":"developer","content":"b"}]})"),
            "error: messages contain no content");
  // A messages member of the wrong type fails while the body is read, before the check for an
  // empty list. Only the start of the error is compared, as the rest comes from the JSON reader.
  const std::string bad = Req(R"({"model":"m","messages":"x"})");
  EXPECT_EQ(bad.rfind("error: malformed chat request: ", 0), 0u) << bad;
  EXPECT_EQ(Req("not json").rfind("error: malformed chat request: ", 0), 0u);
}

TEST(ChatToAnthropicRequest, SystemTextsJoined) {
  // Shows both separators: parts within one message are joined by a newline, whole messages by a
  // blank line. The part without a type counts as text.
  const std::string out = Req(
      R"({"model":"m","messages":[{"role":"system","content":"one"},)"
      R"({"role":"developer","content":[{"type":"text","text":"a"},{"text":"b"}]},{"role":"user","content":"hi"}]})");
  EXPECT_EQ(out, R"({"model":"m","max_tokens":8192,"system":"one\n\na\nb","messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})");
}

// Token limit and thinking budget: what goes up for each effort and limit.
TEST(ChatToAnthropicRequest, ThinkingBudgetTable) {
  struct Case {
    std::string extra;
    int64_t max_tokens;
    int64_t budget;  // 0: no thinking member
  };
  // Without a limit, max_tokens is the budget plus 4096 but at least 8192: 16000 gives 20096,
  // 24000 gives 28096, and 2048 would give 6144 and so becomes 8192. With a limit, the budget is
  // held to the limit less 1024: 4096 leaves 3072, and 1500 leaves 476, too little to think at
  // all. An enabled budget of 500 is under the minimum and becomes 8192, with a limit of 12288.
  // The unreadable budget "lots" falls back to the effort.
  const Case cases[] = {
      {R"(,"reasoning_effort":"high")", 20096, 16000},
      {R"(,"reasoning_effort":"low")", 8192, 2048},
      {R"(,"reasoning_effort":"xhigh")", 28096, 24000},
      {R"(,"reasoning_effort":"minimal")", 8192, 1024},
      {R"(,"reasoning_effort":"none")", 8192, 0},
      {R"(,"max_tokens":1500,"reasoning_effort":"high")", 1500, 0},
      {R"(,"max_completion_tokens":4096,"reasoning_effort":"high")", 4096, 3072},
      {R"(,"max_tokens":0,"max_completion_tokens":30000,"reasoning_effort":"medium")", 30000, 8192},
      {R"(,"thinking":{"type":"enabled","budget_tokens":500})", 12288, 8192},
      {R"(,"thinking":{"type":"enabled","budget_tokens":3000})", 8192, 3000},
      {R"(,"thinking":{"type":"disabled"},"reasoning_effort":"high")", 8192, 0},
      {R"(,"thinking":{"type":"adaptive"},"reasoning_effort":"low")", 8192, 2048},
      {R"(,"thinking":{"type":"enabled","budget_tokens":"lots"},"reasoning_effort":"low")", 8192, 2048},
      {R"(,"max_tokens":2000)", 2000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    const json::Value v = Parsed(Req(WithMessages(c.extra)));
    // ASSERT stops here if the member is missing, so the next line does not follow a null pointer.
    ASSERT_NE(v.Find("max_tokens"), nullptr);
    EXPECT_EQ(v.Find("max_tokens")->Int64(), c.max_tokens);
    const json::Value* t = v.Find("thinking");
    if (c.budget == 0) {
      // No thinking means that the member is absent, not that it is there with a budget of 0.
      EXPECT_EQ(t, nullptr);
    } else {
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(t->Find("type")->text(), "enabled");
      EXPECT_EQ(t->Find("budget_tokens")->Int64(), c.budget);
    }
  }
}

TEST(ChatToAnthropicRequest, SamplingAndThinking) {
  struct Case {
    std::string extra;
    // Runs to the closing brace, so a member that should have been dropped makes the comparison
    // fail.
    std::string want_tail;  // the body after the messages
  };
  // Temperature is cut to 1, wins over top_p, and is sent even when it is 0. Once thinking is on,
  // neither of the two is left. Stop values that are empty or of the wrong type leave no
  // stop_sequences member, where the bare "}" is expected.
  const Case cases[] = {
      {R"(,"temperature":1.7)", R"(,"temperature":1})"},
      {R"(,"temperature":0.2,"top_p":0.9)", R"(,"temperature":0.2})"},
      {R"(,"top_p":0.9)", R"(,"top_p":0.9})"},
      {R"(,"temperature":0)", R"(,"temperature":0})"},
      {R"(,"temperature":0.2,"top_p":0.9,"reasoning_effort":"low")",
       R"(,"thinking":{"type":"enabled","budget_tokens":2048}})"},
      {R"(,"stop":"END")", R"(,"stop_sequences":["END"]})"},
      {R"(,"stop":"")", "}"},
      {R"(,"stop":["a","b"])", R"(,"stop_sequences":["a","b"]})"},
      {R"(,"stop":[])", "}"},
      {R"(,"stop":7)", "}"},
      {R"(,"stream":true)", R"(,"stream":true})"},
  };
  const std::string head = R"({"model":"claude-x","max_tokens":)";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    const std::string out = Req(WithMessages(c.extra));
    const std::string msgs = R"("messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}])";
    // The search starts at the messages, which skips the model and the token limit; those are
    // covered by the budget table above.
    const size_t at = out.find(msgs);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.substr(at + msgs.size()), c.want_tail);
  }
}

TEST(ChatToAnthropicRequest, ToolChoices) {
  // Four tools for four cases: a given schema, a null schema with a description, no type and no
  // schema, and a type that is not a function.
  const std::string tools =
      R"(,"tools":[{"type":"function","function":{"name":"a","parameters":{"type":"object"}}},)"
      R"({"type":"function","function":{"name":"b","description":"B","parameters":null}},)"
      R"({"function":{"name":"c"}},{"type":"retrieval","function":{"name":"d"}}])";
  // The first three as they should be sent. Null and missing parameters both become the empty
  // object schema, and the "retrieval" tool is gone.
  const std::string kept =
      R"(,"tools":[{"name":"a","input_schema":{"type":"object"}},)"
      R"({"name":"b","description":"B","input_schema":{"type":"object","properties":{}}},)"
      R"({"name":"c","input_schema":{"type":"object","properties":{}}}])";
  struct Case {
    std::string choice;
    std::string want_tail;
  };
  // A choice that names no function, or a word that is not known, keeps the tools and sends no
  // tool_choice. The last row has spaces around the value, which must not keep "none" from being
  // recognised.
  const Case cases[] = {
      {"", kept + "}"},
      {R"(,"tool_choice":"auto")", kept + R"(,"tool_choice":{"type":"auto"}})"},
      {R"(,"tool_choice":"required")", kept + R"(,"tool_choice":{"type":"any"}})"},
      {R"(,"tool_choice":{"type":"function","function":{"name":"b"}})", kept + R"(,"tool_choice":{"type":"tool","name":"b"}})"},
      {R"(,"tool_choice":{"type":"function","function":{}})", kept + "}"},
      {R"(,"tool_choice":"sometimes")", kept + "}"},
      // No tool blocks in the history: "none" sends no tools at all.
      {R"(,"tool_choice":"none")", "}"},
      {R"(,"tool_choice": "none" )", "}"},
  };
  const std::string msgs = R"("messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}])";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.choice);
    const std::string out = Req(WithMessages(tools + c.choice));
    const size_t at = out.find(msgs);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.substr(at + msgs.size()), c.want_tail);
  }
}

TEST(ChatToAnthropicRequest, ToolChoiceNoneAndThinking) {
  const std::string tools = R"(,"tools":[{"type":"function","function":{"name":"a","parameters":{"type":"object"}}}])";
  // Thinking stays possible when "none" drops the tools.
  json::Value v = Parsed(Req(WithMessages(tools + R"(,"tool_choice":"none","reasoning_effort":"low")")));
  EXPECT_EQ(v.Find("tools"), nullptr);
  EXPECT_EQ(v.Find("tool_choice"), nullptr);
  // With the tools gone no tool is forced, and the history has no tool loop, so the 2048 tokens of
  // low effort are sent.
  ASSERT_NE(v.Find("thinking"), nullptr);
  // A forced tool turns thinking off and keeps the sampling settings.
  v = Parsed(Req(WithMessages(tools + R"(,"tool_choice":"required","reasoning_effort":"medium","temperature":0.5,"top_p":0.8)")));
  // Medium effort would give a budget here, so only the forced tool can be the reason why thinking
  // is missing.
  EXPECT_EQ(v.Find("thinking"), nullptr);
  EXPECT_EQ(v.Find("tool_choice")->Find("type")->text(), "any");
  // Still there because the sampling settings are cleared only when thinking is really sent.
  EXPECT_EQ(v.Find("temperature")->text(), "0.5");
  EXPECT_EQ(v.Find("top_p"), nullptr);  // temperature wins over top_p
}

// A tool loop in the history: "none" must keep the tools (the upstream refuses
// tool blocks without definitions) and say none, and thinking must stay off
// because the Chat history carries no thinking before the tool_use turn.
TEST(ChatToAnthropicRequest, ToolLoopHistory) {
  // The last message is a tool answer, so the loop is still open when the request goes up.
  const std::string body =
      R"({"model":"m","reasoning_effort":"high","tool_choice":"none",)"
      R"("tools":[{"type":"function","function":{"name":"read","parameters":{"type":"object"}}}],)"
      R"("messages":[{"role":"user","content":"read a"},)"
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"read","arguments":"{\"p\":\"a\"}"}}]},)"
      R"({"role":"tool","tool_call_id":"c1","content":"text of a"}]})";
  const std::string out = Req(body);
  // The limit of 20096 is the one worked out for a budget of 16000; it stays although thinking is
  // left out. The arguments arrive as a string and go up as a JSON object, and the tool answer
  // becomes a user message.
  EXPECT_EQ(out,
            R"({"model":"m","max_tokens":20096,"messages":[{"role":"user","content":[{"type":"text","text":"read a"}]},)"
            R"({"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"read","input":{"p":"a"}}]},)"
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"text of a"}]}],)"
            R"("tools":[{"name":"read","input_schema":{"type":"object"}}],"tool_choice":{"type":"none"}})");

  // A new user turn after the loop closes it: thinking comes back.
  const std::string next = body.substr(0, body.size() - 2) + R"(,{"role":"user","content":"thanks"}]})";
  // Cutting two characters takes the closing "]}" off the body, so that one more message can be
  // added before it is closed again. The new text is merged into the user message that holds the
  // tool result, behind that result.
  const json::Value v = Parsed(Req(next));
  ASSERT_NE(v.Find("thinking"), nullptr) << Req(next);
  EXPECT_EQ(v.Find("thinking")->Find("budget_tokens")->Int64(), 16000);
}

TEST(ChatToAnthropicRequest, ToolArgumentsThatAreNoObjectBecomeEmpty) {
  // Covers no text, blanks only, valid JSON that is no object, and broken JSON. None of them may
  // fail the request or reach the upstream as they are.
  for (const std::string args : {"", "null", "[1,2]", "{broken", "  "}) {
    SCOPED_TRACE(args);
    // The value is quoted again, so that even broken text arrives as a proper JSON string and only
    // the arguments inside it are at fault.
    const std::string body = R"({"model":"m","messages":[{"role":"user","content":"x"},{"role":"assistant","tool_calls":[)"
                             R"({"id":"c","type":"function","function":{"name":"f","arguments":)" +
                             json::QuoteJSONString(args) + "}}]}]}";
    EXPECT_NE(Req(body).find(R"({"type":"tool_use","id":"c","name":"f","input":{}})"), std::string::npos) << Req(body);
  }
}

TEST(ChatToAnthropicRequest, Images) {
  struct Case {
    std::string url;
    std::string block;  // empty: dropped
  };
  // The dropped ones are, in turn, a data URL without base64, one without a media type, one
  // without a comma, a scheme in capitals and a scheme that is not supported. Spaces around a good
  // address are trimmed.
  const Case cases[] = {
      {"data:image/png;base64,AAAA", R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"}})"},
      {"  https://x.test/a.png ", R"({"type":"image","source":{"type":"url","url":"https://x.test/a.png"}})"},
      {"http://x.test/a.png", R"({"type":"image","source":{"type":"url","url":"http://x.test/a.png"}})"},
      {"data:image/png,AAAA", ""},
      {"data:;base64,AAAA", ""},
      {"data:image/png;base64", ""},
      {"HTTPS://x.test/a.png", ""},
      {"ftp://x.test/a.png", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string body = R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"see"},)"
                             R"({"type":"image_url","image_url":{"url":)" +
                             json::QuoteJSONString(c.url) + R"(}},{"type":"input_audio","input_audio":{}}]}]})";
    // The closing bracket belongs to the expected text: it shows that nothing follows the image,
    // so the audio part was dropped, and with it the image where no block is expected.
    const std::string want = R"("content":[{"type":"text","text":"see"})" + (c.block.empty() ? "" : "," + c.block) + "]";
    EXPECT_NE(Req(body).find(want), std::string::npos) << Req(body);
  }
}

TEST(AnthropicResponseToChat, Answers) {
  // A fixed time makes the "created" member predictable, so whole answers can be compared as text.
  FakeClock clock(Time::FromUnix(1750000000));
  struct Case {
    std::string body;
    std::string want;
  };
  // In the first answer the prompt count is 10 + 5 + 3 = 18, cache reads and writes included, and
  // 7 more make a total of 25. The empty thinking block adds no extra blank line, and the redacted
  // one vanishes. The other two name no model, so the caller's "asked" is used. With tool calls
  // and no text the content member is missing, while an answer without blocks gets an empty
  // string.
  const Case cases[] = {
      {R"({"id":"msg_01abc","model":"claude-up","content":[{"type":"thinking","thinking":"a"},{"type":"text","text":"Hel"},)"
       R"({"type":"redacted_thinking","data":"x"},{"type":"thinking","thinking":""},{"type":"thinking","thinking":"b"},)"
       R"({"type":"text","text":"lo <b>"}],"stop_reason":"end_turn","usage":{"input_tokens":10,"output_tokens":7,)"
       R"("cache_read_input_tokens":5,"cache_creation_input_tokens":3}})",
       R"({"id":"chatcmpl-01abc","object":"chat.completion","created":1750000000,"model":"claude-up","choices":[{"index":0,)"
       R"("message":{"role":"assistant","content":"Hello \u003cb\u003e","reasoning_content":"a\n\nb"},"finish_reason":"stop"}],)"
       R"("usage":{"prompt_tokens":18,"completion_tokens":7,"total_tokens":25,"prompt_tokens_details":{"cached_tokens":5,)"
       R"("cache_write_tokens":3},"completion_tokens_details":{}}})"},
      {R"({"id":"msg_x","content":[{"type":"tool_use","id":"toolu_1","name":"read","input":{"p":"a"}}],"stop_reason":"tool_use"})",
       R"({"id":"chatcmpl-x","object":"chat.completion","created":1750000000,"model":"asked","choices":[{"index":0,)"
       R"("message":{"role":"assistant","tool_calls":[{"id":"toolu_1","type":"function","function":{"name":"read",)"
       R"("arguments":"{\"p\":\"a\"}"}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":0,"completion_tokens":0,)"
       R"("total_tokens":0,"prompt_tokens_details":{},"completion_tokens_details":{}}})"},
      {R"({"id":"msg_x","content":[],"stop_reason":"max_tokens"})",
       R"({"id":"chatcmpl-x","object":"chat.completion","created":1750000000,"model":"asked","choices":[{"index":0,)"
       R"("message":{"role":"assistant","content":""},"finish_reason":"length"}],"usage":{"prompt_tokens":0,)"
       R"("completion_tokens":0,"total_tokens":0,"prompt_tokens_details":{},"completion_tokens_details":{}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto out = AnthropicResponseToChat(c.body, "asked", clock);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, c.want);
  }
}

// The stated reason wins over the presence of tool calls. The same answer has a null input, which
// must come out as the string "{}" because Chat clients parse the arguments.
TEST(AnthropicResponseToChat, EndTurnWithToolCallsStaysStop) {
  FakeClock clock;
  auto out = AnthropicResponseToChat(
      R"({"id":"msg_1","content":[{"type":"tool_use","id":"t","name":"f","input":null}],"stop_reason":"end_turn"})", "m",
      clock);
  ASSERT_TRUE(out);
  EXPECT_NE(out->find(R"("arguments":"{}")"), std::string::npos) << *out;
  EXPECT_NE(out->find(R"("finish_reason":"stop")"), std::string::npos) << *out;
}

TEST(AnthropicResponseToChat, Failures) {
  auto r = AnthropicResponseToChat("<html>", "m");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("decode upstream Anthropic response: ", 0), 0u);
  // This passes the first reading, where content is kept raw, and fails only when the blocks are
  // decoded; both steps report under the same prefix.
  r = AnthropicResponseToChat(R"({"content":"text"})", "m");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("decode upstream Anthropic response: ", 0), 0u);
  r = AnthropicResponseToChat(R"({"type":"error","error":{"type":"api_error","message":"boom"}})", "m");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "upstream returned an error object: boom");
  // A null error member is not an error, and an empty content list is a valid answer.
  EXPECT_TRUE(AnthropicResponseToChat(R"({"id":"msg_1","error":null,"content":[]})", "m"));
}

TEST(MapAnthropicStopReason, Table) {
  // The flag changes the result only in the rows with an empty or unknown reason; the known
  // reasons give the same answer whatever it says.
  const std::tuple<const char*, bool, const char*> cases[] = {
      {"end_turn", false, "stop"},       {"end_turn", true, "stop"},
      {"stop_sequence", false, "stop"},  {"pause_turn", true, "stop"},
      {"tool_use", false, "tool_calls"}, {"max_tokens", true, "length"},
      {"model_context_window_exceeded", false, "length"},
      {"refusal", false, "content_filter"},
      {"", false, "stop"},               {"", true, "tool_calls"},
      {"something_new", true, "tool_calls"},
      {"something_new", false, "stop"},
  };
  for (const auto& [reason, tools, want] : cases) {
    EXPECT_EQ(MapAnthropicStopReason(reason, tools), want) << reason << " " << tools;
  }
}

TEST(ChatCompletionID, FromMessageIdOrClock) {
  // The time is set in nanoseconds to a hexadecimal number, so its digits can be seen unchanged in
  // the ids made from the clock.
  FakeClock clock(Time::FromUnixNano(0x1234abcdLL));
  EXPECT_EQ(chatCompletionID("msg_01XYZ", clock), "chatcmpl-01XYZ");
  EXPECT_EQ(chatCompletionID("other", clock), "chatcmpl-other");
  // Nothing is left once the prefix is cut, so this counts as having no id, just like the empty
  // string below.
  EXPECT_EQ(chatCompletionID("msg_", clock), "chatcmpl-1234abcd");
  EXPECT_EQ(chatCompletionID("", clock), "chatcmpl-1234abcd");
  // Runs on the default system clock, so only the form of the id can be checked.
  EXPECT_TRUE(std::regex_match(chatCompletionID(""), std::regex("chatcmpl-[0-9a-f]+")));
}

TEST(AnthropicErrorToChat, ConvertsOnlyAnthropicErrors) {
  EXPECT_EQ(AnthropicErrorToChat(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded <now>"}})"),
            R"({"error":{"code":"overloaded_error","message":"Overloaded \u003cnow\u003e","param":null,"type":"overloaded_error"}})");
  // Each of these misses one condition: no type "error", no error object, a null one, another
  // type, text that is not JSON, nothing at all, or JSON that is no object. They must come back
  // byte for byte.
  for (const std::string body : {R"({"error":{"message":"x","type":"y"}})", R"({"type":"error"})",
                                 R"({"type":"error","error":null})", R"({"type":"message"})", "Bad Gateway", "", "[1]"}) {
    EXPECT_EQ(AnthropicErrorToChat(body), body);
  }
}

TEST(ChatIncludesUsage, OnlyWhenAskedFor) {
  EXPECT_TRUE(ChatIncludesUsage(R"({"stream":true,"stream_options":{"include_usage":true}})"));
  EXPECT_FALSE(ChatIncludesUsage(R"({"stream":true,"stream_options":{"include_usage":false}})"));
  EXPECT_FALSE(ChatIncludesUsage(R"({"stream":true,"stream_options":{}})"));
  EXPECT_FALSE(ChatIncludesUsage(R"({"stream":true})"));
  // A value of the wrong type is a failed read and counts as false, as does the broken body below.
  EXPECT_FALSE(ChatIncludesUsage(R"({"stream_options":{"include_usage":"yes"}})"));
  EXPECT_FALSE(ChatIncludesUsage("{"));
}

}  // namespace
}  // namespace deck::translator
