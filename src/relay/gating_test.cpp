/*
 * Checks how reported outcomes change what the router admits afterwards. Apart from the id lookup
 * test, each test adds channels, feeds failures or usage through ReportAttempt or ReportUsage,
 * then reads the effect back through Gate, EndpointResting, Pick, Preview or the affinity count.
 * The state under test lives in the router and its store, so the order of calls within a test is
 * part of what it proves.
 */
#include "relay/routertest.h"

namespace deck::relay {
namespace {

using namespace std::chrono_literals;

class GatingTest : public RouterFixture {
 protected:
  // Switch is on for every failure built here, so the tests vary only kind and scope.
  static Failure F(std::string_view kind, std::string_view scope) {
    Failure f;
    f.Kind = std::string(kind);
    f.Scope = std::string(scope);
    f.Switch = true;
    return f;
  }
  // The event carries KeyID(key), not the key text. The pool size is passed by hand and has to
  // agree with the number of keys the test gave the channel. Gate calls pass status 0 because no
  // answer exists yet.
  AttemptEvent Ev(std::string id, std::string key, int pool, int status) {
    AttemptEvent ev;
    ev.EndpointID = std::move(id);
    ev.KeyID = KeyID(key);
    ev.PoolSize = pool;
    ev.Model = "gpt-4o";
    ev.Status = status;
    return ev;
  }
  static UsageInfo U(int64_t in, int64_t out) {
    UsageInfo u;
    u.InputTokens = in;
    u.OutputTokens = out;
    return u;
  }
  // Reads the store again on each call, so the copy reflects earlier reports. An unknown id or a
  // failed listing gives a default record.
  RelayEndpoint Channel(const std::string& id) {
    auto list = store_->ListEndpoints();
    if (list) {
      for (const auto& e : *list) {
        if (e.ID == id) return e;
      }
    }
    return {};
  }
  // Returns -1 when the channel is not found or the listing fails, which keeps that case apart
  // from the 0 the tests expect before any latency is recorded.
  int64_t Latency(const std::string& id) {
    auto list = store_->ListEndpoints();
    if (!list) return -1;
    for (const auto& e : *list) {
      if (e.ID == id) return e.LatencyMs;
    }
    return -1;
  }
};

TEST_F(GatingTest, ResolveEndpointID) {
  AddChannel("a", "primary");
  // This name equals the first channel's id, which sets up the id against name case below.
  AddChannel("b", "a");
  AddChannel("c", "Channel C");
  // A channel does carry this name, yet the lookup gives the empty string; UsageReports relies on
  // the same answer.
  EXPECT_EQ(router_->ResolveEndpointID("primary"), "");
  EXPECT_EQ(router_->ResolveEndpointID(""), "");
  EXPECT_EQ(router_->ResolveEndpointID("a"), "a");  // an id wins over a name
  EXPECT_EQ(router_->ResolveEndpointID("Channel C"), "c");
  EXPECT_EQ(router_->ResolveEndpointID("channel c"), "");
}

TEST_F(GatingTest, RateLimitRestsKeyOnPoolAndChannelOnSingleKey) {
  AddChannel("pool", "Pool", "", {"k1", "k2", "k3"});
  AddChannel("solo", "Solo", "", {"k9"});
  // With three keys only k1 is held back: k2 still passes and the channel itself does not rest.
  router_->ReportAttempt(Ev("pool", "k1", 3, 429), F(kKindRateLimited, kScopeKey));
  EXPECT_FALSE(router_->Gate(Ev("pool", "k1", 3, 0)));
  EXPECT_TRUE(router_->Gate(Ev("pool", "k2", 3, 0)));
  EXPECT_FALSE(router_->EndpointResting(Channel("pool")));

  // The same failure on a pool of one leaves no key to fall back on, so the whole channel rests.
  router_->ReportAttempt(Ev("solo", "k9", 1, 429), F(kKindRateLimited, kScopeKey));
  EXPECT_FALSE(router_->Gate(Ev("solo", "k9", 1, 0)));
  EXPECT_TRUE(router_->EndpointResting(Channel("solo")));
}

TEST_F(GatingTest, RejectedSingleKeyRestsUntilReplaced) {
  AddChannel("solo", "Solo", "", {"old-key"});
  router_->ReportAttempt(Ev("solo", "old-key", 1, 401), F(kKindAuthRejected, kScopeKey));
  EXPECT_FALSE(router_->Gate(Ev("solo", "old-key", 1, 0)));
  // The pick still succeeds while solo rests; the channel is listed in Rested instead of causing
  // an error.
  auto pick = router_->Pick("claude", H("gpt-4o"));
  ASSERT_TRUE(pick);
  ASSERT_EQ(pick->Rested.size(), 1u);
  EXPECT_EQ(pick->Rested[0], "solo");

  // Same id with another key: the rest belonged to the old key, so the channel is admitted again
  // without any successful attempt being reported.
  AddChannel("solo", "Solo", "", {"new-key"});
  pick = router_->Pick("claude", H("gpt-4o"));
  ASSERT_TRUE(pick);
  EXPECT_TRUE(pick->Rested.empty());
  EXPECT_TRUE(router_->Gate(Ev("solo", "new-key", 1, 0)));
}

TEST_F(GatingTest, RequestFaultClosesSlotsWithoutLatencyOrSession) {
  AddChannel("a", "A");
  // Two server errors come first, so the one reported after the request fault would be the third
  // if the count had carried over.
  for (int i = 0; i < 2; ++i) router_->ReportAttempt(Ev("a", "sk-one", 1, 502), F(kKindServerError, kScopeEndpoint));
  AttemptEvent ev = Ev("a", "sk-one", 1, 404);
  ev.LatencyMs = 80;
  ev.SessionKey = "s1";
  router_->ReportAttempt(ev, F(kKindRequestFault, ""));
  // The counters restarted: one more server error does not open the channel.
  router_->ReportAttempt(Ev("a", "sk-one", 1, 502), F(kKindServerError, kScopeEndpoint));
  EXPECT_TRUE(router_->Gate(Ev("a", "sk-one", 1, 0)));
  EXPECT_EQ(Latency("a"), 0);
  EXPECT_EQ(router_->AffinityEntries(), 0u);

  // The same event with status 200 and no failure now stores both the 80 ms and the session, which
  // shows that the fault was the reason they were skipped above.
  ev.Status = 200;
  router_->ReportAttempt(ev, Failure{});
  EXPECT_EQ(Latency("a"), 80);
  EXPECT_EQ(router_->AffinityEntries(), 1u);
}

TEST_F(GatingTest, ModelUnservedRestsTheModelOnly) {
  AddChannel("a", "A");
  for (int i = 0; i < 2; ++i) router_->ReportAttempt(Ev("a", "sk-one", 1, 502), F(kKindServerError, kScopeEndpoint));
  router_->ReportAttempt(Ev("a", "sk-one", 1, 404), F(kKindModelUnserved, kScopeModel));
  EXPECT_FALSE(router_->Gate(Ev("a", "sk-one", 1, 0)));
  // Same channel and key but another model, so a refusal here would mean that the rest had spread
  // beyond gpt-4o.
  AttemptEvent other = Ev("a", "sk-one", 1, 0);
  other.Model = "gpt-4o-mini";
  EXPECT_TRUE(router_->Gate(other));
  // The channel slot closed, so its server-error count restarted.
  router_->ReportAttempt(other, F(kKindServerError, kScopeEndpoint));
  EXPECT_TRUE(router_->Gate(other));
}

TEST_F(GatingTest, UsageReports) {
  AddChannel("a", "Alpha");
  router_->ReportUsage("", "Alpha", U(100, 20));
  EXPECT_EQ(router_->AffinityEntries(), 0u);
  // Zero tokens still bind the session to the channel; in the call above it was the empty session
  // id that prevented an entry.
  router_->ReportUsage("sess", "Alpha", UsageInfo{});
  EXPECT_EQ(router_->AffinityEntries(), 1u);
  // Takes the channel's id, while the usage reports above named it by its display name.
  router_->ForgetSession("sess", "a");
  EXPECT_EQ(router_->AffinityEntries(), 0u);
  router_->ReportUsage("sess", "primary", U(5, 0));
  EXPECT_EQ(router_->AffinityEntries(), 0u);

  // Usage counts feed the "usage" strategy: the busier channel goes last.
  RoutingSettings s = DefaultRoutingSettings();
  s.Strategy = "usage";
  ASSERT_TRUE(router_->SetSettings(s));
  // 100000 input tokens here stand against Alpha's 100 in and 20 out, so channel a has to come
  // first.
  router_->ReportUsage("", "kavra-api", U(100000, 0));
  auto pick = router_->Preview("codex", H("m"));
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->Endpoint.ID, "a");
}

TEST_F(GatingTest, WithoutBreakerEverythingIsAdmitted) {
  // This router shares the fixture's data and store but gets a null third argument. The rate limit
  // that rests a single-key channel in the earlier test then has no effect on Gate or
  // EndpointResting.
  auto built = NewRouter(data_, store_.get(), nullptr);
  AddChannel("a", "A");
  built.router->ReportAttempt(Ev("a", "sk-one", 1, 429), F(kKindRateLimited, kScopeKey));
  EXPECT_TRUE(built.router->Gate(Ev("a", "sk-one", 1, 0)));
  EXPECT_FALSE(built.router->EndpointResting(Channel("a")));
}

}  // namespace
}  // namespace deck::relay
