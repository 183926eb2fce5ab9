// The price plans of the shared models: engine keys, conversion, number
// texts and the classification against the engine's tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "applog/applog.h"
#include "teamengine/internal.h"

namespace deck::teamengine {
namespace {

using MP = teamapi::ModelPrice;

TEST(PricesTest, EngineModelKeys) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"gemini-2.5-flash-lite-thinking-8k", "gemini-2.5-flash-lite-thinking-*"},
      {"gemini-2.5-flash-lite", "gemini-2.5-flash-lite"},
      {"gemini-2.5-flash-thinking-1k", "gemini-2.5-flash-thinking-*"},
      {"gemini-2.5-flash", "gemini-2.5-flash"},
      {"gemini-2.5-pro-preview-thinking-x", "gemini-2.5-pro-thinking-*"},
      {"gpt-4o-gizmo-abc", "gpt-4o-gizmo-*"},
      {"gpt-4-gizmo", "gpt-4-gizmo-*"},
      {"  claude-sonnet-4 ", "claude-sonnet-4"},
      {"gpt-4o", "gpt-4o"},
  };
  for (const auto& [name, key] : cases) EXPECT_EQ(engineModelKey(name), key) << name;
}

TEST(PricesTest, NumbersArePlainShortestDecimals) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1.5, "1.5"}, {0.075, "0.075"}, {2, "2"}, {0.0000001, "0.0000001"}, {123456789012, "123456789012"},
      {round9(1.0 / 3.0), "0.333333333"}, {round9(0.0000000005), "0.000000001"}, {round9(-0.0000000005), "-0.000000001"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(jsonNumber(v), text) << v;
}

TEST(PricesTest, PlansSkipWhatCannotBePriced) {
  std::vector<std::string> logged;
  auto was = applog::Output();
  applog::SetOutput([&](std::string_view line) -> Result<void> {
    logged.emplace_back(line);
    return {};
  });
  const double inf = std::numeric_limits<double>::infinity();
  const auto plans = planPrices({{"a-model", MP{3, 15}},
                                 {"b-model", MP{0.15, 0.6}},
                                 {"zero", MP{0, 1}},
                                 {"tiny", MP{1e-10, 1}},
                                 {"negative", MP{-1, 1}},
                                 {"endless", MP{1, inf}},
                                 {"gpt-4o-gizmo-a", MP{2, 4}},
                                 {"gpt-4o-gizmo-b", MP{8, 8}},
                                 {"  ", MP{1, 1}}});
  applog::SetOutput(was);
  ASSERT_EQ(plans.size(), 3u);
  EXPECT_EQ(plans[0].key, "a-model");
  EXPECT_EQ(plans[0].ratio, 1.5);
  EXPECT_EQ(plans[0].completion, 5);
  EXPECT_EQ(plans[1].key, "b-model");
  EXPECT_EQ(plans[1].ratio, 0.075);
  EXPECT_EQ(plans[1].completion, 4);
  // Names sharing a key: the first in byte order wins.
  EXPECT_EQ(plans[2].key, "gpt-4o-gizmo-*");
  EXPECT_EQ(plans[2].want.InputPerMTokUSD, 2);
  std::string all;
  for (const auto& l : logged) all += l;
  EXPECT_THAT(all, ::testing::HasSubstr("teamengine: 模型「zero」输入价为 0,无法换算成引擎倍率,跳过补价(该模型仍按引擎默认倍率计费)"));
  EXPECT_THAT(all, ::testing::HasSubstr("teamengine: 模型「tiny」输入价过低(1e-10),换算后倍率为 0,跳过补价"));
  EXPECT_THAT(all, ::testing::HasSubstr("teamengine: 模型「negative」的价格不合法(输入 -1、输出 1),跳过补价"));
  EXPECT_THAT(all, ::testing::HasSubstr("teamengine: 模型「endless」的价格不合法(输入 1、输出 +Inf),跳过补价"));
}

TEST(PricesTest, ClassificationAgainstTheEngineTables) {
  priceTablesData t;
  t.ratio = {{"mine", "1.5"}, {"theirs", "3"}, {"changed", "7"}, {"same", "0.5"}, {"bad", "\"x\""}};
  t.completion = {{"mine", "5"}, {"theirs", "2"}, {"changed", "5"}, {"same", "2"}, {"bad", "1"}};
  t.price = {{"fixed", "0.04"}};
  t.mode = {{"tiered", "tiered_expr"}};
  const std::map<std::string, MP> follow = {
      {"mine", MP{3, 15}}, {"changed", MP{3, 15}}, {"same", MP{1, 2}}, {"bad", MP{1, 1}}};
  const auto plans = planPrices({{"mine", MP{4, 20}},   // followed, engine unchanged, new input price
                                 {"theirs", MP{1, 1}},  // priced by somebody else
                                 {"changed", MP{3, 15}},
                                 {"same", MP{1, 2}},
                                 {"bad", MP{1, 1}},
                                 {"fixed", MP{1, 1}},
                                 {"tiered", MP{1, 1}},
                                 {"new", MP{1, 3}}});
  const auto c = classifyPlans(plans, t, follow);
  std::vector<std::string> missing, updated;
  for (const auto& p : c.missing) missing.push_back(p.key);
  for (const auto& p : c.updated) updated.push_back(p.key);
  EXPECT_EQ(missing, std::vector<std::string>{"new"});
  EXPECT_EQ(updated, std::vector<std::string>{"mine"});
  EXPECT_EQ(c.released, (std::vector<std::string>{"bad", "changed"}));

  EXPECT_TRUE(rawFloat("1e3"));
  EXPECT_FALSE(rawFloat(""));
  EXPECT_FALSE(rawFloat("\"1\""));
  EXPECT_FALSE(rawFloat("1e999"));

  // Output ratios: only missing entries unless told to overwrite.
  std::map<std::string, std::string> table = {{"new", "9"}};
  EXPECT_FALSE(applyCompletion(table, c.missing, false));
  EXPECT_EQ(table["new"], "9");
  EXPECT_TRUE(applyCompletion(table, c.missing, true));
  EXPECT_EQ(table["new"], "3");
}

TEST(PricesTest, NumberTables) {
  const std::map<std::string, std::string> options = {
      {"Blank", " "}, {"Good", R"({"a": 1.50, "b": {"x" : 1}})"}, {"Array", "[1]"}, {"Null", "null"}, {"Broken", "{"}};
  auto good = numberTable(options, "Good");
  ASSERT_TRUE(good);
  EXPECT_EQ((*good)["a"], "1.50");  // written back as read
  EXPECT_EQ((*good)["b"], R"({"x":1})");
  EXPECT_TRUE(numberTable(options, "Blank").value().empty());
  for (const char* key : {"Array", "Null", "Broken"}) {
    auto bad = numberTable(options, key);
    ASSERT_FALSE(bad) << key;
    EXPECT_EQ(bad.error().message(), std::string("引擎的价目表 ") + key +
                                         " 格式异常,为避免误改价格已停止补价。下一步:在小队长页面重启引擎后重试;若反复出现,打开引擎日志查看原因");
  }
  auto missing = numberTable(options, "ModelRatio");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "引擎没有返回价目表 ModelRatio,为避免抹掉已有价格已停止补价。下一步:确认队伍引擎是官方版本并在运行;重启引擎后重试");
}

}  // namespace
}  // namespace deck::teamengine
