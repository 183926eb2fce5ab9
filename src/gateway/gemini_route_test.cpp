#include "gateway/chat.h"
#include "gateway/gemini_route.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/strings.h"
#include "budget/budget.h"
#include "dlp/scanner.h"
#include "gateway/appauth.h"
#include "gateway/errors.h"
#include "gateway/road_fixture_test.h"
#include "gateway/routes.h"
#include "gateway/server.h"

namespace deck::gateway {
namespace {

namespace http = platform::http;
using Json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr std::string_view kCompletion =
    R"({"id":"chatcmpl-r1","object":"chat.completion","created":1,"model":"up-model",)"
    R"("choices":[{"index":0,"message":{"role":"assistant","content":"hi there"},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":12,"completion_tokens":5,"total_tokens":17,"prompt_tokens_details":{"cached_tokens":2}}})";

const std::vector<std::string> kStream = {
    R"({"id":"chatcmpl-s1","object":"chat.completion.chunk","model":"m","choices":[{"index":0,"delta":{"role":"assistant","content":"Hel"}}]})",
    R"({"id":"chatcmpl-s1","object":"chat.completion.chunk","model":"m","choices":[{"index":0,"delta":{"content":"lo"}}]})",
    R"({"id":"chatcmpl-s1","object":"chat.completion.chunk","model":"m","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})",
    R"({"id":"chatcmpl-s1","object":"chat.completion.chunk","model":"m","choices":[],"usage":{"prompt_tokens":7,"completion_tokens":3,"total_tokens":10}})",
    "[DONE]",
};

constexpr std::string_view kAsk = R"({"contents":[{"role":"user","parts":[{"text":"say hi"}]}]})";

class GeminiRouteTest : public testing::RoadFixture {
 protected:
  GeminiRouteTest() : RoadFixture({.appName = "gemini-cli", .meterDir = "metering"}) {}

  http::ResponseRecorder Do(std::string method, std::string target, std::string body,
                            const testing::Headers& headers = {}) {
    testing::Headers h = {{"x-goog-api-key", app_.token}};
    h.insert(h.end(), headers.begin(), headers.end());
    return Send(std::move(method), target, std::move(body), h);
  }
  http::ResponseRecorder Post(std::string target, std::string body = std::string(kAsk),
                              const testing::Headers& headers = {}) {
    return Do("POST", std::move(target), std::move(body), headers);
  }

  static Json ErrorOf(const http::ResponseRecorder& w) {
    auto j = Json::parse(w.body(), nullptr, false);
    return j.is_object() && j.contains("error") ? j["error"] : Json();
  }
};

