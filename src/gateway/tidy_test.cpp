/*
 * Fixes the exact bytes the stream tidy produces and the error answers built for the three
 * dialects. The stream tests go from single lines through tidyLine to chunks through chatTidy,
 * where what matters is which bytes are held and when they are released. The error tests call
 * normalizeUpstreamError directly, and one also writes its result to a recorder. Texts are
 * compared in full, so a change of wording in tidy.cpp has to be made here as well.
 */
#include "gateway/tidy.h"

#include <gtest/gtest.h>

namespace deck::gateway {
namespace {

// Rewritten lines come out with sorted keys on the levels that are decoded. Deeper values only
// lose white space: the object under "a" keeps y before b. The cases that pass must match their
// input byte for byte.
TEST(ChatTidy, GoldenLines) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"empty finish reason becomes null, ending kept",
       "data: {\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"hi\"},\"finish_reason\":\"\"}]}\r\n",
       "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"},\"finish_reason\":null,\"index\":0}],\"id\":\"c1\"}\r\n"},
      {"empty reasoning dropped, keys sorted, numbers as written, no html escaping",
       "data: {\"z\":1.50,\"choices\":[{\"delta\":{\"reasoning_content\":\"\",\"content\":\"<a&b>\"},\"index\":0}],"
       "\"a\":{\"y\": 1, \"b\": \"\\u00e9\"}}\n",
       "data: {\"a\":{\"y\":1,\"b\":\"\\u00e9\"},\"choices\":[{\"delta\":{\"content\":\"<a&b>\"},\"index\":0}],"
       "\"z\":1.50}\n"},
      {"parts flattened, thinking appended to reasoning",
       "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"r\",\"content\":[{\"type\":\"text\",\"text\":\"a\"},"
       "{\"type\":\"thinking\",\"thinking\":\"b\"},{\"type\":\"image\"}]}}]}\n",
       "data: {\"choices\":[{\"delta\":{\"content\":\"a\",\"reasoning_content\":\"rb\"}}]}\n"},
      {"thinking given as a list of text objects, spaced marker",
       "data: {\"choices\":[{\"delta\":{\"content\": [{\"type\":\"thinking\",\"thinking\":[{\"text\":\"x\"},{\"text\":\"y\"}]}]}}]}",
       "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"xy\"}}]}"},
      {"empty content list dropped", "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":[]}}]}\n",
       "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n"},
      {"empty tool call list dropped", "data: {\"choices\":[{\"delta\":{\"tool_calls\":[]}}]}\n",
       "data: {\"choices\":[{\"delta\":{}}]}\n"},
      {"empty tool name dropped, arguments kept",
       "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"name\":\"\",\"arguments\":\"{\\\"a\\\"\"}}]}}]}\n",
       "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"function\":{\"arguments\":\"{\\\"a\\\"\"},\"index\":0}]}}]}\n"},
      {"event line with a marker passes", "event: x \"finish_reason\":\"\"\n", "event: x \"finish_reason\":\"\"\n"},
      {"broken json passes", "data: {\"finish_reason\":\"\",\n", "data: {\"finish_reason\":\"\",\n"},
      {"no choices passes", "data: {\"x\":{\"finish_reason\":\"\"}}\n", "data: {\"x\":{\"finish_reason\":\"\"}}\n"},
      {"marker but nothing to change passes as written",
       "data: {\"choices\":[{\"delta\":{\"name\":\"\"}, \"index\":0}]}\n",
       "data: {\"choices\":[{\"delta\":{\"name\":\"\"}, \"index\":0}]}\n"},
      {"done passes", "data: [DONE]\n", "data: [DONE]\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(tidyLine(c.in), c.want) << c.name;
}

TEST(ChatTidy, WriteHoldsPartialLineAndTidiesRest) {
  // One object serves the whole test, as it would one stream, because held bytes carry over from
  // call to call.
  chatTidy t;
  std::string first = "data: {\"choices\":[{\"finish_reason\":\"\"}]}\n\ndata: {\"choices\":[{\"fin";
  // Everything up to the last line feed comes out, the blank line that ends the event included;
  // the started third line waits.
  EXPECT_EQ(t.write(first), "data: {\"choices\":[{\"finish_reason\":null}]}\n\n");
  // The JSON is complete now, but without a line feed the line is still held.
  EXPECT_EQ(t.write("ish_reason\":\"\"}]}"), "");
  // takePending returns the bytes untidied, so tidyLines is applied here. No line feed is added.
  EXPECT_EQ(tidyLines(t.takePending()), "data: {\"choices\":[{\"finish_reason\":null}]}");
  // Nothing of the earlier line may be left in front of this one.
  EXPECT_EQ(t.write("data: [DONE]\n"), "data: [DONE]\n");
}

TEST(ChatTidy, LongLineWithoutLineFeedIsReleased) {
  chatTidy t;
  // Exactly the limit of 1,048,576 bytes, which is still held; two more bytes exceed it, and all
  // 1,048,578 come out together.
  std::string big(1 << 20, 'x');
  EXPECT_EQ(t.write(big), "");
  EXPECT_EQ(t.write("yz").size(), big.size() + 2);
  EXPECT_EQ(t.takePending(), "");
}

TEST(ChatTidy, BlockWithoutMarkersIsCopiedWhole) {
  std::string block = "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n: ping\n";
  // A content string is no marker; only a content list is.
  EXPECT_FALSE(needsTidy(block));
  EXPECT_EQ(tidyLines(block), block);
}

