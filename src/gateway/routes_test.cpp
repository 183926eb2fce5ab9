#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "appreg/appreg.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "gateway/appauth.h"
#include "gateway/routes.h"
#include "gateway/server.h"
#include "gateway/testenv_test.h"

namespace deck::gateway {
namespace {

namespace http = platform::http;
using Json = nlohmann::json;

// Stand-ins for the request helpers: they make visible which writer ran with what.
AuthHooks FakeHooks() {
  AuthHooks h;
  h.extractClientToken = [](const http::Request& r) {
    std::string a = r.header.Get("Authorization");
    return HasPrefix(a, "Bearer ") ? std::string(TrimSpace(a.substr(7))) : std::string();
  };
  h.isGeminiPath = [](std::string_view p) {
    return HasPrefix(p, "/v1beta/") && p.find("/models/") != std::string_view::npos &&
           p.find(':') != std::string_view::npos;
  };
  h.writeOpenAIError = [](http::ResponseWriter& w, int status, std::string_view code, std::string_view msg) {
    w.WriteHeader(status);
    (void)w.Write(Json{{"shape", "openai"}, {"code", code}, {"message", msg}}.dump());
  };
  h.writeGeminiError = [](http::ResponseWriter& w, int status, std::string_view msg) {
    w.WriteHeader(status);
    (void)w.Write(Json{{"shape", "gemini"}, {"message", msg}}.dump());
  };
  h.generateRequestID = [] { return std::string("0123456789abcdef"); };
  return h;
}

class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Use("alice");
    opened_ = appreg::NewRegistry(dir_.path());
    auto app = opened_.registry->Register("probe", "", "");
    ASSERT_TRUE(app);
    app_ = *app;
    server_ = Server::NewServer(dir_.path(), opened_.registry.get(), nullptr);
    mux_ = registerRoutes(*server_);
  }

  http::ResponseRecorder Do(std::string target, std::vector<std::pair<std::string, std::string>> headers = {},
                            std::string host = "127.0.0.1") {
    http::Request req;
    req.method = "GET";
    req.target = target;
    auto q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.raw_query = target.substr(q + 1);
    req.host = host;
    for (auto& [k, v] : headers) req.header.Add(k, v);
    req.SetBody("");
    http::ResponseRecorder w;
    mux_(req, w);
    return w;
  }

  testing::UserEnv env_;
  testutil::TempDir dir_;
  appreg::Opened opened_;
  appreg::App app_;
  std::unique_ptr<Server> server_;
  http::ServeMux mux_;
};

TEST_F(RoutesTest, HealthAndStatusAnswerWithoutToken) {
  auto w = Do("/health");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), "{\"running\":false,\"status\":\"ok\",\"uptime\":0}\n");
  EXPECT_EQ(w.result_header().Get("Content-Type"), "application/json");

  SetSourceVersion(" v1.2.3 ");
  ASSERT_TRUE(opened_.registry->SetConnected(app_.id, true));
  w = Do("/deck/v1/status");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), "{\"connectedApps\":1,\"port\":19090,\"running\":false,\"totalRequests\":0}\n");
  std::string url = w.result_header().Get("X-Source-Code");
  EXPECT_TRUE(HasSuffix(url, "/tree/v1.2.3")) << url;
  EXPECT_EQ(w.result_header().Get("Link"), "<" + url + ">; rel=\"license\"; title=\"AGPL-3.0 Corresponding Source\"");
  // Only the status route carries them.
  EXPECT_EQ(Do("/health").result_header().Get("X-Source-Code"), "");
}

