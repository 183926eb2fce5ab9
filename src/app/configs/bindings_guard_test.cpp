#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/configs/app_recovery.h"
#include "app/configs/register.h"
#include "app/configs/original_config.h"
#include "app/services.h"
#include "audit/audit.h"
#include "app/tools/tool_files.h"
#include "app/tools/toolconfig_access.h"
#include "app/configs/write_targets.h"
#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/testutil.h"
#include "configwatch/configwatch.h"
#include "provider/custom.h"
#include "snapshot/snapshot.h"

namespace deck::app {
namespace {

using ::testing::HasSubstr;
using Json = bind::Json;

void Put(const std::string& path, std::string_view data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}
std::string Slurp(const std::string& path) {
  auto data = ReadFile(path);
  return data ? *data : "<missing>";
}

// The binding table on a private home and data folder, with a tool table of
// the fixed rows backed by plain files.
class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(RegisterConfigsBindings(table_));
    saved_tools_ = ToolConfigs();
    saved_hooks_ = GuardHooks();
    paths_ = KnownConfigPathsIn(home_, nullptr);
    ToolConfigs().GetConfigPath = [this](const std::string& tool) -> Result<std::string> {
      auto it = paths_.find(tool);
      if (it == paths_.end()) return Fail("unknown tool: " + tool);
      return it->second;
    };
    ToolConfigs().ReadConfig = [this](const std::string& tool) -> Result<ToolConfigInfo> {
      auto it = paths_.find(tool);
      if (it == paths_.end()) return Fail("unknown tool: " + tool);
      auto data = ReadFile(it->second);
      return ToolConfigInfo{tool, it->second, static_cast<bool>(data), "json", data ? *data : "{}\n"};
    };
    ToolConfigs().WriteConfig = [this](const std::string& tool, const std::string& content) -> Result<void> {
      if (fail_writes_) return Fail("disk full");
      Put(paths_.at(tool), content);
      return {};
    };
    ToolConfigs().AfterWrite = [this](const std::string& tool, const std::string& path) {
      after_writes_.push_back(tool + " " + path);
    };
    GuardHooks() = {};
    GuardHooks().setConnected = [this](const std::string& tool, bool c) -> Result<void> {
      connected_.push_back(tool + (c ? " on" : " off"));
      return {};
    };
    auto store = snapshot::NewStoreAt(JoinPath(data_, "snapshots"), clock_);
    ASSERT_TRUE(store);
    Core().snapshotStr = std::make_unique<snapshot::Store>(*store);
  }
  void TearDown() override {
    ToolConfigs() = saved_tools_;
    GuardHooks() = saved_hooks_;
    Core().snapshotStr.reset();
    Core().customProviderStore.reset();
    ResetRecoveryStateForTest();
    atomicfile::ResetNotes();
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
  std::vector<std::string> Labels(const std::string& folder) {
    std::vector<std::string> out;
    auto list = Core().snapshotStr->List(folder);
    if (!list) return out;
    for (const auto& m : *list) out.push_back(m.Label);
    return out;
  }

  testutil::TempDir dir_{"app-guard"};
  std::string home_ = JoinPath(dir_.path(), "home");
  std::string data_ = JoinPath(dir_.path(), "roam/kavra-deck");
  EnvLookupRestore env_ =
      SetEnvLookupForTest(EnvFromMap({{"HOME", home_}, {"APPDATA", JoinPath(dir_.path(), "roam")}}));
  FakeClock clock_{Time::FromUnix(1767225600)};
  bind::BindingTable table_;
  ToolConfigAccess saved_tools_;
  GatewayGuardHooks saved_hooks_;
  std::map<std::string, std::string> paths_;
  std::vector<std::string> after_writes_, connected_;
  bool fail_writes_ = false;
};

TEST_F(GuardTest, GatewayContentRules) {
  const std::string g = "http://localhost:19090/";
  EXPECT_TRUE(contentPointsAtGateway("base_url = \"HTTP://LOCALHOST:19090/v1\"", g));
  EXPECT_TRUE(contentPointsAtGateway("http://127.0.0.1:19090", g));
  EXPECT_TRUE(contentPointsAtGateway("http://localhost:19090", "http://127.0.0.1:19090"));
  EXPECT_FALSE(contentPointsAtGateway("http://localhost:19091", g));
  EXPECT_FALSE(contentPointsAtGateway("anything", "  / "));
  EXPECT_TRUE(contentLooksGatewayBound("key = \"SK-DECK-abc\"", g));
  EXPECT_FALSE(contentLooksGatewayBound("key = \"sk-live\"", g));
  EXPECT_TRUE(isOriginalLabel("pre-connect-codex"));
  EXPECT_FALSE(isOriginalLabel("auto-save"));
}

TEST_F(GuardTest, OriginalIsKeptOnceAndRestoredAfterPruning) {
  const std::string base = gatewayBaseURL();
  std::string file = paths_["aider"];
  Put(file, "model: mine\n");
  EXPECT_EQ(snapshotOriginalTaken("aider", base).value_or(false), true);
  EXPECT_EQ(snapshotOriginalTaken("aider", base).value_or(true), false);  // unchanged: nothing new
  EXPECT_EQ(Labels("aider"), std::vector<std::string>{"pre-deck-setup"});
  EXPECT_EQ(Labels("aider-original"), std::vector<std::string>{"pre-deck-setup"});
  clock_.Advance(std::chrono::seconds(1));
  Put(file, "model: edited by hand\n");
  EXPECT_EQ(snapshotOriginalTaken("aider", base).value_or(false), true);
  EXPECT_EQ(Labels("aider-original").size(), 2u);

  // Already pointing at the gateway (either loopback spelling) or holding a gateway token: no copy.
  clock_.Advance(std::chrono::seconds(1));
  Put(file, "openai-api-base: http://127.0.0.1:19090/v1\n");
  EXPECT_EQ(snapshotOriginalTaken("aider", base).value_or(true), false);
  Put(file, "openai-api-key: sk-deck-123\n");
  EXPECT_EQ(snapshotOriginalTaken("aider", base).value_or(true), false);
  EXPECT_EQ(Labels("aider-original").size(), 2u);

  // Auto-saves push the copy out of the tool's own folder; "-original" still has it.
  for (int i = 0; i < 21; ++i) {
    clock_.Advance(std::chrono::seconds(1));
    ASSERT_TRUE(Core().snapshotStr->Take("aider", "auto-save", "x" + std::to_string(i)));
  }
  EXPECT_EQ(Labels("aider").size(), 20u);
  Json backup = Call("GetOriginalConfigBackup", Json::array({"aider"}));
  EXPECT_EQ(backup["available"], true);
  EXPECT_EQ(backup["snapshotId"], "20260101-000001-pre-deck-setup");

  clock_.Advance(std::chrono::seconds(1));
  Json restored = Call("RestoreOriginalToolConfig", Json::array({"aider"}));
  EXPECT_EQ(restored, (Json{{"tool", "aider"},
                            {"success", true},
                            {"message", "已还原到连接前的配置 (" + backup["createdAt"].get<std::string>() +
                                            ") / restored original config from 20260101-000001-pre-deck-setup"}}));
  EXPECT_EQ(Slurp(file), "model: edited by hand\n");
  EXPECT_EQ(Labels("aider")[0], "pre-restore");
  EXPECT_EQ(connected_, std::vector<std::string>{"aider off"});
  EXPECT_EQ(after_writes_, std::vector<std::string>{"aider " + file});
}

TEST_F(GuardTest, NewestUsableCandidateAndRefusals) {
  auto journal = audit::NewJournal(data_);
  ASSERT_TRUE(journal);
  Core().auditJournal = std::move(*journal);
  const std::string base = gatewayBaseURL();
  ASSERT_TRUE(Core().snapshotStr->Take("quarn", "pre-connect", "{\"old\": true}"));
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(Core().snapshotStr->Take("quarn", "pre-connect", "{\"url\": \"http://localhost:19090\"}"));
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(Core().snapshotStr->Take("quarn-original", "pre-deck-setup", "  \n"));
  auto found = findOriginalSnapshot(Core().snapshotStr.get(), "quarn", base);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->content, "{\"old\": true}");