TEST_F(GeminiRouteTest, GenerateContentOnBothPrefixesIsTranslatedAndBooked) {
  up_.json(200, std::string(kCompletion));
  auto guard = *budget::New("", nullptr);
  ASSERT_TRUE(guard->SetConfig(budget::Config{.Enabled = true, .SessionTokens = 1000}));
  srv_->SetBudgetGuard(guard.get());

  int n = 0;
  for (std::string prefix : {"/v1beta", "/v1"}) {
    SCOPED_TRACE(prefix);
    auto w = Post(prefix + "/models/qwen:7b:generateContent", std::string(kAsk),
                  {{"User-Agent", "GeminiCLI/0.9 (linux)"}, {"Content-Length", "999"}});
    ++n;
    ASSERT_EQ(w.code(), 200) << w.body();
    EXPECT_EQ(w.result_header().Get("Content-Type"), "application/json");
    auto j = Json::parse(w.body());
    EXPECT_EQ(j["candidates"][0]["content"]["parts"][0]["text"], "hi there");
    EXPECT_EQ(j["candidates"][0]["finishReason"], "STOP");
    EXPECT_EQ(j["usageMetadata"]["promptTokenCount"], 12);
    EXPECT_EQ(j["responseId"], "r1");

    auto seen = up_.got();
    ASSERT_EQ(seen.size(), static_cast<size_t>(n));
    EXPECT_EQ(seen.back().target, "/v1/chat/completions");  // the configured "/v1/" is not doubled
    EXPECT_EQ(seen.back().header.Get("Authorization"), "Bearer sk-up");
    EXPECT_EQ(seen.back().header.Get("Content-Type"), "application/json");
    auto chat = Json::parse(seen.back().body);
    EXPECT_EQ(chat["model"], "qwen:7b");  // the model keeps everything before the last colon
    EXPECT_EQ(chat["messages"][0]["content"], "say hi");
    EXPECT_FALSE(chat.contains("stream") && chat["stream"] == true);

    auto recs = meter_->RecentRecords(10);
    ASSERT_EQ(recs.size(), static_cast<size_t>(n));
    EXPECT_EQ(recs[0].StatusCode, 200);
    EXPECT_EQ(recs[0].Model, "qwen:7b");
    EXPECT_EQ(recs[0].AppID, app_.id);
    EXPECT_EQ(recs[0].TokensIn, 10);  // 12 prompt, 2 of them cached
    EXPECT_EQ(recs[0].CacheReadTokens, 2);
    EXPECT_EQ(recs[0].TokensOut, 5);
    EXPECT_FALSE(recs[0].Streaming);
  }
  // The guard's session counter was fed prompt and completion of both answers.
  EXPECT_EQ(guard->Status().SessionUsed, 2 * (12 + 5));
  auto sig = signals();
  ASSERT_EQ(sig.size(), 4u);
  EXPECT_EQ(sig[0].Phase, "start");
  EXPECT_EQ(sig[0].Tool, "gemini");
  EXPECT_EQ(sig[0].Model, "qwen:7b");
  EXPECT_EQ(sig[1].Phase, "end");
  EXPECT_EQ(sig[1].ResponseID, "r1");
  EXPECT_EQ(srv_->activeReqs().load(), 0);
  EXPECT_EQ(srv_->totalReqs().load(), 2);
  srv_->SetBudgetGuard(nullptr);
}

// The stream's elements: "data: " events with alt=sse, else one JSON array.
std::vector<Json> streamElements(const http::ResponseRecorder& w, bool sse) {
  std::vector<Json> out;
  if (!sse) {
    for (auto& e : Json::parse(w.body())) out.push_back(e);
    return out;
  }
  for (std::string_view line : Split(w.body(), "\n")) {
    if (HasPrefix(line, "data: ")) out.push_back(Json::parse(line.substr(6)));
  }
  return out;
}

TEST_F(GeminiRouteTest, StreamIsEventsWithAltSSEAndAJSONArrayWithout) {
  up_.sse(kStream);
  for (bool sse : {true, false}) {
    SCOPED_TRACE(sse);
    auto w = Post("/v1beta/models/gemini-x:streamGenerateContent" + std::string(sse ? "?alt=sse" : ""));
    ASSERT_EQ(w.code(), 200) << w.body();
    EXPECT_EQ(w.result_header().Get("Content-Type"), sse ? "text/event-stream" : "application/json");
    EXPECT_EQ(w.result_header().Get("Cache-Control"), "no-cache");
    EXPECT_TRUE(w.flushed());
    if (!sse) {
      EXPECT_THAT(w.body(), StartsWith("[{"));
      EXPECT_NE(w.body().find("},\n{"), std::string::npos) << w.body();
    }
    std::string text;
    const std::vector<Json> elems = streamElements(w, sse);
    ASSERT_GE(elems.size(), 2u) << w.body();
    for (Json e : elems) {
      for (auto& p : e["candidates"][0]["content"]["parts"]) {
        if (p.contains("text")) text += p["text"].get<std::string>();
      }
    }
    EXPECT_EQ(text, "Hello");
    EXPECT_EQ(elems.back()["usageMetadata"]["candidatesTokenCount"], 3);
    auto seen = up_.got();
    EXPECT_EQ(seen.back().header.Get("Accept"), "text/event-stream");
    EXPECT_EQ(Json::parse(seen.back().body)["stream"], true);
  }
  auto recs = meter_->RecentRecords(10);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].StatusCode, 200);
  EXPECT_EQ(recs[0].TokensIn, 7);
  EXPECT_EQ(recs[0].TokensOut, 3);
  EXPECT_TRUE(recs[0].Streaming);
}

