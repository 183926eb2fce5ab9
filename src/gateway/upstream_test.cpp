#include "gateway/upstream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/fmt.h"
#include "gateway/fake_upstream_test.h"
#include "gateway/route.h"
#include "gateway/server.h"
#include "gateway/testenv_test.h"
#include "platform/http/server.h"

namespace deck::gateway {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ns = std::chrono::nanoseconds;

// One scripted answer of the fake upstream.
struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Streamed: each part flushed, then the handler waits for the gate.
  std::vector<std::string> parts;
  bool waitBeforeHeaders = false;
};

// A loopback upstream answering from a script (the last reply repeats).
class FakeUpstream {
 public:
  using Custom = std::function<void(const testing::Got&, platform::http::ResponseWriter&)>;
  FakeUpstream() {
    up_.handle([this](const testing::Got& g, size_t, platform::http::ResponseWriter& w) { serve(g, w); });
  }
  ~FakeUpstream() { open(); }
  std::string url() const { return up_.url(); }
  void script(std::vector<Reply> r) {
    std::lock_guard l(mu_);
    replies_.assign(r.begin(), r.end());
  }
  // Lets blocked handlers finish.
  void open() {
    std::lock_guard l(mu_);
    gate_ = true;
    cv_.notify_all();
  }
  std::vector<testing::Got> seen() { return up_.got(); }
  // Answers instead of the script when set.
  void answer(Custom c) {
    std::lock_guard l(mu_);
    custom_ = std::move(c);
  }
  Custom custom() {
    std::lock_guard l(mu_);
    return custom_;
  }

 private:
  void serve(const testing::Got& g, platform::http::ResponseWriter& w) {
    Reply rep;
    Custom custom;
    {
      std::lock_guard l(mu_);
      custom = custom_;
      if (!custom && !replies_.empty()) {
        rep = replies_.front();
        if (replies_.size() > 1) replies_.pop_front();
      }
    }
    if (custom) return custom(g, w);
    auto waitGate = [&] {
      std::unique_lock l(mu_);
      cv_.wait_for(l, 10s, [&] { return gate_; });
    };
    if (rep.waitBeforeHeaders) waitGate();
    for (auto& [k, v] : rep.headers) w.header().Set(k, v);
    w.WriteHeader(rep.status);
    if (!rep.parts.empty()) {
      for (auto& p : rep.parts) {
        (void)w.Write(p);
        (void)w.Flush();
      }
      waitGate();
    }
    (void)w.Write(rep.body);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool gate_ = false;
  std::deque<Reply> replies_;
  Custom custom_;
  testing::Upstream up_;  // last: its server stops first, while the handler's state still lives
};

// Shortened timings and a recorded, instant sleep.
class UpstreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = upstreamTimings();
    upstreamTimings().sleep = [this](const std::stop_token&, ns d) -> Result<void> {
      waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
      return {};
    };
  }
  void TearDown() override { upstreamTimings() = saved_; }

  Result<WalkResult> forward(const std::vector<FallbackEntry>& chain, const std::string& path = "/v1/chat/completions",
                             const std::string& body = R"({"model":"m","messages":[]})", int retries = 0) {
    Forwarder f{.chain = &walk, .upstreamRetries = retries, .retryCounter = &counter};
    ReqContext ctx;
    http::Header h;
    h.Set("Content-Type", "application/json");
    return forwardUpstream(f, ctx, "POST", path, "", body, h, chain);
  }

  FallbackChain walk;
  std::atomic<int64_t> counter{0};
  std::vector<std::chrono::milliseconds> waits;
  UpstreamTimings saved_;
};

Reply jsonReply(int status, std::string body, std::vector<std::pair<std::string, std::string>> extra = {}) {
  extra.push_back({"Content-Type", "application/json"});
  return Reply{.status = status, .body = std::move(body), .headers = std::move(extra)};
}

