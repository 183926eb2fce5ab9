#include "gateway/chat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/strings.h"
#include "budget/budget.h"
#include "dlp/scanner.h"
#include "gateway/appauth.h"
#include "gateway/errors.h"
#include "gateway/relay.h"
#include "gateway/road_fixture_test.h"
#include "gateway/routes.h"
#include "gateway/server.h"
#include "obs/obs.h"

namespace deck::gateway {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;

AuthHooks bearerHooks() {
  AuthHooks h;
  h.extractClientToken = [](const http::Request& r) {
    std::string a = r.header.Get("Authorization");
    return HasPrefix(a, "Bearer ") ? std::string(TrimSpace(a.substr(7))) : std::string();
  };
  h.isGeminiPath = [](std::string_view) { return false; };
  h.writeOpenAIError = [](http::ResponseWriter& w, int status, std::string_view code, std::string_view msg) {
    writeOpenAIError(w, status, code, msg);
  };
  h.writeGeminiError = [](http::ResponseWriter& w, int status, std::string_view msg) {
    writeGeminiError(w, status, msg);
  };
  h.generateRequestID = [] { return std::string("rid-1"); };
  return h;
}

void reply(http::ResponseWriter& w, int status, std::string body, std::string type = "application/json") {
  testing::WriteAnswer(w, {status, std::move(body), std::move(type)});
}

class ChatTest : public testing::RoadFixture {
 protected:
  ChatTest() : RoadFixture({.upstreamKey = "sk-upstream", .instantBackoff = true}) {}

  AuthHooks authHooks() override { return bearerHooks(); }

  http::ResponseRecorder post(std::string body, const testing::Headers& headers = {},
                              std::string target = "/v1/chat/completions", std::string method = "POST") {
    return Send(std::move(method), target, std::move(body), bearerJSON(headers));
  }
};

const std::string kChat = R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}]})";

json errorOf(const http::ResponseRecorder& w) { return json::parse(w.body(), nullptr, false); }

TEST_F(ChatTest, WallsAnswerInOrder) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::function<void()> undo;
    int status;
    std::string code;
    std::string message;
    bool recorded;
  };
  std::vector<std::unique_ptr<int>> held;
  auto dlpScanner = dlp::NewScanner();
  auto guard = *budget::New("", nullptr);
  ASSERT_TRUE(guard->SetConfig(budget::Config{.Enabled = true, .SessionTokens = 1}));
  guard->RecordUsage(5, 5);
  int slots = 0;
  std::vector<Case> cases = {
      {"no slot",
       [&] {
         while (srv_->concurrencySem().TryAcquire()) ++slots;
       },
       [&] {
         for (; slots > 0; --slots) srv_->concurrencySem().Release();
       },
       429, "rate_limit_exceeded", std::string(kConcurrencyLimitMessage), false},
      // The budget refuses in every following case until its own row: the
      // configuration walls come first.
      {"no upstream", [&] {
         srv_->SetBudgetGuard(guard.get());
         ASSERT_TRUE(srv_->UpdateUpstream("", "sk"));
       },
       [&] {}, 503, "gateway_not_configured", std::string(kNotConfiguredMessage), false},
      {"no user token", [&] { ASSERT_TRUE(srv_->UpdateUpstream(up_.url(), "")); }, [&] {}, 402, "no_balance",
       std::string(kNoBalanceMessage), false},
      {"budget", [&] { ASSERT_TRUE(srv_->UpdateUpstream(up_.url(), "sk")); },
       [&] { srv_->SetBudgetGuard(nullptr); }, 429, "spend_cap_reached", "", true},
      {"dlp", [&] { srv_->dlpScreen().SetDLPScanner(dlpScanner.get()); },
       [&] { srv_->dlpScreen().SetDLPScanner(nullptr); }, 451, "dlp_blocked", "", true},
      {"all upstreams failed", [&] { ASSERT_TRUE(srv_->UpdateUpstream("http://127.0.0.1:1", "sk")); }, [&] {}, 502,
       "upstream_error", "", true},
  };
  const std::string secret = R"({"model":"m","messages":[{"role":"user","content":"-----BEGIN PRIVATE KEY-----"}]})";
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = records().size();
    const int64_t counted = srv_->totalReqs().load();
    c.arrange();
    auto w = post(c.name == "dlp" ? secret : kChat);
    c.undo();
    EXPECT_EQ(srv_->totalReqs().load() - counted, c.name == "no slot" ? 0 : 1);
    EXPECT_EQ(srv_->activeReqs().load(), 0);
    EXPECT_EQ(w.code(), c.status);
    json e = errorOf(w);
    EXPECT_EQ(e["error"]["code"], c.code) << w.body();
    EXPECT_EQ(e["error"]["type"], c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(e["error"]["message"], c.message);
    }
    EXPECT_EQ(records().size(), before + (c.recorded ? 1 : 0));
  }
  auto recs = records();
  ASSERT_GE(recs.size(), 3u);
  EXPECT_THAT(recs[recs.size() - 3].ErrorMessage, HasSubstr("session"));
  EXPECT_EQ(recs[recs.size() - 2].Model, "");  // the DLP record names no model
  EXPECT_EQ(recs.back().StatusCode, 502);
  EXPECT_TRUE(up_.got().empty());
}

