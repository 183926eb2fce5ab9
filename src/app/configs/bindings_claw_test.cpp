#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/configs/claw.h"
#include "app/configs/original_config.h"
#include "app/configs/register.h"
#include "app/services.h"
#include "app/tools/toolconfig_access.h"
#include "audit/audit.h"
#include "base/files.h"
#include "base/testutil.h"
#include "clawcfg/clawcfg.h"
#include "snapshot/snapshot.h"

namespace deck::app {
namespace {

// The claw helpers on a private home; the tool file access and the registry
// flag are recorded, the snapshot store is a private one.
class ClawAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_tools_ = ToolConfigs();
    saved_hooks_ = GuardHooks();
    GuardHooks() = {};
    ASSERT_TRUE(RegisterClawBindings(table_));
    GuardHooks().setConnected = [this](const std::string& tool, bool c) -> Result<void> {
      connected_.push_back(tool + (c ? " on" : " off"));
      return {};
    };
    GuardHooks().gatewayBaseURL = [] { return std::string("http://127.0.0.1:19090"); };
    GuardHooks().isToolBoundToGateway = [this](const std::string&, const std::string&) { return bound_; };
    ToolConfigs().ReadConfig = [this](const std::string& tool) -> Result<ToolConfigInfo> {
      auto data = ReadFile(file_);
      return ToolConfigInfo{tool, file_, static_cast<bool>(data), "json", data ? *data : ""};
    };
    ToolConfigs().WriteConfig = [this](const std::string&, const std::string& content) -> Result<void> {
      std::ofstream(file_, std::ios::binary | std::ios::trunc) << content;
      return {};
    };
    auto store = snapshot::NewStoreAt(JoinPath(dir_.path(), "snapshots"), clock_);
    ASSERT_TRUE(store);
    Core().snapshotStr = std::make_unique<snapshot::Store>(*store);
    std::filesystem::create_directories(JoinPath(home_, ".nullclaw"));
  }
  void TearDown() override {
    ToolConfigs() = saved_tools_;
    GuardHooks() = saved_hooks_;
    Core().snapshotStr.reset();
  }

  testutil::TempDir dir_;
  std::string home_ = JoinPath(dir_.path(), "home");
  std::string file_ = JoinPath(home_, ".nullclaw/config.json");
  EnvLookupRestore env_ = SetEnvLookupForTest(EnvFromMap({{"HOME", home_}}));
  FakeClock clock_{Time::FromUnix(1767225600)};
  bind::BindingTable table_;
  ToolConfigAccess saved_tools_;
  GatewayGuardHooks saved_hooks_;
  std::vector<std::string> connected_;
  bool bound_ = false;
};

TEST_F(ClawAppTest, DisconnectRestoresCompanionBackupsAndClearsTheFlag) {
  std::ofstream(file_) << "{\"mine\":1}";
  auto plan = clawcfg::planNullClaw(home_, {true, "http://127.0.0.1:19090/v1", "sk-deck-1", ""});
  ASSERT_TRUE(plan && clawcfg::applyClawPlan(*plan));
  EXPECT_TRUE(GetOriginalConfigBackup("nullclaw").available);

  auto res = RestoreOriginalToolConfig("nullclaw");
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->success) << res->message;
  EXPECT_EQ(res->message, "已还原 1 个文件；还原前的内容另存为「.deck-undone」文件，想撤销可以用它");
  EXPECT_EQ(*ReadFile(file_), "{\"mine\":1}");
  EXPECT_EQ(connected_, std::vector<std::string>{"nullclaw off"});
}

TEST_F(ClawAppTest, DisconnectWithoutBackupsFallsBackToTheSnapshots) {
  // Nothing written and not bound: nothing to do, the flag goes off.
  auto none = disconnectClaw("nullclaw");
  EXPECT_TRUE(none.success);
  EXPECT_EQ(none.message, "没有需要断开的内容：Deck 还没有改过这个工具的设置");

  // Bound with no backup anywhere: refused with the rebuild hint.
  bound_ = true;
  auto refused = disconnectClaw("zeroclaw");
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.message,
            "找不到接入前的备份，Deck 没有改动这个工具的配置。下一步：请先在终端运行 zeroclaw quickstart 重建，再回来点「重试」");

  // A snapshot from before the connect: written back, the current text kept first.
  ASSERT_TRUE(Core().snapshotStr->Take("nullclaw", std::string(kLabelPreDeckSetup), "{\"before\":true}"));
  clock_.Advance(std::chrono::seconds(1));
  std::ofstream(file_) << "{\"models\":{\"providers\":{\"custom:http://127.0.0.1:19090/v1\":{}}}}";
  auto back = disconnectClaw("nullclaw");
  EXPECT_TRUE(back.success) << back.message;
  EXPECT_TRUE(back.message.starts_with("已还原到接入前的配置（")) << back.message;
  EXPECT_EQ(*ReadFile(file_), "{\"before\":true}");
  auto list = Core().snapshotStr->List("nullclaw");
  ASSERT_TRUE(list);
  bool preRestore = false;
  for (const auto& m : *list) preRestore = preRestore || m.Label == kLabelPreRestore;
  EXPECT_TRUE(preRestore);
}

TEST_F(ClawAppTest, NeedsInitResultOnlyForTheNeedsInitError) {
  Error ni = clawcfg::needsInitError("zeroclaw", Error("exit status 1"));
  auto res = needsInitResult("zeroclaw", Wrap(ni, "写入 ZeroClaw 配置失败"));
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->success);
  EXPECT_TRUE(res->needsInit);
  EXPECT_EQ(res->initCommand, "zeroclaw quickstart");
  EXPECT_EQ(res->message, "已写入，还需初始化：" + ni.message());
  EXPECT_FALSE(needsInitResult("zeroclaw", Error("disk full")));
}

TEST_F(ClawAppTest, FrontEndMethods) {
  auto journal = audit::NewJournal(JoinPath(dir_.path(), "data"));
  ASSERT_TRUE(journal);
  Core().auditJournal = std::move(*journal);
  auto cmd = table_.Call("GetClawInitCommand", bind::Json::parse(R"([" OpenClaw "])"));
  ASSERT_TRUE(cmd) << cmd.error().message();
  EXPECT_EQ(*cmd, "openclaw onboard");
  auto restored = table_.Call("RestoreClawConfig", bind::Json::parse(R"(["nullclaw"])"));
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ((*restored)["success"], true);
  EXPECT_EQ((*restored)["message"], "没有可还原的内容：Deck 还没有改过这个工具的设置");
  EXPECT_EQ((*restored)["files"][0].contains("undonePath"), false);
  EXPECT_FALSE(table_.Call("RestoreClawConfig", bind::Json::parse(R"(["clawd"])")));
  // The restore is journalled as the tool's disconnect; the refusal of an unknown tool changed nothing.
  auto entries = Core().auditJournal->List(0, audit::Filter{});
  Core().auditJournal.reset();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].operation, "tool.gateway.disconnect");
  EXPECT_EQ(entries[0].target, "nullclaw");
  EXPECT_EQ((*entries[0].after)["message"], "没有可还原的内容：Deck 还没有改过这个工具的设置");
}

}  // namespace
}  // namespace deck::app
