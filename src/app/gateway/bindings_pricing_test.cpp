/*
 * Checks the pricing helpers directly on hand-built metering records, then the pricing methods
 * through a binding table backed by a real App in a temporary directory. The helper declarations
 * are repeated here by hand, so a change to their parameters has to be made here too. The last
 * test publishes the app's services through SetCore and switches the mode through the saved
 * settings, and it undoes both before it ends.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/gateway/register.h"
#include "app/services.h"
#include "appconfig/settings.h"
#include "base/testutil.h"
#include "metering/metering.h"

namespace deck::app {

int clampPricingDays(int days);
nlohmann::ordered_json unknownPricedModels(const std::vector<metering::Record>& records, int days);
std::vector<std::string> knownChannels(const std::vector<metering::Record>& records);

namespace {

using Json = nlohmann::ordered_json;

// Each record carries 1000 input tokens, so an expected cost follows from the number of counted
// requests alone.
metering::Record R(std::string model, int status, std::string served = "") {
  metering::Record r;
  r.Model = std::move(model);
  r.StatusCode = status;
  r.TokensIn = 1000;
  r.ServedBy = std::move(served);
  return r;
}

TEST(PricingHelpersTest, DaysAreClamped) {
  // Zero and negative values fall back to 30 rather than to the nearest allowed number; values
  // above 366 are cut to 366.
  EXPECT_EQ(clampPricingDays(0), 30);
  EXPECT_EQ(clampPricingDays(-4), 30);
  EXPECT_EQ(clampPricingDays(1000), 366);
  EXPECT_EQ(clampPricingDays(7), 7);
}

TEST(PricingHelpersTest, UnknownModelsSkipErrorsAndEmptyModelsAndTieOnName) {
  std::vector<metering::Record> recs;
  for (int i = 0; i < 5; ++i) {
    // Both names get five requests and b goes in first, so a leading the result can come from the
    // name tie-break but not from insertion order.
    recs.push_back(R("zz-unknown-b", 200));
    recs.push_back(R("zz-unknown-a", 200));
  }
  recs.push_back(R("zz-unknown-c", 429));
  recs.push_back(R("zz-unknown-c", 500));
  recs.push_back(R("", 200));
  recs.push_back(R("claude-sonnet-4-5", 200));
  auto rep = unknownPricedModels(recs, 30);
  ASSERT_EQ(rep["models"].size(), 2u) << rep.dump();
  EXPECT_EQ(rep["models"][0]["model"], "zz-unknown-a");
  EXPECT_EQ(rep["models"][1]["model"], "zz-unknown-b");
  EXPECT_EQ(rep["models"][0]["requests"], 5);
  // Ten counted requests of 1000 tokens at 3.0 per million come to 0.03.
  EXPECT_NEAR(rep["costUsd"].get<double>(), 10 * 1000 * 3.0 / 1e6, 1e-12);  // the fallback input price
}

TEST(PricingHelpersTest, KnownChannelsCountEveryStatusAndMergeTrimmedNames) {
  // The trailing space must not split relay-b into two names. It leads although relay-a sorts
  // first by name, and the empty name is dropped.
  auto names = knownChannels({R("m", 500, "relay-b "), R("m", 200, "relay-b"), R("m", 200, "relay-a"), R("m", 200, "")});
  EXPECT_EQ(names, (std::vector<std::string>{"relay-b", "relay-a"}));
}

TEST(PricingBindingsTest, EndUserModeLocksRulesButNotTheTableMeta) {
  testutil::TempDir dir("pricing-bindings");
  std::FILE* sink = std::fopen("/dev/null", "w");
  auto app = App::NewAppIn(dir.path(), "1.2.3", sink);
  std::fclose(sink);
  SetCore(&app->services());
  bind::BindingTable table;
  ASSERT_TRUE(RegisterGatewayBindings(table));
  auto s = appconfig::LoadAppSettings();
  ASSERT_TRUE(s);
  s->appMode = "enduser";
  ASSERT_TRUE(appconfig::SaveAppSettings(&*s));

  auto rules = table.Call("PricingGetRules", Json::array());
  ASSERT_FALSE(rules);
  EXPECT_EQ(rules.error().message(), "当前模式下不能修改计价设置:价格由经销商统一管理,如需调整请联系经销商");
  auto meta = table.Call("PricingMeta", Json::array());
  ASSERT_TRUE(meta);
  EXPECT_EQ((*meta)["fallbackOutputPerMTok"], 15.0);
  auto advice = table.Call("CostAdvice", Json::array({0}));
  ASSERT_TRUE(advice);
  EXPECT_EQ((*advice)["days"], 30);

  s->appMode = "";
  ASSERT_TRUE(appconfig::SaveAppSettings(&*s));
  EXPECT_TRUE(table.Call("PricingGetRules", Json::array()));
  // The core pointer refers to services owned by app, so it is cleared once app is gone.
  app.reset();
  SetCore(nullptr);
}

}  // namespace
}  // namespace deck::app
