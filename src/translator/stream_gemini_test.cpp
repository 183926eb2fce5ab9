#include "translator/stream_gemini.h"

#include <gtest/gtest.h>

#include <regex>

#include "translator/golden_test_util.h"
#include "translator/ids_test_util.h"
#include "translator/testing_test_util.h"

namespace deck::translator {
namespace {

using testing::RecordingWriter;

std::string Outcome(const Result<void>& r) {
  if (r) return "ok";
  if (const auto* up = r.error().As<UpstreamStreamError>()) return "upstream error: " + up->Message;
  return "error: " + r.error().message();
}

// The chunks for a canned upstream stream handed over in 5-byte pieces, then
// a line with Run's outcome.
std::string Translate(const std::string& sse) {
  auto t = NewGeminiStreamTranslator("gemini-2.5-pro");
  auto body = NewStringBody(sse, 5);
  RecordingWriter w;
  int flushes = 0;
  auto r = t.Run(*body, w, [&] {
    ++flushes;
    return Result<void>{};
  });
  static const std::regex random_id(R"("responseId":"[0-9a-f]{16}")");
  std::string out = std::regex_replace(w.text(), random_id, "\"responseId\":\"RAND\"");
  return testing::MaskIDs(out) + "-- " + Outcome(r) + ", " + std::to_string(flushes) + " flushes\n";
}

TEST(GeminiStreamTranslator, GoldenChunkStreams) {
  testing::RunGolden("gemini_stream", ".sse", ".chunks", Translate);
}

TEST(GeminiStreamTranslator, AccessorsAfterRun) {
  FakeClock clock;
  GeminiStreamTranslator t("g");
  t.Env.clock = &clock;
  auto body = NewStringBody(
      "data: {\"id\":\"chatcmpl-77\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"a\"}}]}\n"
      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4,\"total_tokens\":7,"
      "\"prompt_tokens_details\":{\"cached_tokens\":2,\"cache_write_tokens\":1},"
      "\"completion_tokens_details\":{\"reasoning_tokens\":1}}}\n");
  RecordingWriter w;
  auto r = t.Run(*body, w);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrIncompleteStream));
  EXPECT_EQ(t.ResponseID(), "77");
  EXPECT_EQ(t.Usage(), std::make_pair(int64_t{3}, int64_t{4}));
  EXPECT_EQ(t.CacheUsage(), std::make_pair(int64_t{2}, int64_t{1}));
  EXPECT_EQ(t.CacheWriteUsage(), 1);
  EXPECT_EQ(t.FirstTokenAt(), clock.Now());
  // The closing chunk still carries the usage, but no finish reason.
  EXPECT_NE(w.text().find("\"usageMetadata\":{\"promptTokenCount\":3,\"candidatesTokenCount\":3,"), std::string::npos);
  EXPECT_EQ(w.text().find("finishReason"), std::string::npos);
}

TEST(GeminiStreamTranslator, BrokenUpstreamStillGetsClosingChunk) {
  testing::PipeBody body;
  body.Push("data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"name\":\"f\"}}]}}]}\n");
  body.Break("connection reset");
  GeminiStreamTranslator t("g");
  RecordingWriter w;
  auto r = t.Run(body, w);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "scan upstream: connection reset");
  EXPECT_NE(w.text().find("\"functionCall\":{\"id\":\"call_0_"), std::string::npos) << w.text();
}

TEST(GeminiStreamTranslator, ClientWriteFailureStops) {
  auto body = NewStringBody("data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"a\"}}]}\ndata: [DONE]\n");
  GeminiStreamTranslator t("g");
  RecordingWriter w;
  w.FailFrom(0);
  auto r = t.Run(*body, w);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "client gone");
}

}  // namespace
}  // namespace deck::translator
