#include "app/library/register.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "app/services.h"
#include "base/files.h"
#include "base/testutil.h"

namespace deck::app {
namespace {

namespace fs = std::filesystem;
using Json = bind::Json;

class LibraryBindingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(RegisterLibraryBindings(table_));
    SetCore(&services_);
  }
  void TearDown() override {
    SetCore(nullptr);
    fs::remove_all(*HomeDir() + "/config/kavra-deck");
  }
  Json call(std::string_view method, Json args) {
    auto got = table_.Call(method, args);
    return got ? *got : Json{{"error", got.error().message()}};
  }
  void useStore() { services_.promptStr = std::make_unique<promptlib::Store>(tmp_.path() + "/prompts"); }
  Json rule(std::string_view id) {
    for (const auto& t : call("RulesMarketList", Json::array())) {
      if (t["id"] == id) return t;
    }
    ADD_FAILURE() << "no rule " << id;
    return nullptr;
  }

  bind::BindingTable table_;
  Services services_;
  testutil::TempDir tmp_{"app-library"};
};

TEST_F(LibraryBindingsTest, WritesAnswerWrittenAlreadyPresentAndAppended) {
  const std::string proj = tmp_.path() + "/proj";
  fs::create_directories(proj);
  const Json next = rule("nextjs-best-practices");
  const Json django = rule("django-web");
  EXPECT_EQ(call("RulesMarketWrite", Json::array({proj, next, "cursorrules", false})),
            (Json{{"success", true}, {"message", "written"}, {"path", proj + "/.cursorrules"}}));
  EXPECT_EQ(call("RulesMarketWrite", Json::array({proj, next, "cursorrules", false})),
            (Json{{"success", true}, {"message", "already present"}, {"path", proj + "/.cursorrules"}, {"skipped", true}}));
  EXPECT_EQ(call("RulesMarketWrite", Json::array({proj, django, "cursorrules", false})),
            (Json{{"success", true}, {"message", "appended"}, {"path", proj + "/.cursorrules"}, {"appended", true}}));
  EXPECT_THAT(ReadFile(proj + "/.cursorrules").value_or(""), ::testing::HasSubstr("\n---\n<!-- rules-market: django-web -->\n\n# Django"));
  EXPECT_EQ(call("RulesMarketWrite", Json::array({"", next, "cursorrules", false})),
            (Json{{"success", false}, {"message", "rulesmarket.WriteRuleToProject: projectDir must not be empty"}}));
}

TEST_F(LibraryBindingsTest, RefreshNeedsAnAddressAndReportsAFailure) {
  EXPECT_EQ(call("RulesMarketRefresh", Json::array({""})), (Json{{"success", false}, {"message", "url required"}}));
  Json down = call("RulesMarketRefresh", Json::array({"http://127.0.0.1:1/rules.json"}));
  EXPECT_EQ(down["success"], false);
  EXPECT_THAT(down["message"].get<std::string>(), ::testing::StartsWith("rulesmarket: manifest unreachable: "));
  EXPECT_EQ(call("RulesMarketList", Json::array()).size(), 10u);
}

TEST_F(LibraryBindingsTest, WithoutAStoreBuiltInPromptsAreListedAndChangesRefused) {
  Json listed = call("ListPrompts", Json::array({"analysis"}));
  ASSERT_EQ(listed.size(), 8u) << listed.dump();
  EXPECT_EQ(listed[0]["id"], "builtin-code-review");
  for (auto [method, args] : {std::pair{"SavePrompt", Json::array({Json{{"name", "x"}}})},
                              {"DeletePrompt", Json::array({"x"})},
                              {"ExportPrompts", Json::array()},
                              {"ImportPrompts", Json::array()}}) {
    EXPECT_EQ(call(method, args)["error"], "prompt store not initialized") << method;
  }
}

TEST_F(LibraryBindingsTest, PromptsSaveListDeleteAndDialogsNeedAWindow) {
  useStore();
  EXPECT_TRUE(call("ListPrompts", Json::array({""})).empty());
  ASSERT_TRUE(call("SavePrompt", Json::array({Json{{"name", "Mine"}, {"category", "coding"}, {"content", "x"}}})).is_null());
  Json listed = call("ListPrompts", Json::array({"all"}));
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  const std::string id = listed[0]["id"];
  EXPECT_THAT(id, ::testing::MatchesRegex("prompt-[0-9]{13}"));
  EXPECT_EQ(listed[0]["tags"], nullptr);
  EXPECT_TRUE(call("ListPrompts", Json::array({"analysis"})).empty());
  EXPECT_EQ(call("ExportPrompts", Json::array())["error"], "no application window is available");
  EXPECT_EQ(call("ImportPrompts", Json::array())["error"], "no application window is available");
  EXPECT_TRUE(call("DeletePrompt", Json::array({id})).is_null());
  EXPECT_EQ(call("DeletePrompt", Json::array({id}))["error"], "prompt not found: " + id);
  EXPECT_EQ(call("GetBuiltinPrompts", Json::array()).size(), 8u);
}

TEST_F(LibraryBindingsTest, AgentTemplatesListAndExactLookup) {
  Json all = call("ListBuiltinTemplates", Json::array());
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0]["id"], "sales.openclaw");
  EXPECT_EQ(call("GetBuiltinTemplate", Json::array({"finance.gemini"}))["budgetPeriod"], "monthly");
  EXPECT_EQ(call("GetBuiltinTemplate", Json::array({"Finance.Gemini"}))["error"],
            "agent template \"Finance.Gemini\" not found");
}

}  // namespace
}  // namespace deck::app