TEST_F(ChatTest, DeclaredOversizeBodyIsRefusedUnread) {
  auto req = NewRequest("POST", "/v1/chat/completions", "", {{"Authorization", "Bearer " + app_.token}});
  req.content_length = static_cast<int64_t>(kMaxRequestBody) + 1;  // refused unread
  auto w = Serve(req);
  EXPECT_EQ(w.code(), 413);
  json e = errorOf(w);
  EXPECT_EQ(e["error"]["code"], "request_too_large");
  EXPECT_EQ(e["error"]["type"], "invalid_request_error");
  EXPECT_EQ(e["error"]["message"], Sprintf(kBodyLimitMessageFormat, 128));
  EXPECT_TRUE(records().empty());
}

TEST_F(ChatTest, ForwardsOnlyListedHeadersAndReturnsOnlyListedOnes) {
  up_.handle([](const testing::Got&, size_t, http::ResponseWriter& w) {
    w.header().Set("X-Ratelimit-Remaining-Tokens", "99");
    w.header().Set("Set-Cookie", "up=1");
    w.header().Set("X-Internal", "secret");
    reply(w, 200, R"({"model":"gpt-4o-2024","choices":[],"usage":{"prompt_tokens":9,"completion_tokens":2}})");
  });
  auto w = post(kChat, {{"User-Agent", "claude-cli/2.0"},
                        {"Cookie", "c=1"},
                        {"X-Stainless-Os", "Linux"},
                        {"X-Request-Id", "client-7"}},
                "/v1/chat/completions?trace=1");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(w.result_header().Get("X-Ratelimit-Remaining-Tokens"), "99");
  EXPECT_EQ(w.result_header().Get("Set-Cookie"), "");
  EXPECT_EQ(w.result_header().Get("X-Internal"), "");
  auto seen = up_.got();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/chat/completions?trace=1");
  EXPECT_EQ(seen[0].body, kChat);
  EXPECT_EQ(seen[0].header.Get("Cookie"), "");
  EXPECT_EQ(seen[0].header.Get("Authorization"), "Bearer sk-upstream");  // never the client's token
  EXPECT_EQ(seen[0].header.Get("X-Stainless-Os"), "Linux");
  EXPECT_EQ(seen[0].header.Get("User-Agent"), "claude-cli/2.0");
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Model, "gpt-4o-2024");
  EXPECT_EQ(recs[0].ServedBy, "primary");
  EXPECT_EQ(recs[0].TokensIn, 9);
  EXPECT_EQ(recs[0].ID, "client-7");
}

TEST_F(ChatTest, StreamAsksForUsageAndMetersIt) {
  up_.handle([](const testing::Got&, size_t, http::ResponseWriter& w) {
    w.header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    (void)w.Write("data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"hi\"},\"finish_reason\":\"\"}]}\n\n");
    (void)w.Flush();
    (void)w.Write("data: {\"choices\":[],\"usage\":{\"prompt_tokens\":4,\"completion_tokens\":1}}\n\ndata: [DONE]\n\n");
  });
  auto w = post(R"({"model":"gpt-4o","stream":true,"messages":[{"role":"user","content":"a<b"}]})");
  ASSERT_EQ(w.code(), 200);
  EXPECT_THAT(w.body(), HasSubstr("\"finish_reason\":null"));
  auto seen = up_.got();
  ASSERT_EQ(seen.size(), 1u);
  json sent = json::parse(seen[0].body);
  EXPECT_EQ(sent["stream_options"]["include_usage"], true);
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(recs[0].Streaming);
  EXPECT_EQ(recs[0].TokensOut, 1);
}

