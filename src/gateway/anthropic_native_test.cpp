#include "gateway/anthropic_native.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "base/testutil.h"
#include "gateway/fake_upstream_test.h"
#include "gateway/server.h"
#include "gateway/testenv_test.h"

namespace deck::gateway {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;

// An upstream body fed by the test chunk by chunk; Next blocks until the
// next chunk, the end or an error is pushed.
class scriptBody final : public http::ResponseBody {
 public:
  struct item {
    std::optional<std::string> data;
    std::optional<Error> err;
  };
  void push(std::string s) { put({std::move(s), std::nullopt}); }
  void end() { put({std::nullopt, std::nullopt}); }
  void fail(std::string msg) { put({std::nullopt, Error(std::move(msg))}); }

  Result<std::optional<std::string>> Next() override {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return Fail(Error("closed"));
    item it = std::move(items_.front());
    items_.pop_front();
    if (it.err) return Fail(*it.err);
    return it.data;
  }
  void Close() override {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  void put(item it) {
    std::lock_guard l(mu_);
    items_.push_back(std::move(it));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<item> items_;
  bool closed_ = false;
};

// A writer the test can read while the relay writes; it remembers how much
// had been written at each flush.
class syncWriter final : public http::ResponseWriter {
 public:
  http::Header& header() override { return header_; }
  void WriteHeader(int status) override {
    std::lock_guard l(mu_);
    if (status_ == 0) status_ = status;
  }
  Result<void> Write(std::string_view data) override {
    std::lock_guard l(mu_);
    if (status_ == 0) status_ = 200;
    body_ += data;
    return {};
  }
  Result<void> Flush() override {
    std::lock_guard l(mu_);
    flushes_.push_back(body_.size());
    return {};
  }
  std::string body() const {
    std::lock_guard l(mu_);
    return body_;
  }
  std::vector<size_t> flushes() const {
    std::lock_guard l(mu_);
    return flushes_;
  }
  int status() const {
    std::lock_guard l(mu_);
    return status_;
  }
  // Polls (bounded) until the body holds text.
  bool waitFor(std::string_view text) const {
    for (int i = 0; i < 2000; ++i) {
      if (body().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  http::Header header_;
  int status_ = 0;
  std::string body_;
  std::vector<size_t> flushes_;
};

// A ticker the test fires by hand.
struct handTicker {
  std::mutex mu;
  std::function<void()> fn;
  void tick() {
    std::function<void()> f;
    {
      std::lock_guard l(mu);
      f = fn;
    }
    ASSERT_TRUE(f) << "no ticker running";
    f();
  }
};

class tickerHandle final : public translator::Ticker {
 public:
  explicit tickerHandle(handTicker& t) : t_(t) {}
  ~tickerHandle() override {
    std::lock_guard l(t_.mu);
    t_.fn = nullptr;
  }

 private:
  handTicker& t_;
};

constexpr std::string_view kStart =
    "event: message_start\n"
    "data: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_up1\",\"model\":\"claude-up\",\"usage\":"
    "{\"input_tokens\":11,\"cache_read_input_tokens\":4,\"output_tokens\":1}}}\n\n";
constexpr std::string_view kDelta =
    "event: content_block_delta\n"
    "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"Hi\"}}\n\n";
constexpr std::string_view kMessageDelta =
    "event: message_delta\n"
    "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":9}}\n\n";
constexpr std::string_view kStop = "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
constexpr std::string_view kUpstreamError =
    "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"busy\"}}\n\n";

// One relay's world: its own data folder, metering store and gateway.
struct rig {
  rig() {
    auto store = metering::NewStore(dir.path(), {.timer_period = std::chrono::milliseconds(0)});
    EXPECT_TRUE(store);
    meter = std::move(*store);
    srv = Server::NewServer(dir.path(), nullptr, meter.get());
    meta.AppID = "app-1";
    meta.RequestID = "req-1";
    meta.StartTime = Now();
  }
  ~rig() {
    if (relay.joinable()) {
      body->Close();
      relay.join();
    }
  }
  std::unique_ptr<http::ClientResponse> response() {
    auto b = std::make_unique<scriptBody>();
    body = b.get();
    auto r = std::make_unique<http::ClientResponse>(std::move(b));
    r->status = 200;
    r->header.Set("Content-Type", "text/event-stream");
    r->header.Set("Request-Id", "req_up");
    return r;
  }
  // The relay on its own thread, over the scripted body.
  void startStream() {
    resp = response();
    relay = std::thread([this] { streamAnthropicNative(*srv, w, *resp, &meta, "asked-model", nullptr); });
  }
  void finish() {
    if (relay.joinable()) relay.join();
  }
  std::vector<metering::Record> records() { return meter->RecentRecords(10); }

  testutil::TempDir dir;
  std::unique_ptr<metering::Store> meter;
  std::unique_ptr<Server> srv;
  RequestMeta meta;
  scriptBody* body = nullptr;
  std::unique_ptr<http::ClientResponse> resp;
  syncWriter w;
  std::thread relay;
};

class NativeRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Use("u");
    saved_ = nativeRelayEnv();
    nativeRelayEnv().clock = &clock_;
    nativeRelayEnv().ticker = [this](std::chrono::nanoseconds interval, std::function<void()> fn) {
      EXPECT_EQ(interval, 15s);
      std::lock_guard l(ticker_.mu);
      ticker_.fn = std::move(fn);
      return std::make_unique<tickerHandle>(ticker_);
    };
  }
  void TearDown() override { nativeRelayEnv() = saved_; }

  testing::UserEnv env_;
  FakeClock clock_;
  handTicker ticker_;
  NativeRelayEnv saved_;
};

TEST_F(NativeRelayTest, CompleteStreamIsRelayedUntouchedAndBooked) {
  rig g;
  g.meta.StartTime = clock_.Now() - 1s;
  g.startStream();
  const std::string all = std::string(kStart) + std::string(kDelta) + std::string(kMessageDelta) + std::string(kStop);
  // Chunks that cut lines apart must still come out as the same bytes.
  for (size_t i = 0; i < all.size(); i += 7) g.body->push(all.substr(i, 7));
  g.body->end();
  g.finish();
  EXPECT_EQ(g.w.status(), 200);
  EXPECT_EQ(g.w.body(), all);
  EXPECT_EQ(g.w.header().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(g.w.header().Get("Cache-Control"), "no-cache");
  EXPECT_EQ(g.w.header().Get("Request-Id"), "req_up");
  // Flushed right after the headers and at each event boundary.
  std::vector<size_t> fl = g.w.flushes();
  EXPECT_EQ(fl.front(), 0u);
  EXPECT_NE(std::find(fl.begin(), fl.end(), kStart.size()), fl.end());
  EXPECT_EQ(g.meta.ResponseID, "msg_up1");
  EXPECT_TRUE(g.meta.Streamed);
  EXPECT_FALSE(g.meta.FirstTokenAt.IsZero());

  auto recs = g.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].StatusCode, 200);
  EXPECT_EQ(recs[0].Model, "claude-up");  // the channel's own model name
  EXPECT_EQ(recs[0].TokensIn, 11);        // 15 prompt tokens less 4 cache reads
  EXPECT_EQ(recs[0].CacheReadTokens, 4);
  EXPECT_EQ(recs[0].TokensOut, 9);        // the later count replaces the earlier
  EXPECT_TRUE(recs[0].Streaming);
}

TEST_F(NativeRelayTest, BrokenStreamsEndWithTheGatewaysErrorEvent) {
  const std::string noStop =
      "event: error\ndata: {\"error\":{\"message\":\"上游流在完成前中断(未收到 message_stop),请重试;"
      "若反复出现请检查该渠道的稳定性\",\"type\":\"api_error\"},\"type\":\"error\"}\n\n";
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string failWith;  // a read error after the chunks; else a clean end
    std::string tail;      // what the gateway adds after the upstream's bytes
    int status;            // of the usage record
    std::string recordError;
    int64_t tokensOut;
  };
  const std::vector<Case> cases = {
      {"usage but no message_stop", {std::string(kStart), std::string(kMessageDelta)}, "", noStop, 502, "", 9},
      {"nothing but pings", {"event: ping\ndata: {\"type\": \"ping\"}\n\n"}, "", noStop, 502,
       "anthropic stream: no message_stop", 0},
      {"upstream error then stop", {std::string(kStart), std::string(kUpstreamError), std::string(kStop)}, "", "",
       502, "", 1},
      {"read error", {"event: ping\n"}, "connection reset",
       "event: error\ndata: {\"error\":{\"message\":\"上游流在中途中断:connection reset。请重试;"
       "若反复出现请检查该渠道的稳定性\",\"type\":\"api_error\"},\"type\":\"error\"}\n\n",
       502, "anthropic stream: connection reset", 0},
      {"data without json", {"data: not json\n\n", std::string(kStop)}, "", "", 200, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig g;
    g.startStream();
    std::string sent;
    for (const auto& p : c.chunks) {
      g.body->push(p);
      sent += p;
    }
    if (c.failWith.empty()) {
      g.body->end();
    } else {
      g.body->fail(c.failWith);
    }
    g.finish();
    EXPECT_EQ(g.w.body(), sent + c.tail);
    auto recs = g.records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].StatusCode, c.status);
    EXPECT_EQ(recs[0].ErrorMessage, c.recordError);
    EXPECT_EQ(recs[0].TokensOut, c.tokensOut);
    if (c.status == 502 && c.recordError.empty()) {
      EXPECT_FALSE(recs[0].ID.empty());  // given by the store
      EXPECT_NE(recs[0].ID, "req-1");
    }
  }
}

