/*
 * Checks the conversion of Messages requests into Chat requests and of buffered Chat answers back
 * into Messages answers. The golden tests send whole JSON documents through two small adapters
 * that decode, convert and print, and that turn a failure into a line of text so it can be
 * compared too. The other tests fill the wire structs by hand and look at single rules: refusals,
 * empty content, thinking budgets, ids, tool arguments and token counts.
 */
#include "translator/anthropic.h"

#include <gtest/gtest.h>

#include <regex>

#include "translator/golden_test_util.h"
#include "translator/thinking.h"

namespace deck::translator {
namespace {

// The prefix "decode: " marks input that did not read as a request, "error: " one that read well
// but was refused, so an expected output tells the two apart.
std::string ConvertRequest(const std::string& in) {
  AnthropicRequest req;
  if (auto r = Unmarshal(in, req); !r) return "decode: " + r.error().message() + "\n";
  auto out = RequestToOpenAI(&req);
  if (!out) return "error: " + out.error().message() + "\n";
  return Marshal(*out) + "\n";
}

std::string ConvertAnswer(const std::string& in) {
  OpenAIResponse resp;
  if (auto r = Unmarshal(in, resp); !r) return "decode: " + r.error().message() + "\n";
  return Marshal(ResponseToAnthropic(resp, "claude-sonnet-4-5")) + "\n";
}

TEST(RequestToOpenAI, GoldenPairs) { testing::RunGolden("request", ".in.json", ".out.json", ConvertRequest); }

TEST(ResponseToAnthropic, GoldenPairs) { testing::RunGolden("answer", ".in.json", ".out.json", ConvertAnswer); }

TEST(RequestToOpenAI, Refusals) {
  EXPECT_EQ(RequestToOpenAI(nullptr).error().message(), "nil anthropic request");
  // One request is filled in step by step, each step removing the cause of the last refusal, so
  // the order matters: a blank model, then no messages, then a content that is a number.
  AnthropicRequest req{.Model = "  "};
  EXPECT_EQ(RequestToOpenAI(&req).error().message(), "model is required");
  req.Model = "m";
  EXPECT_EQ(RequestToOpenAI(&req).error().message(), "messages array is required");
  req.Messages.push_back(AnthropicMessage{.Role = "user", .Content = "42"});
  auto r = RequestToOpenAI(&req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("message user content: ", 0), 0u) << r.error().message();
}

TEST(RequestToOpenAI, ContentNullOrEmptyString) {
  AnthropicRequest req{.Model = "m"};
  req.Messages.push_back(AnthropicMessage{.Role = "user", .Content = "null"});
  req.Messages.push_back(AnthropicMessage{.Role = "assistant", .Content = "\"\""});
  auto r = RequestToOpenAI(&req);
  ASSERT_TRUE(r);
  // The empty user text gives no message; the assistant keeps content "".
  ASSERT_EQ(r->Messages.size(), 1u);
  EXPECT_EQ(r->Messages[0].Role, "assistant");
  EXPECT_EQ(r->Messages[0].Content, "\"\"");
}

TEST(RequestToOpenAI, EffortFromThinkingBudget) {
  // The edges: 4096 is still low, 4097 to 12000 medium, 12001 high. A budget of 0 gives medium,
  // while disabled thinking or a value that is no object gives no effort.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type":"enabled","budget_tokens":0})", "medium"},  {R"({"type":"enabled","budget_tokens":4096})", "low"},
      {R"({"type":"enabled","budget_tokens":4097})", "medium"}, {R"({"type":"enabled","budget_tokens":12000})", "medium"},
      {R"({"type":"enabled","budget_tokens":12001})", "high"}, {R"({"type":"adaptive"})", "medium"},
      {R"({"type":"disabled"})", ""},                          {R"("enabled")", ""},
  };
  for (const auto& [thinking, effort] : cases) {
    SCOPED_TRACE(thinking);
    AnthropicRequest req{.Model = "m", .Thinking = thinking};
    req.Messages.push_back(AnthropicMessage{.Role = "user", .Content = "\"hi\""});
    auto r = RequestToOpenAI(&req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ReasoningEffort, effort);
  }
}

TEST(IdFromOpenAI, CutsThePrefixOrMakesARandomId) {
  EXPECT_EQ(idFromOpenAI("chatcmpl-0123456789abcdefghi"), "0123456789abcdefghi");
  // Both prefixes go, the one with the underscore too, and the 16 characters left are just enough
  // to be kept.
  EXPECT_EQ(idFromOpenAI("chatcmpl-chatcmpl_0123456789abcdef"), "0123456789abcdef");
  const std::regex hex24("[0-9a-f]{24}");
  EXPECT_TRUE(std::regex_match(idFromOpenAI("chatcmpl-short"), hex24));
  // With 15 characters the id is one short of being kept, prefix or not.
  EXPECT_TRUE(std::regex_match(idFromOpenAI("0123456789abcde"), hex24));
  EXPECT_NE(idFromOpenAI(""), idFromOpenAI(""));
}

TEST(ArgsObject, AlwaysAnObject) {
  EXPECT_EQ(argsObject(""), "{}");
  EXPECT_EQ(argsObject(" \n"), "{}");
  EXPECT_EQ(argsObject(R"( {"a":1} )"), R"({"a":1})");
  EXPECT_EQ(argsObject("[1]"), R"({"arguments":"[1]"})");
  EXPECT_EQ(argsObject("null"), R"({"arguments":"null"})");
  EXPECT_EQ(argsObject(R"({"a":)"), R"({"arguments":"{\"a\":"})");
}

TEST(ResponseToAnthropic, ToolCallWithoutIdGetsOne) {
  OpenAIResponse resp;
  resp.ID = "chatcmpl-0123456789abcdefghij";
  OpenAIChoice c;
  c.Message.ToolCalls.push_back(OpenAIToolCall{.Type = "function", .Function = {.Name = "f", .Arguments = "{}"}});
  resp.Choices.push_back(c);
  auto out = ResponseToAnthropic(resp, "m");
  ASSERT_EQ(out.Content.size(), 1u);
  EXPECT_TRUE(std::regex_match(out.Content[0].ID, std::regex("toolu_[0-9a-f]{24}")));
  EXPECT_EQ(out.StopReason, "tool_use");
}

TEST(ResponseToAnthropic, NoChoices) {
  OpenAIResponse resp;
  resp.ID = "chatcmpl-0123456789abcdefghij";
  resp.Usage.PromptTokens = 3;
  resp.Usage.PromptTokensDetails.CachedTokens = 5;
  // Cached tokens are taken out of the prompt count; 3 - 5 would be negative, so input_tokens
  // stops at 0. An answer without choices still gets one empty text block.
  EXPECT_EQ(Marshal(ResponseToAnthropic(resp, "m")),
            R"({"id":"msg_0123456789abcdefghij","type":"message","role":"assistant","model":"m","content":[{"type":"text","text":""}],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0,"cache_read_input_tokens":5}})");
}

}  // namespace
}  // namespace deck::translator
