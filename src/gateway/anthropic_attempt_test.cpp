#include "gateway/anthropic_attempt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/rawjson.h"
#include "gateway/fake_upstream_test.h"
#include "gateway/quirks.h"
#include "gateway/route.h"

namespace deck::gateway {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Answer;
using testing::Got;
using testing::Upstream;
using ns = std::chrono::nanoseconds;

constexpr const char* kChat = R"({"model":"my-model","messages":[{"role":"user","content":"hi"}]})";
constexpr const char* kAnthropicOK =
    R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-x","content":[{"type":"text","text":"hello"}],)"
    R"("stop_reason":"end_turn","usage":{"input_tokens":3,"output_tokens":1}})";

constexpr const char* kStream =
    "event: message_start\n"
    R"(data: {"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant",)"
    R"("content":[],"stop_reason":null,"usage":{"input_tokens":5,"output_tokens":0}}})"
    "\n\n"
    "event: content_block_start\n"
    R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"
    "\n\n"
    "event: content_block_delta\n"
    R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hel"}})"
    "\n\n"
    "event: content_block_stop\n"
    R"(data: {"type":"content_block_stop","index":0})"
    "\n\n"
    "event: message_delta\n"
    R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":2}})"
    "\n\n"
    "event: message_stop\n"
    R"(data: {"type":"message_stop"})"
    "\n\n";

// A body of `total` bytes made on demand, 1 MiB at a time.
class endlessBody final : public http::ResponseBody {
 public:
  explicit endlessBody(size_t total) : left_(total) {}
  Result<std::optional<std::string>> Next() override {
    if (left_ == 0) return std::optional<std::string>();
    const size_t n = std::min(left_, size_t{1} << 20);
    left_ -= n;
    return std::optional<std::string>(std::string(n, ' '));
  }
  void Close() override { left_ = 0; }

 private:
  size_t left_;
};

// Answers one origin with an oversized JSON body; the rest goes out.
class oversized final : public http::Transport {
 public:
  explicit oversized(std::string origin) : origin_(std::move(origin)) {}
  Result<std::unique_ptr<http::ClientResponse>> RoundTrip(const http::ClientRequest& req) override {
    if (!req.url.starts_with(origin_)) return http::DefaultTransport()->RoundTrip(req);
    auto r = std::make_unique<http::ClientResponse>(std::make_unique<endlessBody>(kAnthropicAnswerLimit + 1));
    r->status = 200;
    r->reason = "OK";
    r->header.Set("Content-Type", "application/json");
    return r;
  }

 private:
  std::string origin_;
};

class AnthropicAttemptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = upstreamTimings();
    upstreamTimings().sleep = [](const std::stop_token&, ns) -> Result<void> { return {}; };
  }
  void TearDown() override { upstreamTimings() = saved_; }

  Result<WalkResult> forward(const std::vector<FallbackEntry>& chain, const std::string& body = kChat,
                             ReqContext ctx = {}) {
    Forwarder f{.chain = &walk, .transport = transport, .upstreamRetries = -1};
    f.up = &up;
    http::Header h;
    h.Set("Content-Type", "application/json");
    h.Set("User-Agent", "tool/1");
    return forwardUpstream(f, ctx, "POST", "/v1/chat/completions", "", body, h, chain);
  }

  FallbackChain walk;
  upstreamState up;
  std::shared_ptr<http::Transport> transport;
  UpstreamTimings saved_;
};

FallbackEntry anthropicEntry(const std::string& name, const std::string& url) {
  return FallbackEntry{.Name = name, .URL = url, .Token = "k-" + name, .Protocol = "anthropic", .ID = name};
}

