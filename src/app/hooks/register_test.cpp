#include "app/hooks/register.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/testutil.h"
#include "bind/bind.h"

namespace deck::app {
namespace {

using Json = nlohmann::ordered_json;

TEST(HooksBindings, SpecIsTheSameEveryCall) {
  bind::BindingTable table;
  ASSERT_TRUE(RegisterHooksBindings(table));
  auto first = table.Call("HookStudioSpec", Json::array());
  ASSERT_TRUE(first) << first.error().message();
  auto second = table.Call("HookStudioSpec", Json::array());
  ASSERT_TRUE(second);
  EXPECT_EQ(first->dump(), second->dump());
  EXPECT_EQ((*first)["events"].size(), 33u);
  EXPECT_EQ((*first)["toolNames"].size(), 13u);
  EXPECT_EQ((*first)["capturedAt"], "2026-10-01");
}

class StudioBindings : public ::testing::Test {
 protected:
  testutil::TempDir tmp;
  void TearDown() override { ResetHookStudioForTest(); }
  void write(const std::string& path, std::string_view text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
  }
};

// Claude Code's folder chosen through its variable: the project files are
// read from the project's .claude folder, the managed file from the override.
TEST_F(StudioBindings, BuildsFromTheAgentSettingsLocation) {
  auto env = SetEnvLookupForTest(EnvFromMap({{"HOME", tmp.path()},
                                             {"CLAUDE_CONFIG_DIR", tmp.path() + "/cc"},
                                             {"KAVRA_HOOKS_MANAGED_SETTINGS", tmp.path() + "/m/managed.json"},
                                             {"PATH", tmp.path() + "/bin"}}));
  ResetHookStudioForTest();
  auto st = HookStudio();
  EXPECT_EQ(st, HookStudio());  // one per process
  EXPECT_EQ(st->UserSettingsPath, tmp.path() + "/cc/settings.json");
  EXPECT_EQ(st->ProjectConfigDir, ".claude");
  EXPECT_EQ(st->ManagedSettingsPath, tmp.path() + "/m/managed.json");
  EXPECT_EQ(st->Env.GOOS, "linux");

  write(tmp.path() + "/proj/.claude/settings.local.json", "{\"hooks\": {\"Stop\": [{\"hooks\": []}]}}");
  write(tmp.path() + "/m/managed.json", "{}");
  bind::BindingTable table;
  ASSERT_TRUE(RegisterHooksBindings(table));
  auto snap = table.Call("HookStudioLoad", Json::array({tmp.path() + "/proj"}));
  ASSERT_TRUE(snap) << snap.error().message();
  std::vector<std::string> scopes;
  for (const auto& s : (*snap)["sets"]) scopes.push_back(s["scope"].get<std::string>() + ":" + (s["exists"].get<bool>() ? "y" : "n"));
  EXPECT_EQ(scopes, (std::vector<std::string>{"user:n", "project:n", "local:y", "managed:y"}));
  EXPECT_EQ((*snap)["sets"][2]["file"], tmp.path() + "/proj/.claude/settings.local.json");
  EXPECT_EQ((*snap)["issues"][0]["code"], "group-empty");

  auto recipes = table.Call("HookStudioRecipes", Json::array());
  ASSERT_TRUE(recipes) << recipes.error().message();
  EXPECT_EQ((*recipes)["recipes"].size(), 14u);
  EXPECT_FALSE((*recipes)["bridgeInstalled"].get<bool>());
}

TEST_F(StudioBindings, NoHomeFailsTheLoadButNotTheRecipes) {
  auto st = std::make_shared<hookstudio::Studio>();
  st->Env = hookstudio::MachineEnv("", "");
  st->PluginsRoot = "-";
  ResetHookStudioForTest(st);
  bind::BindingTable table;
  ASSERT_TRUE(RegisterHooksBindings(table));
  auto snap = table.Call("HookStudioLoad", Json::array({""}));
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().message(), "no-home: 找不到用户目录,无法确定设置文件位置");
  auto recipes = table.Call("HookStudioRecipes", Json::array());
  ASSERT_TRUE(recipes) << recipes.error().message();
  EXPECT_EQ((*recipes)["categories"].size(), 6u);
}

}  // namespace
}  // namespace deck::app
