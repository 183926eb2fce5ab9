/*
 * Pins the catalogue's content and its JSON form, so that an edit to the data which breaks a
 * cross-reference, a time-out or an order the page depends on shows up here.
 */
#include "hookstudio/catalog.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "hookstudio/reference.h"

namespace deck::hookstudio {
namespace {

TEST(CatalogTest, Counts) {
  EXPECT_EQ(Events().size(), 33u);
  EXPECT_EQ(HookTypes().size(), 5u);
  EXPECT_EQ(Events().front().Name, "SessionStart");
  EXPECT_EQ(Events().back().Name, "SessionEnd");
  for (const auto& e : Events()) {
    bool known = false;
    for (const auto& g : Groups()) known = known || g.ID == e.Group;
    EXPECT_TRUE(known) << e.Name;
    // Checked in both directions: an event with matcher support must name the input field it
    // matches, and one without must not.
    EXPECT_EQ(e.MatcherSupported, !e.MatcherField.empty()) << e.Name;
    if (!e.Sample.empty()) {
      EXPECT_TRUE(Json::parse(e.Sample).is_object()) << e.Name;
    }
  }
}

TEST(CatalogTest, DefaultTimeout) {
  struct Case {
    std::string event, type;
    double want;
  } cases[] = {
      {"SessionEnd", "command", 1.5}, {"SessionEnd", "prompt", 30},   {"UserPromptSubmit", "agent", 60},
      {"MessageDisplay", "mcp_tool", 10}, {"Stop", "http", 600},      {"NotAnEvent", "command", 600},
      {"Stop", "script", 0},          {"PreModelSwitch", "http", 30}, {"pretooluse", "agent", 60},
  };
  for (const auto& c : cases) EXPECT_EQ(DefaultTimeout(c.event, c.type), c.want) << c.event << "/" << c.type;
}

TEST(CatalogTest, Lookups) {
  EXPECT_EQ(FindEvent("pretooluse"), nullptr);
  ASSERT_NE(FindEvent("PostToolUseFailure"), nullptr);
  EXPECT_EQ(FindEvent("PostToolUseFailure")->DocURL, DocBase() + "/docs/en/hooks#posttoolusefailure");
  // Both lists are compared whole and in catalogue order, so adding or reordering events can
  // require an update here.
  std::vector<std::string> narrow, promptNoAgent;
  for (const auto& e : Events()) {
    if (e.NarrowExact) narrow.push_back(e.Name);
    const auto& t = e.HookTypes;
    const bool prompt = std::find(t.begin(), t.end(), "prompt") != t.end();
    const bool agent = std::find(t.begin(), t.end(), "agent") != t.end();
    if (prompt && !agent) promptNoAgent.push_back(e.Name);
  }
  EXPECT_EQ(narrow, (std::vector<std::string>{"StopFailure", "FileChanged"}));
  EXPECT_EQ(promptNoAgent, std::vector<std::string>{"PermissionRequest"});
  EXPECT_EQ(FindEvent("SessionStart")->HookTypes, (std::vector<std::string>{"command", "mcp_tool"}));
  EXPECT_TRUE(FindEvent("PermissionRequest")->Sample.empty());
}

TEST(SpecTest, CommonTypeFieldAndEnvVars) {
  const Json j = ToJson(BuildSpec());
  EXPECT_EQ(j["commonFields"][0]["enum"], Json({"command", "http", "mcp_tool", "prompt", "agent"}));
  EXPECT_FALSE(j["envVars"][1].contains("events"));
  EXPECT_EQ(j["envVars"][0]["events"], Json({"SessionStart", "Setup", "CwdChanged", "FileChanged"}));
  // Index 32 is the last of the 33 events, SessionEnd.
  EXPECT_EQ(j["events"][32]["commandTimeout"], 1.5);
  EXPECT_EQ(j["events"][2]["commandTimeout"], 30);
  // Needed beside the comparison above, since the JSON library treats 30 and 30.0 as equal.
  EXPECT_TRUE(j["events"][2]["commandTimeout"].is_number_integer());
  // Every event with the environment-file flag is listed by CLAUDE_ENV_FILE.
  Json withFile = Json::array();
  for (const auto& e : Events()) {
    if (e.EnvFile) withFile.push_back(e.Name);
  }
  EXPECT_EQ(j["envVars"][0]["events"], withFile);
}

}  // namespace
}  // namespace deck::hookstudio