TEST_F(GeminiRouteTest, StreamWithoutAltAnsweredWithPlainJSONIsAnArrayOfOne) {
  up_.json(200, std::string(kCompletion));
  auto w = Post("/v1beta/models/gemini-x:streamGenerateContent?key=x&alt=json");
  ASSERT_EQ(w.code(), 200);
  EXPECT_EQ(w.result_header().Get("Content-Type"), "application/json");
  auto arr = Json::parse(w.body());
  ASSERT_TRUE(arr.is_array());
  ASSERT_EQ(arr.size(), 1u);
  EXPECT_EQ(arr[0]["candidates"][0]["content"]["parts"][0]["text"], "hi there");
}

TEST_F(GeminiRouteTest, StreamAnsweredWithPlainJSONIsOneEvent) {
  up_.json(200, std::string(kCompletion));
  auto w = Post("/v1beta/models/gemini-x:streamGenerateContent?alt=sse");
  ASSERT_EQ(w.code(), 200);
  EXPECT_EQ(w.result_header().Get("Content-Type"), "text/event-stream");
  ASSERT_THAT(w.body(), StartsWith("data: "));
  ASSERT_TRUE(HasSuffix(w.body(), "\n\n"));
  std::string_view data = std::string_view(w.body()).substr(6);
  data.remove_suffix(2);
  EXPECT_EQ(data.find("\n"), std::string_view::npos);
  EXPECT_EQ(Json::parse(data)["candidates"][0]["content"]["parts"][0]["text"], "hi there");
  auto recs = meter_->RecentRecords(10);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_FALSE(recs[0].Streaming);
}

TEST_F(GeminiRouteTest, BrokenStreamAfterUsageIsBookedAs502) {
  auto guard = *budget::New("", nullptr);
  ASSERT_TRUE(guard->SetConfig(budget::Config{.Enabled = true, .SessionTokens = 1000}));
  srv_->SetBudgetGuard(guard.get());
  // Usage arrives, then the upstream ends without a finish or [DONE].
  up_.sse({kStream[0], kStream[3]});
  auto w = Post("/v1beta/models/gemini-x:streamGenerateContent", std::string(kAsk),
                {{"X-Request-Id", "rid-1"}});
  EXPECT_EQ(w.code(), 200);
  auto recs = meter_->RecentRecords(10);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].StatusCode, 502);
  EXPECT_EQ(recs[0].TokensIn, 7);
  EXPECT_EQ(recs[0].TokensOut, 3);
  EXPECT_FALSE(recs[0].ID.empty());
  EXPECT_NE(recs[0].ID, "rid-1");
  EXPECT_EQ(guard->Status().SessionUsed, 10);

  // Without any usage the failure is an error record.
  up_.sse({kStream[0]});
  w = Post("/v1beta/models/gemini-x:streamGenerateContent");
  recs = meter_->RecentRecords(10);
  ASSERT_EQ(recs.size(), 2u);
  const auto& err = recs[0].ErrorMessage.empty() ? recs[1] : recs[0];
  EXPECT_THAT(err.ErrorMessage, StartsWith("gemini stream: "));
  EXPECT_EQ(err.TokensIn, 0);
  srv_->SetBudgetGuard(nullptr);
}

