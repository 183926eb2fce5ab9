#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "budget/budget.h"
#include "dlp/scanner.h"
#include "gateway/chat.h"
#include "gateway/appauth.h"
#include "gateway/errors.h"
#include "gateway/responses_route.h"
#include "gateway/road_fixture_test.h"
#include "gateway/routes.h"
#include "gateway/server.h"
#include "translator/responses.h"

namespace deck::gateway {
namespace {

namespace http = platform::http;
using Json = nlohmann::json;

constexpr std::string_view kChatAnswer = R"({
  "id": "chatcmpl-abc123", "object": "chat.completion", "created": 1700000000, "model": "up-model",
  "choices": [{"index": 0, "finish_reason": "tool_calls", "message": {"role": "assistant",
    "content": "Reading a.go now.",
    "tool_calls": [{"id": "call_1", "type": "function",
                    "function": {"name": "read_file", "arguments": "{\"path\":\"a.go\"}"}}]}}],
  "usage": {"prompt_tokens": 120, "completion_tokens": 30, "total_tokens": 150,
            "prompt_tokens_details": {"cached_tokens": 100},
            "completion_tokens_details": {"reasoning_tokens": 5}}})";

constexpr std::string_view kChatStream =
    "data: {\"id\":\"chatcmpl-s1\",\"model\":\"up-model\",\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\","
    "\"content\":\"Hel\"}}]}\n\n"
    "data: {\"id\":\"chatcmpl-s1\",\"model\":\"up-model\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"lo\"}}]}\n\n"
    "data: {\"id\":\"chatcmpl-s1\",\"model\":\"up-model\",\"choices\":[{\"index\":0,\"delta\":{},"
    "\"finish_reason\":\"stop\"}]}\n\n"
    "data: {\"id\":\"chatcmpl-s1\",\"model\":\"up-model\",\"choices\":[],\"usage\":{\"prompt_tokens\":40,"
    "\"completion_tokens\":2,\"total_tokens\":42,\"prompt_tokens_details\":{\"cached_tokens\":8}}}\n\n"
    "data: [DONE]\n\n";

const char* kToolsRequest = R"({"model":"gpt-x","input":[{"role":"user","content":"Show me a.go"}],
  "tools":[{"type":"function","name":"read_file","parameters":{"type":"object","properties":{"path":{"type":"string"}}}}]})";

// The SSE events of a Responses stream, in order: (event, data).
std::vector<std::pair<std::string, Json>> Events(const std::string& body) {
  std::vector<std::pair<std::string, Json>> out;
  std::string event;
  for (const auto& line : Split(body, "\n")) {
    if (HasPrefix(line, "event: ")) event = line.substr(7);
    if (HasPrefix(line, "data: ")) out.emplace_back(event, Json::parse(line.substr(6)));
  }
  return out;
}

class ResponsesRouteTest : public testing::RoadFixture {
 protected:
  ResponsesRouteTest()
      : RoadFixture({.appName = "codex", .upstreamPath = "/v1", .upstreamKey = "sk-upstream", .instantBackoff = true}) {}

  // Only this road is served.
  RoadHandlers roads() override {
    RoadHandlers roads;
    roads.handleResponses = [this](http::Request& q, http::ResponseWriter& w) { handleResponses(*srv_, q, w); };
    return roads;
  }

  http::ResponseRecorder Post(std::string target, std::string body, const testing::Headers& headers = {},
                              std::string method = "POST") {
    return Send(std::move(method), target, std::move(body), bearerJSON(headers));
  }
  std::string upstreamURL() const { return up_.url() + "/v1"; }
  // Every answer carries an upstream header the client must not see.
  void answer(int status, std::string contentType, std::string body) {
    testing::Answer a{status, std::move(body), std::move(contentType)};
    a.header.Set("X-Ratelimit-Limit-Requests", "99");
    up_.answer([a](const testing::Got&, size_t) { return a; });
  }
};

