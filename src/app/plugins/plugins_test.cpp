#include "app/plugins/register.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/plugins/actions.h"
#include "base/files.h"
#include "base/strings.h"
#include "datadir/datadir.h"
#include "base/testutil.h"

namespace deck::app {
namespace {

void put(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

class PluginsPage : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetPluginsStateForTest(&clock);
    root = *HomeDir() + "/.claude/plugins";
    std::filesystem::remove_all(*HomeDir() + "/.claude");
    put(root + "/known_marketplaces.json", "{}");
  }
  void TearDown() override { ResetPluginsStateForTest(); }

  void addMarketplace(const std::string& name) {
    put(root + "/known_marketplaces.json",
        R"({")" + name + R"(": {"source": {"source": "directory", "path": "/nowhere"}}})");
  }

  FakeClock clock;
  testutil::TempDir project;
  std::string root;
};

TEST_F(PluginsPage, RefusesUnusableFolders) {
  auto rel = PluginsInventory("work/proj", false);
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().message(), "项目目录必须是完整路径");
  put(project.path() + "/file.txt", "x");
  auto file = PluginsInventory(project.path() + "/file.txt", false);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "项目目录不存在");
  EXPECT_EQ(currentPluginsProjectDir(), "");  // a refused folder changes nothing
  EXPECT_TRUE(PluginsInventory(project.path(), false));
  EXPECT_EQ(currentPluginsProjectDir(), project.path());
  EXPECT_TRUE(PluginsInventory("", false));
  EXPECT_EQ(currentPluginsProjectDir(), "");
}

TEST_F(PluginsPage, CachedForThirtySeconds) {
  auto first = PluginsInventory(project.path(), false);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Marketplaces.empty());
  addMarketplace("acme");

  clock.Advance(std::chrono::seconds(29));
  EXPECT_TRUE(PluginsInventory(project.path(), false)->Marketplaces.empty());  // the cached report
  EXPECT_EQ(PluginsInventory(project.path(), true)->Marketplaces.size(), 1u);   // refresh rebuilds

  addMarketplace("other");
  EXPECT_EQ(PluginsInventory(project.path(), false)->Marketplaces.at(0).Name, "acme");
  clock.Advance(std::chrono::seconds(30));
  EXPECT_EQ(PluginsInventory(project.path(), false)->Marketplaces.at(0).Name, "other");

  addMarketplace("third");
  EXPECT_EQ(PluginsInventory("", false)->Marketplaces.at(0).Name, "third");  // another folder
  addMarketplace("fourth");
  invalidatePluginsCache();
  EXPECT_EQ(PluginsInventory("", false)->Marketplaces.at(0).Name, "fourth");
}

TEST_F(PluginsPage, CatalogOfTheCurrentFolder) {
  put(project.path() + "/.claude/settings.json",
      R"({"extraKnownMarketplaces": {"team": {"source": {"source": "settings", "plugins": [{"name": "a"}]}}}})");
  ASSERT_TRUE(PluginsInventory(project.path(), false));
  auto team = PluginsCatalog("team");
  ASSERT_TRUE(team) << team.error().message();
  EXPECT_TRUE(team->Inline);
  EXPECT_EQ(team->DeclaredIn, std::vector<std::string>{"project"});
  ASSERT_TRUE(PluginsInventory("", false));
  auto gone = PluginsCatalog("team");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "本机没有名为 team 的市场");
}

TEST_F(PluginsPage, BoundMethods) {
  bind::BindingTable table;
  ASSERT_TRUE(RegisterPluginsBindings(table));
  auto report = table.Call("PluginsInventory", bind::Json::array({"", true}));
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ((*report)["pluginRoot"], root);
  EXPECT_TRUE((*report)["marketplaces"].is_array());
  auto refused = table.Call("PluginsInventory", bind::Json::array({"rel", false}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "项目目录必须是完整路径");
}

// A stand-in agent first on PATH: every option in its help, each run's
// working folder and arguments logged, success for every action.
class PluginsActions : public PluginsPage {
 protected:
  void SetUp() override {
    PluginsPage::SetUp();
    log = bin.path() + "/runs.log";
    put(bin.path() + "/claude",
        "#!/bin/sh\n"
        "case \"$*\" in *--help) echo \"Usage: claude $1 $2 [options]\"; echo '  --scope --keep-data --json'; exit 0;; esac\n"
        "echo \"$(pwd) $*\" >> '" + log + "'\n"
        "echo '{\"outcome\":\"ok\",\"message\":\"done\"}'\n");
    ::chmod((bin.path() + "/claude").c_str(), 0755);
    path.emplace("PATH", bin.path() + ":" + Getenv("PATH").value_or("/usr/bin:/bin"));
  }
  std::vector<std::string> runs() const {
    std::vector<std::string> out;
    for (const auto& line : Split(TrimSpace(ReadFile(log).value_or("")), "\n")) {
      if (!line.empty()) out.push_back(line);
    }
    return out;
  }
  void installRecord(const std::string& id, const std::string& scope, const std::string& projectPath) {
    put(root + "/installed_plugins.json", R"({"version": 2, "plugins": {")" + id + R"(": [{"scope": ")" + scope +
                                              R"(", "installPath": "/nowhere", "version": "1.0.0", "projectPath": ")" +
                                              projectPath + R"("}]}})");
  }

  testutil::TempDir bin;
  std::string log;
  std::optional<testutil::ScopedEnv> path;
};

