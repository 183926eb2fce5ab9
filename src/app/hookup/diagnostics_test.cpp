#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/hookup/hookup.h"
#include "app/hookup/test_files.h"
#include "app/services.h"
#include "app/tools/toolconfig_access.h"
#include "base/files.h"
#include "base/testutil.h"
#include "snapshot/snapshot.h"

namespace deck::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

using testfiles::Put;
using testfiles::Slurp;

class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_access_ = ToolConfigs();
    ToolConfigs() = {};
    UseKnownToolConfigFiles();
    Hookup() = {};
    auto store = snapshot::NewStoreAt(JoinPath(data_, "snapshots"), clock_);
    ASSERT_TRUE(store);
    Core().snapshotStr = std::make_unique<snapshot::Store>(*store);
  }
  void TearDown() override {
    Core().snapshotStr.reset();
    ToolConfigs() = saved_access_;
    Hookup() = {};
  }
  std::vector<std::string> Labels(const std::string& tool) {
    std::vector<std::string> out;
    if (auto list = Core().snapshotStr->List(tool)) {
      for (const auto& m : *list) out.push_back(m.Label);
    }
    return out;
  }

  testutil::TempDir dir_{"app-hookup-diag"};
  std::string home_ = JoinPath(dir_.path(), "home");
  std::string data_ = JoinPath(dir_.path(), "roam/kavra-deck");
  EnvLookupRestore env_ =
      SetEnvLookupForTest(EnvFromMap({{"HOME", home_}, {"APPDATA", JoinPath(dir_.path(), "roam")}}));
  FakeClock clock_{Time::FromUnix(1767225600)};
  ToolConfigAccess saved_access_;
};

