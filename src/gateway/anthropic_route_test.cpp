#include "gateway/chat.h"
#include "gateway/anthropic_route.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "budget/budget.h"
#include "dlp/scanner.h"
#include "gateway/errors.h"
#include "gateway/road_fixture_test.h"
#include "gateway/routes.h"
#include "gateway/server.h"
#include "gateway/tidy.h"
#include "translator/thinking.h"

namespace deck::gateway {
namespace {

namespace http = platform::http;
using Json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kAsk =
    R"({"model":"claude-sonnet","max_tokens":256,"messages":[{"role":"user","content":"hi"}],)"
    R"("tools":[{"name":"read_file","input_schema":{"type":"object","properties":{"path":{"type":"string"}}}}]})";

std::string streamAsk() {
  Json j = Json::parse(kAsk);
  j["stream"] = true;
  return j.dump();
}

class AnthropicRouteTest : public testing::RoadFixture {
 protected:
  http::ResponseRecorder Post(const std::string& body, const testing::Headers& headers = {},
                              int64_t declaredLength = -2) {
    testing::Headers h = bearerJSON({{"User-Agent", "claude-cli/2.0"}});
    h.insert(h.end(), headers.begin(), headers.end());
    auto req = NewRequest("POST", "/v1/messages", body, h);
    if (declaredLength != -2) req.content_length = declaredLength;
    return Serve(req);
  }
};

Json errorOf(const http::ResponseRecorder& w) {
  Json j = Json::parse(w.body());
  EXPECT_EQ(j["type"], "error");
  return j["error"];
}

TEST_F(AnthropicRouteTest, BufferedAnswerIsTranslatedAndBooked) {
  up_.json(200, R"({"id":"chatcmpl-0123456789abcdefghij","object":"chat.completion","model":"gpt-up",)"
                R"("choices":[{"index":0,"message":{"role":"assistant","reasoning_content":"think first",)"
                R"("content":"Reading it.","tool_calls":[{"id":"call_1","type":"function","function":)"
                R"({"name":"read_file","arguments":"{\"path\":\"a.go\"}"}}]},"finish_reason":"tool_calls"}],)"
                R"("usage":{"prompt_tokens":30,"completion_tokens":7,"prompt_tokens_details":{"cached_tokens":10},)"
                R"("completion_tokens_details":{"reasoning_tokens":2}}})");
  auto w = Post(kAsk, {{"X-Request-Id", "client-req-1"}});
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(w.result_header().Get("Content-Type"), "application/json");
  Json a = Json::parse(w.body());
  EXPECT_EQ(a["type"], "message");
  EXPECT_EQ(a["model"], "claude-sonnet");
  ASSERT_EQ(a["content"].size(), 3u) << w.body();
  EXPECT_EQ(a["content"][0]["type"], "thinking");
  EXPECT_EQ(a["content"][1]["text"], "Reading it.");
  EXPECT_EQ(a["content"][2]["type"], "tool_use");
  EXPECT_EQ(a["content"][2]["input"], Json({{"path", "a.go"}}));
  EXPECT_EQ(a["stop_reason"], "tool_use");

  auto seen = up_.got();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  EXPECT_EQ(seen[0].header.Get("Authorization"), "Bearer sk-up");
  // The length sent is that of the Chat body, not the client's.
  EXPECT_EQ(seen[0].header.Get("Content-Length"), std::to_string(seen[0].body.size()));
  Json chat = Json::parse(seen[0].body);
  EXPECT_EQ(chat["model"], "claude-sonnet");
  EXPECT_EQ(chat["tools"][0]["function"]["name"], "read_file");

  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].StatusCode, 200);
  EXPECT_EQ(recs[0].AppID, app_.id);
  EXPECT_EQ(recs[0].ID, "client-req-1");
  EXPECT_EQ(recs[0].TokensIn, 20);
  EXPECT_EQ(recs[0].CacheReadTokens, 10);
  EXPECT_EQ(recs[0].TokensOut, 7);
  EXPECT_EQ(recs[0].ReasoningTokens, 2);
  EXPECT_EQ(recs[0].ServedBy, "primary");
  EXPECT_EQ(srv_->activeReqs().load(), 0);
  EXPECT_EQ(srv_->totalReqs().load(), 1);
}