TEST_F(AnthropicAttemptTest, ConvertedRequestCarriesTheAnthropicHeadersAndComesBackAsChat) {
  Upstream u([](const Got&, size_t) { return Answer{200, kAnthropicOK}; });
  auto r = forward({anthropicEntry("a", u.url())});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(u.got().size(), 1u);
  const Got g = u.got()[0];
  EXPECT_EQ(g.target, "/v1/messages");
  EXPECT_EQ(g.header.Get("Anthropic-Version"), "2023-06-01");
  EXPECT_EQ(g.header.Get("X-Api-Key"), "k-a");
  EXPECT_EQ(g.header.Get("Authorization"), "Bearer k-a");
  EXPECT_FALSE(g.header.Has("Anthropic-Beta"));
  EXPECT_EQ(g.header.Get("User-Agent"), "tool/1");
  auto sent = json::ParseValue(g.body);
  ASSERT_TRUE(sent && sent->Find("max_tokens")) << g.body;  // the Messages form

  EXPECT_EQ(r->resp->header.Get("Content-Type"), "application/json");
  EXPECT_FALSE(r->resp->header.Has("Content-Length"));
  auto chat = json::ParseValue(r->resp->ReadAll().value());
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->Find("object")->text(), "chat.completion");
  EXPECT_EQ((*chat->Find("choices"))[0].Find("message")->Find("content")->text(), "hello");
}

TEST_F(AnthropicAttemptTest, NativeRequestIsSentAsTheClientWroteItAndAnsweredUntouched) {
  Upstream u([](const Got&, size_t) { return Answer{200, kAnthropicOK}; });
  RouteTable table;
  platform::http::Request req;
  auto meta = std::make_shared<RequestMeta>();
  auto [ctx, session] = table.beginRoute(req, meta, "my-model");
  auto native = std::make_shared<NativeAnthropic>();
  native->body = R"({"model":"my-model", "max_tokens":5,"messages":[]})";
  native->version = "2025-01-01";
  native->beta = "tools-2025";
  ctx.native = native;
  FallbackEntry e = anthropicEntry("a", u.url());
  e.Wire.WireNames["my-model"] = "claude-x";
  auto r = forward({e}, kChat, ctx);
  ASSERT_TRUE(r) << r.error().message();
  const Got g = u.got().at(0);
  EXPECT_EQ(g.body, R"({"model":"claude-x", "max_tokens":5,"messages":[]})");
  EXPECT_EQ(g.header.Get("Anthropic-Version"), "2025-01-01");
  EXPECT_EQ(g.header.Get("Anthropic-Beta"), "tools-2025");
  // Only the channel's own auth header, as Anthropic's API takes it.
  EXPECT_EQ(g.header.Get("X-Api-Key"), "k-a");
  EXPECT_FALSE(g.header.Has("Authorization"));
  EXPECT_EQ(r->resp->ReadAll().value(), kAnthropicOK);
  EXPECT_TRUE(ctx.trace->servedNative());
  EXPECT_EQ(ctx.trace->wireModelName(), "claude-x");
}

TEST(AnthropicOutcome, ErrorObjectBecomesTheOpenAIShapeWithItsStatus) {
  const std::string anth = R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})";
  attemptOutcome o;
  o.resp = std::make_unique<http::ClientResponse>(http::NewStringBody(anth));
  o.resp->status = 429;
  o.resp->header.Set("Retry-After", "3");
  o.body = anth;
  convertAnthropicOutcome(o, "my-model", false);
  ASSERT_TRUE(o.resp);
  EXPECT_EQ(o.resp->status, 429);
  EXPECT_EQ(o.resp->header.Get("Retry-After"), "3");
  EXPECT_EQ(o.resp->header.Get("Content-Length"), std::to_string(o.body.size()));
  EXPECT_EQ(o.resp->ReadAll().value(), o.body);
  auto v = json::ParseValue(o.body);
  ASSERT_TRUE(v) << o.body;
  const json::Value* e = v->Find("error");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Find("message")->text(), "slow down");
  EXPECT_EQ(e->Find("type")->text(), "rate_limit_error");
  EXPECT_EQ(e->Find("code")->text(), "rate_limit_error");
}

