#include "gateway/chain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include <nlohmann/json.hpp>

#include "relay/affinity.h"

namespace deck::gateway {
namespace {

// One scripted outcome: a status with a body, or a transport error.
struct Outcome {
  int status = 200;
  std::string body;
  bool transport = false;
};

struct Call {
  std::string entry;
  std::string key;
};

// Answers each (entry name, key) from its own script; unscripted calls get 200.
struct Script {
  std::map<std::string, std::deque<Outcome>> byKey;
  std::vector<Call> calls;
  std::function<void()> during;  // runs inside every attempt

  void add(const std::string& entry, const std::string& key, Outcome o) { byKey[entry + "/" + key].push_back(o); }

  AttemptFunc fn() {
    return [this](const std::string& key, const FallbackEntry& e) {
      calls.push_back({e.Name, key});
      if (during) during();
      Outcome o;
      auto& q = byKey[e.Name + "/" + key];
      if (!q.empty()) {
        o = q.front();
        q.pop_front();
      }
      Attempt a;
      a.LatencyMs = 7;
      if (o.transport) {
        a.Err = Error("dial tcp: connection refused");
        return a;
      }
      a.Resp = std::make_unique<http::ClientResponse>(http::NewStringBody(o.body));
      a.Resp->status = o.status;
      return a;
    };
  }
  std::vector<std::string> keysTried() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.entry + "/" + c.key);
    return out;
  }
};

struct FakeRouter : ChainRouter {
  std::set<std::string> refuse;  // "name/keyid"
  std::vector<std::string> gated, released;
  std::vector<std::pair<AttemptEvent, relay::Failure>> reports;

  bool Gate(const AttemptEvent& ev) override {
    gated.push_back(ev.EndpointName);
    return !refuse.contains(ev.EndpointName + "/" + ev.KeyID);
  }
  void Release(const AttemptEvent& ev) override { released.push_back(ev.EndpointName); }
  void ReportAttempt(const AttemptEvent& ev, const relay::Failure& f) override { reports.push_back({ev, f}); }
};

FallbackEntry channel(const std::string& name, std::vector<std::string> keys) {
  FallbackEntry e{.Name = name, .URL = "http://127.0.0.1:1/" + name, .ID = "id-" + name};
  e.Token = keys.empty() ? "" : keys[0];
  if (keys.size() > 1) e.Tokens = keys;
  return e;
}

class ChainTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(relay::InitClassifier()); }
  FallbackChain chain;
  Script s;
};

TEST_F(ChainTest, FirstChannelAnswers) {
  auto r = chain.Walk(nullptr, {channel("A", {"a0"}), channel("B", {"b0"})}, "{}", "", s.fn());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->served, "A");
  EXPECT_EQ(r->resp->status, 200);
  EXPECT_EQ(s.calls.size(), 1u);
  EXPECT_EQ(chain.cursorCount(), 0u);
}

TEST_F(ChainTest, KeyFailureMovesCursorAndNextRequestStartsThere) {
  auto a = channel("A", {"k0", "k1", "k2"});
  chain.setCursor(a.entryKey(), 1);
  s.add("A", "k1", {429, "rate limit"});
  auto r = chain.Walk(nullptr, {a}, "{}", "", s.fn());
  ASSERT_TRUE(r);
  EXPECT_THAT(s.keysTried(), ::testing::ElementsAre("A/k1", "A/k2"));
  EXPECT_EQ(chain.cursorFor(a.entryKey(), 3), 2);
  s.calls.clear();
  ASSERT_TRUE(chain.Walk(nullptr, {a}, "{}", "", s.fn()));
  EXPECT_THAT(s.keysTried(), ::testing::ElementsAre("A/k2"));
}

TEST_F(ChainTest, EndpointFailureSkipsOtherKeys) {
  s.add("A", "k0", {503, ""});
  auto r = chain.Walk(nullptr, {channel("A", {"k0", "k1", "k2"}), channel("B", {"b0"})}, "{}", "", s.fn());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->served, "B");
  EXPECT_THAT(s.keysTried(), ::testing::ElementsAre("A/k0", "B/b0"));
}