  // Nothing to restore: the record says so and the file is untouched.
  Put(paths_["claude"], "{\"mine\": 1}");
  Json none = Call("RestoreOriginalToolConfig", Json::array({"claude"}));
  EXPECT_EQ(none["success"], false);
  EXPECT_EQ(none["message"],
            "没有找到连接前的原始配置备份，已保持现状不做任何修改 / no original-config backup found; nothing was changed");
  EXPECT_EQ(Slurp(paths_["claude"]), "{\"mine\": 1}");
  EXPECT_EQ(Call("GetOriginalConfigBackup", Json::array({"claude"})),
            (Json{{"tool", "claude"}, {"available", false}, {"createdAt", ""}, {"snapshotId", ""}}));

  // The file missing: no pre-restore copy, the restore still writes; a failed write is reported.
  fail_writes_ = true;
  EXPECT_EQ(Call("RestoreOriginalToolConfig", Json::array({"quarn"}))["message"], "还原失败 / restore failed: disk full");
  fail_writes_ = false;
  EXPECT_EQ(Call("RestoreOriginalToolConfig", Json::array({"quarn"}))["success"], true);
  EXPECT_EQ(Slurp(paths_["quarn"]), "{\"old\": true}");
  EXPECT_EQ(Labels("quarn").size(), 2u);  // no pre-restore taken
  // Each restore of the original is the tool's disconnect in the journal, as it turned out.
  auto entries = Core().auditJournal->List(0, audit::Filter{});
  ASSERT_EQ(entries.size(), 3u);
  for (const auto& e : entries) EXPECT_EQ(e.operation, "tool.gateway.disconnect");
  EXPECT_EQ(entries[2].target, "claude");
  EXPECT_EQ(entries[2].outcome, "error");
  EXPECT_EQ(entries[1].error, "还原失败 / restore failed: disk full");
  EXPECT_EQ(entries[0].target, "quarn");
  EXPECT_EQ(entries[0].outcome, "ok");
  Core().auditJournal.reset();

