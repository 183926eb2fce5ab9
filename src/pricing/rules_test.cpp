/*
 * Exercises the pricing rules through compile, SetRules, SaveRules, InitFromDir and RulesFromJSON,
 * with real files in a temporary folder. The refusals are checked against the exact text the user
 * sees, so rewording a message means changing it here too. The load and save tests follow the
 * rules from input to file, through a reset that stands in for a restart, and back into Resolve.
 * Because the pricing state is process-wide, each test runs between two resets.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/testutil.h"
#include "pricing/pricing.h"

namespace deck::pricing {
namespace {

using Json = nlohmann::ordered_json;

class RulesTest : public ::testing::Test {
 protected:
  // Resets on both sides: before, so that nothing left by an earlier test in the same process
  // counts, and after, so that these rules do not change prices elsewhere.
  void SetUp() override { ResetForTest(); }
  void TearDown() override { ResetForTest(); }
};

// The defaults make a rule that compiles, so a test case breaks only the field it sets afterwards.
CustomPrice Rule(std::string model, double in = 1, double out = 2) {
  CustomPrice c;
  c.Model = std::move(model);
  c.InputPerMTok = in;
  c.OutputPerMTok = out;
  return c;
}

// Truncates first, so writing the same path again replaces the earlier content.
bool WriteTo(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  return static_cast<bool>(f);
}

// Each case edits a fresh, empty Rules, which compile would accept, so the edit alone causes the
// refusal.
TEST_F(RulesTest, CompileMessages) {
  struct Case {
    std::string name;
    std::function<void(Rules&)> edit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"501 rules",
       [](Rules& r) {
         // One over the limit, with distinct names so that the duplicate check has nothing to
         // object to.
         for (int i = 0; i < 501; ++i) r.Custom.push_back(Rule("m-" + std::to_string(i)));
       },
       "自定义单价最多 500 条,请删掉不用的再保存"},
      {"201 multipliers",
       [](Rules& r) {
         for (int i = 0; i < 201; ++i) r.ChannelMultipliers["c" + std::to_string(i)] = 1;
       },
       "渠道倍率最多 200 条,请删掉不用的再保存"},
      {"no model", [](Rules& r) { r.Custom = {Rule("ok"), Rule("   ")}; },
       "第 2 条自定义单价没有填模型名,请填写模型 ID 后再保存"},
      {"long model", [](Rules& r) { r.Custom = {Rule(std::string(201, 'm'))}; },
       "第 1 条自定义单价的模型名过长(上限 200 字符)"},
      {"currency",
       [](Rules& r) {
         r.Custom = {Rule("m")};
         r.Custom[0].Currency = "EUR";
       },
       "第 1 条自定义单价的币种 \"EUR\" 不支持,请选 USD 或 CNY"},
      {"input", [](Rules& r) { r.Custom = {Rule(" m ", -1)}; }, "m 的输入价 必须是 0 到 100000 之间的数(每百万 token),现在是 -1"},
      {"output", [](Rules& r) { r.Custom = {Rule("m", 1, 100000.5)}; },
       "m 的输出价 必须是 0 到 100000 之间的数(每百万 token),现在是 100000.5"},
      {"cache write",
       [](Rules& r) {
         r.Custom = {Rule("m")};
         r.Custom[0].CacheCreatePerMTok = NAN;
       },
       "m 的缓存写入价 必须是 0 到 100000 之间的数(每百万 token),现在是 NaN"},
      {"cache read",
       [](Rules& r) {
         r.Custom = {Rule("m")};
         r.Custom[0].CacheReadPerMTok = -2;
       },
       "m 的缓存读取价 必须是 0 到 100000 之间的数(每百万 token),现在是 -2"},
      {"duplicate case", [](Rules& r) { r.Custom = {Rule("GPT-5"), Rule("gpt-5")}; },
       "模型 \"gpt-5\"(渠道 \"\")重复定价,请合并为一条"},
      {"duplicate claude dot",
       [](Rules& r) {
         // Both rules reduce to model "claude-sonnet-4-5" and channel "r". The message quotes the
         // second rule's channel as typed, spaces included.
         r.Custom = {Rule("claude-sonnet-4.5"), Rule("claude-sonnet-4-5")};
         r.Custom[0].Channel = "R";
         r.Custom[1].Channel = " r ";
       },
       "模型 \"claude-sonnet-4-5\"(渠道 \" r \")重复定价,请合并为一条"},
      {"empty channel name", [](Rules& r) { r.ChannelMultipliers = {{"  ", 1}}; },
       "渠道倍率里有空的渠道名,请填写渠道名称或删掉该行"},
      {"multiplier 0", [](Rules& r) { r.ChannelMultipliers = {{"a", 0}}; },
       "渠道 \"a\" 的倍率必须大于 0 且不超过 100(现在是 0);要标成免费请改用自定义单价填 0"},
      {"multiplier 100.5", [](Rules& r) { r.ChannelMultipliers = {{"a", 100.5}}; },
       "渠道 \"a\" 的倍率必须大于 0 且不超过 100(现在是 100.5);要标成免费请改用自定义单价填 0"},
      {"multiplier duplicate", [](Rules& r) { r.ChannelMultipliers = {{" Relay-A ", 1}, {"relay-a", 2}}; },
       "渠道 \"relay-a\" 的倍率重复(名称忽略大小写和首尾空格),请合并"},
      {"display currency", [](Rules& r) { r.DisplayCurrency = "EUR"; }, "展示币种 \"EUR\" 不支持,请选 USD 或 CNY"},
      {"rate 0.9", [](Rules& r) { r.CNYPerUSD = 0.9; },
       "汇率必须在 1 到 50 之间(1 美元兑人民币),现在是 0.9;留空则使用默认汇率"},
      {"rate 50.01", [](Rules& r) { r.CNYPerUSD = 50.01; },
       "汇率必须在 1 到 50 之间(1 美元兑人民币),现在是 50.01;留空则使用默认汇率"},
  };
  for (const auto& c : cases) {
    Rules r;
    c.edit(r);
    auto got = compile(r);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
    // SetRules has to refuse the same input; the generation check after the loop shows that it
    // published nothing on the way.
    EXPECT_FALSE(SetRules(r)) << c.name;
  }
  EXPECT_EQ(Generation(), 0u);  // nothing was published
}

// Limits are inclusive: exactly 500 rules, 200 multipliers, a multiplier of 100 and rates of 1 and
// 50 all pass. A rate of 0 lies outside that range but passes as "not set".
TEST_F(RulesTest, CompileAcceptsLimits) {
  Rules r;
  for (int i = 0; i < 500; ++i) r.Custom.push_back(Rule("m-" + std::to_string(i)));
  for (int i = 0; i < 200; ++i) r.ChannelMultipliers["c" + std::to_string(i)] = i % 2 ? 100 : 0.01;
  for (double rate : {0.0, 1.0, 50.0}) {
    r.CNYPerUSD = rate;
    EXPECT_TRUE(compile(r)) << rate;
  }
  Rules sorted;
  // Length decides first, then the alphabet: "abc" has three letters, "aa" two, and "a" goes
  // before "b" although it was entered later.
  sorted.Custom = {Rule("b"), Rule("aa"), Rule("a"), Rule("abc")};
  auto c = compile(sorted);
  ASSERT_TRUE(c);
  std::vector<std::string> order;
  for (const auto& cc : c->custom) order.push_back(cc.model);
  EXPECT_EQ(order, (std::vector<std::string>{"abc", "aa", "a", "b"}));
}

TEST_F(RulesTest, SaveLoadRoundTrip) {
  testutil::TempDir dir;
  Rules r;
  // The reset in SetUp left no data folder, so even an empty, valid rule set cannot be saved yet.
  EXPECT_EQ(SaveRules(r).error().message(), "价目规则存储尚未初始化,请重启 Deck 后再试");

  ASSERT_TRUE(InitFromDir(dir.path()));  // no file: no warning
  EXPECT_EQ(InitWarning(), "");

  // The untidy spaces, the currency written as a word and the mixed-case channels are deliberate:
  // the file compared below must show them cleaned up.
  r.Custom = {Rule(" gpt-5 ", 4, 8), Rule("yuan", 7.2, 7.2)};
  r.Custom[1].Currency = "元";
  r.Custom[1].Channel = " Relay ";
  r.ChannelMultipliers = {{" Relay-A ", 0.5}};
  r.DisplayCurrency = "rmb";
  ASSERT_TRUE(SaveRules(r));

  const std::string path = JoinPath(dir.path(), "pricing-rules.json");
  auto text = ReadFile(path);
  ASSERT_TRUE(text);
  // Comparing the whole text pins the key order and the omissions too: no channel on the first
  // rule, no cache prices and no cnyPerUsd. "Relay" keeps its capital, while the multiplier key is
  // in lower case.
  EXPECT_EQ(*text, R"({
  "schema": 1,
  "rules": {
    "custom": [
      {
        "model": "gpt-5",
        "currency": "USD",
        "inputPerMTok": 4,
        "outputPerMTok": 8
      },
      {
        "model": "yuan",
        "channel": "Relay",
        "currency": "CNY",
        "inputPerMTok": 7.2,
        "outputPerMTok": 7.2
      }
    ],
    "channelMultipliers": {
      "relay-a": 0.5
    },
    "displayCurrency": "CNY"
  }
})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the permission bits are compared: the owner may read and write, others get nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Cache prices default to 1.25x and 0.1x the input.
  auto res = Resolve("gpt-5", "");
  EXPECT_EQ(res.Source, "custom");
  // 1.25 times 4 is exactly 5 in binary floating point, but 0.1 has no exact form, so the read
  // price is compared with a tolerance.
  EXPECT_EQ(res.price.CacheCreatePerMTok, 5);
  EXPECT_NEAR(res.price.CacheReadPerMTok, 0.4, 1e-12);
  // The rule costs 7.2 yuan and no rate was set by user or feed, so the built-in 7.2 applies and
  // gives 1 dollar. Looking up "relay" finds the rule entered as " Relay ".
  EXPECT_NEAR(Resolve("yuan", "relay").price.InputPerMTok, 1, 1e-12);

  // A copy of the rules, so it survives the reset below and can be compared with what is loaded
  // afterwards.
  const Rules got = GetRules();
  EXPECT_EQ(got.Custom.size(), 2u);
  EXPECT_EQ(got.ChannelMultipliers.count("relay-a"), 1u);
  EXPECT_EQ(got.DisplayCurrency, "CNY");

  // A fresh start reads the same rules back.
  ResetForTest();
  ASSERT_TRUE(InitFromDir(dir.path()));
  EXPECT_EQ(Resolve("gpt-5", "").Source, "custom");
  // Rules has no equality operator, so the JSON forms are compared.
  EXPECT_EQ(ToJSON(GetRules()), ToJSON(got));
}

TEST_F(RulesTest, BadFileBecomesWarningUntilSaved) {
  testutil::TempDir dir;
  const std::string path = JoinPath(dir.path(), "pricing-rules.json");
  // Well-formed JSON with the wrong type for custom, so decoding fails and not the JSON syntax
  // check.
  ASSERT_TRUE(WriteTo(path, R"({"schema":1,"rules":{"custom":"nope"}})"));
  auto r = InitFromDir(dir.path());
  ASSERT_FALSE(r);
  EXPECT_TRUE(InitWarning().starts_with("计价规则文件解析失败,暂不应用自定义计价:")) << InitWarning();
  // With the rules refused, the price falls back to the built-in table.
  EXPECT_EQ(Resolve("gpt-5", "").Source, "builtin");

  ResetForTest();
  // This file decodes, but compile refuses the empty model name, so the warning starts with the
  // other prefix.
  ASSERT_TRUE(WriteTo(path, R"({"schema":1,"rules":{"custom":[{"model":"","inputPerMTok":1,"outputPerMTok":1}]}})"));
  ASSERT_FALSE(InitFromDir(dir.path()));
  EXPECT_EQ(InitWarning(),
            "计价规则文件内容不合法,暂不应用自定义计价:第 1 条自定义单价没有填模型名,请填写模型 ID 后再保存");

  // A bad feed cache is reported on its own line after the rules.
  ASSERT_TRUE(WriteTo(JoinPath(dir.path(), "pricing-feed.json"), R"({"schema":2})"));
  // The bad rules file is still in place, so both loads fail. There is no reset in between, which
  // shows that a new load replaces the old warning and does not add to it.
  ASSERT_FALSE(InitFromDir(dir.path()));
  EXPECT_EQ(InitWarning(),
            "计价规则文件内容不合法,暂不应用自定义计价:第 1 条自定义单价没有填模型名,请填写模型 ID 后再保存\n"
            "价目缓存无效,使用内置价目:价目源格式版本 2 本版本不认识(支持 1),请升级 Deck 后再更新价目");

  Rules ok;
  ok.Custom = {Rule("gpt-5")};
  // Saving works because the failed load had already recorded the folder. It clears the whole
  // warning, the feed's line included.
  ASSERT_TRUE(SaveRules(ok));
  EXPECT_EQ(InitWarning(), "");
}

TEST_F(RulesTest, GetRulesWithoutRules) {
  const Rules r = GetRules();
  EXPECT_TRUE(r.Custom.empty());
  EXPECT_TRUE(r.ChannelMultipliers.empty());
  EXPECT_EQ(r.DisplayCurrency, "USD");
  EXPECT_EQ(r.CNYPerUSD, 0);
}

TEST_F(RulesTest, RulesFromFrontendJSON) {
  auto r = RulesFromJSON(R"({"custom":[{"model":"m","inputPerMTok":1,"outputPerMTok":2,"cacheReadPerMTok":0}],
                             "channelMultipliers":{"a":2},"displayCurrency":"usd","cnyPerUsd":7})");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->Custom.size(), 1u);
  // An explicit 0 arrives as a set value, while the cache write price left out of the JSON stays
  // unset. Losing that difference would turn a free cache read into 0.1 times the input price.
  EXPECT_EQ(r->Custom[0].CacheReadPerMTok, 0.0);
  EXPECT_FALSE(r->Custom[0].CacheCreatePerMTok);
  EXPECT_EQ(r->ChannelMultipliers.at("a"), 2);
  EXPECT_EQ(r->CNYPerUSD, 7);
  // A number in quotes is refused, not converted.
  EXPECT_FALSE(RulesFromJSON(R"({"cnyPerUsd":"7"})"));
}

}  // namespace
}  // namespace deck::pricing