TEST_F(ChainTest, SingleKeyKeyFailureMovesToNextChannel) {
  s.add("A", "k0", {401, "bad key"});
  auto r = chain.Walk(nullptr, {channel("A", {"k0"}), channel("B", {"b0"})}, "{}", "", s.fn());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->served, "B");
  EXPECT_EQ(chain.cursorCount(), 0u);  // a pool of one has no cursor to move
}

TEST_F(ChainTest, RefusedKeyIsTriedUngatedInSecondPass) {
  auto router = std::make_shared<FakeRouter>();
  router->refuse.insert("A/" + relay::KeyID("a0"));
  chain.BindRouter(router);
  s.add("B", "b0", {503, ""});
  auto r = chain.Walk(nullptr, {channel("A", {"a0"}), channel("B", {"b0"})}, "{}", "sess", s.fn());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->served, "A");
  EXPECT_THAT(s.keysTried(), ::testing::ElementsAre("B/b0", "A/a0"));
  EXPECT_THAT(router->gated, ::testing::ElementsAre("A", "B"));  // not asked again for A
  ASSERT_EQ(router->reports.size(), 2u);
  EXPECT_TRUE(router->reports[0].second.Switch);
  EXPECT_EQ(router->reports[1].first.SessionKey, "sess");
  EXPECT_EQ(router->reports[1].first.PoolSize, 1);
}

TEST_F(ChainTest, AHalfOpenEntryIsTriedInItsPlaceWithoutTheGate) {
  auto router = std::make_shared<FakeRouter>();
  router->refuse.insert("A/" + relay::KeyID("a0"));
  chain.BindRouter(router);
  auto a = channel("A", {"a0"});
  a.HalfOpen = true;
  auto r = chain.Walk(nullptr, {a, channel("primary", {"p0"})}, "{}", "", s.fn());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->served, "A");
  EXPECT_THAT(s.keysTried(), ::testing::ElementsAre("A/a0"));
  EXPECT_TRUE(router->gated.empty());
}

TEST_F(ChainTest, RefusedKeysOfAFinishedEntryAreNotRetried) {
  auto router = std::make_shared<FakeRouter>();
  router->refuse.insert("A/" + relay::KeyID("k0"));
  chain.BindRouter(router);
  s.add("A", "k1", {503, ""});
  auto r = chain.Walk(nullptr, {channel("A", {"k0", "k1"})}, "{}", "", s.fn());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "all upstream endpoints failed (last status: 503)");
  EXPECT_THAT(s.keysTried(), ::testing::ElementsAre("A/k1"));
}

TEST_F(ChainTest, RequestFaultGoesBackUnchanged) {
  s.add("A", "k0", {400, R"({"error":"bad field"})"});
  auto r = chain.Walk(nullptr, {channel("A", {"k0"}), channel("B", {"b0"})}, "{}", "", s.fn());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->served, "A");
  EXPECT_EQ(r->resp->status, 400);
  EXPECT_EQ(*r->resp->ReadAll(), R"({"error":"bad field"})");  // the peeked bytes are still there
  EXPECT_EQ(s.calls.size(), 1u);
}

TEST_F(ChainTest, PeekKeepsLongBodiesWhole) {
  const std::string big(20000, 'x');
  s.add("A", "k0", {400, big});
  auto r = chain.Walk(nullptr, {channel("A", {"k0"})}, "{}", "", s.fn());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->resp->ReadAll(), big);
}

TEST_F(ChainTest, ModelUnservedReportNamesBodyModel) {
  auto router = std::make_shared<FakeRouter>();
  chain.BindRouter(router);
  s.add("A", "k0", {404, "model_not_found"});
  ReqContext ctx;  // no route trace: no model
  (void)chain.Walk(&ctx, {channel("A", {"k0"})}, R"({"model":"  gpt-x "})", "", s.fn());
  ASSERT_EQ(router->reports.size(), 1u);
  EXPECT_EQ(router->reports[0].second.Kind, "model_unserved");
  EXPECT_EQ(router->reports[0].first.Model, "gpt-x");
  EXPECT_EQ(router->reports[0].first.Body, "model_not_found");
}

