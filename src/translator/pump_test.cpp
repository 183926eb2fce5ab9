/*
 * Checks the stream pump and its helpers against in-memory bodies and a recording client. The
 * plain pump tests call pumpLines on the test's own thread with the system clock and no ping
 * function. The keep-alive tests run it on a second thread through KeepAliveRig, where a fake
 * clock and a hand-fired ticker stand in for real time: a test advances the clock first, fires the
 * ticker next, then polls atomic counters until the pump has caught up. The remaining tests are
 * tables that fix how upstream error texts are parsed and classified.
 */
#include "translator/pump.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

#include "translator/testing_test_util.h"

namespace deck::translator {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::ManualTicker;
using testing::PipeBody;
using testing::RecordingWriter;

TEST(PumpLines, SplitsLinesAndDropsOneCarriageReturn) {
  // Pieces of 3 bytes put the break inside a line ending: "c\r\r" arrives in one piece and its LF
  // in the next. Only the CR directly before the LF is dropped, so that line comes out as "c\r".
  auto body = NewStringBody("a\r\nb\n\nc\r\r\nlast", 3);
  RecordingWriter rw;
  stampWriter sw(rw, SystemClock());
  std::vector<std::string> lines;
  auto res = pumpLines(*body, 1 << 20, sw, nullptr, [&](std::string_view l) -> Result<void> {
    lines.emplace_back(l);
    return {};
  });
  EXPECT_FALSE(res.readErr);
  EXPECT_FALSE(res.handleErr);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "", "c\r", "last"}));
}

TEST(PumpLines, LineOverTheLimitIsAReadError) {
  // The second line is 2 MiB against a limit of 1 MiB. "ok" is complete before it and still
  // reaches the handler; nothing of the long line does, hence the count of 1.
  auto body = NewStringBody("ok\n" + std::string(2 << 20, 'x') + "\n", 64 << 10);
  RecordingWriter rw;
  stampWriter sw(rw, SystemClock());
  int handled = 0;
  auto res = pumpLines(*body, 1 << 20, sw, nullptr, [&](std::string_view) -> Result<void> {
    ++handled;
    return {};
  });
  ASSERT_TRUE(res.readErr);
  EXPECT_FALSE(res.handleErr);
  EXPECT_EQ(handled, 1);
}

TEST(PumpLines, HandlerErrorStopsAndClosesABlockedBody) {
  PipeBody body;
  body.Push("1\n2\n3\n4\n");  // the reader then blocks for more
  RecordingWriter rw;
  stampWriter sw(rw, SystemClock());
  std::vector<std::string> seen;
  auto res = pumpLines(body, 1 << 20, sw, nullptr, [&](std::string_view l) -> Result<void> {
    seen.emplace_back(l);
    // The fourth line came in the same push, so a count of 3 shows that lines already received are
    // not handled after a failure.
    if (seen.size() == 3) return Fail("stop");
    return {};
  });
  ASSERT_TRUE(res.handleErr);
  EXPECT_EQ(res.handleErr->message(), "stop");
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_TRUE(body.closed());
}

TEST(PumpLines, BrokenUpstreamIsAReadError) {
  PipeBody body;
  body.Push("a\n");
  body.Break("connection reset");
  RecordingWriter rw;
  stampWriter sw(rw, SystemClock());
  auto res = pumpLines(body, 1 << 20, sw, nullptr, [](std::string_view) -> Result<void> { return {}; });
  ASSERT_TRUE(res.readErr);
  EXPECT_EQ(res.readErr->message(), "connection reset");
}

// Drives a pump on its own thread with a fake clock and a hand-fired ticker.
struct KeepAliveRig {
  FakeClock clock;
  ManualTicker ticker;
  PipeBody body;
  RecordingWriter rw;
  // Binds to rw and clock and reads the clock in its constructor, so it must be declared after
  // both.
  stampWriter sw{rw, clock};
  // Counted on the pump's thread and read on the test's, hence atomic.
  std::atomic<int> pings{0};
  std::atomic<int> lines{0};
  // Declared last and so destroyed first: a future from std::async waits for its thread in the
  // destructor, and the thread uses the members above.
  std::future<PumpResult> done;

  void Start() {
    // Captured by value below, because this local is gone before the pump's thread ends.
    StreamEnv env{&clock, ticker.Factory()};
    done = std::async(std::launch::async, [this, env] {
      return pumpLines(
          body, 1 << 20, sw,
          [this]() -> Result<void> {
            ++pings;
            return sw.Write(": ping\n");
          },
          [this](std::string_view) -> Result<void> {
            ++lines;
            return {};
          },
          env);
    });
    ASSERT_TRUE(Eventually([&] { return ticker.Started(); }));
  }
  // Fires one tick and waits until the pump has looked at it.
  void Tick(int want_pings) {
    ticker.Fire();
    // want_pings is the running total, not the number of new pings. The result of the wait is
    // dropped, so callers compare the counter themselves.
    Eventually([&] { return pings.load() >= want_pings; });
  }
  PumpResult Stop() {
    // The end of the body is what lets pumpLines return; get() would block without it.
    body.End();
    return done.get();
  }
};