TEST_F(NativeRelayTest, LineOverTheCapEndsTheRelay) {
  rig g;
  g.startStream();
  g.body->push("data: " + std::string(kNativeMaxLine, 'x'));
  g.body->push("more\n");
  g.body->end();
  g.finish();
  const std::string out = g.w.body();
  // The bytes up to the cap were written before the relay gave up.
  EXPECT_EQ(out.substr(0, kNativeMaxLine), "data: " + std::string(kNativeMaxLine - 6, 'x'));
  EXPECT_NE(out.find("上游流在中途中断:upstream SSE line too long。"), std::string::npos);
  auto recs = g.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].ErrorMessage, "anthropic stream: upstream SSE line too long");
}

TEST_F(NativeRelayTest, PingsOnlyBetweenEventsWhileTheChannelLives) {
  const std::string ping(kNativePing);
  ASSERT_EQ(ping, "event: ping\ndata: {\"type\": \"ping\"}\n\n");
  rig g;
  g.startStream();
  g.body->push(std::string(kStart));
  ASSERT_TRUE(g.w.waitFor(kStart));

  // Silent between events: the first tick with 7.5 s since the last write pings.
  clock_.Advance(5s);
  ticker_.tick();
  g.body->push("\n");  // a marker line, handled after the tick
  ASSERT_TRUE(g.w.waitFor(std::string(kStart) + "\n"));
  EXPECT_EQ(g.w.body().find(ping), std::string::npos) << "pinged only 5 s after the last write";
  clock_.Advance(7500ms);
  ticker_.tick();
  ASSERT_TRUE(g.w.waitFor(ping));
  EXPECT_EQ(g.w.body(), std::string(kStart) + "\n" + ping);

  // Silent for 20 s in the middle of an event: no ping.
  g.body->push("event: content_block_delta\n");
  ASSERT_TRUE(g.w.waitFor("event: content_block_delta\n"));
  clock_.Advance(20s);
  ticker_.tick();
  g.body->push("data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"x\"}}\n\n");
  ASSERT_TRUE(g.w.waitFor("\"x\"}}\n\n"));
  EXPECT_EQ(g.w.body().find(ping), g.w.body().rfind(ping)) << "a ping inside an event";

  // Silent for 300 s or more: the channel is taken for dead, no more pings.
  clock_.Advance(300s);
  ticker_.tick();
  g.body->push(std::string(kStop));
  ASSERT_TRUE(g.w.waitFor(kStop));
  EXPECT_EQ(g.w.body().find(ping), g.w.body().rfind(ping)) << "pinged a silent channel";
  g.body->end();
  g.finish();
  EXPECT_EQ(g.w.body().find("event: error"), std::string::npos);
}