TEST_F(ChainTest, TraceModelIsReported) {
  auto router = std::make_shared<FakeRouter>();
  chain.BindRouter(router);
  ReqContext ctx;
  ctx.traceModel = "claude-x";
  ASSERT_TRUE(chain.Walk(&ctx, {channel("A", {"k0"})}, "{}", "", s.fn()));
  EXPECT_EQ(router->reports[0].first.Model, "claude-x");
  EXPECT_EQ(router->reports[0].first.Status, 200);
}

TEST_F(ChainTest, LastRejectionDecidesTheErrorText) {
  s.add("A", "k0", {0, "", true});
  s.add("B", "b0", {503, ""});
  auto r = chain.Walk(nullptr, {channel("A", {"k0"}), channel("B", {"b0"})}, "{}", "", s.fn());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "all upstream endpoints failed (last status: 503)");

  Script t;
  t.add("A", "k0", {503, ""});
  t.add("B", "b0", {0, "", true});
  auto r2 = chain.Walk(nullptr, {channel("A", {"k0"}), channel("B", {"b0"})}, "{}", "", t.fn());
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "all upstream endpoints failed, last error: dial tcp: connection refused");
}

TEST_F(ChainTest, EmptyChainAndEmptyURLs) {
  auto r = chain.Walk(nullptr, {}, "{}", "", s.fn());
  EXPECT_EQ(r.error().message(),
            "upstream chain is empty (no channel may serve this request; a local-only model engine may be stopped)");
  FallbackEntry e{.Name = "x"};
  r = chain.Walk(nullptr, {e}, "{}", "", s.fn());
  EXPECT_EQ(r.error().message(), "all upstream endpoints had empty URLs");
  EXPECT_TRUE(s.calls.empty());
}

TEST_F(ChainTest, ClientGoneStopsTheWalk) {
  auto router = std::make_shared<FakeRouter>();
  chain.BindRouter(router);
  std::stop_source src;
  ReqContext ctx;
  ctx.stop = src.get_token();
  s.add("A", "k0", {0, "", true});
  s.during = [&] { src.request_stop(); };
  auto r = chain.Walk(&ctx, {channel("A", {"k0"}), channel("B", {"b0"})}, "{}", "", s.fn());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "all upstream endpoints failed, last error: dial tcp: connection refused");
  EXPECT_EQ(s.calls.size(), 1u);
  EXPECT_THAT(router->released, ::testing::ElementsAre("A"));
  EXPECT_TRUE(router->reports.empty());
}

TEST_F(ChainTest, CursorMapIsBounded) {
  for (int i = 0; i < 257; ++i) chain.setCursor("e" + std::to_string(i), 1);
  EXPECT_EQ(chain.cursorCount(), 256u);
  EXPECT_EQ(chain.cursorFor("e256", 3), 1);
}

TEST_F(ChainTest, ObserverHearsAttemptsOnlyWithoutRouter) {
  std::vector<std::string> heard;
  chain.SetObserver([&](const std::string& name, bool ok, const std::string& err, int64_t ms) {
    heard.push_back(name + (ok ? ":ok" : ":fail:" + err) + ":" + std::to_string(ms));
  });
  s.add("A", "k0", {503, ""});
  ASSERT_TRUE(chain.Walk(nullptr, {channel("A", {"k0"}), channel("B", {"b0"})}, "{}", "", s.fn()));
  EXPECT_THAT(heard, ::testing::ElementsAre("A:fail:status 503:7", "B:ok:7"));
  heard.clear();
  chain.BindRouter(std::make_shared<FakeRouter>());
  ASSERT_TRUE(chain.Walk(nullptr, {channel("B", {"b0"})}, "{}", "", s.fn()));
  EXPECT_TRUE(heard.empty());
}