TEST_F(RoutesTest, EveryRouteRefusesForeignHosts) {
  const std::vector<std::pair<std::string, std::string>> token = {{"Authorization", "Bearer " + app_.token}};
  for (const char* host : {"evil.example", "evil.example:19090", "127.0.0.1.evil.example", "localhost:1"}) {
    for (const char* path : {"/health", "/deck/v1/status", "/deck/v1/balance", "/v1/chat/completions", "/v1/models",
                             "/v1/messages", "/v1/responses", "/v1beta/models/g:generateContent?key=k",
                             "/deck/v1/models"}) {
      // Even with a valid token: a page behind a rebound name must not use it.
      auto w = Do(path, token, host);
      EXPECT_EQ(w.code(), 403) << host << path;
      EXPECT_EQ(w.body().find("running"), std::string::npos);
    }
  }
  EXPECT_NE(Do("/v1/models", token).code(), 403);
  EXPECT_TRUE(IsLoopbackHost("localhost", 19090));
  EXPECT_TRUE(IsLoopbackHost("LOCALHOST:19090", 19090));
  EXPECT_TRUE(IsLoopbackHost("127.0.0.1:19090", 19090));
  EXPECT_FALSE(IsLoopbackHost("127.0.0.1:19091", 19090));
  EXPECT_FALSE(IsLoopbackHost("", 19090));
}

TEST_F(RoutesTest, BalanceAnswers) {
  auto w = Do("/deck/v1/balance");
  EXPECT_EQ(w.code(), 503);
  EXPECT_EQ(w.body(), "{\"error\":\"login required or billing unavailable\"}\n");

  // A provider that has no billing to ask answers like no provider at all.
  server_->SetBalanceProvider([](const CallContext&) -> Result<nlohmann::ordered_json> {
    return Fail(Errorf("%w: user token not configured", ErrBalanceUnavailable()));
  });
  EXPECT_EQ(Do("/deck/v1/balance").code(), 503);
  EXPECT_EQ(Do("/deck/v1/balance").body(), "{\"error\":\"login required or billing unavailable\"}\n");

  server_->SetBalanceProvider([](const CallContext& ctx) -> Result<nlohmann::ordered_json> {
    EXPECT_LE(ctx.deadline - std::chrono::steady_clock::now(), std::chrono::seconds(5));
    return Fail("billing said no");
  });
  w = Do("/deck/v1/balance");
  EXPECT_EQ(w.code(), 502);
  EXPECT_EQ(w.body(), "{\"error\":\"balance query failed: billing said no\"}\n");

  // A failure once the call's context ended (deadline passed or client gone) is a timeout.
  server_->SetBalanceProvider([](const CallContext&) -> Result<nlohmann::ordered_json> { return Fail("late"); });
  {
    http::Request req;
    req.method = "GET";
    req.target = req.path = "/deck/v1/balance";
    req.host = "localhost";
    std::stop_source gone;
    gone.request_stop();
    req.SetStopToken(gone.get_token());
    http::ResponseRecorder rec;
    mux_(req, rec);
    EXPECT_EQ(rec.code(), 504);
    EXPECT_EQ(rec.body(), "{\"error\":\"balance query failed: late\"}\n");
  }

  server_->SetBalanceProvider([](const CallContext&) -> Result<nlohmann::ordered_json> {
    return nlohmann::ordered_json{{"quota", 10}, {"username", "amy"}};
  });
  w = Do("/deck/v1/balance");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), "{\"quota\":10,\"username\":\"amy\"}\n");
}