TEST_F(GeminiRouteTest, DispatchAnswersInTheGeminiShape) {
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string name;
    std::string message;
  } cases[] = {
      {"POST", "/v1beta/models/gemini-x", 404, "NOT_FOUND", "unsupported Gemini path: /v1beta/models/gemini-x"},
      {"POST", "/v1beta/models/:generateContent", 404, "NOT_FOUND",
       "unsupported Gemini path: /v1beta/models/:generateContent"},
      {"POST", "/v1beta/tunedModels", 404, "NOT_FOUND", "unsupported Gemini path: /v1beta/tunedModels"},
      {"GET", "/v1beta/models/gemini-x:generateContent", 405, "UNIMPLEMENTED", "method not allowed"},
      {"GET", "/v1/models/gemini-x:countTokens", 405, "UNIMPLEMENTED", "method not allowed"},
      {"POST", "/v1beta/models/gemini-x:embedContent", 501, "UNIMPLEMENTED",
       "Gemini method \"embedContent\" is not supported by the Kavra Deck gateway"},
      // Method names are matched exactly.
      {"POST", "/v1beta/models/gemini-x:generatecontent", 501, "UNIMPLEMENTED",
       "Gemini method \"generatecontent\" is not supported by the Kavra Deck gateway"},
      {"POST", "/v1beta/models/gemini-x:", 501, "UNIMPLEMENTED",
       "Gemini method \"\" is not supported by the Kavra Deck gateway"},
  };
  for (const auto& c : cases) {
    auto w = Do(c.method, c.target, std::string(kAsk));
    EXPECT_EQ(w.code(), c.status) << c.target;
    EXPECT_EQ(w.result_header().Get("Content-Type"), "application/json");
    auto e = ErrorOf(w);
    EXPECT_EQ(e["code"], c.status) << c.target;
    EXPECT_EQ(e["status"], c.name) << c.target;
    EXPECT_EQ(e["message"], c.message) << c.target;
  }
  EXPECT_TRUE(up_.got().empty());
  EXPECT_TRUE(meter_->RecentRecords(10).empty());
}

TEST_F(GeminiRouteTest, CountTokensIsEstimatedLocally) {
  struct Case {
    std::string body;
    int64_t tokens;
  } cases[] = {
      {R"({"contents":[{"parts":[{"text":"0123456789"}]}]})", 3},
      {R"({"contents":[]})", 0},
      {R"({"contents":[{"role":"user","parts":[{"inlineData":{"mimeType":"image/png","data":""}}]}]})", 259},
      // The whole generate request counts instead of the top-level contents.
      {R"({"contents":[{"parts":[{"text":"ignored ignored ignored"}]}],)"
       R"("generateContentRequest":{"contents":[{"parts":[{"text":"0123456789"}]}]}})",
       3},
  };
  for (const auto& c : cases) {
    auto w = Post("/v1beta/models/gemini-x:countTokens", c.body);
    ASSERT_EQ(w.code(), 200) << c.body << w.body();
    EXPECT_EQ(w.result_header().Get("Content-Type"), "application/json");
    EXPECT_EQ(w.result_header().Get("X-Kavra-Token-Count"), "estimate");
    EXPECT_EQ(w.body(), "{\"totalTokens\":" + std::to_string(c.tokens) + "}\n") << c.body;
  }
  auto w = Post("/v1/models/gemini-x:countTokens", "{not json");
  EXPECT_EQ(w.code(), 400);
  EXPECT_THAT(ErrorOf(w)["message"].get<std::string>(), StartsWith("malformed countTokens body: "));
  EXPECT_EQ(ErrorOf(w)["status"], "INVALID_ARGUMENT");
  // Nothing went upstream, nothing was booked.
  EXPECT_TRUE(up_.got().empty());
  EXPECT_TRUE(meter_->RecentRecords(10).empty());
  EXPECT_EQ(srv_->totalReqs().load(), 0);
}

TEST_F(GeminiRouteTest, FullSlotsRefuseGenerateButNotCountTokens) {
  up_.json(200, std::string(kCompletion));
  Semaphore& sem = srv_->concurrencySem();
  int taken = 0;
  while (sem.TryAcquire()) ++taken;
  EXPECT_EQ(taken, sem.Capacity());
  auto w = Post("/v1beta/models/gemini-x:countTokens", R"({"contents":[{"parts":[{"text":"0123456789"}]}]})");
  EXPECT_EQ(w.code(), 200);
  for (std::string method : {"generateContent", "streamGenerateContent"}) {
    w = Post("/v1beta/models/gemini-x:" + method);
    EXPECT_EQ(w.code(), 429);
    EXPECT_EQ(ErrorOf(w)["status"], "RESOURCE_EXHAUSTED");
    EXPECT_EQ(ErrorOf(w)["message"], std::string(kConcurrencyLimitMessage));
  }
  for (int i = 0; i < taken; ++i) sem.Release();
  // Each finished request gives its slot back.
  for (int i = 0; i < taken + 2; ++i) ASSERT_EQ(Post("/v1beta/models/gemini-x:generateContent").code(), 200);
}

