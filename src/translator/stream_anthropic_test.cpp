/*
 * Runs StreamTranslator against canned or hand-fed upstream bodies and checks the recorded event
 * text, the returned error and the fields left after Run. A fake clock and a manual ticker replace
 * real time where timing matters, so keep-alives come only when a test fires them.
 */
#include "translator/stream_anthropic.h"

#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "translator/golden_test_util.h"
#include "translator/testing_test_util.h"

namespace deck::translator {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::ManualTicker;
using testing::PipeBody;
using testing::RecordingWriter;

std::string Outcome(const Result<void>& r) {
  if (r) return "ok";
  // The typed upstream error is looked for first, so golden files can tell an error the upstream
  // sent from one that arose in the bridge.
  if (const auto* up = r.error().As<UpstreamStreamError>()) return "upstream error: " + up->Message;
  return "error: " + r.error().message();
}

// The events for a canned upstream stream, handed over in 7-byte pieces so
// lines and chunks arrive split, then a line with Run's outcome.
std::string Translate(const std::string& sse) {
  ManualTicker ticker;  // never fired: no keep-alives in golden output
  StreamTranslator t;
  t.ID = "msg_test";
  t.Model = "claude-sonnet-4-5";
  t.Env.ticker = ticker.Factory();
  auto body = NewStringBody(sse, 7);
  RecordingWriter w;
  auto r = t.Run(*body, w);
  return w.text() + "-- " + Outcome(r) + "\n";
}

TEST(StreamTranslator, GoldenEventStreams) { testing::RunGolden("stream", ".sse", ".events", Translate); }

// The second chunk has usage but no choices, so this also proves that usage is read from such a
// chunk.
TEST(StreamTranslator, UsageAndClockAfterRun) {
  FakeClock clock;
  ManualTicker ticker;
  StreamTranslator t;
  t.ID = "msg_x";
  t.InputTokens = 99;
  t.Env = StreamEnv{&clock, ticker.Factory()};
  auto body = NewStringBody(
      "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"a\"}}]}\n"
      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":0,\"completion_tokens\":4,"
      "\"prompt_tokens_details\":{\"cached_tokens\":2,\"cache_write_tokens\":1},"
      "\"completion_tokens_details\":{\"reasoning_tokens\":3}}}\n"
      "data: [DONE]\n");
  RecordingWriter w;
  ASSERT_TRUE(t.Run(*body, w));
  EXPECT_EQ(t.InputTokens, 99);  // a zero prompt count keeps the caller's
  EXPECT_EQ(t.OutputTokens, 4);
  EXPECT_EQ(t.CacheReadTokens, 2);
  EXPECT_EQ(t.CacheWriteTokens, 1);
  EXPECT_EQ(t.ReasoningTokens, 3);
  // The clock is never advanced, so the time of the first token equals the present time.
  EXPECT_EQ(t.Clock.FirstTokenAt(), clock.Now());
  EXPECT_NE(w.text().find(R"("usage":{"input_tokens":99,"output_tokens":0})"), std::string::npos);
  // Input is 99 - 2 - 1 = 96, as cached tokens are listed separately. The stop reason falls back
  // to end_turn because the stream has [DONE] but no finish reason.
  EXPECT_NE(w.text().find(
                R"({"delta":{"stop_reason":"end_turn","stop_sequence":null},"type":"message_delta","usage":{"cache_creation_input_tokens":1,"cache_read_input_tokens":2,"input_tokens":96,"output_tokens":4}})"),
            std::string::npos)
      << w.text();
}

// The name and the arguments arrive in separate chunks with the same index, so they must share one
// block. There is no [DONE]; the finish reason alone completes the stream.
TEST(StreamTranslator, ToolCallWithoutIdGetsAGeneratedOne) {
  StreamTranslator t;
  auto body = NewStringBody(
      "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"name\":\"f\"}}]}}]}\n"
      "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"{}\"}}]},"
      "\"finish_reason\":\"tool_calls\"}]}\n");
  RecordingWriter w;
  ASSERT_TRUE(t.Run(*body, w));
  std::smatch m;
  const std::string out = w.text();
  ASSERT_TRUE(std::regex_search(
      out, m, std::regex(R"re("content_block":\{"type":"tool_use","id":"toolu_[0-9a-f]{24}","name":"f","input":\{\}\})re")))
      << out;
  // A single entry shows that the second fragment joined the first call and did not open another.
  ASSERT_EQ(t.Tools.size(), 1u);
  EXPECT_EQ(t.Tools.at(0).id.rfind("toolu_", 0), 0u);
}

TEST(StreamTranslator, BrokenUpstreamClosesBlocksAndSaysSo) {
  PipeBody body;
  body.Push("data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"hal\"}}]}\n");
  body.Break("connection reset by peer");
  StreamTranslator t;
  RecordingWriter w;
  auto r = t.Run(body, w);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "scan upstream: connection reset by peer");
  const std::string out = w.text();
  // The stop for block 0 must come directly before the error event, with nothing between them.
  EXPECT_NE(out.find("event: content_block_stop\ndata: {\"index\":0,\"type\":\"content_block_stop\"}\n\n"
                     "event: error\ndata: {\"error\":{\"message\":\"上游连接中断:connection reset by peer\","
                     "\"type\":\"api_error\"},\"type\":\"error\"}\n\n"),
            std::string::npos)
      << out;
  // A broken stream must not look finished, so no stop reason or final usage may appear.
  EXPECT_EQ(out.find("message_delta"), std::string::npos);
}

