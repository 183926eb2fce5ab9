#include "gateway/route.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fmt.h"
#include "gateway/auth.h"
#include "gateway/upstream.h"

namespace deck::gateway {
namespace {

using ::testing::ElementsAre;

struct FakeRouter final : RelayRouter {
  bool active = true;
  std::optional<Error> pickErr;
  std::vector<relay::RelayEndpoint> ordered;
  std::string halfOpen;
  std::vector<relay::PickHint> hints;
  std::vector<std::pair<std::string, std::string>> usage;   // (session, ref)
  std::vector<std::pair<std::string, std::string>> forgot;  // (session, ref)

  bool IsActive() const override { return active; }
  Result<relay::PickResult> Pick(std::string_view, const relay::PickHint& hint) override {
    hints.push_back(hint);
    if (pickErr) return Fail(*pickErr);
    relay::PickResult r;
    r.Ordered = ordered;
    r.MatchedBy = "rule:1";
    r.HalfOpen = halfOpen;
    return r;
  }
  void ReportUsage(std::string_view s, std::string_view ref, const relay::UsageInfo&) override {
    usage.emplace_back(s, ref);
  }
  void ForgetSession(std::string_view s, std::string_view ref) override { forgot.emplace_back(s, ref); }
};

relay::RelayEndpoint endpoint(std::string id, std::string name, std::string url) {
  relay::RelayEndpoint e;
  e.ID = std::move(id);
  e.Name = std::move(name);
  e.URL = std::move(url);
  return e;
}

class RouteTest : public ::testing::Test {
 protected:
  void SetUp() override { table.SetRelayRouter(router); }
  std::shared_ptr<FakeRouter> router = std::make_shared<FakeRouter>();
  RouteTable table;
};

TEST_F(RouteTest, ChainFromThePickWithKeysProtocolAndWire) {
  auto a = endpoint("c1", "", "https://api.example.com/v1/");
  a.APIKey = "k1";
  a.ExtraKeys = {" k1 ", "k2"};
  a.UpstreamProtocol = " Anthropic ";
  a.WireNames["m"] = "up-m";
  auto b = endpoint("c2", "second", "https://b.example.com");
  auto skipped = endpoint("c3", "nourl", "");
  router->ordered = {a, skipped, b};

  auto pick = table.buildChainFromRouter("claude", "m", 250, true, "user-tok", "sess", true);
  ASSERT_TRUE(pick.routed);
  EXPECT_EQ(pick.matchedBy, "rule:1");
  ASSERT_EQ(pick.entries.size(), 2u);
  EXPECT_EQ(pick.entries[0].Name, "c1");
  EXPECT_EQ(pick.entries[0].Token, "k1");
  EXPECT_THAT(pick.entries[0].Tokens, ElementsAre("k1", "k2"));
  EXPECT_EQ(pick.entries[0].Protocol, "anthropic");
  EXPECT_EQ(pick.entries[0].Wire.WireName("m"), "up-m");
  EXPECT_EQ(pick.entries[0].URL, NormalizeChannelBaseURL("https://api.example.com/v1/"));
  EXPECT_EQ(pick.entries[1].Name, "second");
  // A channel without a key of its own is never sent the user's primary key.
  EXPECT_EQ(pick.entries[1].Token, "");
  EXPECT_TRUE(pick.entries[1].Tokens.empty());
  EXPECT_EQ(pick.entries[1].Protocol, "");

  ASSERT_EQ(router->hints.size(), 1u);
  EXPECT_EQ(router->hints[0].EstimatedInputTokens, 250);
  EXPECT_TRUE(router->hints[0].HasTools);
  EXPECT_TRUE(router->hints[0].NewTurn);
  EXPECT_EQ(router->hints[0].SessionKey, "sess");
}

TEST_F(RouteTest, TheHalfOpenChannelIsMarked) {
  router->ordered = {endpoint("c1", "one", "https://a.example"), endpoint("c2", "two", "https://b.example")};
  router->halfOpen = "c2";
  auto pick = table.buildChainFromRouter("claude", "m", 0, false, "u", "", false);
  ASSERT_EQ(pick.entries.size(), 2u);
  EXPECT_FALSE(pick.entries[0].HalfOpen);
  EXPECT_TRUE(pick.entries[1].HalfOpen);
}

TEST(ChainFor, ThePrimaryUpstreamIsTheLastEntryOfEveryRoutedChain) {
  FallbackEntry ch{.Name = "ch", .URL = "https://ch.example", .Token = "sk-ch", .ID = "c1"};
  auto names = [](const std::vector<FallbackEntry>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.Name + "=" + e.Token);
    return out;
  };
  EXPECT_THAT(names(chainFor(false, {ch}, "https://up.example", "sk-user")), ElementsAre("primary=sk-user"));
  EXPECT_THAT(names(chainFor(true, {ch}, "https://up.example", "sk-user")), ElementsAre("ch=sk-ch", "primary=sk-user"));
  // A refusal stays a refusal.
  EXPECT_TRUE(chainFor(true, {}, "https://up.example", "sk-user").empty());
  // A channel that is the primary upstream itself is not tried twice.
  FallbackEntry same{.Name = "mine", .URL = "https://up.example", .Token = "sk-user", .ID = "c2"};
  EXPECT_THAT(names(chainFor(true, {same}, "https://up.example", "sk-user")), ElementsAre("mine=sk-user"));
}

TEST_F(RouteTest, WhenTheRouterGivesNoChain) {
  router->active = false;
  EXPECT_FALSE(table.buildChainFromRouter("t", "m", 0, false, "u", "", false).routed);
  EXPECT_TRUE(router->hints.empty());

  router->active = true;
  router->ordered = {endpoint("x", "x", "")};
  EXPECT_FALSE(table.buildChainFromRouter("t", "m", 0, false, "u", "", false).routed);

  router->pickErr = Error("router: no healthy endpoints available");
  EXPECT_FALSE(table.buildChainFromRouter("t", "m", 0, false, "u", "", false).routed);

  // A private channel that is down: routed with nothing to try.
  router->pickErr = Errorf("%w: model %q", relay::ErrPrivateEndpointUnavailable(), "m");
  auto p = table.buildChainFromRouter("t", "m", 0, false, "u", "", false);
  EXPECT_TRUE(p.routed);
  EXPECT_TRUE(p.entries.empty());

  RouteTable none;
  EXPECT_FALSE(none.buildChainFromRouter("t", "m", 0, false, "u", "", false).routed);
}

TEST_F(RouteTest, TraceLivesWhileTheHandlerRunsAndReportsToTheRouter) {
  platform::http::Request req;
  req.header.Set("X-Session-Id", "  " + std::string(300, 's') + " ");
  std::stop_source client;
  req.SetStopToken(client.get_token());
  auto meta = std::make_shared<RequestMeta>();
  {
    auto [ctx, session] = table.beginRoute(req, meta, "m");
    RouteGuard guard(table, meta.get());
    EXPECT_EQ(session, std::string(128, 's'));
    EXPECT_EQ(ctx.session, session);
    auto t = table.traceOf(meta.get());
    ASSERT_TRUE(t);
    EXPECT_EQ(t, ctx.trace);

    table.reportRouteUsage(meta.get(), 1, 2, 0, 0, true, 200);  // nothing served yet
    t->setServed("c1");
    table.reportRouteUsage(meta.get(), 1, 2, 0, 0, true, 200);
    table.reportRouteUsage(meta.get(), 1, 2, 0, 0, true, 429);
    table.forgetRoute(meta.get());
    client.request_stop();  // the client going away is not the channel's failure
    table.forgetRoute(meta.get());
  }
  EXPECT_EQ(table.traceOf(meta.get()), nullptr);
  EXPECT_EQ(table.size(), 0u);
  using P = std::pair<std::string, std::string>;
  EXPECT_THAT(router->usage, ElementsAre(P{std::string(128, 's'), "c1"}, P{"", "c1"}));
  EXPECT_THAT(router->forgot, ElementsAre(P{std::string(128, 's'), "c1"}));
}

TEST_F(RouteTest, NoSessionHeaderMeansNoSessionAndNothingToForget) {
  platform::http::Request req;
  auto meta = std::make_shared<RequestMeta>();
  auto [ctx, session] = table.beginRoute(req, meta, "m");
  EXPECT_EQ(session, "");
  ctx.trace->setServed("c1");
  table.forgetRoute(meta.get());
  table.reportRouteUsage(meta.get(), 1, 1, 0, 0, false, 200);
  EXPECT_TRUE(router->forgot.empty());
  ASSERT_EQ(router->usage.size(), 1u);
  EXPECT_EQ(router->usage[0].first, "");
  table.endRoute(meta.get());
  // Without a RequestMeta nothing is entered.
  auto [ctx2, s2] = table.beginRoute(req, nullptr, "m");
  EXPECT_EQ(table.size(), 0u);
}

}  // namespace
}  // namespace deck::gateway
