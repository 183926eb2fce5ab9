#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "clawcfg/clawcfg.h"

namespace deck::clawcfg {
namespace {

class PicoClawPlan : public ::testing::Test {
 protected:
  std::string main() const { return picoClawPaths(dir_.path()).first; }
  std::string keys() const { return picoClawPaths(dir_.path()).second; }
  static void Put(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(ParentDir(path));
    std::ofstream(path, std::ios::binary) << text;
  }
  json::Value Run(const planArgs& args) {
    auto plan = planPicoClaw(dir_.path(), args);
    EXPECT_TRUE(plan) << plan.error().message();
    if (!plan) return {};
    EXPECT_TRUE(applyClawPlan(*plan));
    auto tree = parseJSONObject("f", ReadFile(main()).value_or(""));
    EXPECT_TRUE(tree);
    return tree ? *tree : json::Value();
  }
  // Members in byte order: a rewrite keeps the user's own order, which these checks leave aside.
  static std::string Encoded(const json::Value* v) {
    json::EncodeOptions sorted;
    sorted.sort_keys = true;
    return v ? json::Encode(*v, sorted) : "<none>";
  }
  testutil::TempDir dir_;
};

TEST_F(PicoClawPlan, FirstConnectCreatesBothFilesKeyFileFirst) {
  auto plan = planPicoClaw(dir_.path(), {true, " http://127.0.0.1:19090/v1/ ", " sk-deck-k ", ""});
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_EQ(plan->Writes.size(), 2u);
  EXPECT_EQ(plan->Writes[0].Path, keys());
  EXPECT_EQ(plan->Writes[1].Path, main());
  ASSERT_TRUE(applyClawPlan(*plan));

  auto tree = parseJSONObject("f", *ReadFile(main()));
  ASSERT_TRUE(tree);
  // The endpoint is only trimmed of blanks here; the key never enters the main file.
  EXPECT_EQ(Encoded(tree->FindLast("model_list")),
            R"([{"api_base":"http://127.0.0.1:19090/v1/","model":"openai/claude-sonnet-4-20250514","model_name":"code-deck"}])");
  EXPECT_EQ(Encoded(tree->FindLast("agents")), R"({"defaults":{"model_name":"code-deck"}})");
  EXPECT_EQ(*ReadFile(keys()),
            "model_list:\n"
            "    code-deck:\n"
            "        api_keys:\n"
            "            - sk-deck-k\n");
  EXPECT_TRUE(Stat(main() + ".deck-new"));
  EXPECT_TRUE(Stat(keys() + ".deck-new"));
}

TEST_F(PicoClawPlan, EarlierLayoutEntryIsDroppedAndItsModelAndKeyCarried) {
  Put(main(), R"({"model_list":[
      {"model_name":"gpt","model":"openai/gpt-4o","api_key":"user-key"},
      {"name":"code-deck","model_name":"old-model","api_key":"sk-deck-old","api_base":"http://127.0.0.1:1/v1"},
      "stray"], "other": 12345678901234567890})");
  auto tree = Run({true, "http://127.0.0.1:19090/v1", "", ""});
  EXPECT_EQ(Encoded(tree.FindLast("model_list")),
            R"([{"api_key":"user-key","model":"openai/gpt-4o","model_name":"gpt"},"stray",)"
            R"({"api_base":"http://127.0.0.1:19090/v1","model":"openai/old-model","model_name":"code-deck"}])");
  EXPECT_EQ(Encoded(tree.FindLast("other")), "12345678901234567890");
  EXPECT_NE(ReadFile(keys())->find("- sk-deck-old\n"), std::string::npos);
}

// The user's own layout: keys out of byte order, tab indentation. A connect
// changes the entry it owns and the agent's default, and no other line.
TEST_F(PicoClawPlan, ConnectKeepsEveryOtherLineOfTheUsersFile) {
  const std::string before =
      "{\n"
      "\t\"workspace\": \"~/w\",\n"
      "\t\"agents\": {\"defaults\": {\"model_name\": \"code-deck\", \"max_tokens\": 8192}},\n"
      "\t\"model_list\": [{\"model_name\": \"code-deck\", \"model\": \"openai/m1\", \"api_base\": \"http://old/v1\"}],\n"
      "\t\"channels\": {\"telegram\": {\"enabled\": false}}\n"
      "}\n";
  Put(main(), before);
  auto plan = planPicoClaw(dir_.path(), {true, "http://new/v1", "", ""});
  ASSERT_TRUE(plan);
  ASSERT_TRUE(applyClawPlan(*plan));
  EXPECT_EQ(*ReadFile(main()),
            "{\n"
            "\t\"workspace\": \"~/w\",\n"
            "\t\"agents\": {\"defaults\": {\"model_name\": \"code-deck\", \"max_tokens\": 8192}},\n"
            "\t\"model_list\": [\n"
            "\t\t{\n"
            "\t\t\t\"model_name\": \"code-deck\",\n"
            "\t\t\t\"model\": \"openai/m1\",\n"
            "\t\t\t\"api_base\": \"http://new/v1\"\n"
            "\t\t}\n"
            "\t],\n"
            "\t\"channels\": {\"telegram\": {\"enabled\": false}}\n"
            "}\n");
}

TEST_F(PicoClawPlan, ConnectWithoutAnyKeyLeavesKeyFileAndEntryKeyFieldsAlone) {
  Put(main(), R"({"model_list":[{"model_name":"code-deck","model":"openai/m1","api_base":"http://old","api_keys":[7]}]})");
  auto plan = planPicoClaw(dir_.path(), {true, "http://new/v1", "", ""});
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->Writes.size(), 1u);
  ASSERT_TRUE(applyClawPlan(*plan));
  EXPECT_FALSE(Stat(keys()));
  auto tree = parseJSONObject("f", *ReadFile(main()));
  EXPECT_EQ(Encoded(tree->FindLast("model_list")),
            R"([{"api_base":"http://new/v1","api_keys":[7],"model":"openai/m1","model_name":"code-deck"}])");
}

TEST_F(PicoClawPlan, ModelModeKeepsEndpointAndProviderForm) {
  Put(main(), R"({"model_list":[{"model_name":"code-deck","provider":"x","model":"m1","api_base":"http://gw/v1",
                                 "api_key":"sk-deck-a","name":"stale"}]})");
  auto tree = Run({false, "", "", " claude-opus "});
  EXPECT_EQ(Encoded(tree.FindLast("model_list")),
            R"([{"api_base":"http://gw/v1","model":"claude-opus","model_name":"code-deck","provider":"openai"}])");
  // The key found in the entry moved to the key file.
  EXPECT_NE(ReadFile(keys())->find("- sk-deck-a\n"), std::string::npos);
  // No model given: the current one stays (without the provider key it would lose "openai/").
  tree = Run({false, "", "", ""});
  EXPECT_NE(Encoded(tree.FindLast("model_list")).find(R"("model":"claude-opus")"), std::string::npos);
}

TEST_F(PicoClawPlan, KeyFileRewrittenSortedWithFourSpacesKeepingOtherEntries) {
  Put(keys(),
      "\xEF\xBB\xBF# my keys\n"
      "zeta: {b: 1, a: \"yes\"}\n"
      "model_list:\n"
      "  other: &k\n"
      "    api_keys: [\"u1\"]\n"
      "  code-deck:\n"
      "    api_keys: [old]\n"
      "    note: '123'\n"
      "    num: !!str 42\n"
      "copy: *k\n");
  Run({true, "http://gw/v1", "sk-new", ""});
  // The byte-order mark stays, as with every rewrite of an existing file.
  EXPECT_EQ(*ReadFile(keys()),
            "\xEF\xBB\xBF"
            "copy:\n"
            "    api_keys:\n"
            "        - u1\n"
            "model_list:\n"
            "    code-deck:\n"
            "        api_keys:\n"
            "            - sk-new\n"
            "        note: \"123\"\n"
            "        num: \"42\"\n"
            "    other:\n"
            "        api_keys:\n"
            "            - u1\n"
            "zeta:\n"
            "    a: \"yes\"\n"
            "    b: 1\n");
}

TEST_F(PicoClawPlan, RefusalsWriteNothing) {
  struct Case {
    std::string mainText, keyText;
    planArgs args;
    std::string want;  // the message, or its start when it ends with the parser's words
    bool prefix = false;
  } cases[] = {
      {"", "", {false, "", "", "m"}, "PicoClaw 还没有接入网关，无法单独设置模型。请先点「接入网关」，再选择模型"},
      {"", "", {true, " ", "k", ""}, "网关地址为空，无法写入工具配置。请先在 Deck 里启动网关或填写线路地址"},
      {R"({"model_list":{"model_name":"code-deck"}})", "", {true, "http://e", "k", ""},
       "配置中的 model_list 不是数组，Deck 不会改动它；请先修正 " + main() + " 后重试"},
      {R"({"agents":{"defaults":[]}})", "", {true, "http://e", "k", ""},
       "配置中的 agents.defaults 不是对象，Deck 不会改动它；请先修正该字段后重试"},
      {"", "model_list: 3\n", {true, "http://e", "k", ""},
       "配置中的 model_list 不是对象，Deck 不会改动它；请先修正该字段后重试"},
      {"", "model_list:\n  code-deck: [1]\n", {true, "http://e", "k", ""},
       "配置中的 model_list.code-deck 不是对象，Deck 不会改动它；请先修正该字段后重试"},
      {"", "a: [\n", {true, "http://e", "k", ""}, "拒绝覆盖无法解析的配置文件 " + keys() + ": ", true},
      {"", "- a\n- b\n", {true, "http://e", "k", ""}, "拒绝覆盖无法解析的配置文件 " + keys() + ": ", true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir_.path() + "/.picoclaw");
    if (!c.mainText.empty()) Put(main(), c.mainText);
    if (!c.keyText.empty()) Put(keys(), c.keyText);
    auto plan = planPicoClaw(dir_.path(), c.args);
    ASSERT_FALSE(plan) << c.want;
    if (c.prefix) {
      EXPECT_TRUE(HasPrefix(plan.error().message(), c.want)) << plan.error().message();
    } else {
      EXPECT_EQ(plan.error().message(), c.want);
    }
    EXPECT_EQ(ReadFile(keys()).value_or(""), c.keyText);
  }
}

}  // namespace
}  // namespace deck::clawcfg
