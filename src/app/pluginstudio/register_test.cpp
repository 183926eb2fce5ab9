#include "app/pluginstudio/register.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/testutil.h"

namespace deck::app {
namespace {

using Json = bind::Json;
namespace fs = std::filesystem;

void put(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class PluginStudioBindingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(RegisterPluginStudioBindings(table_));
    saved_ = pluginStudioProviders();
    pluginStudioProviders().dataDir = [this] { return tmp_.path() + "/data"; };
    pluginStudioProviders().settingsPath = [this] { return tmp_.path() + "/settings.json"; };
  }
  void TearDown() override {
    pluginStudioProviders() = saved_;
    pluginstudio::validationRunner() = pluginstudio::ExecValidateRunner;
  }
  Json call(std::string_view method, Json args) {
    auto got = table_.Call(method, args);
    return got ? *got : Json{{"error", got.error().message()}};
  }
  bind::BindingTable table_;
  testutil::TempDir tmp_{"app-pluginstudio"};
  PluginStudioProviders saved_;
};

// The template's answer, sent back inside a form the way the page does it,
// raises no issue; the preview writes nothing.
TEST_F(PluginStudioBindingsTest, TemplateIntoAFormPreviewsClean) {
  Json tpl = call("PluginStudioCustomerAccessTemplate", Json::array({" "}));
  ASSERT_EQ(tpl["serverName"], "customer-api") << tpl.dump();
  const std::string out = tmp_.path() + "/out";
  Json spec = {{"name", "customer"},
               {"version", "1.0.0"},
               {"description", "Customer access"},
               {"author", {{"name", ""}}},
               {"brand", {{"name", "Acme"}}},
               {"displayName", "Gateway"},
               {"mcpServers", {{tpl["serverName"].get<std::string>(), tpl["server"]}}},
               {"userConfig", tpl["userConfig"]},
               {"includeMarketplace", true},
               {"marketplaceName", "acme"},
               {"outDir", out}};
  Json r = call("PluginStudioPreview", Json::array({spec}));
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["issues"], Json::array());
  EXPECT_EQ(r["blocked"], false);
  EXPECT_EQ(r["marketplaceDir"], out + "/acme");
  EXPECT_EQ(r["pluginDir"], out + "/acme/plugins/customer");
  Json manifest = Json::parse(r["pluginJson"].get<std::string>());
  EXPECT_EQ(manifest["displayName"], "Acme Gateway");
  EXPECT_EQ(manifest["author"], Json({{"name", "Acme"}}));
  EXPECT_EQ(Json::parse(r["marketplaceJson"].get<std::string>())["owner"]["name"], "Acme");
  int64_t sum = 0;
  for (const auto& f : r["files"]) sum += f["size"].get<int64_t>();
  EXPECT_EQ(r["totalBytes"], sum);
  EXPECT_FALSE(std::filesystem::exists(out));
}

TEST_F(PluginStudioBindingsTest, AFormOfTheWrongShapeIsTheBindingsError) {
  Json r = call("PluginStudioPreview", Json::array({Json{{"name", 7}}}));
  ASSERT_TRUE(r.contains("error")) << r.dump();
  EXPECT_NE(r["error"].get<std::string>().find("PluginStudioPreview"), std::string::npos);
}

TEST_F(PluginStudioBindingsTest, DeclarationsHaveNoConflicts) {
  auto ts = table_.TypeScript();
  ASSERT_TRUE(ts) << ts.error().message();
  for (const std::string want : {
           "PluginStudioPreview(spec: PluginStudioSpec): PluginStudioPreviewResult",
           "PluginStudioGenerate(spec: PluginStudioSpec, overwrite: boolean): PluginStudioGenerateResult",
           "PluginStudioNextSteps(result: PluginStudioGenerateResult, pluginName: string, marketplaceName: string): "
           "PluginStudioNextSteps",
           "PluginStudioSources(projectDirs: string[]): PluginStudioSourcesResult",
       }) {
    EXPECT_NE(ts->find(want), std::string::npos) << want << "\n" << *ts;
  }
}

// Generate, refuse, overwrite with a backup, restore, and the next steps of
// the answer the page hands back.
TEST_F(PluginStudioBindingsTest, GenerateRestoreAndNextSteps) {
  const std::string out = tmp_.path() + "/my plugins";
  Json spec = {{"name", "demo"}, {"version", "1.0.0"}, {"description", "d"}, {"author", {{"name", "Ann"}}},
               {"includeMarketplace", true}, {"marketplaceName", "team"}, {"outDir", out}};
  Json first = call("PluginStudioGenerate", Json::array({spec, false}));
  ASSERT_FALSE(first.contains("error")) << first.dump();
  EXPECT_EQ(first["marketplaceDir"], out + "/team");
  EXPECT_FALSE(first.contains("backupManifest"));
  EXPECT_EQ(call("PluginStudioGenerate", Json::array({spec, false}))["error"],
            "conflict: 目标已存在,需要显式确认覆盖: " + out + "/team/plugins/demo");
  spec["version"] = "2.0.0";
  Json second = call("PluginStudioGenerate", Json::array({spec, true}));
  ASSERT_TRUE(second.contains("backupManifest")) << second.dump();
  EXPECT_TRUE(second["backupManifest"].get<std::string>().starts_with(tmp_.path() + "/data/pluginstudio-backup/"));
  Json restored = call("PluginStudioRestore", Json::array({second["backupManifest"]}));
  EXPECT_EQ(restored["restoredPath"], out + "/team/plugins/demo") << restored.dump();
  EXPECT_NE(ReadFile(out + "/team/plugins/demo/.claude-plugin/plugin.json")->find("1.0.0"), std::string::npos);
  EXPECT_TRUE(call("PluginStudioRestore", Json::array({tmp_.path() + "/x.json"}))["error"]
                  .get<std::string>()
                  .starts_with("invalid: 备份清单路径不合法,已拒绝"));

  pluginStudioProviders().agentCommand = [] { return std::string("claude"); };
  Json steps = call("PluginStudioNextSteps", Json::array({second, " demo ", " team "}));
  EXPECT_EQ(steps["localAddMarketplace"], "claude plugin marketplace add \"" + out + "/team\"") << steps.dump();
  EXPECT_EQ(steps["localInstall"], "claude plugin install demo@team");
  pluginStudioProviders().agentCommand = [] { return std::string(); };
  EXPECT_EQ(call("PluginStudioNextSteps", Json::array({second, "demo", "team"}))["localInstall"],
            "<cli> plugin install demo@team");
}