TEST_F(ChainTest, AcceptedKeyIsPinned) {
  auto a = channel("A", {"k0", "k1"});
  s.add("A", "k0", {429, "too many requests"});
  ASSERT_TRUE(chain.Walk(nullptr, {a}, "{}", "", s.fn()));
  EXPECT_EQ(chain.cursorFor(a.entryKey(), 2), 1);
}

// A rejected answer whose body never ends does not hold the walk.
class endlessBody final : public http::ResponseBody {
 public:
  Result<std::optional<std::string>> Next() override { return std::optional<std::string>(std::string(4096, 'e')); }
  void Close() override {}
};

TEST_F(ChainTest, EndlessRejectedBodyIsCutOff) {
  AttemptFunc fn = [&](const std::string&, const FallbackEntry& e) {
    Attempt a;
    if (e.Name == "A") {
      a.Resp = std::make_unique<http::ClientResponse>(std::make_unique<endlessBody>());
      a.Resp->status = 503;
    } else {
      a.Resp = std::make_unique<http::ClientResponse>(http::NewStringBody("ok"));
      a.Resp->status = 200;
    }
    return a;
  };
  auto r = chain.Walk(nullptr, {channel("A", {"k0"}), channel("B", {"b0"})}, "{}", "", fn);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->served, "B");
}

TEST(SessionFrom, ContextWinsOverHeader) {
  ASSERT_TRUE(relay::InitClassifier());
  http::Header h;
  h.Set("x-session-id", "hdr");
  ReqContext ctx;
  EXPECT_EQ(sessionFrom(&ctx, h), "hdr");
  ctx.session = "ctx";
  EXPECT_EQ(sessionFrom(&ctx, h), "ctx");
  EXPECT_EQ(sessionFrom(nullptr, http::Header{}), "");
}

TEST(TryUpstream, PrimaryEntryGoesToTheForwarder) {
  FallbackChain chain;
  ReqContext ctx;
  auto r = chain.TryUpstream(ctx, "POST", "/v1/chat/completions", "", "{}", {}, "http://u", "tok");
  EXPECT_FALSE(r);
  std::vector<FallbackEntry> seen;
  chain.SetForwarder([&](FallbackChain&, const ReqContext&, const std::string&, const std::string&,
                         const std::string&, const std::string&, const http::Header&,
                         const std::vector<FallbackEntry>& entries) -> Result<WalkResult> {
    seen = entries;
    return WalkResult{nullptr, "primary"};
  });
  ASSERT_TRUE(chain.TryUpstream(ctx, "POST", "/v1/chat/completions", "", "{}", {}, "http://u", "tok"));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Name, "primary");
  EXPECT_EQ(seen[0].URL, "http://u");
  EXPECT_EQ(seen[0].Token, "tok");
}

TEST(EntryJSON, TokenSealedOnWriteAndClearAcceptedOnRead) {
  SealFn seal = [](std::string_view s) -> Result<std::string> { return "sbx1:" + std::string(s); };
  SealFn open = [](std::string_view s) -> Result<std::string> { return std::string(s.substr(5)); };
  FallbackEntry e{.Name = "n", .URL = "http://u", .Token = "sk-1", .Priority = 2, .ID = "not-written"};
  EXPECT_EQ(ToJSON(e, seal).dump(), R"({"name":"n","url":"http://u","token":"sbx1:sk-1","priority":2})");
  e.Protocol = "anthropic";
  auto back = FallbackEntryFromJSON(ToJSON(e, seal), open);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Token, "sk-1");
  EXPECT_EQ(back->Protocol, "anthropic");
  auto clear = FallbackEntryFromJSON(nlohmann::ordered_json{{"name", "c"}, {"token", "plain"}}, open);
  ASSERT_TRUE(clear);
  EXPECT_EQ(clear->Token, "plain");
}

}  // namespace
}  // namespace deck::gateway
