#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "app/configs/app_configapply.h"
#include "app/configs/register.h"
#include "app/services.h"
#include "app/tools/toolconfig_access.h"
#include "base/files.h"
#include "base/json.h"
#include "base/testutil.h"
#include "snapshot/snapshot.h"

namespace deck::app {
namespace {

using ::testing::HasSubstr;
using Json = bind::Json;

std::string Slurp(const std::string& path) {
  auto data = ReadFile(path);
  return data ? *data : "<missing>";
}

// The binding table on a private data folder, with a fake tool configuration
// table that knows one tool, "claude", kept at <home>/claude/settings.json.
class ConfigApplyBindingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ResetApplyInfrastructureForTest();
    ASSERT_TRUE(RegisterConfigsBindings(table_));
    saved_tools_ = ToolConfigs();
    settings_ = JoinPath(dir_.path(), "claude/settings.json");
    ASSERT_TRUE(MkdirAll(JoinPath(dir_.path(), "claude")));
    ToolConfigs().GetConfigPath = [this](const std::string& tool) -> Result<std::string> {
      if (tool != "claude") return Fail("unknown tool: " + tool);
      return settings_;
    };
    ToolConfigs().ReadConfig = [this](const std::string& tool) -> Result<ToolConfigInfo> {
      if (tool != "claude") return Fail("unknown tool: " + tool);
      auto data = ReadFile(settings_);
      return ToolConfigInfo{tool, settings_, static_cast<bool>(data), "json", data ? *data : "{}\n"};
    };
    ToolConfigs().WriteConfig = [this](const std::string& tool, const std::string& content) -> Result<void> {
      if (tool != "claude") return Fail("unknown tool: " + tool);
      std::ofstream(settings_, std::ios::trunc) << content;
      return {};
    };
    auto store = snapshot::NewStoreAt(JoinPath(dir_.path(), "roam/kavra-deck/snapshots"), clock_);
    ASSERT_TRUE(store);
    Core().snapshotStr = std::make_unique<snapshot::Store>(*store);
  }
  void TearDown() override {
    ToolConfigs() = saved_tools_;
    Core().snapshotStr.reset();
    ResetApplyInfrastructureForTest();
  }

  Json Call(std::string_view method, Json args) {
    auto got = table_.Call(method, args);
    EXPECT_TRUE(got) << method << ": " << (got ? "" : got.error().message());
    return got ? *got : Json();
  }
  std::string CallError(std::string_view method, Json args) {
    auto got = table_.Call(method, args);
    EXPECT_FALSE(got) << method << " succeeded: " << (got ? got->dump() : "");
    return got ? "" : got.error().message();
  }

  testutil::TempDir dir_{"app-configapply"};
  EnvLookupRestore env_ = SetEnvLookupForTest(
      EnvFromMap({{"HOME", dir_.path()}, {"APPDATA", JoinPath(dir_.path(), "roam")}}));
  FakeClock clock_{Time::FromUnix(1767225600)};
  bind::BindingTable table_;
  ToolConfigAccess saved_tools_;
  std::string settings_;
};

TEST_F(ConfigApplyBindingsTest, SaveSingleFileThenApplyThenRevert) {
  std::string path = JoinPath(dir_.path(), "notes.txt");
  Json plan = Call("BuildChangePlan", Json::array({"save-single-file", {{"path", path}, {"content", "hello\n"}}}));
  EXPECT_EQ(plan["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(plan["description"], "写入文件 " + path);
  EXPECT_EQ(plan["changes"][0]["kind"], "create");
  EXPECT_EQ(plan["changes"][0]["diffSummary"], "+1 -0");

  Json result = Call("ApplyChangePlan", Json::array({plan}));
  ASSERT_EQ(result["success"], true) << result.dump();
  EXPECT_EQ(result["phase"], "done");
  EXPECT_EQ(Slurp(path), "hello\n");
  std::string tx_id = result["txID"];
  auto record = json::Unmarshal(Slurp(JoinPath(dir_.path(), "roam/kavra-deck/configapply/" + tx_id + ".json")));
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["state"], "applied");
  EXPECT_EQ((*record)["postHashes"][path].get<std::string>().size(), 64u);

  // An edit since the apply blocks the undo and changes nothing.
  std::ofstream(path, std::ios::trunc) << "edited\n";
  Json blocked = Call("Revert", Json::array({tx_id, false}));
  EXPECT_EQ(blocked["success"], false);
  EXPECT_EQ(blocked["conflicts"][0]["reason"], "应用之后这个文件又被改动过");
  EXPECT_EQ(Slurp(path), "edited\n");

  std::ofstream(path, std::ios::trunc) << "hello\n";
  Json undone = Call("Revert", Json::array({tx_id, false}));
  EXPECT_EQ(undone["success"], true) << undone.dump();
  EXPECT_FALSE(Exists(path));  // it did not exist before the apply

  EXPECT_THAT(CallError("Revert", Json::array({"tx-missing", false})), HasSubstr("no such file"));
  EXPECT_EQ(CallError("BuildChangePlan", Json::array({"nope", Json::object()})), "no planner for intent: nope");
}

TEST_F(ConfigApplyBindingsTest, FailuresComeBackAsResults) {
  // A plan whose `before` is stale is a conflict with next steps, not an overwrite.
  std::string path = JoinPath(dir_.path(), "a.json");
  std::ofstream(path) << "{}";
  Json plan = Call("BuildChangePlan", Json::array({"save-single-file", {{"path", path}, {"content", "{\"k\":1}"}}}));
  std::ofstream(path, std::ios::trunc) << "{\"user\":true}";
  Json result = Call("ApplyChangePlan", Json::array({plan}));
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["phase"], "validate");
  EXPECT_FALSE(result["nextSteps"].empty());
  EXPECT_EQ(Slurp(path), "{\"user\":true}");

  Json unknown = Call("ApplyToolConfig", Json::array({"nosuchtool", "x"}));
  EXPECT_EQ(unknown["phase"], "pending");
  EXPECT_EQ(unknown["whatHappened"], "构建配置变更计划失败。");
  EXPECT_EQ(unknown["rawError"], "resolve config path for nosuchtool: unknown tool: nosuchtool");
}