TEST_F(AnthropicAttemptTest, OversizedBufferedAnswerFailsTheChannelAndTheWalkMovesOn) {
  Upstream good([](const Got&, size_t) { return Answer{200, kAnthropicOK}; });
  transport = std::make_shared<oversized>("http://big.invalid");
  auto r = forward({anthropicEntry("big", "http://big.invalid"), anthropicEntry("good", good.url())});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->served, "good");

  auto only = forward({anthropicEntry("big", "http://big.invalid")});
  ASSERT_FALSE(only);
  EXPECT_THAT(only.error().message(), HasSubstr("读取上游 Anthropic 应答失败:"));
}

TEST_F(AnthropicAttemptTest, OpenAIShapedSuccessOnAnAnthropicChannelFailsWithTheHint) {
  Upstream u([](const Got&, size_t) {
    return Answer{200, R"({"id":"chatcmpl-1","object":"chat.completion","choices":[{"index":0,"message":)"
                       R"({"role":"assistant","content":"hi"},"finish_reason":"stop"}]})"};
  });
  auto r = forward({anthropicEntry("a", u.url())});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(),
              HasSubstr("上游 Anthropic 应答无法解析(该渠道的地址可能不是 Anthropic 协议端点):"));
}

TEST_F(AnthropicAttemptTest, StreamComesBackAsChatChunksWithUsageOnlyWhenAsked) {
  Upstream u([](const Got&, size_t) { return Answer{200, kStream, "text/event-stream"}; });
  for (bool usage : {false, true}) {
    SCOPED_TRACE(usage);
    const std::string body = std::string(R"({"model":"my-model","stream":true,)") +
                             (usage ? R"("stream_options":{"include_usage":true},)" : "") +
                             R"("messages":[{"role":"user","content":"hi"}]})";
    auto r = forward({anthropicEntry("a", u.url())}, body);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->resp->header.Has("Content-Length"));
    const std::string out = r->resp->ReadAll().value();
    EXPECT_THAT(out, HasSubstr(R"("model":"my-model")"));  // the upstream named none
    EXPECT_THAT(out, HasSubstr(R"("content":"hel")"));
    EXPECT_THAT(out, HasSubstr("data: [DONE]"));
    if (usage) {
      EXPECT_THAT(out, HasSubstr(R"("prompt_tokens":5)"));
    } else {
      EXPECT_THAT(out, Not(HasSubstr("prompt_tokens")));
    }
  }
}

TEST_F(AnthropicAttemptTest, UnconvertibleRequestGetsTheLocalAnswerWithoutSending) {
  Upstream u;
  auto r = forward({anthropicEntry("a", u.url())}, R"({"model":"my-model","messages":[]})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(u.got().empty());
  EXPECT_EQ(r->resp->status, 400);
  auto v = json::ParseValue(r->resp->ReadAll().value());
  ASSERT_TRUE(v);
  const json::Value* e = v->Find("error");
  EXPECT_THAT(e->Find("message")->text(), ::testing::StartsWith("请求无法翻译成 Anthropic 协议:"));
  EXPECT_EQ(e->Find("type")->text(), "invalid_request_error");
  EXPECT_TRUE(e->Find("param")->is_null());
}

TEST(AnthropicHeaders, NativeVersionOrTheDefault) {
  http::Header fwd;
  fwd.Add("X-Custom", "a");
  fwd.Add("X-Custom", "b");
  NativeAnthropic n{.body = "{}", .version = "", .beta = ""};
  auto h = anthropicHeaders(&fwd, "", &n);
  EXPECT_EQ(h.Get("Anthropic-Version"), "2023-06-01");
  EXPECT_EQ(h.Values("X-Custom").size(), 2u);
  EXPECT_FALSE(h.Has("X-Api-Key"));
  EXPECT_FALSE(h.Has("Anthropic-Beta"));
  EXPECT_EQ(anthropicHeaders(nullptr, "k", nullptr).Get("Content-Type"), "application/json");
}

}  // namespace
}  // namespace deck::gateway