TEST_F(AnthropicRouteTest, StreamIsTranslatedWithTheGatewaysMessageID) {
  up_.sse({R"({"id":"c1","choices":[{"index":0,"delta":{"role":"assistant","content":"Hel"}}]})",
           R"({"id":"c1","choices":[{"index":0,"delta":{"content":"lo"},"finish_reason":"stop"}]})",
           R"({"id":"c1","choices":[],"usage":{"prompt_tokens":12,"completion_tokens":3}})", "[DONE]"});
  auto w = Post(streamAsk(), {{"X-Request-Id", "ab-cd_ef gh.ij/kl-mn-op-qr-st-uv-wx"}});
  ASSERT_EQ(w.code(), 200);
  EXPECT_EQ(w.result_header().Get("Content-Type"), "text/event-stream");
  const std::string body = w.body();
  EXPECT_NE(body.find("event: message_start"), std::string::npos);
  EXPECT_NE(body.find("\"text\":\"Hel\""), std::string::npos);
  EXPECT_NE(body.find("event: message_stop"), std::string::npos);
  // msg_<app>-<HHMMSS>-<last 12 letters and digits of the request id>
  const size_t at = body.find("\"id\":\"msg_" + app_.id + "-");
  ASSERT_NE(at, std::string::npos) << body;
  const std::string rest = body.substr(at + 10 + app_.id.size() + 1, 20);
  EXPECT_EQ(rest.substr(6, 14), "-mnopqrstuvwx\"") << rest;

  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].StatusCode, 200);
  EXPECT_EQ(recs[0].TokensIn, 12);
  EXPECT_EQ(recs[0].TokensOut, 3);
  EXPECT_TRUE(recs[0].Streaming);
}

TEST_F(AnthropicRouteTest, CutStreamIsBookedAs502WithItsUsage) {
  up_.sse({R"({"id":"c1","choices":[{"index":0,"delta":{"content":"Hel"}}]})",
           R"({"id":"c1","choices":[],"usage":{"prompt_tokens":12,"completion_tokens":3}})"});
  auto w = Post(streamAsk());
  EXPECT_EQ(w.code(), 200);
  EXPECT_NE(w.body().find("event: error"), std::string::npos) << w.body();
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].StatusCode, 502);
  EXPECT_EQ(recs[0].TokensOut, 3);
  EXPECT_FALSE(recs[0].ID.empty());
}

TEST_F(AnthropicRouteTest, StreamAnsweredWithJSONIsBuffered) {
  up_.json(200, R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":"ok"},)"
                R"("finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1}})");
  auto w = Post(streamAsk());
  ASSERT_EQ(w.code(), 200);
  EXPECT_EQ(w.result_header().Get("Content-Type"), "application/json");
  EXPECT_EQ(Json::parse(w.body())["content"][0]["text"], "ok");
}

TEST_F(AnthropicRouteTest, RefusalsBeforeForwarding) {
  auto w = Post("", {}, int64_t{129} << 20);
  EXPECT_EQ(w.code(), 413);
  EXPECT_EQ(errorOf(w)["type"], "request_too_large");
  EXPECT_NE(errorOf(w)["message"].get<std::string>().find("(128 MB)"), std::string::npos);

  w = Post("");
  EXPECT_EQ(w.code(), 400);
  EXPECT_TRUE(HasPrefix(errorOf(w)["message"].get<std::string>(), "malformed Anthropic request body: "));
  EXPECT_EQ(errorOf(w)["type"], "invalid_request_error");

  w = Post(R"({"model":"m","messages":[]})");  // the translator refuses
  EXPECT_EQ(w.code(), 400);
  EXPECT_EQ(errorOf(w)["type"], "invalid_request_error");

  (void)srv_->UpdateUpstream("http://127.0.0.1:9", "");
  w = Post(kAsk);
  EXPECT_EQ(w.code(), 402);
  EXPECT_EQ(errorOf(w)["type"], "authentication_error");
  EXPECT_EQ(errorOf(w)["message"], std::string(kNoUpstreamKeyMessage));

  (void)srv_->UpdateUpstream("", "sk-up");
  w = Post(kAsk);
  EXPECT_EQ(w.code(), 503);
  EXPECT_EQ(errorOf(w)["message"], std::string(kNotConfiguredMessage));
  EXPECT_TRUE(up_.got().empty());
  EXPECT_TRUE(records().empty());  // none of these is booked
}

TEST_F(AnthropicRouteTest, SpentBudgetIsAnsweredBeforeTheMissingUpstream) {
  auto guard = budget::New(dir_.path() + "/budget.json", [] { return metering::DailySummary{}; });
  ASSERT_TRUE(guard);
  ASSERT_TRUE((*guard)->SetConfig(budget::Config{.Enabled = true, .SessionTokens = 10}));
  (*guard)->RecordUsage(40, 0);
  srv_->SetBudgetGuard(guard->get());
  (void)srv_->UpdateUpstream("", "");
  auto w = Post(kAsk);
  EXPECT_EQ(w.code(), 429);
  EXPECT_EQ(errorOf(w)["type"], "rate_limit_error");
  EXPECT_TRUE(HasPrefix(errorOf(w)["message"].get<std::string>(), "Kavra Deck budget wall: "));
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].StatusCode, 429);  // the status the client was sent
  EXPECT_EQ(recs[0].Model, "claude-sonnet");
  srv_->SetBudgetGuard(nullptr);
}