TEST(ChatTidy, PartsTextRejectsNonLists) {
  EXPECT_FALSE(partsText("\"text\"").ok);
  // Begins like a list, but a number is not a content part, so the whole list is refused.
  EXPECT_FALSE(partsText("[1]").ok);
  EXPECT_FALSE(partsText("[{\"type\":5}]").ok);
  // Leading white space is skipped and the field name "Type" matches despite its capital.
  auto p = partsText("  [{\"Type\":\"text\",\"text\":\"q\"}]");
  EXPECT_TRUE(p.ok);
  EXPECT_EQ(p.text, "q");
}

// 418 and 500 have no case of their own and cover both sides of the default branch. 413 is tested
// separately because its message carries an extra hint.
TEST(UpstreamError, StatusTable) {
  struct Case {
    int status;
    const char* a;
    const char* o;
    const char* g;
  };
  const Case cases[] = {
      {401, "authentication_error", "authentication_error", "UNAUTHENTICATED"},
      {402, "invalid_request_error", "invalid_request_error", "FAILED_PRECONDITION"},
      {403, "authentication_error", "authentication_error", "PERMISSION_DENIED"},
      {404, "not_found_error", "not_found_error", "NOT_FOUND"},
      {405, "invalid_request_error", "invalid_request_error", "UNIMPLEMENTED"},
      {429, "rate_limit_error", "rate_limit_exceeded", "RESOURCE_EXHAUSTED"},
      {451, "invalid_request_error", "invalid_request_error", "PERMISSION_DENIED"},
      {418, "invalid_request_error", "invalid_request_error", "INVALID_ARGUMENT"},
      {501, "api_error", "server_error", "UNIMPLEMENTED"},
      {503, "api_error", "server_error", "UNAVAILABLE"},
      {504, "api_error", "server_error", "DEADLINE_EXCEEDED"},
      {529, "overloaded_error", "server_error", "INTERNAL"},
      {500, "api_error", "server_error", "INTERNAL"},
  };
  for (const auto& c : cases) {
    // The white space around the body must be gone from the message, and an ordinary error carries
    // no code of its own.
    auto a = normalizeUpstreamError(Dialect::kAnthropic, c.status, "  boom\n");
    EXPECT_EQ(a.type, c.a) << c.status;
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.message, "upstream " + std::to_string(c.status) + ": boom");
    EXPECT_EQ(a.code, "");
    EXPECT_EQ(normalizeUpstreamError(Dialect::kOpenAI, c.status, "x").type, c.o) << c.status;
    EXPECT_EQ(normalizeUpstreamError(Dialect::kGemini, c.status, "x").type, c.g) << c.status;
  }
}

TEST(UpstreamError, RateLimitWrittenForOpenAI) {
  http::ResponseRecorder w;
  // The normalized error has an empty code here, yet the written body is expected to show one,
  // equal to its type.
  writeNormalized(w, Dialect::kOpenAI, normalizeUpstreamError(Dialect::kOpenAI, 429, "slow down"));
  EXPECT_EQ(w.code(), 429);
  EXPECT_EQ(w.body(),
            R"({"error":{"code":"rate_limit_exceeded","message":"upstream 429: slow down","param":null,"type":"rate_limit_exceeded"}})");
}

TEST(UpstreamError, ContextOverflow) {
  const std::string body = R"({"error":{"message":"This model's maximum context length is 8192 tokens"}})";
  // The 422 has to turn into 400, and the dialect's phrase is put before the upstream's message,
  // which is taken out of the JSON body.
  auto a = normalizeUpstreamError(Dialect::kAnthropic, 422, body);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.code, "context_length_exceeded");
  EXPECT_EQ(a.type, "invalid_request_error");
  EXPECT_EQ(a.message, "prompt is too long: This model's maximum context length is 8192 tokens");
  auto o = normalizeUpstreamError(Dialect::kOpenAI, 400, body);
  EXPECT_EQ(o.message, "This model's maximum context length is 8192 tokens");
  // Overflow words win over the 413 status: the answer becomes 400 and has no hint about the body
  // size.
  auto g = normalizeUpstreamError(Dialect::kGemini, 413, body);
  EXPECT_EQ(g.status, 400);
  EXPECT_EQ(g.type, "INVALID_ARGUMENT");
  EXPECT_EQ(g.message,
            "input token count exceeds the maximum number of tokens allowed: This model's maximum context length is "
            "8192 tokens");
  // The upstream already uses the phrase, with a capital P, so it is not put in front a second
  // time and the text keeps its case.
  auto said = normalizeUpstreamError(Dialect::kAnthropic, 400,
                                     R"({"error":{"message":"Prompt is too long: 300000 tokens > 200000 maximum"}})");
  EXPECT_EQ(said.message, "Prompt is too long: 300000 tokens > 200000 maximum");
  // Overflow words on another status are an ordinary error.
  EXPECT_EQ(normalizeUpstreamError(Dialect::kOpenAI, 500, body).code, "");
}

TEST(UpstreamError, BodyLimitHint) {
  // Without overflow words a 413 keeps its status and gets the hint that the limit concerns the
  // request's bytes, not the model's context.
  auto a = normalizeUpstreamError(Dialect::kAnthropic, 413, "too big");
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(a.type, "request_too_large");
  EXPECT_EQ(a.message,
            "upstream 413: too big — 这是请求体字节数上限,不是模型上下文:请在客户端压缩会话(/compact)"
            "或新开会话并附摘要;减少图片和过大的工具输出也有效。");
}

}  // namespace
}  // namespace deck::gateway
