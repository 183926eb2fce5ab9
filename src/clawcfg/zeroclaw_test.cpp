#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "clawcfg/clawcfg.h"
#include "clawcfg/tomltree.h"

namespace deck::clawcfg {
namespace {

class ZeroClawPlan : public ::testing::Test {
 protected:
  std::string file() const { return dir_.path() + "/.zeroclaw/config.toml"; }
  void Put(const std::string& text) {
    std::filesystem::create_directories(dir_.path() + "/.zeroclaw");
    std::ofstream(file(), std::ios::binary) << text;
  }
  toml::table Run(const planArgs& args) {
    auto plan = planZeroClaw(dir_.path(), args);
    EXPECT_TRUE(plan) << plan.error().message();
    if (!plan) return {};
    EXPECT_TRUE(applyClawPlan(*plan));
    auto tree = parseTOMLObject("f", ReadFile(file()).value_or(""));
    EXPECT_TRUE(tree);
    return tree ? *tree : toml::table{};
  }
  static std::string Text(const toml::table& t, std::string_view path) {
    auto n = t.at_path(path);
    if (!n) return "<none>";
    if (auto s = n.value<std::string>()) return *s;
    return "<not text>";
  }
  testutil::TempDir dir_;
};

TEST_F(ZeroClawPlan, FirstConnectWritesTheCanonicalLayout) {
  auto plan = planZeroClaw(dir_.path(), {true, " http://127.0.0.1:19090// ", " sk-deck-k ", ""});
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_TRUE(applyClawPlan(*plan));
  EXPECT_EQ(*ReadFile(file()),
            "[agents]\n"
            "\n"
            "  [agents.code_deck]\n"
            "    model_provider = \"anthropic.code_deck\"\n"
            "    risk_profile = \"supervised\"\n"
            "\n"
            "[providers]\n"
            "\n"
            "  [providers.models]\n"
            "\n"
            "    [providers.models.anthropic]\n"
            "\n"
            "      [providers.models.anthropic.code_deck]\n"
            "        api_key = \"sk-deck-k\"\n"
            "        model = \"claude-sonnet-4-20250514\"\n"
            "        uri = \"http://127.0.0.1:19090\"\n"
            "\n"
            "[risk_profiles]\n"
            "\n"
            "  [risk_profiles.supervised]\n"
            "    block_high_risk_commands = true\n"
            "    level = \"supervised\"\n"
            "    require_approval_for_medium_risk = true\n"
            "    workspace_only = true\n");
  EXPECT_TRUE(Stat(file() + ".deck-new"));
}

TEST_F(ZeroClawPlan, ModelModeNeedsAConnectThenChangesOnlyTheModel) {
  auto refused = planZeroClaw(dir_.path(), {false, "", "", "m"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "ZeroClaw 还没有接入网关，无法单独设置模型。请先点「接入网关」，再选择模型");

  Put("[providers.models.anthropic.code_deck]\nuri = \"http://gw\"\napi_key = \"sk-deck-1\"\n"
      "[agents.code_deck]\nrisk_profile = \"mine\"\n");
  auto tree = Run({false, "", "", " claude-opus "});
  EXPECT_EQ(Text(tree, "providers.models.anthropic.code_deck.model"), "claude-opus");
  EXPECT_EQ(Text(tree, "providers.models.anthropic.code_deck.uri"), "http://gw");
  EXPECT_EQ(Text(tree, "providers.models.anthropic.code_deck.api_key"), "sk-deck-1");
  EXPECT_EQ(Text(tree, "agents.code_deck.model_provider"), "anthropic.code_deck");
  EXPECT_EQ(Text(tree, "agents.code_deck.risk_profile"), "mine");
  EXPECT_FALSE(tree.at_path("risk_profiles"));
}

TEST_F(ZeroClawPlan, RiskProfileAndEarlierProviderRules) {
  struct Case {
    std::string file;
    std::string wantProfile;
    bool supervisedMade;
    bool providerKept;
  } cases[] = {
      {"[risk_profiles.default]\nlevel = \"x\"\n", "default", false, false},
      {"[risk_profiles.supervised]\nlevel = \"y\"\n[risk_profiles.default]\n", "supervised", false, false},
      {"[agents.code_deck]\nrisk_profile = \"\"\n[risk_profiles]\ndefault = \"not a table\"\n", "supervised", true,
       false},
      // An earlier own provider goes; with a key of the user's or an extra member it stays.
      {"[provider]\ntype = \"anthropic\"\napi_key = \"sk-deck-x\"\nbase_url = \"http://gw\"\n", "supervised", true,
       false},
      {"[provider]\ntype = \"anthropic\"\napi_key = \"sk-deck-x\"\nextra = 1\n", "supervised", true, true},
      {"[provider]\napi_key = \"sk-user\"\n", "supervised", true, true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir_.path() + "/.zeroclaw");
    Put(c.file);
    auto tree = Run({true, "http://gw", "k", ""});
    EXPECT_EQ(Text(tree, "agents.code_deck.risk_profile"), c.wantProfile) << c.file;
    EXPECT_EQ(Text(tree, "risk_profiles.supervised.level") == "supervised", c.supervisedMade) << c.file;
    EXPECT_EQ(static_cast<bool>(tree.at_path("provider")), c.providerKept) << c.file;
  }
}

TEST_F(ZeroClawPlan, RefusalsLeaveTheFile) {
  struct Case {
    std::string file;
    std::string want;
    bool prefix = false;
  } cases[] = {
      {"[providers.models.anthropic]\ncode_deck = 3\n",
       "配置中的 providers.models.anthropic.code_deck 不是表，Deck 不会改动它；请先修正 " + file() + " 后重试"},
      {"providers = 1\n", "配置中的 providers 不是对象，Deck 不会改动它；请先修正该字段后重试"},
      {"[providers]\nmodels = [1]\n", "配置中的 providers.models 不是对象，Deck 不会改动它；请先修正该字段后重试"},
      {"a = \n", "拒绝覆盖无法解析的配置文件 " + file() + ": ", true},
  };
  for (const auto& c : cases) {
    Put(c.file);
    auto plan = planZeroClaw(dir_.path(), {true, "http://gw", "k", ""});
    ASSERT_FALSE(plan) << c.file;
    if (c.prefix) {
      EXPECT_TRUE(HasPrefix(plan.error().message(), c.want)) << plan.error().message();
    } else {
      EXPECT_EQ(plan.error().message(), c.want);
    }
    EXPECT_EQ(*ReadFile(file()), c.file);
  }
}

TEST(ZeroClawToml, WriterRoundTripsEveryValueKind) {
  const std::string src =
      "\xEF\xBB\xBF"
      "title = \"a \\\"q\\\" \\\\ \\t tab\\u0001 ünï\"\n"
      "\"key with space\" = 1.5\n"
      "big = 9223372036854775807\n"
      "f = 1.0\n"
      "inf = -inf\n"
      "when = 1979-05-27T07:32:00Z\n"
      "day = 1979-05-27\n"
      "at = 07:32:00\n"
      "mixed = [1, \"two\", [3], {x = 1}]\n"
      "inline = {b = 2, a = {c = true}}\n"
      "[[servers]]\nname = \"one\"\n[servers.opts]\nv = 1\n[[servers]]\nname = \"two\"\n"
      "[empty]\n";
  auto tree = parseTOMLObject("f", src);
  ASSERT_TRUE(tree) << tree.error().message();
  auto out = marshalTOMLObject(*tree);
  ASSERT_TRUE(out);
  auto again = parseTOMLObject("f", *out);
  ASSERT_TRUE(again) << *out;
  EXPECT_EQ(*again, *tree) << *out;
  // Plain values first, sorted by the key's own text; then the tables (an
  // inline one too) and arrays of tables, nested ones indented.
  EXPECT_TRUE(HasPrefix(*out, "at = 07:32:00\nbig = 9223372036854775807\nday = 1979-05-27\nf = 1.0\ninf = -inf\n"
                              "\"key with space\" = 1.5\nmixed = [1, \"two\", [3], { x = 1 }]\n"))
      << *out;
  EXPECT_NE(out->find("\n[empty]\n\n[inline]\n  b = 2\n\n  [inline.a]\n    c = true\n\n[[servers]]\n  name = \"one\"\n"
                      "\n  [servers.opts]\n    v = 1\n\n[[servers]]\n"),
            std::string::npos)
      << *out;
  auto blank = parseTOMLObject("f", " \n\t");
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->empty());
}

}  // namespace
}  // namespace deck::clawcfg