TEST_F(AnthropicRouteTest, GuardHearsTheTokensOfAnAnswer) {
  auto guard = budget::New(dir_.path() + "/budget.json", [] { return metering::DailySummary{}; });
  ASSERT_TRUE(guard);
  ASSERT_TRUE((*guard)->SetConfig(budget::Config{.Enabled = true, .SessionTokens = 50}));
  srv_->SetBudgetGuard(guard->get());
  up_.json(200, R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":"ok"},)"
                R"("finish_reason":"stop"}],"usage":{"prompt_tokens":45,"completion_tokens":10}})");
  EXPECT_EQ(Post(kAsk).code(), 200);
  EXPECT_EQ(Post(kAsk).code(), 429);  // 55 of 50 session tokens spent
  srv_->SetBudgetGuard(nullptr);
}

TEST_F(AnthropicRouteTest, UpstreamErrorsInTheAnthropicShape) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    int wantStatus;
    std::string wantType;
    std::string wantMessage;
  };
  const std::vector<Case> cases = {
      {"anthropic error object", 400,
       R"({"type":"error","error":{"type":"not_found_error","message":"no such model"}})", 400, "not_found_error",
       "upstream 400: no such model"},
      {"plain error", 400, R"({"error":{"message":"bad thing"}})", 400, "invalid_request_error", ""},
      {"context overflow", 400,
       R"({"type":"error","error":{"type":"invalid_request_error","message":"This model's maximum context length is 8192 tokens"}})",
       400, "invalid_request_error", "prompt is too long: This model's maximum context length is 8192 tokens"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    up_.json(c.status, c.body);
    auto w = Post(kAsk);
    EXPECT_EQ(w.code(), c.wantStatus) << w.body();
    EXPECT_EQ(errorOf(w)["type"], c.wantType);
    if (!c.wantMessage.empty()) {
      EXPECT_EQ(errorOf(w)["message"], c.wantMessage);
    }
  }
  auto recs = records();
  ASSERT_EQ(recs.size(), cases.size());
  EXPECT_EQ(recs[0].StatusCode, cases.back().wantStatus);  // the status the client was sent
}

TEST_F(AnthropicRouteTest, UnreadableChatAnswerIs502) {
  up_.json(200, "not json at all");
  auto w = Post(kAsk);
  EXPECT_EQ(w.code(), 502);
  EXPECT_TRUE(HasPrefix(errorOf(w)["message"].get<std::string>(), "decode upstream OpenAI response: "));
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].StatusCode, 502);
}

TEST_F(AnthropicRouteTest, ChainFailureIs502) {
  (void)srv_->UpdateUpstream("http://127.0.0.1:1", "sk-up");  // nothing listens there
  auto w = Post(kAsk);
  EXPECT_EQ(w.code(), 502);
  EXPECT_TRUE(HasPrefix(errorOf(w)["message"].get<std::string>(), "upstream error: ")) << w.body();
  EXPECT_EQ(records().size(), 1u);
}