TEST_F(PluginsActions, InstallNeedsAProjectForProjectScopes) {
  ASSERT_TRUE(PluginsInventory("", false));
  for (const std::string scope : {"project", "local"}) {
    auto r = PluginsInstall("demo@m", scope);
    EXPECT_EQ(r.Code, "invalid");
    EXPECT_EQ(r.NextStep, "choose-project");
    EXPECT_EQ(r.Op, "install");
    EXPECT_EQ(r.Method, "");
    EXPECT_EQ(r.Message, "项目级与本机项目级需要先选择一个项目目录");
  }
  EXPECT_TRUE(runs().empty());
  auto user = PluginsInstall("demo@m", "user");
  EXPECT_EQ(user.Code, "ok") << user.Message;
  EXPECT_EQ(runs(), std::vector<std::string>{*HomeDir() + " plugin install demo@m --scope user --json"});
}

TEST_F(PluginsActions, UninstallWhereThePluginLives) {
  testutil::TempDir other;
  ASSERT_TRUE(PluginsInventory(project.path(), false));
  installRecord("demo@m", "local", other.path());
  auto r = PluginsUninstall("demo@m", true);
  EXPECT_EQ(r.Code, "ok") << r.Message;
  EXPECT_EQ(r.Dir, other.path());

  installRecord("demo@m", "project", "/gone/folder");  // its folder is gone: the current project
  PluginsUninstall("demo@m", false);
  // Not installed: no --scope, in the current project folder.
  PluginsUninstall("ghost@m", false);
  EXPECT_EQ(runs(), (std::vector<std::string>{
                        other.path() + " plugin uninstall demo@m --scope local --keep-data --json",
                        project.path() + " plugin uninstall demo@m --scope project --json",
                        project.path() + " plugin uninstall ghost@m --json",
                    }));
}

TEST_F(PluginsActions, ManagedRefusedAndTheCacheKept) {
  installRecord("corp@m", "managed", "");
  auto cached = PluginsInventory("", false);
  ASSERT_TRUE(cached);
  addMarketplace("acme");
  auto r = PluginsUninstall("corp@m", false);
  EXPECT_EQ(r.Code, "invalid");
  EXPECT_EQ(r.Message, "这个插件由组织策略安装,不能在这里卸载");
  EXPECT_TRUE(PluginsInventory("", false)->Marketplaces.empty());  // still the cached report
  // An update passes the managed scope on.
  PluginsUpdate("corp@m");
  EXPECT_EQ(runs(), std::vector<std::string>{*HomeDir() + " plugin update corp@m --scope managed --json"});
  EXPECT_EQ(PluginsInventory("", false)->Marketplaces.size(), 1u);  // the action dropped the cache
}

TEST_F(PluginsActions, NoAgentOnPath) {
  path.reset();
  path.emplace("PATH", bin.path() + "/empty");
  for (const auto& r : {PluginsMarketplaceUpdate(""), PluginsInstall("demo@m", "user"), PluginsDetails("demo@m"),
                        PluginsSetEnabled("demo@m", "user", true)}) {
    EXPECT_EQ(r.Code, "not-installed") << r.Op;
    EXPECT_EQ(r.NextStep, "install-tool") << r.Op;
  }
}

TEST_F(PluginsActions, EnableRestoreAndTheCache) {
  ASSERT_TRUE(PluginsInventory("", false));
  auto r = PluginsSetEnabled("demo@m", "user", false);
  EXPECT_TRUE(r.Success) << r.Message;
  EXPECT_EQ(r.Method, "cli");
  EXPECT_EQ(runs(), std::vector<std::string>{*HomeDir() + " plugin disable demo@m --scope user --json"});
  // The stand-in changed nothing, so no backup stays.
  EXPECT_EQ(r.BackupID, "");

  // A restore drops the cache whatever it answers.
  addMarketplace("acme");
  ASSERT_TRUE(PluginsInventory("", true));
  addMarketplace("other");
  auto missing = PluginsRestore("20260101T000000-00000000");
  EXPECT_EQ(missing.Code, "not-found");
  EXPECT_EQ(PluginsInventory("", false)->Marketplaces.at(0).Name, "other");
  EXPECT_EQ(pluginsBackupRoot(), datadir::AppDataBaseDir() + "/plugins-backup");
}

TEST_F(PluginsActions, BoundActions) {
  bind::BindingTable table;
  ASSERT_TRUE(RegisterPluginsBindings(table));
  auto r = table.Call("PluginsInstall", bind::Json::array({"demo@m", "user"}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["code"], "ok");
  EXPECT_EQ((*r)["message"], "done");
  EXPECT_EQ((*r)["outcome"]["outcome"], "ok");
  EXPECT_EQ((*r)["args"], bind::Json::array({"plugin", "install", "demo@m", "--scope", "user", "--json"}));
  EXPECT_TRUE((*r)["durationMs"].is_number());
  auto bad = table.Call("PluginsRestore", bind::Json::array({"x"}));
  ASSERT_TRUE(bad);
  EXPECT_EQ((*bad)["code"], "invalid");
}

}  // namespace
}  // namespace deck::app