TEST_F(GeminiRouteTest, RefusalsBeforeForwardingInOrder) {
  auto guard = *budget::New("", nullptr);
  ASSERT_TRUE(guard->SetConfig(budget::Config{.Enabled = true, .SessionTokens = 10}));
  guard->RecordUsage(50, 50);
  srv_->SetBudgetGuard(guard.get());
  ASSERT_TRUE(srv_->UpdateUpstream("", ""));

  // The budget wall comes before the missing upstream.
  auto w = Post("/v1beta/models/gemini-x:generateContent");
  EXPECT_EQ(w.code(), 429);
  EXPECT_EQ(ErrorOf(w)["status"], "RESOURCE_EXHAUSTED");
  const std::string reason = guard->CheckModel("gemini-x").Reason;
  ASSERT_FALSE(reason.empty());
  EXPECT_EQ(ErrorOf(w)["message"], budgetWallMessage(reason));
  auto recs = meter_->RecentRecords(10);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].StatusCode, 429);  // the status the client was sent
  EXPECT_EQ(recs[0].ErrorMessage, reason);

  // A malformed body is refused before the budget is asked.
  w = Post("/v1beta/models/gemini-x:generateContent", "[1,2]");
  EXPECT_EQ(w.code(), 400);
  EXPECT_THAT(ErrorOf(w)["message"].get<std::string>(), StartsWith("malformed Gemini request body: "));

  guard->ResetSession();
  w = Post("/v1beta/models/gemini-x:generateContent");
  EXPECT_EQ(w.code(), 503);
  EXPECT_EQ(ErrorOf(w)["status"], "UNAVAILABLE");
  EXPECT_EQ(ErrorOf(w)["message"], std::string(kNotConfiguredMessage));

  ASSERT_TRUE(srv_->UpdateUpstream(up_.url(), ""));
  w = Post("/v1beta/models/gemini-x:generateContent");
  EXPECT_EQ(w.code(), 402);
  EXPECT_EQ(ErrorOf(w)["status"], "FAILED_PRECONDITION");
  EXPECT_EQ(ErrorOf(w)["message"], std::string(kNoUpstreamKeyMessage));

  ASSERT_TRUE(srv_->UpdateUpstream(up_.url(), "sk-up"));
  w = Post("/v1beta/models/gemini-x:generateContent", R"({"contents":[]})");
  EXPECT_EQ(w.code(), 400);
  EXPECT_EQ(ErrorOf(w)["message"], "contents is required");
  EXPECT_TRUE(up_.got().empty());
  EXPECT_EQ(meter_->RecentRecords(10).size(), 1u);  // only the budget wall was recorded
  srv_->SetBudgetGuard(nullptr);
}

TEST_F(GeminiRouteTest, DLPBlockIs451InTheGeminiShape) {
  auto scanner = dlp::NewScanner();
  srv_->dlpScreen().SetDLPScanner(scanner.get());
  up_.json(200, std::string(kCompletion));
  auto w = Post("/v1beta/models/gemini-x:generateContent",
                R"({"contents":[{"parts":[{"text":"-----BEGIN PRIVATE KEY-----\nabc"}]}]})");
  EXPECT_EQ(w.code(), 451);
  auto e = ErrorOf(w);
  EXPECT_EQ(e["status"], "PERMISSION_DENIED");
  EXPECT_EQ(e["code"], 451);
  EXPECT_THAT(e["message"].get<std::string>(), StartsWith("Kavra Deck blocked this request"));
  EXPECT_TRUE(up_.got().empty());
  auto recs = meter_->RecentRecords(10);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].ErrorMessage, e["message"]);
  EXPECT_EQ(recs[0].Model, "gemini-x");
  srv_->dlpScreen().SetDLPScanner(nullptr);
}