TEST_F(RoutesTest, AuthenticationShapesAndRequestMeta) {
  server_->SetAuthHooks(FakeHooks());
  std::shared_ptr<RequestMeta> seen;
  const http::Request* seen_req = nullptr;
  RoadHandlers roads;
  roads.handleProxy = [&](http::Request& r, http::ResponseWriter& w) {
    seen = getMeta(r);
    seen_req = &r;
    w.WriteHeader(200);
  };
  roads.handleGemini = roads.handleProxy;
  server_->SetRoadHandlers(roads);

  struct Case {
    std::string path;
    std::string auth;
    std::string shape;
    std::string code;
    std::string message;
  } cases[] = {
      {"/v1/chat/completions", "", "openai", "missing_api_key", std::string(kMissingKeyOpenAI)},
      {"/v1/chat/completions", "bearer " + app_.token, "openai", "missing_api_key", std::string(kMissingKeyOpenAI)},
      {"/v1beta/models/gemini-x:generateContent", "", "gemini", "", std::string(kMissingKeyGemini)},
      {"/v1beta/models", "", "openai", "missing_api_key", std::string(kMissingKeyOpenAI)},
      {"/v1/chat/completions", "Bearer nope", "openai", "invalid_api_key", std::string(kInvalidKey)},
      {"/v1beta/models/g:streamGenerateContent", "Bearer nope", "gemini", "", std::string(kInvalidKey)},
      {"/deck/v1/models", "", "openai", "missing_api_key", std::string(kMissingKeyOpenAI)},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    if (!c.auth.empty()) h.emplace_back("Authorization", c.auth);
    auto w = Do(c.path, h);
    EXPECT_EQ(w.code(), 401) << c.path << " " << c.auth;
    auto body = Json::parse(w.body());
    EXPECT_EQ(body["shape"], c.shape) << c.path;
    EXPECT_EQ(body["message"], c.message) << c.path;
    if (!c.code.empty()) {
      EXPECT_EQ(body["code"], c.code) << c.path;
    }
    EXPECT_EQ(seen, nullptr) << c.path;
  }
  // The Messages route refuses in Anthropic's shape, naming the header its clients send.
  const std::pair<std::string, std::string_view> anthropicCases[] = {{"", kMissingKeyAnthropic},
                                                                     {"Bearer nope", kInvalidKey}};
  for (const auto& [auth, message] : anthropicCases) {
    std::vector<std::pair<std::string, std::string>> h;
    if (!auth.empty()) h.emplace_back("Authorization", auth);
    auto w = Do("/v1/messages", h);
    EXPECT_EQ(w.code(), 401) << auth;
    auto body = Json::parse(w.body());
    EXPECT_EQ(body["type"], "error") << auth;
    EXPECT_EQ(body["error"]["type"], "authentication_error") << auth;
    EXPECT_EQ(body["error"]["message"], std::string(message)) << auth;
    EXPECT_EQ(seen, nullptr);
  }

  auto w = Do("/v1/chat/completions", {{"Authorization", "Bearer " + app_.token},
                                       {"Idempotency-Key", " idem-1 "},
                                       {"X-Request-Id", "rid"}});
  EXPECT_EQ(w.code(), 200);
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->AppID, app_.id);
  EXPECT_EQ(seen->RequestID, "idem-1");
  EXPECT_FALSE(seen->StartTime.IsZero());
  EXPECT_EQ(getMeta(*seen_req), nullptr);  // gone once the handler returned

  seen.reset();
  Do("/v1/models/x", {{"Authorization", "Bearer " + app_.token}, {"Idempotency-Key", "  "}, {"X-Request-Id", " "}});
  EXPECT_EQ(seen, nullptr);  // no model-path road installed: 501
  w = Do("/v1/embeddings", {{"Authorization", "Bearer " + app_.token}, {"X-Request-Id", " "}});
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->RequestID, "0123456789abcdef");
  server_.reset();  // waits for the last-seen touches
}

TEST_F(RoutesTest, WithoutAuthHooksEveryModelRouteRefuses) {
  bool called = false;
  RoadHandlers roads;
  roads.handleProxy = [&](http::Request&, http::ResponseWriter&) { called = true; };
  server_->SetRoadHandlers(roads);
  auto w = Do("/v1/chat/completions", {{"Authorization", "Bearer " + app_.token}});
  EXPECT_EQ(w.code(), 401);
  EXPECT_FALSE(called);
}