Json ErrorOf(const http::ResponseRecorder& w) { return Json::parse(w.body())["error"]; }

TEST_F(ResponsesRouteTest, BufferedAnswerWithTextToolCallAndUsage) {
  answer(200, "application/json", std::string(kChatAnswer));
  auto w = Post("/v1/responses?x=1", kToolsRequest,
                {{"Originator", "codex_cli_rs"}, {"User-Agent", "claude-cli/2.0"}, {"X-Request-ID", "rid-7"}});
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(w.result_header().Get("Content-Type"), "application/json");
  // No upstream header is passed back.
  EXPECT_EQ(w.result_header().Get("X-Ratelimit-Limit-Requests"), "");

  Json r = Json::parse(w.body());
  EXPECT_EQ(r["object"], "response");
  EXPECT_EQ(r["id"], "resp_abc123");
  EXPECT_EQ(r["model"], "gpt-x");  // the name the client asked for
  ASSERT_EQ(r["output"].size(), 2u);
  EXPECT_EQ(r["output"][0]["type"], "message");
  EXPECT_EQ(r["output"][0]["content"][0]["text"], "Reading a.go now.");
  EXPECT_EQ(r["output"][1]["type"], "function_call");
  EXPECT_EQ(r["output"][1]["call_id"], "call_1");
  EXPECT_EQ(r["output"][1]["name"], "read_file");
  EXPECT_EQ(r["usage"]["input_tokens"], 120);
  EXPECT_EQ(r["usage"]["input_tokens_details"]["cached_tokens"], 100);
  EXPECT_EQ(r["usage"]["output_tokens"], 30);

  // Forwarded as a Chat request: POST, the chat path, no query, the upstream's key.
  auto seen = up_.got();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  EXPECT_EQ(seen[0].query, "");
  EXPECT_EQ(seen[0].header.Get("Authorization"), "Bearer sk-upstream");
  EXPECT_EQ(seen[0].header.Get("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header.Get("X-Request-Id"), "rid-7");
  EXPECT_EQ(seen[0].header.Get("Originator"), "");
  Json chat = Json::parse(seen[0].body);
  EXPECT_EQ(chat["model"], "gpt-x");
  EXPECT_EQ(chat["messages"][0]["role"], "user");
  EXPECT_EQ(chat["tools"][0]["function"]["name"], "read_file");

  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].StatusCode, 200);
  EXPECT_EQ(recs[0].Model, "gpt-x");
  EXPECT_EQ(recs[0].TokensIn, 20);  // prompt minus cached
  EXPECT_EQ(recs[0].TokensOut, 30);
  EXPECT_EQ(recs[0].CacheReadTokens, 100);
  EXPECT_EQ(recs[0].ReasoningTokens, 5);
  EXPECT_EQ(recs[0].AppID, app_.id);
  EXPECT_EQ(recs[0].ServedBy, "primary");

  auto sigs = signals();
  ASSERT_EQ(sigs.size(), 2u);
  EXPECT_EQ(sigs[0].Phase, "start");
  EXPECT_EQ(sigs[0].Tool, "codex");  // the Originator wins over the User-Agent
  EXPECT_EQ(sigs[1].Phase, "end");
  EXPECT_EQ(sigs[1].ResponseID, "resp_abc123");
  EXPECT_EQ(sigs[1].TokensIn, 20);
}

TEST_F(ResponsesRouteTest, StreamedRequestOverPlainJSONGetsASyntheticEventStream) {
  answer(200, "application/json", std::string(kChatAnswer));
  auto w = Post("/v1/responses", R"({"model":"gpt-x","input":"hi","stream":true})");
  ASSERT_EQ(w.code(), 200);
  EXPECT_EQ(w.result_header().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(w.result_header().Get("Cache-Control"), "no-cache");
  auto events = Events(w.body());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().first, "response.created");
  EXPECT_EQ(events.back().first, "response.completed");
  EXPECT_EQ(events.back().second["response"]["usage"]["input_tokens"], 120);
  // The upstream was asked for a stream.
  auto seen = up_.got();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header.Get("Accept"), "text/event-stream");
  EXPECT_EQ(Json::parse(seen[0].body)["stream_options"]["include_usage"], true);
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].StatusCode, 200);
  EXPECT_EQ(recs[0].TokensOut, 30);
}