  // Codex reports whether it points at the gateway; without a registry nothing is restored.
  Put(paths_["codex"], "base_url = \"http://localhost:19090/v1\"\n");
  EXPECT_EQ(Call("GetOriginalConfigBackup", Json::array({"codex"})),
            (Json{{"tool", "codex"}, {"available", true}, {"createdAt", ""}, {"snapshotId", ""}}));
  GuardHooks().setConnected = nullptr;
  EXPECT_EQ(CallError("RestoreOriginalToolConfig", Json::array({"quarn"})), "services not initialized");
  EXPECT_EQ(CallError("ClearAllUserPrompts", Json::array()), "prompt store not initialized");
}

TEST_F(GuardTest, RestoreConfigSnapshotKeepsTheCurrentFileFirst) {
  auto journal = audit::NewJournal(data_);
  ASSERT_TRUE(journal);
  Core().auditJournal = std::move(*journal);
  Put(paths_["gemini"], "{\"v\": 1}");
  Call("TakeConfigSnapshot", Json::array({"gemini", "manual"}));
  std::string id = Call("ListConfigSnapshots", Json::array({"gemini"}))[0]["id"];
  clock_.Advance(std::chrono::seconds(1));
  Put(paths_["gemini"], "{\"v\": 2}");
  Call("RestoreConfigSnapshot", Json::array({"gemini", id}));
  EXPECT_EQ(Slurp(paths_["gemini"]), "{\"v\": 1}");
  Json list = Call("ListConfigSnapshots", Json::array({"gemini"}));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["label"], "pre-restore");
  // ...so the restore itself can be undone.
  Call("RestoreConfigSnapshot", Json::array({"gemini", list[0]["id"]}));
  EXPECT_EQ(Slurp(paths_["gemini"]), "{\"v\": 2}");
  // Both restores are in the journal under the tool, naming the snapshot.
  auto entries = Core().auditJournal->List(0, audit::Filter{.operation = "snapshot.restore"});
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].target, "gemini");
  EXPECT_EQ((*entries[0].after)["snapshot"], list[0]["id"]);
  EXPECT_EQ((*entries[1].after)["snapshot"], id);
  EXPECT_EQ(entries[1].outcome, "ok");
  Core().auditJournal.reset();
}