TEST_F(NativeRelayTest, BufferedAnswers) {
  const std::string cacheOf120 =
      "{\"usage\":{\"input_tokens\":5,\"output_tokens\":3,\"cache_creation_input_tokens\":100,"
      "\"cache_creation\":{\"ephemeral_5m_input_tokens\":70,\"ephemeral_1h_input_tokens\":50}},\"id\":\"msg_b\"}";
  const std::string cacheOf100 =
      "{\"type\":\"message\",\"model\":\"claude-b\",\"usage\":{\"input_tokens\":5,\"output_tokens\":3,"
      "\"cache_creation_input_tokens\":100,\"cache_creation\":{\"ephemeral_5m_input_tokens\":70,"
      "\"ephemeral_1h_input_tokens\":20}}}";
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string answer;  // empty: the upstream body itself
    std::string model;
    int64_t cacheWrite;
  };
  const std::string notAnthropic = std::string(kNativeNotAnthropic);
  const std::vector<Case> cases = {
      {"no type key is accepted", cacheOf120, 200, "", "asked-model", 120},
      {"split larger than plain count", cacheOf100, 200, "", "claude-b", 100},
      {"error object with 2xx", "{\"type\":\"error\",\"error\":{\"type\":\"api_error\",\"message\":\"x\"}}", 502,
       notAnthropic, "", 0},
      {"not json", "<html>", 502, notAnthropic + ":", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig g;
    auto r = std::make_unique<http::ClientResponse>(http::NewStringBody(c.body));
    r->status = 200;
    r->header.Set("Retry-After", "3");
    r->header.Set("X-Other", "dropped");
    http::ResponseRecorder w;
    bufferedAnthropicNative(*g.srv, w, *r, &g.meta, "asked-model", nullptr);
    EXPECT_EQ(w.code(), c.status);
    EXPECT_EQ(w.result_header().Get("Content-Type"), "application/json");
    auto recs = g.records();
    ASSERT_EQ(recs.size(), 1u);
    if (c.status == 200) {
      EXPECT_EQ(w.body(), c.body);
      EXPECT_EQ(w.result_header().Get("Retry-After"), "3");
      EXPECT_EQ(w.result_header().Get("X-Other"), "");
      EXPECT_EQ(recs[0].Model, c.model);
      EXPECT_EQ(recs[0].CacheCreateTokens, c.cacheWrite);
      EXPECT_EQ(recs[0].TokensIn, 5);
      EXPECT_FALSE(g.meta.Streamed);
    } else {
      EXPECT_NE(w.body().find("\"type\":\"api_error\""), std::string::npos) << w.body();
      EXPECT_NE(w.body().find(c.answer), std::string::npos) << w.body();
      EXPECT_EQ(recs[0].StatusCode, 502);
      EXPECT_TRUE(HasPrefix(recs[0].ErrorMessage, c.answer));
    }
  }
}