TEST_F(ResponsesRouteTest, StreamIsTranslatedAsItArrives) {
  answer(200, "text/event-stream", std::string(kChatStream));
  auto w = Post("/v1/responses", R"({"model":"gpt-x","input":"hi","stream":true})");
  ASSERT_EQ(w.code(), 200);
  EXPECT_EQ(w.result_header().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(w.result_header().Get("Cache-Control"), "no-cache");
  auto events = Events(w.body());
  std::string text;
  for (const auto& [ev, data] : events) {
    if (ev == "response.output_text.delta") text += data["delta"].get<std::string>();
  }
  EXPECT_EQ(text, "Hello");
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back().first, "response.completed");
  const Json& done = events.back().second["response"];
  EXPECT_EQ(done["usage"]["input_tokens"], 40);
  EXPECT_EQ(done["usage"]["input_tokens_details"]["cached_tokens"], 8);

  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].StatusCode, 200);
  EXPECT_EQ(recs[0].TokensIn, 32);
  EXPECT_EQ(recs[0].TokensOut, 2);
  EXPECT_EQ(recs[0].CacheReadTokens, 8);
  auto sigs = signals();
  ASSERT_EQ(sigs.size(), 2u);
  EXPECT_EQ(sigs[1].ResponseID, done["id"].get<std::string>());
}

TEST_F(ResponsesRouteTest, StreamWithoutUsageIsRecordedWithZeroCounts) {
  std::string stream(kChatStream);
  stream = stream.substr(0, stream.find("data: {\"id\":\"chatcmpl-s1\",\"model\":\"up-model\",\"choices\":[],"));
  stream += "data: [DONE]\n\n";
  answer(200, "text/event-stream", stream);
  auto w = Post("/v1/responses", R"({"model":"gpt-x","input":"hi","stream":true})");
  ASSERT_EQ(w.code(), 200);
  EXPECT_EQ(Events(w.body()).back().first, "response.completed");
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].StatusCode, 200);
  EXPECT_EQ(recs[0].TokensIn, 0);
  EXPECT_EQ(recs[0].TokensOut, 0);
  EXPECT_EQ(recs[0].ErrorMessage, "");
}

TEST_F(ResponsesRouteTest, BrokenStreamEndsWithAFailureEventAndIsRecorded) {
  // The upstream stops before any finish reason or [DONE].
  std::string stream(kChatStream);
  stream = stream.substr(0, stream.find("data: {\"id\":\"chatcmpl-s1\",\"model\":\"up-model\",\"choices\":[{\"index\":0,"
                                        "\"delta\":{},"));
  answer(200, "text/event-stream", stream);
  auto w = Post("/v1/responses", R"({"model":"gpt-x","input":"hi","stream":true})");
  ASSERT_EQ(w.code(), 200);
  auto events = Events(w.body());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().first, "response.failed");
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].StatusCode, 502);
  EXPECT_TRUE(HasPrefix(recs[0].ErrorMessage, "responses stream: ")) << recs[0].ErrorMessage;
  EXPECT_EQ(signals().size(), 1u);  // a failure sends no end signal
}

TEST_F(ResponsesRouteTest, PlainRequestOverAnEventStreamFailsToDecode) {
  answer(200, "text/event-stream", std::string(kChatStream));
  auto w = Post("/v1/responses", R"({"model":"gpt-x","input":"hi"})");
  EXPECT_EQ(w.code(), 502);
  Json e = ErrorOf(w);
  EXPECT_EQ(e["code"], "upstream_error");
  EXPECT_TRUE(HasPrefix(e["message"].get<std::string>(), "decode upstream OpenAI response: ")) << e;
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].StatusCode, 502);
  EXPECT_FALSE(HasPrefix(recs[0].ErrorMessage, "decode upstream"));  // the error text alone
}