TEST_F(ChatTest, RejectedBodyIsRelayedWholeOrNormalised) {
  // Longer than the 4 KiB an inspection once kept, and still valid JSON.
  const std::string big = R"({"error":{"message":")" + std::string(10000, 'x') + R"(","type":"invalid_request_error"}})";
  up_.handle([&](const testing::Got&, size_t, http::ResponseWriter& w) {
    w.header().Set("X-Request-Id", "up-400");
    reply(w, 400, big);
  });
  auto w = post(kChat);
  EXPECT_EQ(w.code(), 400);
  EXPECT_EQ(w.body(), big);
  EXPECT_EQ(w.result_header().Get("X-Request-Id"), "up-400");
  ASSERT_EQ(records().size(), 1u);
  EXPECT_EQ(records()[0].ErrorMessage, big);
  EXPECT_EQ(records()[0].StatusCode, 400);  // the status the client was sent

  up_.handle([](const testing::Got&, size_t, http::ResponseWriter& w) {
    reply(w, 400, R"({"error":{"message":"This model's maximum context length is 128000 tokens"}})");
  });
  w = post(kChat);
  EXPECT_EQ(w.code(), 400);
  json e = errorOf(w);
  EXPECT_EQ(e["error"]["code"], "context_length_exceeded");
  EXPECT_EQ(e["error"]["type"], "invalid_request_error");
  EXPECT_EQ(e["error"]["message"], "This model's maximum context length is 128000 tokens");
}

TEST_F(ChatTest, ThinkingBudgetComplaintIsResentOnce) {
  const std::string complaint = R"({"error":{"message":"thinking.budget_tokens must be less than max_tokens"}})";
  struct Case {
    std::string name;
    int secondStatus;
    int wantStatus;
    size_t wantCalls;
  } cases[] = {{"resend succeeds", 200, 200, 2}, {"resend refused again", 400, 400, 2}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Upstream up;
    ASSERT_TRUE(srv_->UpdateUpstream(up.url(), "sk"));
    up.handle([&](const testing::Got&, size_t i, http::ResponseWriter& w) {
      if (i == 0) return reply(w, 400, complaint);
      reply(w, c.secondStatus, c.secondStatus == 200 ? R"({"choices":[],"usage":{"prompt_tokens":3}})" : complaint);
    });
    auto w = post(R"({"model":"claude-x","max_tokens":8000,"thinking":{"type":"enabled","budget_tokens":10000}})");
    EXPECT_EQ(w.code(), c.wantStatus);
    auto seen = up.got();
    ASSERT_EQ(seen.size(), c.wantCalls);
    EXPECT_EQ(seen[1].body, R"({"max_tokens":32001,"model":"claude-x","thinking":{"budget_tokens":10000,"type":"enabled"}})");
    EXPECT_EQ(records().back().StatusCode, c.wantStatus);  // both relayed and metered as answers
  }
  // Nothing to change: no resend, the 400 is relayed.
  testing::Upstream up;
  ASSERT_TRUE(srv_->UpdateUpstream(up.url(), "sk"));
  up.handle([&](const testing::Got&, size_t, http::ResponseWriter& w) { reply(w, 400, complaint); });
  auto w = post(R"({"model":"claude-x","max_tokens":40000,"thinking":{"budget_tokens":16000}})");
  EXPECT_EQ(w.code(), 400);
  EXPECT_EQ(up.got().size(), 1u);
}

// A channel serves on its own: neither the configured upstream nor its key is
// needed, and an empty upstream never joins the chain as a last resort.
TEST_F(ChatTest, ChannelServesWithoutThePrimaryUpstream) {
  ASSERT_TRUE(srv_->UpdateUpstream("", ""));
  srv_->SetRelayRouter(testing::PickRouter::One(up_.url(), "a", "chan-a", "sk-chan", "rule:fast"));
  up_.handle([](const testing::Got&, size_t, http::ResponseWriter& w) {
    reply(w, 200, R"({"model":"m","choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2}})");
  });
  EXPECT_EQ(post(kChat).code(), 200);
  ASSERT_EQ(up_.got().size(), 1u);
  EXPECT_EQ(up_.got()[0].header.Get("Authorization"), "Bearer sk-chan");
  EXPECT_EQ(records().back().ServedBy, "chan-a");

  up_.handle([](const testing::Got&, size_t, http::ResponseWriter& w) { reply(w, 500, R"({"error":"down"})"); });
  auto failed = post(kChat);
  EXPECT_NE(failed.code(), 200);
  EXPECT_NE(failed.code(), 503) << failed.body();
  EXPECT_EQ(records().back().ServedBy.find("primary"), std::string::npos);

  srv_->SetRelayRouter(nullptr);
  auto bare = post(kChat);
  EXPECT_EQ(bare.code(), 503);
  EXPECT_EQ(errorOf(bare)["error"]["message"], std::string(kNotConfiguredMessage));
}

