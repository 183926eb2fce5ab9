#include "gateway/chat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "appreg/appreg.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "budget/budget.h"
#include "dlp/scanner.h"
#include "gateway/appauth.h"
#include "gateway/errors.h"
#include "gateway/relay.h"
#include "gateway/routes.h"
#include "gateway/server.h"
#include "gateway/testenv_test.h"
#include "gateway/upstream.h"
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

// What the fake upstream saw of one request.
struct Seen {
  std::string method, target, body;
  http::Header header;
};

// A loopback upstream whose answer is a function of the request number.
class fakeUpstream {
 public:
  using Answer = std::function<void(int n, const Seen& seen, http::ResponseWriter& w)>;
  fakeUpstream() {
    http::ServerOptions o;
    o.handler = [this](http::Request& r, http::ResponseWriter& w) {
      Seen s{r.method, r.target, r.ReadBody(size_t{256} << 20).value_or(""), r.header};
      int n;
      Answer a;
      {
        std::lock_guard l(mu_);
        seen_.push_back(s);
        n = static_cast<int>(seen_.size());
        a = answer_;
      }
      a(n, s, w);
    };
    srv_ = std::make_unique<http::Server>(std::move(o));
    EXPECT_TRUE(srv_->Start());
  }
  ~fakeUpstream() { (void)srv_->Shutdown(2s); }
  std::string url() const { return "http://" + srv_->Addr(); }
  void answer(Answer a) {
    std::lock_guard l(mu_);
    answer_ = std::move(a);
  }
  std::vector<Seen> seen() {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  Answer answer_ = [](int, const Seen&, http::ResponseWriter& w) { w.WriteHeader(200); };
  std::vector<Seen> seen_;
  std::unique_ptr<http::Server> srv_;
};

void reply(http::ResponseWriter& w, int status, std::string body, std::string type = "application/json") {
  w.header().Set("Content-Type", type);
  w.WriteHeader(status);
  (void)w.Write(body);
}

// A router that always picks the fake upstream as channel "chan-a".
class fixedRouter final : public RelayRouter {
 public:
  explicit fixedRouter(std::string url) : url_(std::move(url)) {}
  bool IsActive() const override { return true; }
  Result<relay::PickResult> Pick(std::string_view, const relay::PickHint& hint) override {
    std::lock_guard l(mu);
    hints.push_back(hint);
    relay::PickResult r;
    relay::RelayEndpoint ep;
    ep.ID = "a";
    ep.Name = "chan-a";
    ep.URL = url_;
    ep.APIKey = "sk-chan";
    r.Ordered.push_back(ep);
    r.MatchedBy = "rule:fast";
    return r;
  }
  void ReportUsage(std::string_view, std::string_view, const relay::UsageInfo&) override {}
  void ForgetSession(std::string_view, std::string_view) override {}
  std::mutex mu;
  std::vector<relay::PickHint> hints;

 private:
  std::string url_;
};

class ChatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Use("u");
    savedUp_ = upstreamTimings();
    upstreamTimings().sleep = [](const std::stop_token&, std::chrono::nanoseconds) -> Result<void> { return {}; };
    opened_ = appreg::NewRegistry(dir_.path());
    auto app = opened_.registry->Register("probe", "", "");
    ASSERT_TRUE(app);
    token_ = app->token;
    auto store = metering::NewStore(dir_.path(), {.timer_period = std::chrono::milliseconds(0)});
    ASSERT_TRUE(store);
    meter_ = std::move(*store);
    srv_ = Server::NewServer(dir_.path(), opened_.registry.get(), meter_.get());
    srv_->SetAuthHooks(bearerHooks());
    srv_->SetRoadHandlers(DefaultRoads(*srv_));
    mux_ = registerRoutes(*srv_);
    ASSERT_TRUE(srv_->UpdateUpstream(up_.url() + "/v1/", "sk-upstream"));
  }
  void TearDown() override { upstreamTimings() = savedUp_; }

  http::ResponseRecorder post(std::string body, std::vector<std::pair<std::string, std::string>> headers = {},
                              std::string target = "/v1/chat/completions", std::string method = "POST") {
    http::Request req;
    req.method = method;
    req.target = target;
    auto q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.raw_query = target.substr(q + 1);
    req.host = "127.0.0.1";
    req.header.Set("Authorization", "Bearer " + token_);
    req.header.Set("Content-Type", "application/json");
    for (auto& [k, v] : headers) req.header.Set(k, v);
    req.SetBody(std::move(body));
    http::ResponseRecorder w;
    mux_(req, w);
    return w;
  }
  std::vector<metering::Record> records() {
    auto r = meter_->RecentRecords(50);
    return r;
  }

  testing::UserEnv env_;
  testutil::TempDir dir_;
  UpstreamTimings savedUp_;
  fakeUpstream up_;
  appreg::Opened opened_;
  std::string token_;
  std::unique_ptr<metering::Store> meter_;
  std::unique_ptr<Server> srv_;
  http::ServeMux mux_;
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
  EXPECT_TRUE(up_.seen().empty());
}