TEST_F(UpstreamTest, Status503ThreeTimesBacksOffOneThenTwoSeconds) {
  FakeUpstream up;
  up.script({jsonReply(503, R"({"error":"busy"})")});
  auto r = forward(chainFor(false, {}, up.url(), "k1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(up.seen().size(), 3u);
  EXPECT_THAT(waits, ElementsAre(1000ms, 2000ms));
  EXPECT_EQ(counter.load(), 2);
  EXPECT_THAT(r.error().message(), EndsWith("; 已在同一端点重试 2 次"));
  EXPECT_EQ(up.seen()[0].header.Get("Authorization"), "Bearer k1");
}

TEST_F(UpstreamTest, SingleKey429GetsFourSendsAPoolOneSendPerKey) {
  {
    FakeUpstream up;
    up.script({jsonReply(429, R"({"error":{"message":"Too Many Requests"}})")});
    // The last 429 is relayed as it is, so the client backs off.
    auto r = forward(chainFor(false, {}, up.url(), "k1"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->resp->status, 429);
    EXPECT_EQ(up.seen().size(), 4u);
    EXPECT_THAT(waits, ElementsAre(1000ms, 2000ms, 4000ms));
  }
  waits.clear();
  FakeUpstream up;
  up.script({jsonReply(429, R"({"error":{"message":"Too Many Requests"}})")});
  FallbackEntry pool{.Name = "c", .URL = up.url(), .Token = "a", .ID = "c1", .Tokens = {"a", "b", "c"}};
  auto r = forward({pool});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->resp->status, 429);
  std::vector<std::string> auths;
  for (auto& s : up.seen()) auths.push_back(s.header.Get("Authorization"));
  EXPECT_THAT(auths, ::testing::UnorderedElementsAre("Bearer a", "Bearer b", "Bearer c"));
  EXPECT_TRUE(waits.empty());
}

TEST_F(UpstreamTest, RetryAfterBeyondTheCapStopsAndIsReported) {
  FakeUpstream up;
  up.script({jsonReply(503, "{}", {{"Retry-After", "30"}})});
  auto r = forward(chainFor(false, {}, up.url(), "k"));
  ASSERT_FALSE(r);
  EXPECT_EQ(up.seen().size(), 1u);
  EXPECT_THAT(r.error().message(), EndsWith("; 上游要求 30s 后再试"));
  EXPECT_THAT(r.error().message(), ::testing::Not(HasSubstr("已在同一端点重试")));
}

TEST_F(UpstreamTest, NegativeSettingSendsOnceAndRefusalsPassThrough) {
  FakeUpstream up;
  up.script({jsonReply(429, "{}")});
  auto limited = forward(chainFor(false, {}, up.url(), "k"), "/v1/chat/completions", "{}", -1);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->resp->status, 429);
  EXPECT_EQ(up.seen().size(), 1u);

  FakeUpstream nf;
  nf.script({jsonReply(404, R"({"error":{"message":"no such model"}})")});
  auto r = forward(chainFor(false, {}, nf.url(), "k"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->served, "primary");
  EXPECT_EQ(r->resp->status, 404);
  EXPECT_EQ(r->resp->ReadAll().value(), R"({"error":{"message":"no such model"}})");
}

TEST_F(UpstreamTest, NonChatPathOverAnthropicOnlyChainFailsWithoutSending) {
  FakeUpstream up;
  FallbackEntry a{.Name = "a", .URL = up.url(), .Token = "k", .Protocol = "anthropic", .ID = "a"};
  auto r = forward({a}, "/v1/embeddings", R"({"model":"e","input":"x"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "请求路径 /v1/embeddings 只有 OpenAI 协议的渠道能服务,而当前可用渠道都声明为 Anthropic "
            "协议;请再添加一个 OpenAI 协议的渠道,或改用对话接口");
  EXPECT_TRUE(up.seen().empty());

  // With an OpenAI channel beside it only that one is tried.
  FakeUpstream oa;
  oa.script({jsonReply(200, "{}")});
  FallbackEntry o{.Name = "o", .URL = oa.url(), .Token = "k2", .ID = "o"};
  auto ok = forward({a, o}, "/v1/embeddings", R"({"model":"e","input":"x"})");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->served, "o");
  EXPECT_TRUE(up.seen().empty());
}

TEST_F(UpstreamTest, EmptyRouterChainIsUsedUnchanged) {
  auto r = forward(chainFor(true, {}, "http://127.0.0.1:1", "k"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("upstream chain is empty"));
}

TEST_F(UpstreamTest, RenamedModelIsSentAndTheRestStaysByteForByte) {
  FakeUpstream up;
  up.script({jsonReply(200, "{}")});
  FallbackEntry e{.Name = "c", .URL = up.url(), .Token = "k", .ID = "c"};
  e.Wire.WireNames["m"] = "up-m";
  ASSERT_TRUE(forward({e}, "/v1/chat/completions", R"({"model" : "m",  "n":1.50})"));
  EXPECT_EQ(up.seen().at(0).body, R"({"model" : "up-m",  "n":1.50})");
  // A numeric model is left alone.
  ASSERT_TRUE(forward({e}, "/v1/chat/completions", R"({"model":7})"));
  EXPECT_EQ(up.seen().at(1).body, R"({"model":7})");
}

TEST_F(UpstreamTest, RouteTraceNamesTheServingChannelAndItsWireModel) {
  FakeUpstream up;
  up.script({jsonReply(200, "{}")});
  RouteTable table;
  platform::http::Request req;
  auto meta = std::make_shared<RequestMeta>();
  auto [ctx, session] = table.beginRoute(req, meta, "m");
  FallbackEntry e{.Name = "chan", .URL = up.url(), .Token = "k", .ID = "c1"};
  e.Wire.WireNames["m"] = "up-m";
  Forwarder f{.chain = &walk};
  auto r = forwardUpstream(f, ctx, "POST", "/v1/chat/completions", "", R"({"model":"m"})", {}, {e});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->served, "chan");
  EXPECT_EQ(ctx.trace->servedBy(), "c1");
  EXPECT_EQ(ctx.trace->wireModelName(), "up-m");
  EXPECT_FALSE(ctx.trace->servedNative());

  // The configured upstream has no id: its name is recorded; no rename, no wire model.
  auto [ctx2, s2] = table.beginRoute(req, meta, "m");
  ASSERT_TRUE(forwardUpstream(f, ctx2, "POST", "/v1/chat/completions", "", R"({"model":"m"})", {},
                              chainFor(false, {}, up.url(), "k")));
  EXPECT_EQ(ctx2.trace->servedBy(), "primary");
  EXPECT_EQ(ctx2.trace->wireModelName(), "");
}

TEST_F(UpstreamTest, ServerUsesItsRetrySettingAndCountsRetries) {
  testing::UserEnv env;
  env.Use("u");
  testutil::TempDir dir;
  auto srv = Server::NewServer(dir.path(), nullptr, nullptr);
  Config c = srv->GetConfig();
  c.UpstreamRetries = 1;
  ASSERT_TRUE(srv->SaveConfig(c));
  EXPECT_EQ(srv->retryPolicy(), std::make_pair(1, 2));

  FakeUpstream up;
  up.script({jsonReply(503, "{}")});
  ReqContext ctx;
  auto chain = srv->chainFor(false, {}, up.url(), "k");
  EXPECT_FALSE(srv->forwardUpstream(ctx, "POST", "/v1/chat/completions", "", "{}", {}, chain));
  EXPECT_EQ(up.seen().size(), 2u);
  EXPECT_EQ(srv->Status().UpstreamRetries, 1);

  // The chain's own forwarding step walks without same-upstream retries.
  EXPECT_FALSE(srv->fallbackChain().TryUpstreamChain(ctx, "POST", "/v1/chat/completions", "", "{}", {}, chain));
  EXPECT_EQ(up.seen().size(), 3u);
}

TEST_F(UpstreamTest, ClientGoneEndsTheBackOffAtOnce) {
  upstreamTimings().sleep = nullptr;  // the real sleep
  FakeUpstream up;
  up.script({jsonReply(503, "{}")});
  Forwarder f{.chain = &walk};
  std::stop_source client;
  ReqContext ctx;
  ctx.stop = client.get_token();
  std::thread leave([&] {
    while (up.seen().empty()) std::this_thread::sleep_for(1ms);
    client.request_stop();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto r = forwardUpstream(f, ctx, "POST", "/v1/chat/completions", "", "{}", {}, chainFor(false, {}, up.url(), "k"));
  leave.join();
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 900ms);  // well before the 1 s back-off would end
  EXPECT_EQ(up.seen().size(), 1u);
}

// ---- one attempt

attemptSpec spec(const std::string& base, std::string key = "k") {
  return attemptSpec{.method = "POST", .path = "/v1/chat/completions", .baseURL = base, .body = "{}", .key = key};
}

TEST_F(UpstreamTest, StreamWhoseFirstEventIsAnErrorBecomesAJsonError) {
  struct Case {
    std::string stream;
    int status;
  } cases[] = {
      {": hi\n\nevent: error\ndata: {\"error\":{\"code\":\"429\",\"message\":\"slow down\",\"type\":\"rate\"}}\n\n", 429},
      {"data: {\"error\":{\"message\":\"server overloaded\"}}\n\n", 529},
  };
  for (const auto& c : cases) {
    FakeUpstream up;
    up.script({Reply{.status = 200, .body = c.stream, .headers = {{"Content-Type", "text/event-stream"}}}});
    auto r = issueOnce({}, spec(up.url()));
    ASSERT_FALSE(r.err) << r.err->message();
    ASSERT_TRUE(r.resp);
    EXPECT_EQ(r.resp->status, c.status) << c.stream;
    EXPECT_EQ(r.resp->header.Get("Content-Type"), "application/json");
    auto body = r.resp->ReadAll().value();
    EXPECT_THAT(body, ::testing::StartsWith(R"({"error":{"code":)"));
  }
}

TEST_F(UpstreamTest, HealthyStreamIsReplayedWholeAndDoneIsPassedOn) {
  for (std::string stream : {std::string("data: [DONE]\n\n"),
                             std::string(": c\n\ndata: {\"choices\":[]}\n\ndata: [DONE]\n\n")}) {
    FakeUpstream up;
    up.script({Reply{.status = 200, .body = stream, .headers = {{"Content-Type", "text/event-stream"}}}});
    auto r = issueOnce({}, spec(up.url()));
    ASSERT_TRUE(r.resp);
    EXPECT_EQ(r.resp->status, 200);
    EXPECT_EQ(r.resp->ReadAll().value(), stream);
  }
}

TEST_F(UpstreamTest, SlowStreamIsHandedOnUnprimedAfterTheWait) {
  upstreamTimings().primerWait = 100ms;
  FakeUpstream up;
  up.script({Reply{.status = 200,
                   .body = "data: {\"ok\":1}\n\n",
                   .headers = {{"Content-Type", "text/event-stream"}},
                   .parts = {": one\n\n", ": two\n\n"}}});
  auto r = issueOnce({}, spec(up.url()));
  ASSERT_FALSE(r.err);
  ASSERT_TRUE(r.resp);
  EXPECT_EQ(r.resp->status, 200);
  up.open();
  EXPECT_EQ(r.resp->ReadAll().value(), ": one\n\n: two\n\ndata: {\"ok\":1}\n\n");
}

TEST_F(UpstreamTest, HeaderGuardAndIdleCutNameTheirLimits) {
  EXPECT_EQ(FormatDuration(saved_.headerTimeout), "10m0s");
  EXPECT_EQ(FormatDuration(saved_.idleLimit), "5m0s");

  upstreamTimings().headerTimeout = 150ms;
  {
    FakeUpstream up;
    up.script({Reply{.status = 200, .waitBeforeHeaders = true}});
    auto r = issueOnce({}, spec(up.url()));
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(Is(*r.err, errHeaderTimeout()));
    EXPECT_THAT(r.err->message(), HasSubstr("上游 127.0.0.1 在 150ms 内没有返回响应头"));
    EXPECT_FALSE(retryableTransportErr(r.err));
  }
  upstreamTimings().headerTimeout = 10s;
  upstreamTimings().idleLimit = 150ms;
  FakeUpstream up;
  up.script({Reply{.status = 200, .headers = {{"Content-Type", "application/json"}}, .parts = {"{\"a\":"}}});
  auto r = issueOnce({}, spec(up.url()));
  ASSERT_TRUE(r.resp);
  auto all = r.resp->ReadAll();
  ASSERT_FALSE(all);
  EXPECT_TRUE(Is(all.error(), errStreamIdle()));
  EXPECT_THAT(all.error().message(), HasSubstr("上游连续 150ms 没有发来任何数据"));
}

TEST_F(UpstreamTest, CredentialsByAuthModeAndNoneForAnEmptyKey) {
  FakeUpstream up;
  up.script({jsonReply(200, "{}")});
  auto s = spec(up.url(), "");
  s.header.Set("X-Api-Key", "client-supplied");
  ASSERT_TRUE(issueOnce({}, s).resp);
  s.key = "k";
  s.auth = authMode::kAPIKeyOnly;
  ASSERT_TRUE(issueOnce({}, s).resp);
  s.auth = authMode::kBearerOnly;
  ASSERT_TRUE(issueOnce({}, s).resp);
  auto seen = up.seen();
  EXPECT_EQ(seen[0].header.Get("Authorization"), "");
  EXPECT_EQ(seen[1].header.Get("Authorization"), "");
  EXPECT_EQ(seen[1].header.Get("X-Api-Key"), "k");
  EXPECT_EQ(seen[2].header.Get("Authorization"), "Bearer k");
  EXPECT_EQ(seen[2].header.Get("X-Api-Key"), "");
}

TEST_F(UpstreamTest, RedirectsStayOnTheChannelsHost) {
  FakeUpstream up;
  up.answer([](const testing::Got& r, platform::http::ResponseWriter& w) {
    if (r.path.starts_with("/r/")) {
      const int n = std::stoi(r.path.substr(3));
      w.header().Set("Location", Sprintf("/r/%d", n + 1));
      w.WriteHeader(307);
      return;
    }
    if (r.path == "/away") {
      w.header().Set("Location", "http://localhost:1/elsewhere");
      w.WriteHeader(307);
      return;
    }
    w.WriteHeader(200);
  });
  up.answer([inner = up.custom()](const testing::Got& r, platform::http::ResponseWriter& w) {
    if (r.path.starts_with("/stop/")) {
      const int n = std::stoi(r.path.substr(6));
      if (n < 9) {
        w.header().Set("Location", Sprintf("/stop/%d", n + 1));
        w.WriteHeader(308);
        return;
      }
      w.WriteHeader(200);
      return;
    }
    inner(r, w);
  });
  auto s = spec(up.url());
  s.path = "/stop/0";  // nine redirects are followed
  auto ok = issueOnce({}, s);
  ASSERT_FALSE(ok.err) << ok.err->message();
  EXPECT_EQ(ok.resp->status, 200);
  EXPECT_EQ(up.seen().back().body, "{}");
  EXPECT_EQ(up.seen().back().header.Get("Authorization"), "Bearer k");

  s.path = "/r/0";
  auto tenth = issueOnce({}, s);
  ASSERT_TRUE(tenth.err);
  EXPECT_THAT(tenth.err->message(), HasSubstr("stopped after 10 redirects"));

  const size_t before = up.seen().size();
  s.path = "/away";
  auto away = issueOnce({}, s);
  ASSERT_TRUE(away.err);
  EXPECT_THAT(away.err->message(), HasSubstr("http://localhost:1/elsewhere"));
  EXPECT_EQ(up.seen().size(), before + 1);
}

TEST_F(UpstreamTest, RedirectsToAnotherPortOrSchemeOfTheSameHostAreRefused) {
  FakeUpstream other;
  other.script({jsonReply(200, "{}")});
  FakeUpstream up;
  const std::string self = up.url();  // http://127.0.0.1:<port>
  const std::string port = self.substr(self.rfind(':') + 1);
  up.answer([&](const testing::Got& r, platform::http::ResponseWriter& w) {
    if (r.path == "/to") {
      w.header().Set("Location", r.query);
      w.WriteHeader(307);
      return;
    }
    w.WriteHeader(200);
  });
  struct Case {
    std::string location;
    bool followed;
  };
  const Case cases[] = {
      {other.url() + "/v1/x", false},                  // same host, another port
      {"https://127.0.0.1:" + port + "/v1/x", false},  // same host and port, another scheme
      {"http://127.0.0.1/v1/x", false},                // the default port is another port
      {self + "/v1/x", true},                          // the same server, written out
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    auto s = spec(up.url());
    s.path = "/to";
    s.rawQuery = c.location;
    auto r = issueOnce({}, s);
    if (c.followed) {
      ASSERT_FALSE(r.err) << r.err->message();
      EXPECT_EQ(r.resp->status, 200);
    } else {
      ASSERT_TRUE(r.err);
      EXPECT_THAT(r.err->message(), HasSubstr(c.location));
    }
  }
  // Neither the key nor the prompt reached the other port.
  EXPECT_TRUE(other.seen().empty());
}

TEST_F(UpstreamTest, RefusedConnectionIsTaggedAndNotRetried) {
  int port;
  {
    FakeUpstream gone;
    port = std::stoi(gone.url().substr(gone.url().rfind(':') + 1));
  }
  auto r = issueOnce({}, spec(Sprintf("http://127.0.0.1:%d", port)));
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(Is(*r.err, http::ErrConnRefused)) << r.err->message();
  EXPECT_FALSE(retryableTransportErr(r.err));
}

TEST_F(UpstreamTest, ErrorBodyIsCutTo64KiB) {
  FakeUpstream up;
  up.script({jsonReply(500, std::string(100 * 1024, 'x'))});
  auto r = issueOnce({}, spec(up.url()));
  ASSERT_TRUE(r.resp);
  EXPECT_EQ(bufferErrBody(r.resp).size(), 65536u);
  EXPECT_EQ(r.resp->ReadAll().value().size(), 65536u);
}

// ---- retry policy

TEST(RetryPolicy, Decisions) {
  UpstreamTimings t;
  const Time now = Now();
  auto hdr = [](std::string ra) {
    http::Header h;
    if (!ra.empty()) h.Set("Retry-After", ra);
    return h;
  };
  struct Case {
    const char* name;
    int status;
    std::string retryAfter;
    std::string body;
    int attempt;
    bool retry;
    ns wait;
    ns seen;
  } cases[] = {
      {"503 first", 503, "", "", 0, true, 1s, 0s},
      {"503 third", 503, "", "", 2, false, 0s, 0s},
      {"429 fourth", 429, "", "Too Many Requests", 2, true, 4s, 0s},
      {"429 budget spent", 429, "", "", 3, false, 0s, 0s},
      {"balance", 429, "", "insufficient balance", 0, false, 0s, 0s},
      {"quota but per minute", 429, "", "quota exceeded, rate limit per minute", 0, true, 1s, 0s},
      {"quota alone", 429, "", "monthly quota used up", 0, false, 0s, 0s},
      {"retry-after 3", 503, "3", "", 0, true, 3s, 3s},
      {"retry-after 0", 503, "0", "", 1, true, 0s, 0s},
      {"retry-after 30", 503, "30", "", 0, false, 0s, 30s},
      {"retry-after huge", 503, "1e300", "", 0, false, 0s, std::chrono::duration_cast<ns>(std::chrono::duration<double>(100.0 * 365 * 24 * 3600))},
      {"retry-after negative", 503, "-4", "", 0, true, 1s, 0s},
      {"past date", 503, "Sun, 06 Nov 1994 08:49:37 GMT", "", 0, true, 0s, 0s},
      {"501", 501, "", "", 0, false, 0s, 0s},
      {"200", 200, "", "", 0, false, 0s, 0s},
  };
  for (const auto& c : cases) {
    http::Header h = hdr(c.retryAfter);
    auto d = decideRetry(c.status, &h, c.body, std::nullopt, c.attempt, 2, 3, t, now);
    EXPECT_EQ(d.retry, c.retry) << c.name;
    EXPECT_EQ(d.wait, c.wait) << c.name;
    EXPECT_EQ(d.retryAfter, c.seen) << c.name;
  }
  // An HTTP date 5 s ahead waits about 5 s.
  http::Header h;
  h.Set("Retry-After", "Sun, 06 Nov 1994 08:49:37 GMT");
  auto soon = decideRetry(503, &h, "", std::nullopt, 0, 2, 3, t, Time::FromUnix(784111772));
  EXPECT_TRUE(soon.retry);
  EXPECT_EQ(soon.wait, 5s);
  // Back-off of the fifth retry is capped.
  EXPECT_EQ(decideRetry(503, nullptr, "", std::nullopt, 4, 5, 6, t, now).wait, 8s);
  EXPECT_EQ(decideRetry(503, nullptr, "", std::nullopt, 70, 100, 6, t, now).wait, 0s);
}

TEST(RetryPolicy, TransportErrorsAndBudgets) {
  UpstreamTimings t;
  const Time now = Now();
  auto d = [&](const char* text) { return decideRetry(0, nullptr, "", Error(text), 0, 2, 3, t, now); };
  EXPECT_FALSE(d("Failed to connect to 127.0.0.1 port 1: Connection refused").retry);
  EXPECT_FALSE(d("Could not resolve host: nowhere.invalid").retry);
  EXPECT_FALSE(d("SSL certificate problem: unable to get local issuer certificate").retry);
  EXPECT_TRUE(d("Recv failure: Connection reset by peer").retry);
  EXPECT_EQ(d("Recv failure: Connection reset by peer").wait, 1s);
  EXPECT_FALSE(decideRetry(0, nullptr, "", Error("canceled", http::ErrCanceled), 0, 2, 3, t, now).retry);
  for (const Error* kind : {&http::ErrNameResolution, &http::ErrCertificate, &http::ErrConnRefused})
    EXPECT_FALSE(retryableTransportErr(Error("http: POST u: x", *kind))) << kind->message();
  for (const Error* kind : {&http::ErrTimeout, &http::ErrConnReset, &http::ErrUnexpectedEOF})
    EXPECT_TRUE(retryableTransportErr(Error("http: POST u: x", *kind))) << kind->message();
  EXPECT_FALSE(retryableTransportErr(Error("idle", errStreamIdle())));

  EXPECT_EQ(retryBudgets(-1), std::make_pair(0, 0));
  EXPECT_EQ(retryBudgets(0), std::make_pair(2, 3));
  EXPECT_EQ(retryBudgets(3), std::make_pair(3, 4));
  EXPECT_EQ(retryBudgets(9), std::make_pair(5, 6));
}

TEST(RetryPolicy, SleepEndsWithTheContext) {
  std::stop_source src;
  src.request_stop();
  EXPECT_FALSE(sleepCtx(src.get_token(), 10s));
  EXPECT_FALSE(sleepCtx(src.get_token(), 0s));
  EXPECT_TRUE(sleepCtx(std::stop_token{}, 0s));
  EXPECT_TRUE(sleepCtx(std::stop_token{}, 1ms));
}

}  // namespace
}  // namespace deck::gateway