TEST_F(ResponsesRouteTest, UpstreamErrorsAreNormalised) {
  struct Case {
    int upstream;
    std::string body;
    int status;
    std::string type;
    std::string code;
    std::string message;
  } cases[] = {
      {400, R"({"error":{"message":"This model's maximum context length is 8192 tokens"}})", 400,
       "invalid_request_error", "context_length_exceeded", "This model's maximum context length is 8192 tokens"},
      {404, " no such model \n", 404, "not_found_error", "not_found_error", "upstream 404: no such model"},
      {422, R"({"error":"bad"})", 422, "invalid_request_error", "invalid_request_error",
       R"(upstream 422: {"error":"bad"})"},
  };
  for (const auto& c : cases) {
    answer(c.upstream, "application/json", c.body);
    auto w = Post("/v1/responses", R"({"model":"gpt-x","input":"hi"})");
    EXPECT_EQ(w.code(), c.status) << c.upstream;
    Json e = ErrorOf(w);
    EXPECT_EQ(e["type"], c.type) << c.upstream;
    EXPECT_EQ(e["code"], c.code) << c.upstream;
    EXPECT_EQ(e["message"], c.message) << c.upstream;
  }
  auto recs = records();
  ASSERT_EQ(recs.size(), std::size(cases));
  // Each is booked with the status the client was sent.
  for (size_t i = 0; i < recs.size(); ++i) EXPECT_EQ(recs[i].StatusCode, cases[i].status);
}

TEST_F(ResponsesRouteTest, LongUpstreamErrorIsCutBetweenCharacters) {
  // A two-byte character straddles the 8 KiB cut.
  std::string body(8191, 'x');
  body += "\xc3\xa9 and more after the cut";
  answer(400, "text/plain", body);
  auto w = Post("/v1/responses", R"({"model":"gpt-x","input":"hi"})");
  EXPECT_EQ(w.code(), 400);
  EXPECT_EQ(ErrorOf(w)["message"], "upstream 400: " + std::string(8191, 'x'));
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].ErrorMessage, std::string(8191, 'x'));
}

TEST_F(ResponsesRouteTest, FailingUpstreamGives502) {
  answer(500, "application/json", R"({"error":"boom"})");
  auto w = Post("/v1/responses", R"({"model":"gpt-x","input":"hi"})");
  EXPECT_EQ(w.code(), 502);
  Json e = ErrorOf(w);
  EXPECT_EQ(e["code"], "upstream_error");
  EXPECT_TRUE(HasPrefix(e["message"].get<std::string>(), "upstream error: ")) << e;
  ASSERT_EQ(records().size(), 1u);
}