TEST(StreamTranslator, IncompleteStreamIsTheSentinel) {
  StreamTranslator t;
  // The body ends cleanly, but without a finish reason or [DONE], which sets this case apart from
  // a read error.
  auto body = NewStringBody("data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"a\"}}]}\n");
  RecordingWriter w;
  auto r = t.Run(*body, w);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrIncompleteStream));
}

TEST(StreamTranslator, ClientWriteFailureStopsAtOnce) {
  // The first four events are message_start, content_block_start and the deltas for "a" and "b",
  // so the failures are spread over the opening and the text. The client's error must come back
  // unwrapped each time.
  for (int fail_at : {0, 1, 2, 3}) {
    SCOPED_TRACE(fail_at);
    StreamTranslator t;
    auto body = NewStringBody(
        "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"a\"}}]}\n"
        "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"b\"}}]}\n"
        "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n");
    RecordingWriter w;
    w.FailFrom(fail_at);
    auto r = t.Run(*body, w);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "client gone");
  }
}

TEST(StreamTranslator, TwentySecondsOfSilenceGiveAPing) {
  FakeClock clock;
  ManualTicker ticker;
  PipeBody body;
  StreamTranslator t;
  t.ID = "msg_slow";
  t.Env = StreamEnv{&clock, ticker.Factory()};
  RecordingWriter w;
  int flushes = 0;
  // Run blocks while the pipe is empty, so it needs its own thread while the test moves time and
  // feeds the body.
  auto done = std::async(std::launch::async, [&] {
    return t.Run(body, w, [&]() -> Result<void> {
      ++flushes;
      return {};
    });
  });
  // Wait for the pump to start its ticker; a tick fired earlier would have nobody to receive it.
  ASSERT_TRUE(Eventually([&] { return ticker.Started(); }));
  // 20 s with nothing from upstream: the 15 s tick finds the client idle.
  clock.Advance(15s);
  // Fired after the clock has moved, so the handler of the tick sees the full 15 seconds of
  // silence.
  ticker.Fire();
  clock.Advance(5s);
  // The ping must be seen before any data is pushed, or the order checked below would depend on
  // thread timing.
  ASSERT_TRUE(Eventually([&] { return w.text().find("event: ping") != std::string::npos; })) << w.text();
  body.Push("data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"late\"},\"finish_reason\":\"stop\"}]}\n");
  body.End();
  // Getting the result also waits for the other thread to finish, so reading the plain int flushes
  // afterwards is no data race.
  ASSERT_TRUE(done.get());
  const std::string out = w.text();
  EXPECT_EQ(out.find("event: message_start"), 0u);
  const auto ping = out.find("event: ping\ndata: {\"type\":\"ping\"}\n\n");
  ASSERT_NE(ping, std::string::npos);
  EXPECT_LT(ping, out.find("late"));
  EXPECT_GE(flushes, 2);
}

}  // namespace
}  // namespace deck::translator