TEST_F(GeminiRouteTest, UpstreamErrorsTakeTheGeminiShape) {
  const std::string raw = R"({"error":{"message":"bad thing","type":"invalid_request_error"}})";
  up_.json(400, raw);
  auto w = Post("/v1beta/models/gemini-x:generateContent");
  EXPECT_EQ(w.code(), 400);
  auto e = ErrorOf(w);
  EXPECT_EQ(e["status"], "INVALID_ARGUMENT");
  EXPECT_THAT(e["message"].get<std::string>(), HasSubstr("bad thing"));
  auto recs = meter_->RecentRecords(10);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].StatusCode, 400);  // the status the client was sent
  EXPECT_EQ(recs[0].ErrorMessage, raw);

  // A context overflow is a 400 whatever the upstream's status.
  up_.json(413, R"({"error":{"message":"This model's maximum context length is 8192 tokens"}})");
  w = Post("/v1beta/models/gemini-x:generateContent");
  EXPECT_EQ(w.code(), 400);
  EXPECT_EQ(ErrorOf(w)["status"], "INVALID_ARGUMENT");

  // An answer that is not a Chat completion.
  up_.json(200, "<html>");
  w = Post("/v1beta/models/gemini-x:generateContent");
  EXPECT_EQ(w.code(), 502);
  EXPECT_EQ(ErrorOf(w)["status"], "UNAVAILABLE");
  EXPECT_THAT(ErrorOf(w)["message"].get<std::string>(), StartsWith("decode upstream OpenAI response: "));
}

TEST_F(GeminiRouteTest, UnreachableUpstreamIs502) {
  Config cfg = srv_->GetConfig();
  cfg.UpstreamRetries = -1;
  ASSERT_TRUE(srv_->SaveConfig(cfg));
  ASSERT_TRUE(srv_->UpdateUpstream("http://127.0.0.1:1", "sk-up"));
  auto w = Post("/v1beta/models/gemini-x:generateContent");
  EXPECT_EQ(w.code(), 502);
  EXPECT_EQ(ErrorOf(w)["status"], "UNAVAILABLE");
  EXPECT_THAT(ErrorOf(w)["message"].get<std::string>(), StartsWith("upstream error: "));
  auto recs = meter_->RecentRecords(10);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].StatusCode, 502);
  EXPECT_FALSE(recs[0].ErrorMessage.empty());
}

TEST_F(GeminiRouteTest, ModelPathsThatAreNotGeminiGoToTheChatRoad) {
  // Without a chat road the path is answered as an absent road.
  RoadHandlers roads = DefaultRoads(*srv_);
  roads.handleProxy = nullptr;
  srv_->SetRoadHandlers(roads);
  auto w = Do("GET", "/v1/models/gpt-x", "", {{"Authorization", "Bearer " + app_.token}});
  EXPECT_EQ(w.code(), 501);
  EXPECT_EQ(Json::parse(w.body())["error"]["code"], "not_implemented");

  std::string hit;
  roads.handleProxy = [&hit](http::Request& r, http::ResponseWriter& w) {
    hit = r.Path();
    w.WriteHeader(204);
  };
  srv_->SetRoadHandlers(roads);
  w = Do("GET", "/v1/models/gpt-x", "", {{"Authorization", "Bearer " + app_.token}});
  EXPECT_EQ(w.code(), 204);
  EXPECT_EQ(hit, "/v1/models/gpt-x");
  hit.clear();
  w = Do("POST", "/v1/models/gemini-x:countTokens", R"({"contents":[]})");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(hit, "");
}