TEST_F(ResponsesRouteTest, WallsInTheirOrder) {
  // Path and method come first and take no slot.
  auto w = Post("/v1/responses/resp_1", "{}");
  EXPECT_EQ(w.code(), 404);
  EXPECT_EQ(ErrorOf(w)["message"], "not supported by the Kavra Deck gateway: /v1/responses/resp_1");
  EXPECT_EQ(ErrorOf(w)["code"], "not_found_error");
  w = Post("/v1/responses", "", {}, "GET");
  EXPECT_EQ(w.code(), 405);
  EXPECT_EQ(ErrorOf(w)["message"], "method not allowed: use POST /v1/responses");
  EXPECT_EQ(srv_->totalReqs().load(), 0);

  // A full semaphore.
  int taken = 0;
  while (srv_->concurrencySem().TryAcquire()) ++taken;
  w = Post("/v1/responses", R"({"model":"gpt-x","input":"hi"})");
  EXPECT_EQ(w.code(), 429);
  EXPECT_EQ(ErrorOf(w)["code"], "rate_limit_exceeded");
  while (taken-- > 0) srv_->concurrencySem().Release();

  w = Post("/v1/responses", "not json");
  EXPECT_EQ(w.code(), 400);
  EXPECT_EQ(ErrorOf(w)["code"], "invalid_request_error");
  EXPECT_TRUE(HasPrefix(ErrorOf(w)["message"].get<std::string>(), "malformed Responses request body: "));

  w = Post("/v1/responses", R"({"model":"gpt-x","input":"hi","previous_response_id":"resp_0"})");
  EXPECT_EQ(w.code(), 400);
  EXPECT_EQ(ErrorOf(w)["code"], "unsupported_parameter");
  EXPECT_EQ(ErrorOf(w)["message"], translator::ErrPreviousResponseUnsupported.message());

  w = Post("/v1/responses", R"({"model":"","input":"hi"})");
  EXPECT_EQ(w.code(), 400);
  EXPECT_EQ(ErrorOf(w)["code"], "invalid_request_error");

  EXPECT_TRUE(up_.got().empty());
  EXPECT_TRUE(records().empty());  // none of these is recorded
  EXPECT_EQ(srv_->activeReqs().load(), 0);
}

TEST_F(ResponsesRouteTest, OversizedBodyIs413) {
  auto req = NewRequest("POST", "/v1/responses", "{}", {{"Authorization", "Bearer " + app_.token}});
  req.content_length = static_cast<int64_t>(kMaxRequestBody) + 1;
  auto w = Serve(req);
  EXPECT_EQ(w.code(), 413);
  EXPECT_EQ(ErrorOf(w)["type"], "invalid_request_error");
  EXPECT_EQ(ErrorOf(w)["code"], "request_too_large");
  EXPECT_TRUE(HasPrefix(ErrorOf(w)["message"].get<std::string>(), "请求体超过网关上限(128 MB)"));
}

TEST_F(ResponsesRouteTest, BudgetIsAskedBeforeTheConfiguration) {
  auto guard = budget::New(dir_.path() + "/budget.json", [] { return metering::DailySummary{}; });
  ASSERT_TRUE(guard);
  ASSERT_TRUE((*guard)->SetConfig(budget::Config{.Enabled = true, .SessionTokens = 10}));
  (*guard)->RecordUsage(100, 0);
  srv_->SetBudgetGuard(guard->get());
  ASSERT_TRUE(srv_->UpdateUpstream("", ""));
  auto w = Post("/v1/responses", R"({"model":"gpt-x","input":"hi"})");
  EXPECT_EQ(w.code(), 429);
  EXPECT_EQ(ErrorOf(w)["code"], "budget_exceeded");
  EXPECT_TRUE(HasPrefix(ErrorOf(w)["message"].get<std::string>(), "Kavra Deck budget wall: "));
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Model, "gpt-x");
  srv_->SetBudgetGuard(nullptr);

  w = Post("/v1/responses", R"({"model":"gpt-x","input":"hi"})");
  EXPECT_EQ(w.code(), 503);
  EXPECT_EQ(ErrorOf(w)["code"], "upstream_not_configured");
  ASSERT_TRUE(srv_->UpdateUpstream(upstreamURL(), ""));
  w = Post("/v1/responses", R"({"model":"gpt-x","input":"hi"})");
  EXPECT_EQ(w.code(), 402);
  EXPECT_EQ(ErrorOf(w)["code"], "missing_upstream_key");
  EXPECT_EQ(ErrorOf(w)["message"], std::string(kNoUpstreamKeyMessage));
  EXPECT_EQ(records().size(), 1u);
}

