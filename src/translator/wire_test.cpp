#include "translator/wire.h"

#include <gtest/gtest.h>

namespace deck::translator {
namespace {

struct UsageCase {
  const char* name;
  const char* json;
  int64_t prompt, completion, total, cached, cache_write;
};

TEST(OpenAIUsageReader, FoldsTheCacheShapesOfUpstreams) {
  const UsageCase cases[] = {
      {"standard", R"({"prompt_tokens":100,"completion_tokens":5,"total_tokens":105,"prompt_tokens_details":{"cached_tokens":40,"cache_write_tokens":7}})",
       100, 5, 105, 40, 7},
      {"prompt_cache_hit_tokens", R"({"prompt_tokens":100,"completion_tokens":5,"prompt_cache_hit_tokens":80})", 100, 5,
       0, 80, 0},
      {"top-level cached_tokens", R"({"prompt_tokens":100,"cached_tokens":30})", 100, 0, 0, 30, 0},
      {"hit tokens win over cached_tokens", R"({"prompt_tokens":100,"prompt_cache_hit_tokens":20,"cached_tokens":30})",
       100, 0, 0, 20, 0},
      {"anthropic shape adds the cache to the prompt",
       R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"cache_read_input_tokens":1000,"cache_creation_input_tokens":200})",
       1210, 5, 1215, 1000, 200},
      {"anthropic shape already counted",
       R"({"prompt_tokens":2000,"completion_tokens":5,"total_tokens":15,"cache_read_input_tokens":1000,"cache_creation_input_tokens":200})",
       2000, 5, 15, 1000, 200},
      {"anthropic shape without total", R"({"prompt_tokens":3,"cache_read_input_tokens":5})", 8, 0, 0, 5, 0},
      {"details cached_tokens ignores the other shapes",
       R"({"prompt_tokens":10,"prompt_tokens_details":{"cached_tokens":3,"cache_creation_input_tokens":4},"prompt_cache_hit_tokens":9,"cache_read_input_tokens":1000})",
       10, 0, 0, 3, 4},
      {"cache_write_tokens wins over details creation",
       R"({"prompt_tokens":10,"prompt_tokens_details":{"cached_tokens":3,"cache_write_tokens":2,"cache_creation_input_tokens":4}})",
       10, 0, 0, 3, 2},
      {"a broken extra member is ignored", R"({"prompt_tokens":10,"prompt_cache_hit_tokens":"many"})", 10, 0, 0, 0, 0},
      {"keys match ignoring case", R"({"Prompt_Tokens":12,"COMPLETION_TOKENS":3})", 12, 3, 0, 0, 0},
      {"the last duplicate wins", R"({"prompt_tokens":1,"prompt_tokens":2})", 2, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenAIUsage u;
    ASSERT_TRUE(Unmarshal(c.json, u));
    EXPECT_EQ(u.PromptTokens, c.prompt);
    EXPECT_EQ(u.CompletionTokens, c.completion);
    EXPECT_EQ(u.TotalTokens, c.total);
    EXPECT_EQ(u.PromptTokensDetails.CachedTokens, c.cached);
    EXPECT_EQ(u.PromptTokensDetails.CacheWriteTokens, c.cache_write);
  }
}

bool SameUsage(const OpenAIUsage& a, const OpenAIUsage& b) {
  return a.PromptTokens == b.PromptTokens && a.CompletionTokens == b.CompletionTokens &&
         a.TotalTokens == b.TotalTokens && a.PromptTokensDetails.CachedTokens == b.PromptTokensDetails.CachedTokens &&
         a.PromptTokensDetails.CacheWriteTokens == b.PromptTokensDetails.CacheWriteTokens &&
         a.CompletionTokensDetails.ReasoningTokens == b.CompletionTokensDetails.ReasoningTokens;
}

// The quick reading gives what Unmarshal gives, or leaves the text to it.
TEST(OpenAIUsageReader, QuickReadingAgreesWithUnmarshal) {
  struct Case {
    const char* json;
    bool quick;  // whether the quick reading takes it
  };
  const Case cases[] = {
      {R"({"prompt_tokens":100,"completion_tokens":5,"total_tokens":105,"prompt_tokens_details":{"cached_tokens":40,"cache_write_tokens":7},"completion_tokens_details":{"reasoning_tokens":3}})", true},
      {R"({"prompt_tokens":100,"completion_tokens":5,"prompt_cache_hit_tokens":80})", true},
      {R"({"prompt_tokens":100,"cached_tokens":30})", true},
      {R"({"prompt_tokens":100,"prompt_cache_hit_tokens":20,"cached_tokens":30})", true},
      {R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"cache_read_input_tokens":1000,"cache_creation_input_tokens":200})", true},
      {R"({"prompt_tokens":2000,"completion_tokens":5,"total_tokens":15,"cache_read_input_tokens":1000,"cache_creation_input_tokens":200})", true},
      {R"({"prompt_tokens":3,"cache_read_input_tokens":5})", true},
      {R"({"prompt_tokens":10,"prompt_tokens_details":{"cached_tokens":3,"cache_creation_input_tokens":4},"prompt_cache_hit_tokens":9,"cache_read_input_tokens":1000})", true},
      {R"({"prompt_tokens":10,"prompt_tokens_details":{"cached_tokens":3,"cache_write_tokens":2,"cache_creation_input_tokens":4}})", true},
      {R"({"prompt_tokens":1,"prompt_tokens":2,"completion_tokens":4,"completion_tokens":null})", true},
      {R"({"prompt_tokens":null,"prompt_tokens_details":null,"completion_tokens_details":null})", true},
      {R"( { "prompt_tokens" : -0 , "total_tokens":999999999999999999, "server_tool_use":{"Web":[1,{"x":"é"}]} } )", true},
      {R"({"prompt_tokens_details":{"cached_tokens":1},"prompt_tokens_details":{"cached_tokens":null,"cache_write_tokens":2}})", true},
      {"{}", true},
      // Left to Unmarshal: names in capitals, numbers it may refuse, other types.
      {R"({"Prompt_Tokens":12,"COMPLETION_TOKENS":3})", false},
      {R"({"prompt_tokens":10,"prompt_cache_hit_tokens":"many"})", false},
      {R"({"prompt_tokens":1.5})", false},
      {R"({"prompt_tokens":1e2})", false},
      {R"({"prompt_tokens":"ten"})", false},
      {R"({"prompt_tokens":9999999999999999999})", false},
      {R"({"prompt_tokens_details":[1]})", false},
      {R"({"prompt_tokens_details":{"Cached_Tokens":1}})", false},
      {R"({"prompt_tok\u0065ns":5})", false},
      {R"([1])", false},
      {R"({"prompt_tokens":1,})", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto quick = QuickUsage(c.json);
    EXPECT_EQ(quick.has_value(), c.quick);
    OpenAIUsage ref;
    const bool ok = Unmarshal(c.json, ref).has_value();
    if (quick) {
      ASSERT_TRUE(ok);
      EXPECT_TRUE(SameUsage(*quick, ref));
    }
  }
}

TEST(OpenAIUsageReader, MalformedStandardMemberFailsTheRead) {
  OpenAIStreamChunk chunk;
  EXPECT_FALSE(Unmarshal(R"({"id":"x","choices":[],"usage":{"prompt_tokens":"ten"}})", chunk));
  OpenAIUsage u;
  EXPECT_FALSE(Unmarshal(R"({"prompt_tokens":1.5})", u));
  EXPECT_FALSE(Unmarshal(R"([1])", u));
}

TEST(OpenAIUsageReader, NullUsageStaysAbsent) {
  OpenAIStreamChunk chunk;
  ASSERT_TRUE(Unmarshal(R"({"id":"x","choices":[],"usage":null})", chunk));
  EXPECT_FALSE(chunk.Usage.has_value());
  ASSERT_TRUE(Unmarshal(R"({"id":"x","choices":[],"usage":{"completion_tokens":4}})", chunk));
  ASSERT_TRUE(chunk.Usage.has_value());
  EXPECT_EQ(chunk.Usage->CompletionTokens, 4);
}

TEST(AnthropicWireUsage, MergeTakesLaterPositivesAndTheLaterCacheSplit) {
  AnthropicWireUsage e{.InputTokens = 50};
  AnthropicWireUsage l{.OutputTokens = 120, .CacheCreation = AnthropicCacheCreation{30, 10}};
  auto m = e.Merge(l);
  EXPECT_EQ(m.InputTokens, 50);
  EXPECT_EQ(m.OutputTokens, 120);
  EXPECT_EQ(m.CacheCreationInputTokens, 40);
  ASSERT_TRUE(m.CacheCreation);
  EXPECT_EQ(m.CacheCreation->Ephemeral5m, 30);

  // Without a later cache write the earlier plain count stays as it was.
  AnthropicWireUsage e2{.CacheCreationInputTokens = 5, .CacheCreation = AnthropicCacheCreation{20, 0}};
  auto m2 = e2.Merge(AnthropicWireUsage{.InputTokens = 7});
  EXPECT_EQ(m2.CacheCreationInputTokens, 5);
  EXPECT_EQ(m2.cacheWrite(), 20);
  EXPECT_EQ(m2.InputTokens, 7);
}

TEST(AnthropicWireUsage, ToOpenAICountsCacheIntoThePrompt) {
  auto u = AnthropicWireUsage{.InputTokens = 3, .OutputTokens = 7, .CacheReadInputTokens = 100}.ToOpenAI();
  EXPECT_EQ(u.PromptTokens, 103);
  EXPECT_EQ(u.CompletionTokens, 7);
  EXPECT_EQ(u.TotalTokens, 110);
  EXPECT_EQ(u.PromptTokensDetails.CachedTokens, 100);
  EXPECT_EQ(u.PromptTokensDetails.CacheWriteTokens, 0);
  auto w = AnthropicWireUsage{.InputTokens = 1, .CacheCreationInputTokens = 2, .CacheCreation = AnthropicCacheCreation{4, 5}}
               .ToOpenAI();
  EXPECT_EQ(w.PromptTokens, 10);
  EXPECT_EQ(w.PromptTokensDetails.CacheWriteTokens, 9);
}

TEST(WireMarshal, GoldenBytes) {
  EXPECT_EQ(Marshal(OpenAIUsage{}),
            R"({"prompt_tokens":0,"completion_tokens":0,"total_tokens":0,"prompt_tokens_details":{},"completion_tokens_details":{}})");

  AnthropicResponse r{.ID = "msg_1", .Type = "message", .Role = "assistant", .Model = "m", .StopReason = "end_turn"};
  EXPECT_EQ(Marshal(r),
            R"({"id":"msg_1","type":"message","role":"assistant","model":"m","content":[],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}})");

  OpenAIResponse resp{.ID = "c", .Object = "chat.completion"};
  EXPECT_EQ(Marshal(resp),
            R"({"id":"c","object":"chat.completion","created":0,"model":"","choices":[],"usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0,"prompt_tokens_details":{},"completion_tokens_details":{}}})");

  // A text block keeps its text member even when empty; HTML characters are escaped.
  EXPECT_EQ(Marshal(ContentBlock{.Type = "text"}), R"({"type":"text","text":""})");
  EXPECT_EQ(Marshal(ContentBlock{.Type = "text", .Text = "<a&b>"}), R"({"type":"text","text":"\u003ca\u0026b\u003e"})");
  EXPECT_EQ(Marshal(ContentBlock{.Type = "tool_use", .ID = "t", .Name = "n", .Input = "{ \"a\" : [1, 2] }"}),
            R"({"type":"tool_use","id":"t","name":"n","input":{"a":[1,2]}})");

  OpenAIRequest req{.Model = "m", .Temperature = 0.5, .MaxTokens = 10, .Stream = true, .StreamOpts = StreamOptions{true}};
  req.Messages.push_back(OpenAIMessage{.Role = "user", .Content = "\"hi\""});
  req.Tools.push_back(OpenAITool{.Type = "function", .Function = {.Name = "f"}});
  EXPECT_EQ(Marshal(req),
            R"({"model":"m","messages":[{"role":"user","content":"hi"}],"tools":[{"type":"function","function":{"name":"f","parameters":null}}],"temperature":0.5,"max_tokens":10,"stream":true,"stream_options":{"include_usage":true}})");

  AnthropicWireUsage wu{.InputTokens = 1, .CacheCreation = AnthropicCacheCreation{2, 3}};
  EXPECT_EQ(Marshal(wu),
            R"({"input_tokens":1,"output_tokens":0,"cache_read_input_tokens":0,"cache_creation_input_tokens":0,"cache_creation":{"ephemeral_5m_input_tokens":2,"ephemeral_1h_input_tokens":3}})");
}