TEST_F(ChatTest, DeclaredOversizeBodyIsRefusedUnread) {
  http::Request req;
  req.method = "POST";
  req.target = req.path = "/v1/chat/completions";
  req.host = "127.0.0.1";
  req.header.Set("Authorization", "Bearer " + token_);
  req.SetBody("");
  req.content_length = static_cast<int64_t>(kMaxRequestBody) + 1;  // refused unread
  http::ResponseRecorder w;
  mux_(req, w);
  EXPECT_EQ(w.code(), 413);
  json e = errorOf(w);
  EXPECT_EQ(e["error"]["code"], "request_too_large");
  EXPECT_EQ(e["error"]["type"], "invalid_request_error");
  EXPECT_EQ(e["error"]["message"], Sprintf(kBodyLimitMessageFormat, 128));
  EXPECT_TRUE(records().empty());
}

TEST_F(ChatTest, ForwardsOnlyListedHeadersAndReturnsOnlyListedOnes) {
  up_.answer([](int, const Seen&, http::ResponseWriter& w) {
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
  auto seen = up_.seen();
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
  up_.answer([](int, const Seen&, http::ResponseWriter& w) {
    w.header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    (void)w.Write("data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"hi\"},\"finish_reason\":\"\"}]}\n\n");
    (void)w.Flush();
    (void)w.Write("data: {\"choices\":[],\"usage\":{\"prompt_tokens\":4,\"completion_tokens\":1}}\n\ndata: [DONE]\n\n");
  });
  auto w = post(R"({"model":"gpt-4o","stream":true,"messages":[{"role":"user","content":"a<b"}]})");
  ASSERT_EQ(w.code(), 200);
  EXPECT_THAT(w.body(), HasSubstr("\"finish_reason\":null"));
  auto seen = up_.seen();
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
  up_.answer([&](int, const Seen&, http::ResponseWriter& w) {
    w.header().Set("X-Request-Id", "up-400");
    reply(w, 400, big);
  });
  auto w = post(kChat);
  EXPECT_EQ(w.code(), 400);
  EXPECT_EQ(w.body(), big);
  EXPECT_EQ(w.result_header().Get("X-Request-Id"), "up-400");
  ASSERT_EQ(records().size(), 1u);
  EXPECT_EQ(records()[0].ErrorMessage, big);
  EXPECT_EQ(records()[0].StatusCode, 502);

  up_.answer([](int, const Seen&, http::ResponseWriter& w) {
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
    fakeUpstream up;
    ASSERT_TRUE(srv_->UpdateUpstream(up.url(), "sk"));
    up.answer([&](int n, const Seen&, http::ResponseWriter& w) {
      if (n == 1) return reply(w, 400, complaint);
      reply(w, c.secondStatus, c.secondStatus == 200 ? R"({"choices":[],"usage":{"prompt_tokens":3}})" : complaint);
    });
    auto w = post(R"({"model":"claude-x","max_tokens":8000,"thinking":{"type":"enabled","budget_tokens":10000}})");
    EXPECT_EQ(w.code(), c.wantStatus);
    auto seen = up.seen();
    ASSERT_EQ(seen.size(), c.wantCalls);
    EXPECT_EQ(seen[1].body, R"({"max_tokens":32001,"model":"claude-x","thinking":{"budget_tokens":10000,"type":"enabled"}})");
    EXPECT_EQ(records().back().StatusCode, c.wantStatus);  // both relayed and metered as answers
  }
  // Nothing to change: no resend, the 400 is relayed.
  fakeUpstream up;
  ASSERT_TRUE(srv_->UpdateUpstream(up.url(), "sk"));
  up.answer([&](int, const Seen&, http::ResponseWriter& w) { reply(w, 400, complaint); });
  auto w = post(R"({"model":"claude-x","max_tokens":40000,"thinking":{"budget_tokens":16000}})");
  EXPECT_EQ(w.code(), 400);
  EXPECT_EQ(up.seen().size(), 1u);
}

TEST_F(ChatTest, ModelListGetHasNoBodyHints) {
  auto router = std::make_shared<fixedRouter>(up_.url());
  srv_->SetRelayRouter(router);
  std::vector<std::string> observed;
  srv_->SetContextObserver([&](std::string_view tool, std::string_view) { observed.emplace_back(tool); });
  up_.answer([](int, const Seen&, http::ResponseWriter& w) { reply(w, 200, R"({"object":"list","data":[]})"); });
  auto w = post("", {{"User-Agent", "curl/8"}}, "/v1/models?limit=2", "GET");
  EXPECT_EQ(w.code(), 200);
  EXPECT_TRUE(observed.empty());
  ASSERT_EQ(router->hints.size(), 1u);
  EXPECT_EQ(router->hints[0].EstimatedInputTokens, 0);
  EXPECT_FALSE(router->hints[0].HasTools);
  EXPECT_FALSE(router->hints[0].NewTurn);
  auto seen = up_.seen();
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

// A loopback OTLP collector keeping the JSON of each export.
class fakeCollector {
 public:
  fakeCollector() {
    http::ServerOptions o;
    o.handler = [this](http::Request& r, http::ResponseWriter& w) {
      auto body = r.ReadBody(1 << 24);
      std::lock_guard l(mu_);
      posts_.emplace_back(r.path, json::parse(body.value_or("null"), nullptr, false));
      w.WriteHeader(200);
      (void)w.Write("{}");
    };
    srv_ = std::make_unique<http::Server>(std::move(o));
    EXPECT_TRUE(srv_->Start());
  }
  ~fakeCollector() { (void)srv_->Shutdown(2s); }
  std::string addr() const { return srv_->Addr(); }
  std::vector<json> posts(std::string_view path) {
    std::lock_guard l(mu_);
    std::vector<json> out;
    for (auto& [p, b] : posts_) {
      if (p == path) out.push_back(b);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, json>> posts_;
  std::unique_ptr<http::Server> srv_;
};

std::map<std::string, json> attrsOf(const json& list) {
  std::map<std::string, json> m;
  for (const auto& a : list) m[a["key"].get<std::string>()] = a["value"];
  return m;
}

TEST_F(ChatTest, RoutedRequestReachesTheCollector) {
  fakeCollector col;
  auto built = obs::New("", "1.0.0", col.addr(), {});
  ASSERT_TRUE(built) << built.error().message();
  srv_->SetObserver(built->recorder);
  srv_->SetRelayRouter(std::make_shared<fixedRouter>(up_.url()));
  up_.answer([](int, const Seen&, http::ResponseWriter& w) {
    reply(w, 200, R"({"model":"m","choices":[],"usage":{"prompt_tokens":120,"completion_tokens":30}})");
  });
  EXPECT_EQ(post(kChat).code(), 200);
  srv_->SetRelayRouter(nullptr);
  ASSERT_TRUE(srv_->UpdateUpstream("http://127.0.0.1:1", "sk"));
  EXPECT_EQ(post(kChat).code(), 502);
  ASSERT_TRUE(built->shutdown(5000ms));

  auto traces = col.posts("/v1/traces");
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

  auto metrics = col.posts("/v1/metrics");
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

}  // namespace
}  // namespace deck::gateway