TEST_F(GeminiRouteTest, RouterChainServesAndIsRecorded) {
  up_.json(200, std::string(kCompletion));
  auto router = testing::PickRouter::One(up_.url() + "/v1", "ch-1", "Channel One", "sk-channel", "rule:gem");
  srv_->SetRelayRouter(router);
  std::vector<std::pair<std::string, std::string>> observed;
  srv_->SetContextObserver([&observed](std::string_view tool, std::string_view body) {
    observed.emplace_back(tool, body);
  });

  const std::string followUp =
      R"({"contents":[{"role":"user","parts":[{"text":"go"}]},{"role":"model","parts":[{"functionCall":{"name":"f","args":{}}}]},)"
      R"({"role":"user","parts":[{"functionResponse":{"name":"f","response":{"ok":true}}}]}]})";
  for (const std::string& body : {std::string(kAsk), followUp}) {
    auto w = Post("/v1beta/models/gemini-x:generateContent", body, {{"User-Agent", "GeminiCLI/1.0"}});
    ASSERT_EQ(w.code(), 200) << w.body();
  }
  ASSERT_EQ(router->hints.size(), 2u);
  EXPECT_EQ(router->tools[0], "gemini");
  EXPECT_EQ(router->hints[0].Model, "gemini-x");
  EXPECT_TRUE(router->hints[0].NewTurn);
  EXPECT_FALSE(router->hints[1].NewTurn);  // a function result continues the turn
  EXPECT_GT(router->hints[0].EstimatedInputTokens, 0);
  EXPECT_EQ(up_.got().back().header.Get("Authorization"), "Bearer sk-channel");
  EXPECT_EQ(router->reported.size(), 2u);

  auto recs = meter_->RecentRecords(10);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].MatchedBy, "rule:gem");
  EXPECT_EQ(recs[0].ServedBy, "Channel One");
  ASSERT_EQ(observed.size(), 2u);
  EXPECT_EQ(observed[0].first, "gemini");
  EXPECT_EQ(observed[0].second, kAsk);
  srv_->SetRelayRouter(nullptr);
}

TEST_F(GeminiRouteTest, OversizedBodiesAre413) {
  for (std::string method : {"generateContent", "countTokens"}) {
    auto req = NewRequest("POST", "/v1beta/models/gemini-x:" + method, "{}", {{"x-goog-api-key", app_.token}});
    req.content_length = static_cast<int64_t>(kMaxRequestBody) + 1;  // as the client declared it
    auto w = Serve(req);
    EXPECT_EQ(w.code(), 413) << method;
    EXPECT_EQ(ErrorOf(w)["message"], Sprintf(kBodyLimitMessageFormat, 128)) << method;
  }
  EXPECT_TRUE(up_.got().empty());
}

TEST(GeminiRouteHelpers, ContentsNewTurn) {
  struct Case {
    std::string body;
    bool want;
  } cases[] = {
      {R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})", true},
      {R"({"contents":[{"parts":[{"text":"hi"}]}]})", true},
      {R"({"contents":[{"role":"user","parts":[{"text":"a"}]},{"role":"model","parts":[{"text":"b"}]}]})", false},
      {R"({"contents":[{"role":"user","parts":[{"functionResponse":{"name":"f","response":{}}}]}]})", false},
      {R"({"contents":[{"role":"user","parts":[{"text":"x"},{"function_response":{"name":"f"}}]}]})", false},
      {R"({"contents":[{"role":"model","parts":[]},{"role":"user","parts":[{"text":"next"}]}]})", true},
      {R"({"contents":[]})", false},
      {R"({})", false},
      {"not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(contentsNewTurn(c.body), c.want) << c.body;
}

TEST(GeminiRouteHelpers, ToolFromUserAgent) {
  auto tool = [](std::string ua) {
    http::Request r;
    if (!ua.empty()) r.header.Set("User-Agent", ua);
    return geminiToolFromRequest(r);
  };
  EXPECT_EQ(tool("GeminiCLI/0.1.5 (linux; x64)"), "gemini");
  EXPECT_EQ(tool("google-genai-sdk/1.0 gl-node/v20"), "");
  EXPECT_EQ(tool("claude-cli/1.0"), "claude");
  EXPECT_EQ(tool(""), "");
}

}  // namespace
}  // namespace deck::gateway