TEST_F(ChatTest, ModelListGetHasNoBodyHints) {
  auto router = testing::PickRouter::One(up_.url(), "a", "chan-a", "sk-chan", "rule:fast");
  srv_->SetRelayRouter(router);
  std::vector<std::string> observed;
  srv_->SetContextObserver([&](std::string_view tool, std::string_view) { observed.emplace_back(tool); });
  up_.handle([](const testing::Got&, size_t, http::ResponseWriter& w) { reply(w, 200, R"({"object":"list","data":[]})"); });
  auto w = post("", {{"User-Agent", "curl/8"}}, "/v1/models?limit=2", "GET");
  EXPECT_EQ(w.code(), 200);
  EXPECT_TRUE(observed.empty());
  ASSERT_EQ(router->hints.size(), 1u);
  EXPECT_EQ(router->hints[0].EstimatedInputTokens, 0);
  EXPECT_FALSE(router->hints[0].HasTools);
  EXPECT_FALSE(router->hints[0].NewTurn);
  auto seen = up_.got();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/v1/models?limit=2");
  EXPECT_EQ(seen[0].header.Get("Authorization"), "Bearer sk-chan");

  auto chat = post(R"({"model":"m","tools":[{"type":"function"}],"messages":[{"role":"user","content":"x"}]})",
                   {{"User-Agent", "Zero-Claw/1.0"}});
  EXPECT_EQ(chat.code(), 200);
  ASSERT_EQ(router->hints.size(), 2u);
  EXPECT_TRUE(router->hints[1].HasTools);
  EXPECT_TRUE(router->hints[1].NewTurn);
  EXPECT_GT(router->hints[1].EstimatedInputTokens, 0);
  EXPECT_EQ(observed, std::vector<std::string>{"zeroclaw"});
  auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].MatchedBy, "rule:fast");
  EXPECT_EQ(recs[1].ServedBy, "chan-a");
}

// The JSON of each export a loopback OTLP collector was sent on one path.
std::vector<json> postsTo(testing::Upstream& col, std::string_view path) {
  std::vector<json> out;
  for (const auto& g : col.got()) {
    if (g.path == path) out.push_back(json::parse(g.body, nullptr, false));
  }
  return out;
}

std::map<std::string, json> attrsOf(const json& list) {
  std::map<std::string, json> m;
  for (const auto& a : list) m[a["key"].get<std::string>()] = a["value"];
  return m;
}