TEST_F(GuardTest, RecoveryNoticesComeAndGoWithAcknowledgement) {
  // A damaged custom-provider file without a backup: its store starts empty
  // with a load warning.
  Put(JoinPath(data_, "custom-providers.json"), "{broken");
  auto store = provider::NewCustomStore(data_);
  ASSERT_TRUE(store);
  ASSERT_FALSE((*store)->LoadWarnings().empty());
  Core().customProviderStore = std::move(*store);
  // A damaged file that was served from its last-good copy.
  std::string relay = JoinPath(data_, "relay-endpoints.json");
  ASSERT_TRUE(atomicfile::WriteWithBak(relay, "{\"a\":1}", 0600, atomicfile::JSONValid));
  ASSERT_TRUE(atomicfile::WriteWithBak(relay, "{\"a\":2}", 0600, atomicfile::JSONValid));
  Put(relay, "");
  ASSERT_TRUE(atomicfile::ReadLastGood(relay, atomicfile::JSONValid));
  setAppRegistryLoadError(Error("boom"));

  Json notices = Call("GetStateRecoveryNotices", Json::array());
  ASSERT_EQ(notices.size(), 3u) << notices.dump(2);
  EXPECT_EQ(notices[2]["kind"], "restored");
  EXPECT_EQ(notices[2]["file"], "relay-endpoints.json");
  EXPECT_THAT(notices[2]["message"].get<std::string>(), HasSubstr("「relay-endpoints.json」损坏("));
  std::vector<std::string> files{notices[0]["file"], notices[1]["file"]};
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"app-registry.json", "状态文件"}));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(notices[i]["kind"], "unreadable");
    EXPECT_THAT(notices[i]["message"].get<std::string>(), HasSubstr("且没有可用的备份,Deck 只能按空状态启动。"));
  }
  // The same warning keeps its first-seen time.
  EXPECT_EQ(Call("GetStateRecoveryNotices", Json::array()), notices);

  Call("AckStateRecoveryNotices", Json::array());
  EXPECT_EQ(Call("GetStateRecoveryNotices", Json::array()), Json::array());

  Put(JoinPath(data_, "app-settings.json"), "{\"appMode\": \"enduser\"}");
  EXPECT_EQ(CallError("GetStateRecoveryNotices", Json::array()),
            "该模式下不可用:白标版本的状态文件由经销商统一维护,如遇到连接异常请联系经销商");
  EXPECT_EQ(CallError("GetConfigWriteTargets", Json::array()),
            "当前为白标终端用户模式,不提供工具配置写入位置查询");
}