TEST(PumpKeepAlive, SilentUpstreamGetsAPingEveryTick) {
  KeepAliveRig rig;
  rig.Start();
  // 15 s is over the idle time of 7.5 s and well inside the upstream window of 300 s, so a ping is
  // due. The ping goes through sw and restarts the idle time, which is why the clock advances
  // again before the second tick.
  rig.clock.Advance(15s);
  rig.Tick(1);
  EXPECT_EQ(rig.pings.load(), 1);
  rig.clock.Advance(15s);
  rig.Tick(2);
  EXPECT_EQ(rig.pings.load(), 2);
  rig.Stop();
}

TEST(PumpKeepAlive, RecentWritesSuppressThePing) {
  KeepAliveRig rig;
  rig.Start();
  for (int i = 0; i < 3; ++i) {
    rig.clock.Advance(5s);
    ASSERT_TRUE(rig.sw.Write("data\n"));
    rig.body.Push("x\n");
    // Waiting for each line keeps the clock from moving on before the pump has handled it.
    ASSERT_TRUE(Eventually([&] { return rig.lines.load() == i + 1; }));
  }
  rig.ticker.Fire();
  // Let the pump take the tick: a line pushed after it is handled after it.
  rig.body.Push("y\n");
  ASSERT_TRUE(Eventually([&] { return rig.lines.load() == 4; }));
  EXPECT_EQ(rig.pings.load(), 0);
  rig.Stop();
}

TEST(PumpKeepAlive, NoPingAfterFiveMinutesOfUpstreamSilence) {
  KeepAliveRig rig;
  rig.Start();
  // The client has been idle for 301 s too, so only the upstream window of 300 s can hold this
  // ping back.
  rig.clock.Advance(301s);
  rig.ticker.Fire();
  rig.body.Push("y\n");
  ASSERT_TRUE(Eventually([&] { return rig.lines.load() == 1; }));
  EXPECT_EQ(rig.pings.load(), 0);
  // The line resets the upstream's silence.
  rig.clock.Advance(10s);
  // The line came at 301 s and the clock now stands at 311 s: the upstream has been silent for 10
  // s, the client idle for far more than 7.5 s.
  rig.Tick(1);
  EXPECT_EQ(rig.pings.load(), 1);
  rig.Stop();
}

TEST(WriteSSE, FramesAndFlushes) {
  RecordingWriter rw;
  int flushes = 0;
  FlushFn flush = [&]() -> Result<void> {
    ++flushes;
    return {};
  };
  ASSERT_TRUE(writeSSE(rw, flush, "ping", R"({"type":"ping"})"));
  ASSERT_TRUE(writeSSEComment(rw, flush, "keep-alive"));
  EXPECT_EQ(rw.text(), "event: ping\ndata: {\"type\":\"ping\"}\n\n: keep-alive\n");
  EXPECT_EQ(flushes, 2);
  rw.FailFrom(0);
  EXPECT_FALSE(writeSSE(rw, flush, "ping", "{}"));
  // A failed write returns before the flush, so the count stays at 2.
  EXPECT_EQ(flushes, 2);
}

TEST(TokenClockTest, MarksFirstAndLast) {
  FakeClock clock;
  TokenClock tc;
  tc.SetClock(&clock);
  EXPECT_TRUE(tc.FirstTokenAt().IsZero());
  const Time t0 = clock.Now();
  tc.Mark();
  clock.Advance(2s);
  tc.Mark();
  // The first Mark sets both times; the second moves only the latest one.
  EXPECT_EQ(tc.FirstTokenAt(), t0);
  EXPECT_EQ(tc.LastTokenAt(), t0 + 2s);
}