TEST_F(ResponsesRouteTest, DLPBlockIs451AndRedactionIsForwarded) {
  auto scanner = dlp::NewScanner();
  ASSERT_TRUE(scanner->Add(dlp::Pattern{.Name = "secret-word", .Regex = "hunter2", .policy = "block"}));
  ASSERT_TRUE(scanner->Add(dlp::Pattern{.Name = "ticket", .Regex = "TCK-[0-9]+", .policy = "redact"}));
  srv_->dlpScreen().SetDLPScanner(scanner.get());

  auto w = Post("/v1/responses", R"({"model":"gpt-x","input":"my password is hunter2"})");
  EXPECT_EQ(w.code(), 451);
  EXPECT_EQ(ErrorOf(w)["code"], "dlp_blocked");
  EXPECT_TRUE(Contains(ErrorOf(w)["message"].get<std::string>(), "secret-word"));
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Model, "");
  EXPECT_TRUE(up_.got().empty());

  answer(200, "application/json", std::string(kChatAnswer));
  w = Post("/v1/responses", R"({"model":"gpt-x","input":"see TCK-42"})");
  EXPECT_EQ(w.code(), 200);
  auto seen = up_.got();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(Contains(seen[0].body, "[REDACTED:ticket]")) << seen[0].body;
  EXPECT_FALSE(Contains(seen[0].body, "TCK-42"));
  srv_->dlpScreen().SetDLPScanner(nullptr);
}

TEST_F(ResponsesRouteTest, RoutingHintsAndRoutedChain) {
  auto router = testing::PickRouter::One(upstreamURL(), "ch-1", "chan one", "", "rule:codex");
  srv_->SetRelayRouter(router);
  answer(200, "application/json", std::string(kChatAnswer));
  struct Case {
    std::string body;
    bool newTurn;
    bool hasTools;
  } cases[] = {
      {R"({"model":"gpt-x","input":"hi"})", true, false},
      {kToolsRequest, true, true},
      {R"({"model":"gpt-x","input":[{"role":"user","content":"a"},{"type":"function_call","call_id":"c1","name":"f","arguments":"{}"},
          {"type":"function_call_output","call_id":"c1","output":"ok"}]})",
       false, false},
      {R"({"model":"gpt-x","input":[{"type":"message","role":"assistant","content":"x"},{"role":"user","content":"y"}]})",
       true, false},
  };
  for (const auto& c : cases) {
    auto w = Post("/v1/responses", c.body, {{"User-Agent", "codex_exec/0.1"}});
    EXPECT_EQ(w.code(), 200) << c.body << w.body();
  }
  std::lock_guard l(router->mu);
  ASSERT_EQ(router->hints.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(router->tools[i], "codex");
    EXPECT_EQ(router->hints[i].Model, "gpt-x");
    EXPECT_EQ(router->hints[i].NewTurn, cases[i].newTurn) << cases[i].body;
    EXPECT_EQ(router->hints[i].HasTools, cases[i].hasTools) << cases[i].body;
    EXPECT_GT(router->hints[i].EstimatedInputTokens, 0);
  }
  auto recs = records();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs[0].MatchedBy, "rule:codex");
  EXPECT_EQ(recs[0].ServedBy, "chan one");
}

TEST(ResponsesToolTest, CodexFirst) {
  struct Case {
    std::string originator, ua, want;
  } cases[] = {
      {"codex_cli_rs", "claude-cli/2.0", "codex"},
      {"Codex-Desktop", "", "codex"},
      {"", "codex_exec/0.169 (Linux)", "codex"},
      {"", "claude-cli/2.0", "claude"},
      {"vscode", "GeminiCLI/0.1", "gemini"},
      {"", "my-codex-wrapper", "codex"},  // the chat road's rules still find it
      {"", "curl/8", ""},
  };
  for (const auto& c : cases) {
    http::Request req;
    if (!c.originator.empty()) req.header.Set("Originator", c.originator);
    if (!c.ua.empty()) req.header.Set("User-Agent", c.ua);
    EXPECT_EQ(responsesToolFromRequest(req), c.want) << c.originator << " / " << c.ua;
  }
}

}  // namespace
}  // namespace deck::gateway