TEST_F(GuardTest, WriteTargets) {
  std::string real = JoinPath(dir_.path(), "elsewhere/config.toml");
  Put(real, "x");
  std::filesystem::create_directories(JoinPath(home_, ".codex"));
  std::filesystem::create_symlink(real, paths_["codex"]);
  std::filesystem::create_directories(JoinPath(home_, ".gemini"));
  std::filesystem::create_symlink(JoinPath(dir_.path(), "missing.json"), paths_["gemini"]);
  Put(paths_["aider"], "a: 1\n");

  auto targets = collectWriteTargets(paths_, nullptr);
  ASSERT_EQ(targets.size(), paths_.size());
  EXPECT_TRUE(std::is_sorted(targets.begin(), targets.end(),
                             [](const auto& a, const auto& b) { return a.tool < b.tool; }));
  std::map<std::string, ConfigWriteTarget> by;
  for (const auto& t : targets) by[t.tool] = t;
  EXPECT_TRUE(by["codex"].isLink);
  EXPECT_EQ(by["codex"].resolved, real);
  EXPECT_TRUE(by["codex"].exists);
  EXPECT_TRUE(by["gemini"].isLink);
  EXPECT_EQ(by["gemini"].resolved, JoinPath(dir_.path(), "missing.json"));
  EXPECT_FALSE(by["gemini"].exists);
  EXPECT_TRUE(by["aider"].exists);
  EXPECT_EQ(by["aider"].resolved, by["aider"].path);
  for (const auto& t : targets) EXPECT_EQ(t.envVar, "") << t.tool;

  // Variables that moved a file are named.
  std::string codex_home = JoinPath(dir_.path(), "codexhome");
  auto env = EnvFromMap({{"HOME", home_}, {"CODEX_HOME", codex_home}, {"CLAUDE_CONFIG_DIR", codex_home}});
  EXPECT_EQ(writeTargetFor("codex", JoinPath(codex_home, "config.toml"), env).envVar, "CODEX_HOME");
  EXPECT_EQ(writeTargetFor("claude", "ignored", env).envVar, "CLAUDE_CONFIG_DIR");
  EXPECT_EQ(writeTargetFor("claude", "ignored", env).path, JoinPath(codex_home, "settings.json"));
  auto xdg = EnvFromMap({{"XDG_CONFIG_HOME", "/x"}});
  EXPECT_EQ(openCodeEnvVar("/x/opencode/opencode.json", xdg), "XDG_CONFIG_HOME");
  EXPECT_EQ(openCodeEnvVar("/x/opencode", xdg), "");
  EXPECT_EQ(openCodeEnvVar("/x/other/opencode.json", xdg), "");
  EXPECT_EQ(openCodeEnvVar("/x/opencode/a.json", EnvFromMap({{"XDG_CONFIG_HOME", "/x"}, {"KAVRA_OPENCODE_CONFIG", "/y"}})),
            "KAVRA_OPENCODE_CONFIG");
  EXPECT_EQ(openCodeEnvVar("/l/xdg.config/opencode/a.json", EnvFromMap({{"LOCALAPPDATA", "/l"}})), "LOCALAPPDATA");

  Json listed = Call("GetConfigWriteTargets", Json::array());
  ASSERT_EQ(listed.size(), 11u);  // every row of the tool configuration file table
  EXPECT_EQ(listed[0].size(), 6u);
}

TEST_F(GuardTest, DriftMethodsForwardToTheWatcher) {
  configwatch::ResetForTest();
  EXPECT_EQ(CallError("GetDriftWatchStatus", Json::array()), "configwatch: not initialized");
  Put(paths_["codex"], "a");
  ASSERT_TRUE(configwatch::Init(paths_, data_, std::chrono::seconds(20)));
  Put(paths_["codex"], "b");
  configwatch::current()->Scan();
  Json events = Call("GetDriftEvents", Json::array({0}));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["kind"], "modified");
  Call("AcknowledgeDriftEvent", Json::array({events[0]["id"]}));
  EXPECT_EQ(Call("GetDriftEvents", Json::array({1}))[0]["acknowledged"], true);
  EXPECT_EQ(CallError("AcknowledgeDriftEvent", Json::array({"x"})), "configwatch: event not found: x");
  Call("SetDriftWatchEnabled", Json::array({false}));
  Json st = Call("GetDriftWatchStatus", Json::array());
  EXPECT_EQ(st["enabled"], false);
  EXPECT_EQ(st["intervalSeconds"], 20);
  EXPECT_EQ(st["watchedCount"], 9);
  EXPECT_TRUE(Call("AcknowledgeAllDriftEvents", Json::array()).is_null());
  configwatch::ResetForTest();
}

}  // namespace
}  // namespace deck::app