// A real Anthropic-protocol answer over loopback, relayed by the same code
// the route calls once the channel was sent the client's own body.
TEST_F(NativeRelayTest, LoopbackChannelStreamCutBeforeItsEnd) {
  const std::string sent = std::string(kStart) + std::string(kDelta) + std::string(kMessageDelta);
  testing::Upstream up;
  up.handle([&](const testing::Got&, size_t, http::ResponseWriter& w) {
    w.header().Set("Content-Type", "text/event-stream");
    w.header().Set("X-Request-Id", "up-77");
    w.WriteHeader(200);
    for (size_t i = 0; i < sent.size(); i += 40) {
      (void)w.Write(std::string_view(sent).substr(i, 40));
      (void)w.Flush();
    }
  });
  auto resp = http::Client().Post(up.url() + "/v1/messages", "application/json", "{}");
  ASSERT_TRUE(resp) << resp.error().message();
  rig g;
  streamAnthropicNative(*g.srv, g.w, **resp, &g.meta, "asked-model", nullptr);
  EXPECT_EQ(g.w.header().Get("X-Request-Id"), "up-77");
  const std::string out = g.w.body();
  ASSERT_TRUE(HasPrefix(out, sent)) << out;
  EXPECT_TRUE(HasPrefix(out.substr(sent.size()), "event: error\ndata: {\"error\":{\"message\":\"上游流在完成前中断"));
  auto recs = g.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].StatusCode, 502);
  EXPECT_EQ(recs[0].TokensOut, 9);
  EXPECT_EQ(recs[0].Model, "claude-up");
}

TEST(ReadRawLine, JoinsBufferFullsAndKeepsTheLastLine) {
  auto r = std::make_unique<http::ClientResponse>(http::NewStringBody("data: 0123456789abcdef\r\n\nlast"));
  rawLineReader reader(*r, 4);
  rawLine a = readRawLine(reader);
  EXPECT_EQ(a.b, "data: 0123456789abcdef\r\n");
  EXPECT_FALSE(a.err || a.eof);
  EXPECT_EQ(readRawLine(reader).b, "\n");
  rawLine c = readRawLine(reader);
  EXPECT_EQ(c.b, "last");
  EXPECT_TRUE(c.eof);
}

TEST(ScanNativeLine, ReadsOnlyDataLinesThatDecode) {
  nativeScan st;
  RequestMeta meta;
  for (std::string_view line : {"event: message_stop", "data: {\"type\":\"message_stop\"", "data: [1]",
                                "data: {\"type\":7}", ": data: {\"type\":\"message_stop\"}"}) {
    scanNativeLine(line, &meta, st);
  }
  EXPECT_FALSE(st.sawStop);
  scanNativeLine("data:{\"type\":\"message_stop\"}", &meta, st);
  EXPECT_TRUE(st.sawStop);
  // A delta that is not output does not start the token clock.
  scanNativeLine("data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"signature_delta\"}}", &meta, st);
  EXPECT_TRUE(st.clock.FirstTokenAt().IsZero());
  scanNativeLine("data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"input_json_delta\"}}", &meta, st);
  EXPECT_FALSE(st.clock.FirstTokenAt().IsZero());
}

}  // namespace
}  // namespace deck::gateway
