#include "gateway/errors.h"

#include <gtest/gtest.h>

namespace deck::gateway {
namespace {

TEST(Errors, OpenAIErrorEscapesMessageAndIsCompact) {
  http::ResponseRecorder w;
  writeOpenAIError(w, 401, "missing_api_key", "say \"hi\"\nnow\x01 <b> \\ é");
  EXPECT_EQ(w.code(), 401);
  EXPECT_EQ(w.result_header().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body(),
            R"({"error":{"message":"say \"hi\"\nnow\u0001 <b> \\ é","type":"missing_api_key","code":"missing_api_key"}})");
}

TEST(Errors, EscapeJSONReplacesInvalidBytes) {
  EXPECT_EQ(escapeJSON("a\tb\rc\x7f"), "a\\tb\\rc\x7f");
  EXPECT_EQ(escapeJSON("x\xff"), "x\xef\xbf\xbd");
}

TEST(Errors, OpenAIErrorCodeOrderAndEscapes) {
  http::ResponseRecorder w;
  ASSERT_TRUE(writeOpenAIErrorCode(w, 400, "invalid_request_error", "", "a <tag> & b"));
  EXPECT_EQ(w.body(),
            R"({"error":{"code":"invalid_request_error","message":"a \u003ctag\u003e \u0026 b","param":null,"type":"invalid_request_error"}})");
  http::ResponseRecorder w2;
  ASSERT_TRUE(writeOpenAIErrorCode(w2, 400, "invalid_request_error", "context_length_exceeded", "m"));
  EXPECT_EQ(w2.body(),
            R"({"error":{"code":"context_length_exceeded","message":"m","param":null,"type":"invalid_request_error"}})");
}

TEST(Errors, AnthropicBody) {
  http::ResponseRecorder w;
  writeAnthropicError(w, 429, "rate_limit_error", "slow");
  EXPECT_EQ(w.code(), 429);
  EXPECT_EQ(w.body(), "{\"type\":\"error\",\"error\":{\"type\":\"rate_limit_error\",\"message\":\"slow\"}}\n");
}

TEST(Errors, AnthropicErrorOf) {
  auto e = anthropicErrorOf(R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})");
  EXPECT_TRUE(e.ok);
  EXPECT_EQ(e.type, "overloaded_error");
  EXPECT_EQ(e.message, "busy");
  EXPECT_FALSE(anthropicErrorOf(R"({"type":"error","error":{"type":"x","message":""}})").ok);
  EXPECT_FALSE(anthropicErrorOf("upstream exploded").ok);
  EXPECT_FALSE(anthropicErrorOf(R"({"type":"message","error":{"message":"m"}})").ok);
}

TEST(Errors, GeminiStatusTable) {
  struct Case {
    int status;
    const char* name;
  };
  for (auto c : {Case{400, "INVALID_ARGUMENT"}, Case{401, "UNAUTHENTICATED"}, Case{402, "FAILED_PRECONDITION"},
                 Case{403, "PERMISSION_DENIED"}, Case{451, "PERMISSION_DENIED"}, Case{404, "NOT_FOUND"},
                 Case{405, "UNIMPLEMENTED"}, Case{501, "UNIMPLEMENTED"}, Case{429, "RESOURCE_EXHAUSTED"},
                 Case{502, "UNAVAILABLE"}, Case{503, "UNAVAILABLE"}, Case{504, "DEADLINE_EXCEEDED"},
                 Case{599, "INTERNAL"}, Case{529, "INTERNAL"}, Case{418, "INVALID_ARGUMENT"}}) {
    EXPECT_EQ(geminiStatusName(c.status), c.name) << c.status;
  }
  http::ResponseRecorder w;
  writeGeminiError(w, 451, "blocked");
  EXPECT_EQ(w.body(), "{\"error\":{\"code\":451,\"message\":\"blocked\",\"status\":\"PERMISSION_DENIED\"}}\n");
}

TEST(Errors, GeminiModelPath) {
  auto p = parseGeminiModelPath("/v1beta/models/gemini-x:generateContent");
  EXPECT_TRUE(p.ok);
  EXPECT_EQ(p.model, "gemini-x");
  EXPECT_EQ(p.method, "generateContent");
  EXPECT_TRUE(isGeminiPath("/v1beta/models/gemini-x:generateContent"));
  auto tagged = parseGeminiModelPath("/v1/models/qwen:7b:streamGenerateContent");
  EXPECT_EQ(tagged.model, "qwen:7b");
  EXPECT_EQ(tagged.method, "streamGenerateContent");
  EXPECT_FALSE(isGeminiPath("/v1/models/gpt-x"));
  EXPECT_FALSE(parseGeminiModelPath("/v1beta/models/:x").ok);
  EXPECT_FALSE(isGeminiPath("/v1beta/models/gemini-x:"));
  EXPECT_FALSE(isGeminiPath("/v2/models/gemini-x:generateContent"));
}

}  // namespace
}  // namespace deck::gateway