TEST_F(ChatTest, RoutedRequestReachesTheCollector) {
  testing::Upstream col;
  col.json(200, "{}");
  auto built = obs::New("", "1.0.0", col.addr(), {});
  ASSERT_TRUE(built) << built.error().message();
  srv_->SetObserver(built->recorder);
  srv_->SetRelayRouter(testing::PickRouter::One(up_.url(), "a", "chan-a", "sk-chan", "rule:fast"));
  up_.handle([](const testing::Got&, size_t, http::ResponseWriter& w) {
    reply(w, 200, R"({"model":"m","choices":[],"usage":{"prompt_tokens":120,"completion_tokens":30}})");
  });
  EXPECT_EQ(post(kChat).code(), 200);
  srv_->SetRelayRouter(nullptr);
  ASSERT_TRUE(srv_->UpdateUpstream("http://127.0.0.1:1", "sk"));
  EXPECT_EQ(post(kChat).code(), 502);
  ASSERT_TRUE(built->shutdown(5000ms));

  auto traces = postsTo(col, "/v1/traces");
  ASSERT_FALSE(traces.empty());
  std::vector<json> spans;
  for (auto& t : traces) {
    for (auto& s : t["resourceSpans"][0]["scopeSpans"][0]["spans"]) spans.push_back(s);
  }
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0]["name"], "gen_ai.chat");
  auto a = attrsOf(spans[0]["attributes"]);
  EXPECT_EQ(a["kavra.relay.matched_by"]["stringValue"], "rule:fast");
  EXPECT_EQ(a["server.address"]["stringValue"], "chan-a");
  EXPECT_EQ(spans[1]["status"]["code"], 2);

  auto metrics = postsTo(col, "/v1/metrics");
  ASSERT_FALSE(metrics.empty());
  const json& ms = metrics.back()["resourceMetrics"][0]["scopeMetrics"][0]["metrics"];
  std::map<std::string, double> tokens;
  std::map<std::string, std::string> byStatus;
  for (const auto& m : ms) {
    if (m["name"] == "gen_ai.client.token.usage") {
      for (const auto& p : m["histogram"]["dataPoints"]) {
        tokens[attrsOf(p["attributes"])["gen_ai.token.type"]["stringValue"]] = p["sum"];
      }
    }
    if (m["name"] == "gen_ai.client.requests") {
      for (const auto& p : m["sum"]["dataPoints"]) {
        byStatus[attrsOf(p["attributes"])["http.response.status_code"]["intValue"]] = p["asInt"];
      }
    }
  }
  EXPECT_EQ(tokens, (std::map<std::string, double>{{"input", 120.0}, {"output", 30.0}}));
  EXPECT_EQ(byStatus, (std::map<std::string, std::string>{{"200", "1"}, {"502", "1"}}));
}

// A request still in flight when the gateway stops books its failure (which
// takes the server's lock) and gets its answer; the stop then ends cleanly
// instead of waiting out its limit.
TEST_F(ChatTest, StopLetsARequestInFlightFinish) {
  std::promise<void> arrived, release;
  auto released = release.get_future().share();
  std::once_flag once;
  up_.answer([&](const testing::Got&, size_t) {
    std::call_once(once, [&] { arrived.set_value(); });
    released.wait();
    return testing::Answer{400, R"({"error":{"message":"bad request","type":"invalid_request_error"}})"};
  });
  http::ServerOptions probeOpts;
  probeOpts.handler = [](http::Request&, http::ResponseWriter&) {};
  http::Server probe(probeOpts);
  ASSERT_TRUE(probe.Listen());
  const int port = probe.Port();
  (void)probe.Shutdown(100ms);
  Config c = srv_->GetConfig();
  c.Port = port;
  ASSERT_TRUE(srv_->SaveConfig(c));
  std::stop_source app;
  ASSERT_TRUE(srv_->Start(app.get_token()));

  auto answered = std::async(std::launch::async, [&] {
    http::ClientRequest req;
    req.method = "POST";
    req.url = Sprintf("http://127.0.0.1:%d/v1/chat/completions", port);
    req.header.Set("Authorization", "Bearer " + app_.token);
    req.header.Set("Content-Type", "application/json");
    req.body = kChat;
    req.timeout = 30s;
    auto resp = http::Client().Do(req);
    return resp ? (*resp)->status : -1;
  });
  ASSERT_EQ(arrived.get_future().wait_for(30s), std::future_status::ready);

  auto stopped = std::async(std::launch::async, [&] { return srv_->Stop(); });
  // The listener closes first; then the upstream answers.
  auto refused = [&] {
    http::ClientRequest req;
    req.url = Sprintf("http://127.0.0.1:%d/health", port);
    req.timeout = 1s;
    return !http::Client().Do(req);
  };
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!refused() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(refused());
  release.set_value();

  auto result = stopped.get();
  EXPECT_TRUE(result) << result.error().message();
  EXPECT_EQ(answered.get(), 400);
  EXPECT_FALSE(srv_->Status().Running);
}

}  // namespace
}  // namespace deck::gateway
