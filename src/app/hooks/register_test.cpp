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

class StudioMethods : public StudioBindings {
 protected:
  std::shared_ptr<hookstudio::Studio> st = std::make_shared<hookstudio::Studio>();
  void SetUp() override {
    st->Env = hookstudio::MachineEnv("", tmp.path());
    st->UserSettingsPath = tmp.path() + "/.claude/settings.json";
    st->ProjectConfigDir = ".claude";
    st->ManagedSettingsPath = tmp.path() + "/managed.json";
    st->BackupDir = tmp.path() + "/data/hooks-backup";
    st->PluginsRoot = "-";
    ResetHookStudioForTest(st);
  }
};

TEST_F(StudioMethods, TestRunsThroughTheTable) {
  bind::BindingTable table;
  ASSERT_TRUE(RegisterHooksBindings(table));
  Json req = {{"scope", "user"}, {"event", "Stop"}, {"matcherIndex", 0}, {"handlerIndex", 0},
              {"handler", {{"type", "command"}, {"command", "echo hi"}}}, {"sampleOnly", true}};
  auto got = table.Call("HookStudioTest", Json::array({req}));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE((*got)["success"].get<bool>());
  EXPECT_FALSE((*got)["ran"].get<bool>());
  EXPECT_EQ((*got)["explain"], Json::array());
  req.erase("sampleOnly");
  got = table.Call("HookStudioTest", Json::array({req}));
  EXPECT_EQ((*got)["code"], "confirm-required");
  req["confirmed"] = true;
  got = table.Call("HookStudioTest", Json::array({req}));
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["stdout"], "hi\n");
  EXPECT_EQ((*got)["outcome"], "none");
}

TEST_F(StudioMethods, RevealOnlyHookFilesAndBackups) {
  write(st->UserSettingsPath, "{}");
  write(tmp.path() + "/.claude/other.json", "{}");
  write(st->BackupDir + "/b1/settings.json", "{}");
  write(tmp.path() + "/proj/.claude/settings.local.json", "{}");
  std::vector<std::string> opened;
  auto start = [&](const std::string& program, const std::vector<std::string>& args) -> Result<void> {
    EXPECT_EQ(program, "xdg-open");
    opened.push_back(args.at(0));
    return {};
  };
  EXPECT_EQ(HookStudioReveal("  ", start).error().message(), "路径为空");
  EXPECT_EQ(HookStudioReveal(tmp.path() + "/.claude/other.json", start).error().message(),
            "只能打开 hooks 设置文件或备份所在的目录");
  EXPECT_FALSE(HookStudioReveal(tmp.path() + "/data", start));
  ASSERT_TRUE(HookStudioReveal(" " + st->UserSettingsPath + " ", start));
  ASSERT_TRUE(HookStudioReveal(st->BackupDir + "/b1/settings.json", start));
  ASSERT_TRUE(HookStudioReveal(st->BackupDir, start));
  ASSERT_TRUE(HookStudioReveal(tmp.path() + "/proj/.claude/settings.local.json", start));
  EXPECT_EQ(opened, (std::vector<std::string>{tmp.path() + "/.claude", st->BackupDir + "/b1", st->BackupDir,
                                              tmp.path() + "/proj/.claude"}));
  // A settings file that is not there yet opens its folder; with the folder gone too, nothing opens.
  std::filesystem::remove(st->UserSettingsPath);
  ASSERT_TRUE(HookStudioReveal(st->UserSettingsPath, start));
  EXPECT_EQ(opened.back(), tmp.path() + "/.claude");
  std::filesystem::remove_all(tmp.path() + "/.claude");
  EXPECT_EQ(HookStudioReveal(st->UserSettingsPath, start).error().message(), "这个位置已经不存在了");
}

}  // namespace
}  // namespace deck::app