TEST_F(AnthropicRouteTest, ScreensSignalsAndTakesNoConcurrencySlot) {
  auto scanner = dlp::NewScanner();
  srv_->dlpScreen().SetDLPScanner(scanner.get());
  std::vector<RequestSignal> signals;
  std::vector<std::pair<std::string, std::string>> observed;
  srv_->SetRequestHook([&](const RequestSignal& sig) { signals.push_back(sig); });
  srv_->SetContextObserver([&](std::string_view tool, std::string_view body) {
    observed.emplace_back(std::string(tool), std::string(body));
  });
  // Every slot of the concurrency limit is taken; this road does not need one.
  Semaphore& sem = srv_->concurrencySem();
  int taken = 0;
  while (sem.TryAcquire()) ++taken;
  up_.json(200, R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":"ok"},)"
                R"("finish_reason":"stop"}],"usage":{"prompt_tokens":4,"completion_tokens":1}})");

  Json ask = Json::parse(kAsk);
  ask["messages"][0]["content"] = "my ssn 123-45-6789";
  auto w = Post(ask.dump());
  EXPECT_EQ(w.code(), 200) << w.body();
  ASSERT_EQ(up_.got().size(), 1u);
  EXPECT_EQ(up_.got()[0].body.find("123-45-6789"), std::string::npos) << "the redaction did not reach the upstream";
  EXPECT_NE(up_.got()[0].body.find("[REDACTED:pii.ssn_us]"), std::string::npos);
  ASSERT_EQ(observed.size(), 1u);
  EXPECT_EQ(observed[0].first, "claude");
  EXPECT_EQ(observed[0].second.find("123-45-6789"), std::string::npos);
  ASSERT_EQ(signals.size(), 2u);
  EXPECT_EQ(signals[0].Phase, "start");
  EXPECT_EQ(signals[0].Model, "claude-sonnet");
  EXPECT_EQ(signals[0].Tool, "claude");
  EXPECT_EQ(signals[1].Phase, "end");
  EXPECT_EQ(signals[1].TokensIn, 4);

  ask["messages"][0]["content"] = "-----BEGIN RSA PRIVATE KEY-----";
  w = Post(ask.dump());
  EXPECT_EQ(w.code(), 451);
  EXPECT_EQ(errorOf(w)["type"], "permission_error");
  EXPECT_EQ(up_.got().size(), 1u);
  EXPECT_EQ(records().size(), 1u);  // a block is not booked on this road
  for (int i = 0; i < taken; ++i) sem.Release();
  srv_->dlpScreen().SetDLPScanner(nullptr);
}

TEST_F(AnthropicRouteTest, UpstreamRateLimitKeepsTheAnthropicType) {
  struct Case {
    std::string body;
    std::string type, message;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})", "rate_limit_error",
            "upstream 429: slow down"},
           {R"({"error":{"message":"slow down"}})", "rate_limit_error", ""},
       }) {
    auto resp = std::make_unique<http::ClientResponse>(http::NewStringBody(c.body));
    resp->status = 429;
    http::ResponseRecorder w;
    answerUpstreamError(*srv_, w, nullptr, "m", *resp);
    EXPECT_EQ(w.code(), 429) << w.body();
    EXPECT_EQ(errorOf(w)["type"], c.type);
    if (!c.message.empty()) {
      EXPECT_EQ(errorOf(w)["message"], c.message);
    } else {
      EXPECT_EQ(errorOf(w)["message"], normalizeUpstreamError(Dialect::kAnthropic, 429, c.body).message);
    }
  }
}

TEST(NativeOffer, OnlyChainsWithAnAnthropicEntryCarryTheClientsBody) {
  const std::string body =
      R"({"model":"m","messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":""},)"
      R"({"type":"text","text":"x"}]},{"role":"user","content":"go"}]})";
  http::Header h;
  h.Set("Anthropic-Version", "2023-06-01");
  h.Set("Anthropic-Beta", "tools-1");
  FallbackEntry openai{.Name = "a", .URL = "http://a"};
  FallbackEntry anth{.Name = "b", .URL = "http://b", .Protocol = "anthropic"};
  EXPECT_EQ(nativeOffer({openai}, body, h), nullptr);
  EXPECT_EQ(nativeOffer({}, body, h), nullptr);
  auto n = nativeOffer({openai, anth}, body, h);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->body, translator::DropForeignThinking(body).first);
  EXPECT_EQ(n->body.find("thinking"), std::string::npos);  // unsigned thinking is not the channel's
  EXPECT_EQ(n->version, "2023-06-01");
  EXPECT_EQ(n->beta, "tools-1");
  EXPECT_EQ(nativeOffer({anth}, body, http::Header())->version, "");
}

TEST(ShortReqID, KeepsTheLastTwelveLettersAndDigits) {
  EXPECT_EQ(shortReqID("abcd-efgh_ijkl mnop.qrst/uvwx"), "mnopqrstuvwx");
  EXPECT_EQ(shortReqID("a-b_c d.e"), "abcde");
  EXPECT_EQ(shortReqID("é-12"), "12");
  EXPECT_EQ(shortReqID(""), "");
}

TEST(AnthropicNewTurn, LastUserMessageWithoutToolResult) {
  struct Case {
    std::string body;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"messages":[{"role":"user","content":"hi"}]})", true},
           {R"({"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})", true},
           {R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t"}]}]})", false},
           {R"({"messages":[{"role":"user","content":"a"},{"role":"assistant","content":"b"}]})", false},
           {R"({"messages":[]})", false},
           {"not json", false},
       }) {
    EXPECT_EQ(anthropicNewTurn(c.body), c.want) << c.body;
  }
}

}  // namespace
}  // namespace deck::gateway