TEST(ParseStreamError, Shapes) {
  auto e = parseStreamError(R"({"error":"quota gone"})", "");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Message, "quota gone");

  e = parseStreamError(R"({"error":{"type":"overloaded_error","message":"busy","code":529}})", "");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Type, "overloaded_error");
  EXPECT_EQ(e->Message, "busy");
  // A numeric code is kept as its decimal text.
  EXPECT_EQ(e->Code, "529");

  // An error value that is neither string nor object is kept as its JSON text.
  e = parseStreamError(R"({"error":[1,2]})", "");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Message, "[1,2]");

  const char* top = R"({"type":"rate_limit","code":429,"message":"slow down"})";
  e = parseStreamError(top, "error");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, "429");
  EXPECT_EQ(e->Type, "rate_limit");
  // Without an "error" member, the same object counts as an error only under the event name
  // "error".
  EXPECT_FALSE(parseStreamError(top, ""));

  e = parseStreamError("  upstream exploded  ", "error");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Message, "upstream exploded");
  EXPECT_FALSE(parseStreamError("not json", ""));
  EXPECT_FALSE(parseStreamError(R"({"choices":[],"error":null})", ""));
  // With no message to extract, the whole data becomes the message.
  EXPECT_EQ(parseStreamError(R"({"code":"E1"})", "error")->Message, R"({"code":"E1"})");
}

TEST(UpstreamStreamErrorTest, StatusTypeAndText) {
  struct Case {
    UpstreamStreamError e;
    int status;
    const char* type;
  };
  // Status and type can come from different fields: in the first row the code gives 429 while the
  // message gives overloaded_error. 50300 is no HTTP status, so that row falls back to 502.
  const Case cases[] = {
      {{"", "429", "server overloaded"}, 429, "overloaded_error"},
      {{"", "rate_limit_exceeded", "x"}, 429, "rate_limit_error"},
      {{"", "50300", "x"}, 502, "api_error"},
      {{"overloaded_error", "", "x"}, 529, "overloaded_error"},
      {{"", "", "This model's maximum context length is 8192 tokens"}, 400, "invalid_request_error"},
      {{"invalid_request_error", "", "bad"}, 400, "invalid_request_error"},
      {{"", "", "Invalid API key"}, 401, "authentication_error"},
      {{"", "", "something odd"}, 502, "api_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.e.Message);
    EXPECT_EQ(c.e.Status(), c.status);
    EXPECT_EQ(c.e.anthropicErrorType(), c.type);
  }
  EXPECT_EQ((UpstreamStreamError{}).Error(), "upstream stream error");
  EXPECT_EQ((UpstreamStreamError{"", "", "x"}).Error(), "upstream stream error: x");
  EXPECT_EQ((UpstreamStreamError{}).MessageText(), kDefaultStreamErrorMessage);
}

TEST(IsContextOverflowTest, Table) {
  const std::string max_ctx = "This model's maximum context length is 8192 tokens";
  EXPECT_TRUE(IsContextOverflow(400, max_ctx));
  EXPECT_TRUE(IsContextOverflow(413, max_ctx));
  EXPECT_FALSE(IsContextOverflow(429, max_ctx));
  EXPECT_FALSE(IsContextOverflow(500, max_ctx));
  // The overflow wording alone is not enough: a mention of max_tokens, of trying again later or of
  // TPM turns the answer to false.
  EXPECT_FALSE(IsContextOverflow(400, max_ctx + "; lower max_tokens"));
  EXPECT_FALSE(IsContextOverflow(400, "context window exceeded, try again later"));
  EXPECT_TRUE(IsContextOverflow(400, "Input exceeds the model's maximum context"));
  EXPECT_TRUE(IsContextOverflow(400, "请求的上下文长度超过限制"));
  EXPECT_TRUE(IsContextOverflow(400, "输入超出了模型的最大上下文"));
  EXPECT_FALSE(IsContextOverflow(400, "Limit 30000 TPM exceeded context"));
  EXPECT_FALSE(IsContextOverflow(400, "bad request"));
}

TEST(UpstreamErrorMessageTest, Shapes) {
  EXPECT_EQ(UpstreamErrorMessage(R"({"error":{"message":"","msg":"from msg"}})"), "from msg");
  EXPECT_EQ(UpstreamErrorMessage(R"({"error":"plain"})"), "plain");
  EXPECT_EQ(UpstreamErrorMessage("  <html>bad gateway</html>\n"), "<html>bad gateway</html>");
  EXPECT_EQ(UpstreamErrorMessage(R"({"detail":"nope"})"), "nope");
  // The message inside "error" wins over one at the top level.
  EXPECT_EQ(UpstreamErrorMessage(R"({"error":{"message":"m"},"message":"top"})"), "m");
  EXPECT_EQ(UpstreamErrorMessage(R"({"other":1})"), R"({"other":1})");
}

TEST(OverflowWordsTest, AddsTheMessageOnlyWhenItSaysMore) {
  EXPECT_EQ(OverflowWords("prompt is too long"), "prompt is too long");
  // The message is already contained in the body and is added all the same; only a message equal
  // to the whole body, as above, is left out.
  EXPECT_EQ(OverflowWords(R"({"error":{"message":"prompt is too long"}})"),
            "{\"error\":{\"message\":\"prompt is too long\"}}\nprompt is too long");
}

}  // namespace
}  // namespace deck::translator