TEST_F(PluginStudioBindingsTest, ValidateFindsTheAgentFirst) {
  std::vector<std::string> ran;
  pluginstudio::validationRunner() = [&](const Context&, const std::string& command, const std::string& dir) {
    ran.push_back(command + " " + dir);
    return pluginstudio::ValidateRun{"{}", "{}", 0, std::nullopt};
  };
  struct Case {
    std::string command;
    std::optional<std::string> found;
    std::string run;  // empty: nothing runs
  };
  const std::vector<Case> cases = {
      {"", "/usr/bin/claude", ""},
      {"claude", std::nullopt, ""},
      {"claude", "/home/ann/.local/bin/claude", "/home/ann/.local/bin/claude /p"},
  };
  for (const auto& c : cases) {
    ran.clear();
    pluginStudioProviders().agentCommand = [&] { return c.command; };
    pluginStudioProviders().lookPath = [&](std::string_view) -> Result<std::string> {
      if (c.found) return *c.found;
      return Fail("not found");
    };
    Json r = call("PluginStudioValidate", Json::array({"/p"}));
    if (c.run.empty()) {
      EXPECT_EQ(r, Json({{"skipped", true}, {"message", "未安装,跳过校验"}, {"passed", false}})) << r.dump();
      EXPECT_TRUE(ran.empty());
    } else {
      EXPECT_EQ(r["passed"], true) << r.dump();
      EXPECT_EQ(ran, std::vector<std::string>{c.run});
    }
  }
}

TEST_F(PluginStudioBindingsTest, SourcesFromTheScanTheSettingsAndThePresets) {
  const std::string home = *HomeDir();
  put(home + "/.claude/skills/review/SKILL.md", "---\nname: review\ndescription: Reviews\n---\nBody\n");
  put(home + "/.claude/skills/empty/SKILL.md", "");
  put(home + "/.claude/agents/critic.md", "---\nname: critic\ndescription: Critic\n---\nBody\n");
  put(tmp_.path() + "/settings.json",
      R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"notify","async":true}]}]}})");
  Json r = call("PluginStudioSources", Json::array({Json::array()}));
  ASSERT_FALSE(r.contains("error")) << r.dump();
  ASSERT_TRUE(r["skills"].is_array()) << r.dump();
  std::vector<std::string> skills;
  for (const auto& s : r["skills"]) skills.push_back(s["path"].get<std::string>());
  EXPECT_NE(std::find(skills.begin(), skills.end(), home + "/.claude/skills/review/SKILL.md"), skills.end())
      << r["skills"].dump();
  for (const auto& s : r["skills"]) EXPECT_EQ(s["broken"], false) << s.dump();
  EXPECT_EQ(r["agents"].size(), 1u);
  EXPECT_TRUE(r["commands"].is_null());
  EXPECT_EQ(r["hooks"], Json::parse(R"([{"event":"Stop","matcher":"","command":"notify","async":true,"managed":false}])"));
  EXPECT_EQ(r["hooksExtraFields"], Json::parse(R"([{"event":"Stop","matcher":"","command":"notify"}])"));
  EXPECT_EQ(r["mcpPresets"].size(), 8u);

  // A saved preset comes before the built-in ones; an unreadable settings
  // file leaves the hooks empty without failing.
  auto store = mcp::NewStore(tmp_.path() + "/data");
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->SavePreset(mcp::MCPPreset{.ID = "mine", .Name = "Mine", .Server = {.Name = "mine", .Command = "x"}}));
  put(tmp_.path() + "/settings.json", "{broken");
  Json again = call("PluginStudioSources", Json::array({Json::array()}));
  ASSERT_EQ(again["mcpPresets"].size(), 9u);
  EXPECT_EQ(again["mcpPresets"][0]["id"], "mine");
  EXPECT_TRUE(again["hooks"].is_null());
  EXPECT_TRUE(again["hooksExtraFields"].is_null());
}

TEST_F(PluginStudioBindingsTest, PickOutDirWithoutAWindow) {
  EXPECT_EQ(call("PluginStudioPickOutDir", Json::array())["error"], "no application window is available");
}

}  // namespace
}  // namespace deck::app