TEST_F(ConfigApplyBindingsTest, ApplyToolConfigSnapshotsTheOldFileFirst) {
  Json first = Call("ApplyToolConfig", Json::array({"claude", "{\"v\": 1}\n"}));
  ASSERT_EQ(first["success"], true) << first.dump();
  EXPECT_EQ(Call("ListConfigSnapshots", Json::array({"claude"})).size(), 0u);  // nothing to keep yet
  Json second = Call("ApplyToolConfig", Json::array({"claude", "{\"v\": 2}\n"}));
  ASSERT_EQ(second["success"], true) << second.dump();
  Json list = Call("ListConfigSnapshots", Json::array({"claude"}));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["label"], "auto-save");
  EXPECT_EQ(Call("ListApplyIntents", Json::array()),
            Json::array({"dl-mcp-connect", "save-single-file", "save-tool-config"}));
}

TEST_F(ConfigApplyBindingsTest, SnapshotMethods) {
  std::ofstream(settings_) << "{\"model\": \"a\"}\n";
  EXPECT_TRUE(Call("TakeConfigSnapshot", Json::array({"claude", "pre-connect"})).is_null());
  clock_.Advance(std::chrono::seconds(1));
  std::ofstream(settings_, std::ios::trunc) << "{\"model\": \"b\"}\n";
  Call("TakeConfigSnapshot", Json::array({"claude", "manual"}));
  Json list = Call("ListConfigSnapshots", Json::array({"claude"}));
  ASSERT_EQ(list.size(), 2u);
  std::string newer = list[0]["id"], older = list[1]["id"];
  EXPECT_EQ(list[1]["label"], "pre-connect");
  EXPECT_EQ(Call("DiffConfigSnapshots", Json::array({"claude", older, newer})),
            "--- " + older + "\n+++ " + newer + "\n- {\"model\": \"a\"}\n+ {\"model\": \"b\"}\n");
  Call("RestoreConfigSnapshot", Json::array({"claude", older}));
  EXPECT_EQ(Slurp(settings_), "{\"model\": \"a\"}\n");

  // Auto-saves prune the folder back to twenty.
  for (int i = 0; i < 25; ++i) {
    clock_.Advance(std::chrono::seconds(1));
    ASSERT_TRUE(Core().snapshotStr->Take("claude", "auto-save", std::to_string(i)));
  }
  EXPECT_EQ(Call("ListConfigSnapshots", Json::array({"claude"})).size(), 20u);
  Call("DeleteConfigSnapshot", Json::array({"claude", Call("ListConfigSnapshots", Json::array({"claude"}))[0]["id"]}));
  EXPECT_EQ(Call("ClearToolSnapshots", Json::array({"claude"})), 19);
  EXPECT_EQ(Call("ClearAllSnapshots", Json::array()), 0);
  EXPECT_EQ(CallError("TakeConfigSnapshot", Json::array({"other", "x"})),
            "failed to read config for snapshot: unknown tool: other");

  Core().snapshotStr.reset();
  EXPECT_EQ(CallError("ListConfigSnapshots", Json::array({"claude"})), "snapshot store not initialized");
}

TEST_F(ConfigApplyBindingsTest, BrokenJournalFolderFailsSoftlyForTheWholeRun) {
  std::string blocked = JoinPath(dir_.path(), "blocked");
  std::ofstream(blocked) << "a file where the data folder should be";
  auto env = SetEnvLookupForTest(EnvFromMap({{"HOME", dir_.path()}, {"APPDATA", blocked}}));
  EXPECT_THAT(CallError("BuildChangePlan", Json::array({"save-single-file", Json::object()})),
              HasSubstr("configapply: new store: create store dir: "));
  Json result = Call("ApplyChangePlan", Json::array({{{"id", "p1"}}}));
  EXPECT_EQ(result["planID"], "p1");
  EXPECT_EQ(result["phase"], "pending");
  EXPECT_EQ(result["whatExpected"], "configapply 应在 Deck 启动后准备就绪。");
  EXPECT_EQ(result["nextSteps"][1]["action"], "restart_app");
  EXPECT_EQ(Call("ListApplyIntents", Json::array()), Json::array());
  std::vector<std::string> printed;
  recoverPendingConfigApply([&](std::string_view l) { printed.emplace_back(l); });
  EXPECT_TRUE(printed.empty());
}

}  // namespace
}  // namespace deck::app