TEST_F(DiagnosticsTest, AutoFixRepairsOnlyWhatIsBrokenAndKeepsTheDamagedText) {
  const std::string claudeReset = "{\n  \"env\": {\n    \"ANTHROPIC_API_KEY\": \"\",\n    \"ANTHROPIC_BASE_URL\": \"\"\n  }\n}";
  struct Case {
    std::string tool, file;  // file relative to the home folder
    std::optional<std::string> before;
    std::string result;  // JSON of the outcome
    std::string after;   // the file afterwards ("=" unchanged)
    bool snapshot;       // a "pre-autofix" copy of the old text
  };
  const std::vector<Case> cases = {
      {"claude", ".claude/settings.json", "{ broken",
       R"j({"tool":"claude","success":true,"message":"fixed broken JSON (reset to template, old config saved as snapshot)"})j",
       claudeReset, true},
      {"claude", ".claude/settings.json", " \n\t\n",
       R"j({"tool":"claude","success":true,"message":"replaced empty config with template"})j", claudeReset, false},
      {"claude", ".claude/settings.json", "\xEF\xBB\xBF{}",
       R"j({"tool":"claude","success":true,"message":"fixed broken JSON (reset to template, old config saved as snapshot)"})j",
       claudeReset, true},
      {"claude", ".claude/settings.json", "{\"model\": \"opus\"}",
       R"j({"tool":"claude","success":true,"message":"config is valid, no fix needed"})j", "=", false},
      // An OpenCode file named .jsonc may carry comments; one named .json may not.
      {"opencode", ".config/opencode/opencode.jsonc", "// mine\n{\"model\": \"a\",}\n",
       R"j({"tool":"opencode","success":true,"message":"config is valid, no fix needed"})j", "=", false},
      {"opencode", ".config/opencode/opencode.json", "// mine\n{\"model\": \"a\"}\n",
       R"j({"tool":"opencode","success":true,"message":"fixed broken JSON (reset to template, old config saved as snapshot)"})j",
       "{}", true},
      {"opencode", ".config/opencode/opencode.jsonc", "{ not even jsonc",
       R"j({"tool":"opencode","success":true,"message":"fixed broken JSON (reset to template, old config saved as snapshot)"})j",
       "{}", true},
      {"codex", ".codex/config.toml", "model = \n[x\n",
       R"j({"tool":"codex","success":true,"message":"fixed broken TOML (reset to template, old config saved as snapshot)"})j",
       "# Codex CLI config.toml\n", true},
      {"aider", ".aider.conf.yml", "{{ not: yaml: at all",
       R"j({"tool":"aider","success":true,"message":"config is valid, no fix needed"})j", "=", false},
      {"zeroclaw", ".zeroclaw/config.toml", "[provider\n",
       R"j({"tool":"zeroclaw","success":false,"message":"配置文件格式损坏（已把原内容存为快照），Deck 没有改动它。下一步：请先运行这个工具自带的初始化命令重建，或在工具页查看预览后手动调整"})j",
       "=", true},
      {"zeroclaw", ".zeroclaw/config.toml", std::nullopt,
       R"j({"tool":"zeroclaw","success":true,"message":"还没有配置文件，Deck 不会替它凭空生成。请先运行这个工具自带的初始化命令重建，或在工具页查看预览后手动调整"})j",
       "<missing>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.file + " " + c.before.value_or("<none>"));
    std::filesystem::remove_all(home_);
    (void)Core().snapshotStr->ClearAll();
    const std::string path = JoinPath(home_, c.file);
    if (c.before) Put(path, *c.before);
    auto r = AutoFixToolConfig(c.tool);
    ASSERT_TRUE(r);
    EXPECT_EQ(Json(*r).dump(), c.result);
    EXPECT_EQ(Slurp(path), c.after == "=" ? *c.before : c.after);
    if (c.snapshot) {
      ASSERT_THAT(Labels(c.tool), ElementsAre("pre-autofix"));
      auto list = Core().snapshotStr->List(c.tool);
      EXPECT_EQ(*Core().snapshotStr->Restore(c.tool, (*list)[0].ID), *c.before);
    } else {
      EXPECT_THAT(Labels(c.tool), ElementsAre());
    }
  }
}

TEST_F(DiagnosticsTest, AutoFixOfAMissingFileWritesTheFullTemplateAndABrokenOneNeedsItsCopyFirst) {
  const std::string path = JoinPath(home_, ".claude/settings.json");
  auto created = AutoFixToolConfig("claude");
  EXPECT_EQ(created->message, "created config file from template");
  EXPECT_THAT(Slurp(path), HasSubstr("\"permissions\""));

  Put(path, "{ broken");
  Core().snapshotStr.reset();
  auto skipped = AutoFixToolConfig("claude");
  EXPECT_EQ(Json(*skipped).dump(),
            R"j({"tool":"claude","success":false,"message":"已跳过：无法备份现有配置，未覆盖 / skipped: snapshot of existing config failed: 快照服务不可用,为安全起见未改配置"})j");
  EXPECT_EQ(Slurp(path), "{ broken");
}

TEST_F(DiagnosticsTest, ReportLayout) {
  EnvironmentCheck c;
  c.gatewayRunning = true;
  c.gatewayUrl = "http://localhost:19090";
  c.installedCount = 2;
  c.boundCount = 1;
  c.tools = {
      {.tool = "quarn", .healthStatus = "red", .healthIssues = {"config file not found"}},
      {.tool = "claude", .installed = true, .version = "2.1.0", .healthStatus = "yellow",
       .healthIssues = {"ANTHROPIC_API_KEY/ANTHROPIC_AUTH_TOKEN and ANTHROPIC_BASE_URL all empty"}},
      {.tool = "codex", .installed = true, .version = "0.40.0", .healthStatus = "green", .gatewayBound = true,
       .currentEndpoint = "http://localhost:19090/v1", .currentModel = "gpt-5"},
  };
  c.runtimes = {{"nodejs", "Node.js", true, "22.1.0", true}, {"bun", "Bun", false, "", true},
                {"none", "Standalone", true, "", false}};
  EXPECT_EQ(FormatDiagnostics(c),
            "=== Kavra Deck Environment Report ===\n"
            "\n"
            "Gateway: RUNNING at http://localhost:19090\n"
            "Tools: 2 installed, 1 connected\n"
            "\n"
            "  quarn      not installed\n"
            "             ! config file not found\n"
            "  claude     v2.1.0 [disconnected] health=yellow\n"
            "             ! ANTHROPIC_API_KEY/ANTHROPIC_AUTH_TOKEN and ANTHROPIC_BASE_URL all empty\n"
            "  codex      v0.40.0 [connected] health=green endpoint=http://localhost:19090/v1 model=gpt-5\n"
            "\n"
            "Runtimes:\n"
            "  Node.js    v22.1.0 (required)\n"
            "  Bun        missing (required)\n"
            "  Standalone v\n");
  // A failed dependency check leaves the whole section out.
  c.gatewayRunning = false;
  c.runtimes.clear();
  c.tools.clear();
  EXPECT_EQ(FormatDiagnostics(c), "=== Kavra Deck Environment Report ===\n\nGateway: STOPPED\nTools: 2 installed, 1 connected\n\n");
}

TEST_F(DiagnosticsTest, CheckWithoutServicesListsEveryToolWithEmptyIssueLists) {
  Put(JoinPath(home_, ".claude/settings.json"), "{\"env\":{\"ANTHROPIC_BASE_URL\":\"http://localhost:19090\"},\"model\":\"opus\"}");
  bind::BindingTable table;
  ASSERT_TRUE(RegisterHookupBindings(table));
  auto got = table.Call("RunEnvironmentCheck", Json::array());
  ASSERT_TRUE(got) << got.error().message();
  const Json& j = *got;
  EXPECT_EQ(j["installedCount"], 0);
  EXPECT_EQ(j["boundCount"], 0);
  EXPECT_EQ(j["allToolsBound"], true);
  EXPECT_EQ(j["gatewayUrl"], "");
  EXPECT_EQ(j["runtimes"], Json::array());
  ASSERT_EQ(j["tools"].size(), 8u);
  std::vector<std::string> ids;
  for (const auto& t : j["tools"]) ids.push_back(t["tool"]);
  EXPECT_THAT(ids, ElementsAre("quarn", "claude", "codex", "gemini", "picoclaw", "nullclaw", "zeroclaw", "openclaw"));
  const Json& claude = j["tools"][1];
  EXPECT_EQ(claude["healthStatus"], "green");
  EXPECT_EQ(claude["healthIssues"], Json::array()) << "never null";
  EXPECT_EQ(claude["configExists"], true);
  EXPECT_EQ(claude["currentEndpoint"], "http://localhost:19090");
  EXPECT_EQ(claude["currentModel"], "opus");
  EXPECT_EQ(claude["gatewayBound"], false) << "only installed tools are tested";
  const Json& quarn = j["tools"][0];
  EXPECT_EQ(quarn["configExists"], false);
  EXPECT_EQ(quarn["currentEndpoint"], "");
}

}  // namespace
}  // namespace deck::app