TEST_F(RoutesTest, PatternsRedirectsAndAbsentRoads) {
  server_->SetAuthHooks(FakeHooks());
  auto w = Do("/v1beta");
  EXPECT_EQ(w.code(), 301);
  EXPECT_EQ(w.result_header().Get("Location"), "/v1beta/");
  EXPECT_EQ(Do("/zzz").code(), 404);
  EXPECT_EQ(Do("/zzz").body(), "404 page not found\n");

  std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", "Bearer " + app_.token}};
  w = Do("/v1/responses/abc", auth);
  EXPECT_EQ(w.code(), 501);
  EXPECT_EQ(Json::parse(w.body())["code"], "not_implemented");
  w = Do("/v1/messages", auth);
  EXPECT_EQ(w.code(), 501);
  EXPECT_EQ(Json::parse(w.body())["type"], "error");
  w = Do("/v1beta/models/g:generateContent", auth);
  EXPECT_EQ(Json::parse(w.body())["shape"], "gemini");

  // The longest pattern wins: /v1/models/x reaches the model-path road, /v1/other the pass-through.
  std::string hit;
  RoadHandlers roads;
  roads.handleProxy = [&](http::Request&, http::ResponseWriter&) { hit = "proxy"; };
  roads.handleV1Models = [&](http::Request&, http::ResponseWriter&) { hit = "models"; };
  roads.handleResponses = [&](http::Request&, http::ResponseWriter&) { hit = "responses"; };
  server_->SetRoadHandlers(roads);
  for (auto [path, want] : std::vector<std::pair<std::string, std::string>>{{"/v1/models/x", "models"},
                                                                              {"/v1/models", "proxy"},
                                                                              {"/v1/other/thing", "proxy"},
                                                                              {"/v1/responses", "responses"}}) {
    hit.clear();
    Do(path, auth);
    EXPECT_EQ(hit, want) << path;
  }
  server_.reset();
}

TEST_F(RoutesTest, SourceCodeURLFor) {
  std::string base = SourceCodeURLFor("");
  EXPECT_FALSE(base.empty());
  EXPECT_EQ(SourceCodeURLFor("v1.0.0-beta.3"), base + "/tree/v1.0.0-beta.3");
  EXPECT_EQ(SourceCodeURLFor("2.3.4+build.7"), base + "/tree/v2.3.4+build.7");
  EXPECT_EQ(SourceCodeURLFor("1.2"), base);
  EXPECT_EQ(SourceCodeURLFor("dev-build"), base);
}

TEST_F(RoutesTest, SemaphoreAndBodyCap) {
  Config c = server_->GetConfig();
  c.MaxConcurrent = 2;
  ASSERT_TRUE(server_->SaveConfig(c));
  Semaphore& sem = server_->concurrencySem();
  EXPECT_TRUE(sem.TryAcquire());
  EXPECT_TRUE(sem.TryAcquire());
  EXPECT_FALSE(sem.TryAcquire());
  sem.Release();
  EXPECT_TRUE(sem.TryAcquire());
  // Made once: a later change of the setting does not remake it.
  c.MaxConcurrent = 10;
  ASSERT_TRUE(server_->SaveConfig(c));
  EXPECT_EQ(server_->concurrencySem().Capacity(), 2);

  http::Request req;
  req.SetBody("small");
  req.content_length = static_cast<int64_t>(kMaxRequestBody) + 1;
  auto r = readRequestBody(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrBodyLimit()));
  http::Request exact;
  exact.SetBody("small");
  exact.content_length = static_cast<int64_t>(kMaxRequestBody);
  EXPECT_EQ(readRequestBody(exact).value_or("?"), "small");
  http::Request over;
  over.SetBody("123456");
  auto capped = readBodyCapped(over, 5);
  ASSERT_FALSE(capped);
  EXPECT_TRUE(Is(capped.error(), ErrBodyLimit()));
  EXPECT_EQ(Sprintf(kBodyLimitMessageFormat, 128).substr(0, 30), std::string("请求体超过网关上限(128 MB)").substr(0, 30));
}

}  // namespace
}  // namespace deck::gateway
