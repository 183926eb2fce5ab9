/*
 * Runs the Gemini translator over canned upstream bodies and checks the text the client receives,
 * the error Run returns and the accessors afterwards. The golden test sends its inputs through
 * Translate, which folds output, outcome and flush count into one string; the other tests build
 * their streams inline. A rule checked repeatedly is that an unfinished stream ends on an error
 * chunk and carries no finishReason.
 */
#include "translator/stream_gemini.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <regex>

#include "translator/golden_test_util.h"
#include "translator/ids_test_util.h"
#include "translator/testing_test_util.h"

namespace deck::translator {
namespace {

using testing::RecordingWriter;

// The typed check comes first, so an error sent by the upstream reads differently in the golden
// text from one raised while translating.
std::string Outcome(const Result<void>& r) {
  if (r) return "ok";
  if (const auto* up = r.error().As<UpstreamStreamError>()) return "upstream error: " + up->Message;
  return "error: " + r.error().message();
}

// The chunks for a canned upstream stream handed over in 5-byte pieces, then
// a line with Run's outcome.
std::string Translate(const std::string& sse) {
  auto t = NewGeminiStreamTranslator("gemini-2.5-pro");
  // Five bytes is less than the six of "data: ", so even a line's prefix is split across reads and
  // has to be put together again.
  auto body = NewStringBody(sse, 5);
  RecordingWriter w;
  int flushes = 0;
  auto r = t.Run(*body, w, [&] {
    ++flushes;
    return Result<void>{};
  });
  // Only ids of exactly 16 lowercase hex digits are replaced; a response id in another form stays
  // visible in the golden text.
  static const std::regex random_id(R"("responseId":"[0-9a-f]{16}")");
  std::string out = std::regex_replace(w.text(), random_id, "\"responseId\":\"RAND\"");
  // The flush count is part of the compared text, so a lost or extra flush fails the golden test
  // even if the chunks are unchanged.
  return testing::MaskIDs(out) + "-- " + Outcome(r) + ", " + std::to_string(flushes) + " flushes\n";
}

TEST(GeminiStreamTranslator, GoldenChunkStreams) {
  testing::RunGolden("gemini_stream", ".sse", ".chunks", Translate);
}

// The stream has two good chunks but neither a finish reason nor [DONE], so Run fails, and the
// accessors must still hold what was read until then.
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
  // The id comes from "chatcmpl-77" in the first chunk; the second chunk has no id and must not
  // replace it.
  EXPECT_EQ(t.ResponseID(), "77");
  EXPECT_EQ(t.Usage(), std::make_pair(int64_t{3}, int64_t{4}));
  EXPECT_EQ(t.CacheUsage(), std::make_pair(int64_t{2}, int64_t{1}));
  EXPECT_EQ(t.CacheWriteUsage(), 1);
  // Nothing here advances the fake clock, so the time of the first token equals the current time.
  EXPECT_EQ(t.FirstTokenAt(), clock.Now());
  // The stream ends on an error chunk: no closing chunk a client could take
  // for a finished answer.
  EXPECT_NE(w.text().find("\"status\":\"UNAVAILABLE\""), std::string::npos) << w.text();
  EXPECT_EQ(w.text().find("finishReason"), std::string::npos);
}

TEST(GeminiStreamTranslator, StreamsThatDoNotFinishEndOnAnErrorChunk) {
  // This call has a name and would appear in a closing chunk, which is what gives the functionCall
  // check below its meaning.
  const std::string call =
      "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"name\":\"f\"}}]}}]}\n";
  struct Case {
    const char* name;
    std::function<std::unique_ptr<UpstreamBody>()> body;
    std::string want_error;  // Run's error
    std::string want_text;   // in the error chunk's message
  };
  // The long line is 10 MiB, well over the 4 MiB limit. In the third case [DONE] does arrive, yet
  // it must not turn undecodable data into a finished answer.
  const Case cases[] = {
      {"broken upstream",
       [&] {
         auto b = std::make_unique<testing::PipeBody>();
         b->Push(call);
         b->Break("connection reset");
         return std::unique_ptr<UpstreamBody>(std::move(b));
       },
       "scan upstream: connection reset", "上游连接中断:connection reset"},
      {"line past the limit",
       [&] { return NewStringBody("data: \"" + std::string(10 << 20, 'x') + "\"\n", 64 << 10); },
       "scan upstream: ", "上游连接中断:"},
      {"garbage then done", [] { return NewStringBody("data: {\"choices\":\ndata: not json\n\ndata: [DONE]\n"); },
       ErrUndecodableStream.message(), std::string(kUndecodableStreamMessage)},
      {"garbage first event only", [] { return NewStringBody("data: <html>\n\n"); }, ErrUndecodableStream.message(),
       std::string(kUndecodableStreamMessage)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = c.body();
    GeminiStreamTranslator t("g");
    RecordingWriter w;
    auto r = t.Run(*body, w);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.want_error)) << r.error().message();
    const std::string text = w.text();
    EXPECT_EQ(text.find("finishReason"), std::string::npos) << text.substr(0, 300);
    EXPECT_EQ(text.find("functionCall"), std::string::npos) << text.substr(0, 300);
    // Taking the last record proves that nothing follows the error chunk.
    const size_t last = text.rfind("data: ");
    ASSERT_NE(last, std::string::npos);
    const std::string tail = text.substr(last);
    EXPECT_TRUE(tail.starts_with("data: {\"error\":{\"code\":502,")) << tail;
    EXPECT_NE(tail.find(c.want_text), std::string::npos) << tail;
  }
}

TEST(GeminiStreamTranslator, ClientWriteFailureStops) {
  // The upstream finishes properly here, so the only possible cause of failure is the client's
  // refused write.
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