TEST(WireUnmarshal, AnthropicRequestRoundTrip) {
  const char* in =
      R"({"model":"claude","max_tokens":64,"system":[{"type":"text","text":"s"}],"messages":[{"role":"user","content":"hi"}],)"
      R"("tools":[{"name":"t","input_schema":{"type":"object"}}],"tool_choice":{"type":"tool","name":"t"},"top_k":5,)"
      R"("stop_sequences":["x"],"stream":true,"metadata":{"user_id":"u"},"thinking":{"type":"enabled","budget_tokens":2048}})";
  AnthropicRequest req;
  ASSERT_TRUE(Unmarshal(in, req));
  EXPECT_EQ(req.Model, "claude");
  EXPECT_EQ(req.System, R"([{"type":"text","text":"s"}])");
  ASSERT_TRUE(req.ToolChoice);
  EXPECT_EQ(req.ToolChoice->Name, "t");
  EXPECT_EQ(req.TopK, 5);
  EXPECT_EQ(Marshal(req), in);

  AnthropicRequest bad;
  auto r = Unmarshal(R"({"model":"m","max_tokens":"many"})", bad);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("max_tokens"), std::string::npos);
  EXPECT_FALSE(Unmarshal("{", bad));
}

TEST(WireUnmarshal, StreamChunkFinishReasonNullIsAbsent) {
  OpenAIStreamChunk c;
  ASSERT_TRUE(Unmarshal(
      R"({"choices":[{"index":0,"delta":{"content":"a","tool_calls":[{"index":1,"function":{"arguments":"{"}}]},"finish_reason":null}]})",
      c));
  ASSERT_EQ(c.Choices.size(), 1u);
  EXPECT_FALSE(c.Choices[0].FinishReason);
  ASSERT_EQ(c.Choices[0].Delta.ToolCalls.size(), 1u);
  EXPECT_EQ(c.Choices[0].Delta.ToolCalls[0].Index, 1);
  ASSERT_TRUE(c.Choices[0].Delta.ToolCalls[0].Function);
  EXPECT_EQ(c.Choices[0].Delta.ToolCalls[0].Function->Arguments, "{");
  EXPECT_EQ(Marshal(c),
            R"({"id":"","object":"","created":0,"model":"","choices":[{"index":0,"delta":{"content":"a","tool_calls":[{"index":1,"function":{"arguments":"{"}}]}}]})");
}

}  // namespace
}  // namespace deck::translator

namespace deck::translator {
namespace {

TEST(WireUnmarshal, AnthropicErrorRoundTrip) {
  const char* in = R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})";
  AnthropicError e;
  ASSERT_TRUE(Unmarshal(in, e));
  EXPECT_EQ(e.Error.Type, "overloaded_error");
  EXPECT_EQ(Marshal(e), in);
}

}  // namespace
}  // namespace deck::translator
