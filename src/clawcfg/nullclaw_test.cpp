#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/testutil.h"
#include "clawcfg/clawcfg.h"

namespace deck::clawcfg {
namespace {

class NullClawPlan : public ::testing::Test {
 protected:
  std::string file() const { return dir_.path() + "/.nullclaw/config.json"; }
  void Put(const std::string& text) {
    std::filesystem::create_directories(dir_.path() + "/.nullclaw");
    std::ofstream(file(), std::ios::binary) << text;
  }
  // Builds and applies the plan; the file's new tree.
  json::Value Run(const planArgs& args) {
    auto plan = planNullClaw(dir_.path(), args);
    EXPECT_TRUE(plan) << plan.error().message();
    if (!plan) return {};
    EXPECT_TRUE(applyClawPlan(*plan));
    auto tree = parseJSONObject("f", ReadFile(file()).value_or(""));
    EXPECT_TRUE(tree);
    return tree ? *tree : json::Value();
  }
  static std::string At(const json::Value& v, std::initializer_list<std::string_view> path) {
    const json::Value* cur = &v;
    for (auto k : path) {
      cur = cur->FindLast(k);
      if (!cur) return "<none>";
    }
    return cur->is_string() ? cur->text() : json::Encode(*cur);
  }
  testutil::TempDir dir_;
};

TEST_F(NullClawPlan, ConnectKeepsOtherMembersAndNumbersAndBacksUpOnce) {
  const std::string orig =
      R"({"id": 12345678901234567890, "ratio": 1.0, "agents": {"defaults": {"model": "openai/gpt-4o", "temp": 2}},
          "model_list": [{"name": "code-deck"}, {"name": "mine"}]})";
  Put(orig);
  auto tree = Run({true, " http://127.0.0.1:19090/v1// ", "sk-deck-aa", ""});
  EXPECT_EQ(At(tree, {"id"}), "12345678901234567890");
  EXPECT_EQ(At(tree, {"ratio"}), "1.0");
  EXPECT_EQ(At(tree, {"agents", "defaults", "temp"}), "2");
  EXPECT_EQ(At(tree, {"agents", "defaults", "model", "primary"}),
            "custom:http://127.0.0.1:19090/v1/claude-sonnet-4-20250514");
  EXPECT_EQ(At(tree, {"models", "providers", "custom:http://127.0.0.1:19090/v1", "base_url"}), "http://127.0.0.1:19090/v1");
  EXPECT_EQ(At(tree, {"models", "providers", "custom:http://127.0.0.1:19090/v1", "api_key"}), "sk-deck-aa");
  EXPECT_EQ(At(tree, {"model_list"}), R"([{"name":"mine"}])");
  EXPECT_EQ(*ReadFile(file() + ".deck-bak"), orig);

  // A second connect to a new address: the old own entry goes, the backup stays the first original.
  tree = Run({true, "http://127.0.0.1:20000/v1", "sk-deck-bb", ""});
  EXPECT_EQ(At(tree, {"models", "providers", "custom:http://127.0.0.1:19090/v1"}), "<none>");
  EXPECT_EQ(At(tree, {"agents", "defaults", "model", "primary"}),
            "custom:http://127.0.0.1:20000/v1/claude-sonnet-4-20250514");
  EXPECT_EQ(*ReadFile(file() + ".deck-bak"), orig);
}

// The user's own layout: keys out of byte order, tab indentation. A connect
// adds its provider and default model and leaves every other member's bytes.
TEST_F(NullClawPlan, ConnectKeepsEveryOtherLineOfTheUsersFile) {
  Put("{\n"
      "\t\"workspace\": \"~/w\",\n"
      "\t\"agents\": {\"defaults\": {\"temp\": 2}},\n"
      "\t\"channels\": {\"telegram\": {\"enabled\": false}}\n"
      "}\n");
  Run({true, "http://127.0.0.1:19090/v1", "sk-deck-aa", ""});
  EXPECT_EQ(*ReadFile(file()),
            "{\n"
            "\t\"workspace\": \"~/w\",\n"
            "\t\"agents\": {\"defaults\": {\"temp\": 2, \"model\": "
            "{\"primary\":\"custom:http://127.0.0.1:19090/v1/claude-sonnet-4-20250514\"}}},\n"
            "\t\"channels\": {\"telegram\": {\"enabled\": false}},\n"
            "\t\"models\": {\n"
            "\t\t\"providers\": {\n"
            "\t\t\t\"custom:http://127.0.0.1:19090/v1\": {\n"
            "\t\t\t\t\"api_key\": \"sk-deck-aa\",\n"
            "\t\t\t\t\"base_url\": \"http://127.0.0.1:19090/v1\"\n"
            "\t\t\t}\n"
            "\t\t}\n"
            "\t}\n"
            "}\n");
}

TEST_F(NullClawPlan, ModelModeKeepsTheOwnProviderWhoseIdHasSlashes) {
  Put(R"({"models":{"providers":{
            "custom:http://127.0.0.1:19090/v1":{"api_key":"sk-deck-1","base_url":"http://127.0.0.1:19090/v1"},
            "custom:http://other/v1":{"api_key":"sk-user","base_url":"http://other/v1"}}},
          "agents":{"defaults":{"model":{"primary":"custom:http://127.0.0.1:19090/v1/old-model","fallback":"x"}}}})");
  auto tree = Run({false, "", "", " new-model "});
  EXPECT_EQ(At(tree, {"agents", "defaults", "model", "primary"}), "custom:http://127.0.0.1:19090/v1/new-model");
  EXPECT_EQ(At(tree, {"agents", "defaults", "model", "fallback"}), "x");
  // Connecting elsewhere keeps a custom entry whose key the user wrote.
  tree = Run({true, "http://127.0.0.1:1/v1", "sk-deck-2", ""});
  EXPECT_EQ(At(tree, {"models", "providers", "custom:http://other/v1", "api_key"}), "sk-user");
  EXPECT_EQ(At(tree, {"agents", "defaults", "model", "primary"}), "custom:http://127.0.0.1:1/v1/new-model");
}

TEST_F(NullClawPlan, Refusals) {
  struct Case {
    std::string file;
    planArgs args;
    std::string want;
  } cases[] = {
      {"", {false, "", "", "m"}, "NullClaw 还没有接入网关，无法单独设置模型。请先点「接入网关」，再选择模型"},
      {"", {true, "  ", "k", ""}, "网关地址为空，无法写入工具配置。请先在 Deck 里启动网关或填写线路地址"},
      {R"({"models":{"providers":[]}})", {true, "http://e", "k", ""},
       "配置中的 models.providers 不是对象，Deck 不会改动它；请先修正该字段后重试"},
      {R"({"agents":"x"})", {true, "http://e", "k", ""}, "配置中的 agents 不是对象，Deck 不会改动它；请先修正该字段后重试"},
  };
  for (const auto& c : cases) {
    Put(c.file);
    auto plan = planNullClaw(dir_.path(), c.args);
    ASSERT_FALSE(plan) << c.want;
    EXPECT_EQ(plan.error().message(), c.want);
  }
  // A model_list that is not an array is left alone.
  Put(R"({"model_list":{"name":"code-deck"}})");
  auto tree = Run({true, "http://e", "k", ""});
  EXPECT_EQ(At(tree, {"model_list", "name"}), "code-deck");
}

}  // namespace
}  // namespace deck::clawcfg
