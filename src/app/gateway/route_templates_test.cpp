#include "app/gateway/route_templates.h"

#include <gtest/gtest.h>

namespace deck::app {
namespace {

relay::RelayEndpoint Ch(std::string id, int64_t latency = 0) {
  relay::RelayEndpoint e;
  e.ID = id;
  e.Name = "name-" + id;
  e.LatencyMs = latency;
  return e;
}

TemplateChannel T(std::string id, int64_t latency, double price = 0, int requests = 0, double rate = 0) {
  TemplateChannel c;
  c.ID = c.Name = std::move(id);
  c.LatencyMs = latency;
  c.PriceKnown = price > 0;
  c.PriceIndex = price;
  c.Requests = requests;
  c.SuccessRate = rate;
  return c;
}

std::vector<std::string> Codes(const std::vector<RouteTemplate>& ts) {
  std::vector<std::string> out;
  for (const auto& t : ts) out.push_back(t.ID + ":" + t.UnavailableCode);
  return out;
}

TEST(RouteTemplatesTest, TooFewChannelsOrPricesMakeTemplatesUnavailable) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Codes(BuildRouteTemplates({T("a", 10, 1.0)})),
            (V{"thrifty:need_channels", "steady:need_channels", "balanced:need_channels"}));
  auto ts = BuildRouteTemplates({T("a", 30), T("b", 10)});
  EXPECT_EQ(Codes(ts), (V{"thrifty:need_prices", "steady:", "balanced:need_prices"}));
  ASSERT_TRUE(ts[1].Rules);
  EXPECT_EQ((*ts[1].Rules)[0].PreferEndpointID, "b");
  EXPECT_FALSE(ts[0].Rules);
  EXPECT_TRUE(ts[0].Notes.empty());
  EXPECT_EQ(ToJSON(ts[0]).dump().find("\"rules\":null") != std::string::npos, true);

  // Ineligible channels do not count toward the two.
  auto priv = T("p", 1, 0.5);
  priv.Private = true;
  auto sick = T("s", 1, 0.5);
  sick.Unhealthy = true;
  auto rest = T("r", 1, 0.5);
  rest.Resting = true;
  EXPECT_EQ(Codes(BuildRouteTemplates({priv, sick, rest, T("a", 10, 1.0)}))[1], "steady:need_channels");
}

TEST(RouteTemplatesTest, SteadinessPrefersEvidenceThenLatencyThenID) {
  struct Case {
    std::vector<TemplateChannel> in;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {{T("fast", 5), T("proven", 900, 0, 20, 0.5)}, "proven"},
           {{T("none", 0), T("slow", 900)}, "slow"},
           {{T("b", 50), T("a", 50)}, "a"},
           {{T("x", 5, 0, 30, 0.9), T("y", 5, 0, 30, 0.95)}, "y"},
       }) {
    auto ts = BuildRouteTemplates(c.in);
    ASSERT_TRUE(ts[1].Rules);
    EXPECT_EQ((*ts[1].Rules)[0].PreferEndpointID, c.want);
  }
}

TEST(RouteTemplatesTest, BalancedSplitsOnlyWhenCheapestIsNotSteadiest) {
  // Within 2 % the steadier one is the cheap pick; it is also the steadiest.
  auto same = BuildRouteTemplates({T("a", 10, 1.00), T("b", 50, 1.01)});
  EXPECT_EQ((*same[0].Rules)[0].PreferEndpointID, "a");
  ASSERT_EQ(same[2].Rules->size(), 1u);

  auto split = BuildRouteTemplates({T("steady", 10, 2.0), T("cheap", 50, 1.0)});
  EXPECT_EQ((*split[0].Rules)[0].PreferEndpointID, "cheap");
  ASSERT_EQ(split[2].Rules->size(), 2u);
  const auto& light = (*split[2].Rules)[0];
  EXPECT_EQ(light.PreferEndpointID, "cheap");
  EXPECT_EQ(light.HasTools, std::optional<bool>(false));
  EXPECT_EQ(light.MaxTokens, 8000);
  EXPECT_EQ((*split[2].Rules)[1].PreferEndpointID, "steady");
  EXPECT_FALSE((*split[2].Rules)[1].hasCondition());
}

TEST(RouteTemplatesTest, ChannelFactsFromProbesBreakerUsageAndMultipliers) {
  auto priv = Ch("localstack-llama");
  auto failed = Ch("failed");
  failed.LastChecked = "2026-01-01T00:00:00Z";
  auto never = Ch("never");
  auto open = Ch("open", 40);
  std::map<std::string, relay::CircuitState> snap;
  snap["open"].Status = "half_open";
  std::vector<metering::Record> recs(3);
  recs[0].ServedBy = "name-never ";
  recs[0].StatusCode = 200;
  recs[1].ServedBy = "name-never";
  recs[1].StatusCode = 500;
  recs[2].ServedBy = "name-never";
  recs[2].StatusCode = 301;
  pricing::Rules rules;
  rules.ChannelMultipliers["name-never"] = 1.2;
  pricing::CustomPrice only;
  only.Channel = " NAME-OPEN ";
  only.Model = "m";
  rules.Custom.push_back(only);

  auto tc = buildTemplateChannels({priv, failed, never, open}, snap, recs, rules);
  ASSERT_EQ(tc.size(), 4u);
  EXPECT_TRUE(tc[0].Private);
  EXPECT_TRUE(tc[1].Unhealthy);
  EXPECT_FALSE(tc[2].Unhealthy);
  EXPECT_EQ(tc[2].Requests, 3);  // the trailing space is trimmed away
  EXPECT_NEAR(tc[2].SuccessRate, 2.0 / 3, 1e-9);
  EXPECT_TRUE(tc[2].PriceKnown);
  EXPECT_DOUBLE_EQ(tc[2].PriceIndex, 1.2);
  EXPECT_EQ(tc[2].PriceLabel, "价格倍率 ×1.20");
  EXPECT_TRUE(tc[3].Resting);
  EXPECT_FALSE(tc[3].PriceKnown);  // a custom price alone needs recent usage
}

}  // namespace
}  // namespace deck::app
