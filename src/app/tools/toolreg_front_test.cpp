#include "app/tools/toolreg_front.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "app/neighbours.h"
#include "app/services.h"
#include "app/tools/register.h"
#include "audit/audit.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "datadir/datadir.h"
#include "platform/userenv/userenv.h"
#include "platform/winreg/winreg.h"
#include "sysenv/sysenv.h"
#include "toolreg/scripts.h"

namespace deck::app {
namespace {

using toolreg::Tool;

// A machine where only the listed executables exist.
class TableRunner : public toolreg::Runner {
 public:
  std::map<std::string, std::string> paths;
  mutable int lookups = 0;
  bool ConfigExists(std::string_view) const override { return false; }
  Result<std::string> LookPath(std::string_view name) const override {
    ++lookups;
    auto it = paths.find(std::string(name));
    if (it == paths.end()) return Fail(Error("not found"));
    return it->second;
  }
  toolreg::RunOutput Output(const toolreg::Context&, std::string_view, const std::vector<std::string>&) const override {
    return {"1.2.3\n", std::nullopt};
  }
};

const toolreg::Error* Kind(const Error& e) { return toolreg::ErrorOf(e); }

class ToolregFrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = {toolregCatalog,        toolregNow,      toolregLookPath,    toolregSpawn, toolregSetEnv, toolregToolModel,
              toolregGatewayAddress, toolregDetector, toolregBinaryRunner};
    saved_platform_ = toolregPlatform;
    std::filesystem::remove_all(sysenv::rollbackDir());
    std::filesystem::remove(platform::winreg::CurrentUserPath());
    runner_ = std::make_shared<TableRunner>();
    detector_ = std::make_unique<toolreg::Detector>(runner_, std::chrono::minutes(10), [this] { return now_; });
    toolregDetector = [this]() -> toolreg::Detector& { return *detector_; };
    toolregBinaryRunner = [this] { return std::shared_ptr<const toolreg::Runner>(runner_); };
    toolregNow = [this] { return now_; };
    toolregSpawn = [this](std::string_view c, std::string_view d) -> Result<void> {
      spawned_.emplace_back(std::string(c), std::string(d));
      return {};
    };
    toolregLookPath = [this](std::string_view n) { return runner_->LookPath(n); };
    toolregGatewayAddress = [this] { return std::pair{gateway_, !gateway_.empty()}; };
    toolregToolModel = [this](std::string_view) { return model_; };
    services_.appRegistry = std::move(appreg::NewRegistry(dir_.path()).registry);
    SetCore(&services_);
  }
  void TearDown() override {
    SetCore(nullptr);
    std::tie(toolregCatalog, toolregNow, toolregLookPath, toolregSpawn, toolregSetEnv, toolregToolModel,
             toolregGatewayAddress, toolregDetector, toolregBinaryRunner) = saved_;
    toolregPlatform = saved_platform_;
  }
  static std::optional<std::string> Var(const std::string& name) {
    auto v = platform::winreg::CurrentUser().GetString(sysenv::kEnvironmentKey, name);
    if (!v) return std::nullopt;
    return *v;
  }
  static void SetVar(const std::string& name, const std::string& value) {
    ASSERT_TRUE(platform::winreg::CurrentUser().SetString(sysenv::kEnvironmentKey, name, value));
  }
  std::string SharedToken() { return toolregFindApp("_shared").value().token; }

  std::tuple<decltype(toolregCatalog), decltype(toolregNow), decltype(toolregLookPath), decltype(toolregSpawn),
             decltype(toolregSetEnv), decltype(toolregToolModel), decltype(toolregGatewayAddress),
             decltype(toolregDetector), decltype(toolregBinaryRunner)>
      saved_;
  std::string saved_platform_;
  testutil::TempDir dir_;
  Services services_;
  std::shared_ptr<TableRunner> runner_;
  std::unique_ptr<toolreg::Detector> detector_;
  Time now_ = *ParseRFC3339("2026-06-01T10:00:00Z");
  std::vector<std::pair<std::string, std::string>> spawned_;
  std::string gateway_ = "http://127.0.0.1:19555";
  std::string model_;
};

Tool Mini(std::string id, std::string name, int stars, std::string status = "active", std::string tier = "compat") {
  Tool t;
  t.id = std::move(id);
  t.name = std::move(name);
  t.stars_k = stars;
  t.status = std::move(status);
  t.tier = std::move(tier);
  t.added_on = "2024-01-01";
  t.install.linux_cmd = "npm i -g " + t.id;
  return t;
}

TEST_F(ToolregFrontTest, ViewCountsAndOrder) {
  Tool eol = Mini("old", "Old", 50, "eol");
  Tool core = Mini("corex", "Corex", 1, "active", "core");
  core.install = {};
  Tool dormant = Mini("sleepy", "Sleepy", 2, "dormant");
  Tool b = Mini("b", "beta", 5), a = Mini("a", "Alpha", 5), fresh = Mini("fresh", "Fresh", 0);
  fresh.added_on = "2026-05-30";
  toolreg::DetectResult hit;
  hit.installed = true;
  toolreg::DetectMap results{{"old", hit}};
  auto view = toolregBuildView({b, eol, core, dormant, a, fresh}, results, now_, "linux", now_);
  std::vector<std::string> order;
  for (const auto& item : view.tools) order.push_back(item.tool.id);
  EXPECT_EQ(order, (std::vector<std::string>{"old", "fresh", "a", "b", "sleepy", "corex"}));
  EXPECT_EQ(view.counts.installed, 1);
  EXPECT_EQ(view.counts.available, 4);  // corex without a command, a, b, fresh; not sleepy or old
  EXPECT_EQ(view.counts.eol, 2);
  EXPECT_EQ(view.counts.new_, 1);
  EXPECT_FALSE(view.tools.back().can_install);
  EXPECT_EQ(view.platform, "linux");
}

TEST_F(ToolregFrontTest, ListTheWholeCatalogueDetectingOnlyWhenAsked) {
  runner_->paths["qwen"] = "/usr/bin/qwen";
  auto view = ToolRegistryList(false);
  ASSERT_EQ(view.tools.size(), 72u);
  EXPECT_EQ(view.tools.front().tool.id, "qwen-code");
  EXPECT_EQ(view.counts.installed, 1);
  const int lookups = runner_->lookups;
  now_ += std::chrono::minutes(5);
  view = ToolRegistryList(false);  // fresh results, no detection
  EXPECT_EQ(runner_->lookups, lookups);
  EXPECT_EQ(view.checked_at, "2026-06-01T10:00:00Z");
  ToolRegistryList(true);
  EXPECT_GT(runner_->lookups, lookups);
}

TEST_F(ToolregFrontTest, InstallAndLaunch) {
  auto cmd = ToolRegistryInstallCommand("claude");
  ASSERT_TRUE(cmd);
  EXPECT_FALSE(cmd->empty());
  auto core = ToolRegistryInstall("claude");
  ASSERT_FALSE(core);
  ASSERT_TRUE(Kind(core.error()));
  EXPECT_EQ(Kind(core.error())->kind, "core");
  EXPECT_EQ(Kind(core.error())->msg, "Claude Code 由 Deck 深度支持,请到工具页安装");

  ASSERT_TRUE(ToolRegistryInstall(" Qwen-Code "));
  ASSERT_EQ(spawned_.size(), 1u);
  EXPECT_EQ(spawned_[0].first, toolreg::PosixInstallCommand("npm i -g @qwen-code/qwen-code@latest"));
  EXPECT_EQ(spawned_[0].second, "");

  Tool bare = Mini("bare", "Bare", 1);
  bare.install = {};
  bare.docs = "https://docs.example/bare";
  toolregCatalog = [bare] { return std::vector<Tool>{bare}; };
  auto none = ToolRegistryInstallCommand("bare");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "unsupported-install: Bare "
            "在当前系统上没有可以一键执行的官方安装命令(请到官网按说明安装:https://docs.example/bare)");
  auto unknown = ToolRegistryLaunch("nope", "");
  EXPECT_EQ(unknown.error().message(), "unknown-tool: 目录里没有 \"nope\" 这个工具");
}

TEST_F(ToolregFrontTest, LaunchChecksTheFolderFirstThenFindsTheBinary) {
  auto bad = ToolRegistryLaunch("qwen-code", "relative/dir");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(HasPrefix(bad.error().message(), "bad-cwd:")) << bad.error().message();
  EXPECT_EQ(runner_->lookups, 0);

  auto missing = ToolRegistryLaunch("QWEN-CODE", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(Kind(missing.error())->kind, "not-found");

  runner_->paths["qwen"] = "/usr/bin/qwen";
  ASSERT_TRUE(ToolRegistryLaunch("qwen-code", dir_.path()));
  ASSERT_EQ(spawned_.size(), 1u);
  EXPECT_EQ(spawned_[0].first, toolreg::PosixLaunchCommand("qwen", "/usr/bin/qwen", true, {}));
  EXPECT_EQ(spawned_[0].second, dir_.path());
}

TEST_F(ToolregFrontTest, ConnectableNeedsTheGatewayAndASupportedTool) {
  gateway_.clear();
  auto off = toolregConnectable("qwen-code");
  ASSERT_FALSE(off);
  EXPECT_EQ(Kind(off.error())->kind, "gateway-off");
  gateway_ = "http://127.0.0.1:19555";
  auto custom = toolregConnectable("qoder");
  ASSERT_FALSE(custom);
  EXPECT_EQ(Kind(custom.error())->kind, "connect-unsupported");
  auto core = ToolRegistryConnectApply("codex", "");
  EXPECT_EQ(Kind(core.error())->msg, "Codex CLI 由 Deck 深度支持,请到工具页接入网关(会自动备份原配置)");
}

TEST_F(ToolregFrontTest, GatewayAddressChain) {
  const auto address = std::get<6>(saved_);  // the default source
  const Neighbours before = GetNeighbours();
  Neighbours n = before;
  n.gatewayStatus = nullptr;
  n.gatewayConfiguredPort = nullptr;
  SetNeighbours(n);
  EXPECT_EQ(address(), (std::pair<std::string, bool>("http://localhost:19090", true)));
  n.gatewayConfiguredPort = [] { return 19123; };
  SetNeighbours(n);
  EXPECT_EQ(address(), (std::pair<std::string, bool>("http://localhost:19123", true)));
  // Once a gateway exists, only its running address counts.
  GatewayStatusView st;
  n.gatewayStatus = [&] { return st; };
  SetNeighbours(n);
  EXPECT_FALSE(address().second);
  st.running = true;
  st.url = "http://127.0.0.1:19777";
  EXPECT_EQ(address(), (std::pair<std::string, bool>("http://127.0.0.1:19777", true)));
  SetNeighbours(before);
}

TEST_F(ToolregFrontTest, ApplyWritesTheHiveAndRevertRestoresIt) {
  SetVar("OPENAI_BASE_URL", "https://api.openai.com/v1");
  auto plan = ToolRegistryConnectPlan("qwen-code");
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_TRUE(plan->token_pending);
  EXPECT_TRUE(plan->shared_token);
  ASSERT_EQ(plan->assignments.size(), 2u);  // no model configured: no model variable
  EXPECT_EQ(plan->assignments[0].current, "https://api.openai.com/v1");
  EXPECT_EQ(plan->assignments[1].value, "");
  EXPECT_EQ(plan->assignments[1].masked, "");
  EXPECT_FALSE(toolregFindApp("_shared"));  // a preview registers nothing

  auto applied = ToolRegistryConnectApply("qwen-code", "gpt-5");
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(applied->applied, (std::vector<std::string>{"OPENAI_BASE_URL", "OPENAI_API_KEY", "OPENAI_MODEL"}));
  ASSERT_EQ(applied->rollback_ids.size(), 3u);
  EXPECT_FALSE(applied->incomplete);
  EXPECT_EQ(Var("OPENAI_BASE_URL"), "http://127.0.0.1:19555/v1");
  EXPECT_EQ(Var("OPENAI_API_KEY"), SharedToken());
  EXPECT_EQ(Var("OPENAI_MODEL"), "gpt-5");
  EXPECT_TRUE(toolregFindApp("_shared")->connected);
  // New shells read the same values.
  const std::string script = platform::userenv::ScriptPath();
  EXPECT_NE(ReadFile(script)->find("export OPENAI_MODEL='gpt-5'\n"), std::string::npos);
  EXPECT_EQ(applied->hint,
            "已写入用户环境变量(~/config/kavra-deck/env.sh,由 ~/.profile 和 ~/.bashrc 读取):新开的终端会读到新值,"
            "已经打开的终端请关掉重开;图形界面里启动的程序要重新登录后才读得到;从 Deck 里启动的会自动读取最新值");

  model_ = "gpt-5";
  auto again = ToolRegistryConnectApply("qwen-code", "");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->applied.empty());
  EXPECT_TRUE(again->rollback_ids.empty());
  EXPECT_EQ(again->unchanged.size(), 3u);
  plan = ToolRegistryConnectPlan("qwen-code");
  EXPECT_FALSE(plan->token_pending);
  for (const auto& a : plan->assignments) EXPECT_TRUE(a.unchanged) << a.name;

  SetVar("OPENAI_BASE_URL", "http://changed.by.hand");
  auto reverted = ToolRegistryConnectRevert("qwen-code", applied->rollback_ids);
  ASSERT_TRUE(reverted) << reverted.error().message();
  EXPECT_EQ(reverted->reverted.size(), 3u);
  EXPECT_TRUE(reverted->kept.empty());
  EXPECT_EQ(Var("OPENAI_BASE_URL"), "https://api.openai.com/v1");
  EXPECT_EQ(Var("OPENAI_API_KEY"), std::nullopt);
  EXPECT_EQ(Var("OPENAI_MODEL"), std::nullopt);
  EXPECT_EQ(ReadFile(script)->find("OPENAI_MODEL"), std::string::npos);
  EXPECT_NE(ReadFile(script)->find("export OPENAI_BASE_URL='https://api.openai.com/v1'\n"), std::string::npos);

  auto twice = ToolRegistryConnectRevert("qwen-code", applied->rollback_ids);
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().message().find("回滚记录 " + applied->rollback_ids[0] + " 不存在(可能已经撤销过)"),
            std::string::npos);
}

TEST_F(ToolregFrontTest, ConnectHintTellsWhoSeesTheVariables) {
  toolregPlatform = "windows";
  EXPECT_EQ(toolregConnectHint(),
            "已写入用户环境变量:已经打开的终端读不到新值,请关掉重开;从 Deck 里启动的会自动读取最新值");
  toolregPlatform = "linux";
  {
    // A data folder outside the home is named in full.
    EnvLookupRestore env = SetEnvLookupForTest(EnvFromMap({{"HOME", "/home/u"}, {"APPDATA", "/srv/roam"}}));
    EXPECT_TRUE(HasPrefix(toolregConnectHint(), "已写入用户环境变量(/srv/roam/kavra-deck/env.sh,由 ~/.profile"));
  }
}

TEST_F(ToolregFrontTest, SharedKeyStaysWhileAnotherToolUsesIt) {
  auto qwen = ToolRegistryConnectApply("qwen-code", "gpt-5");
  ASSERT_TRUE(qwen);
  auto aider = ToolRegistryConnectApply("aider", "");
  ASSERT_TRUE(aider) << aider.error().message();
  EXPECT_EQ(aider->unchanged, std::vector<std::string>{"OPENAI_API_KEY"});
  EXPECT_EQ(aider->applied, std::vector<std::string>{"OPENAI_API_BASE"});
  auto plan = ToolRegistryConnectPlan("aider");
  EXPECT_EQ(plan->assignments[1].used_by, std::vector<std::string>{"Qwen Code"});

  auto r = ToolRegistryConnectRevert("qwen-code", qwen->rollback_ids);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->kept.size(), 1u);
  EXPECT_EQ(r->kept[0].name, "OPENAI_API_KEY");
  EXPECT_EQ(r->kept[0].used_by, std::vector<std::string>{"Aider"});
  EXPECT_NE(r->hint.find("保留了 OPENAI_API_KEY(仍被 Aider 使用)"), std::string::npos) << r->hint;
  EXPECT_EQ(Var("OPENAI_API_KEY"), SharedToken());
  EXPECT_EQ(Var("OPENAI_BASE_URL"), std::nullopt);

  // The last user goes: the shared key is put back through its release.
  auto last = ToolRegistryConnectRevert("aider", aider->rollback_ids);
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(last->reverted, (std::vector<std::string>{"OPENAI_API_BASE", "OPENAI_API_KEY"}));
  EXPECT_EQ(Var("OPENAI_API_KEY"), std::nullopt);
}

TEST_F(ToolregFrontTest, RefusalsBeforeAnythingIsWritten) {
  for (const std::string& model : std::vector<std::string>{"gpt 5", std::string(201, 'a')}) {
    auto r = ToolRegistryConnectApply("qwen-code", model);
    ASSERT_FALSE(r);
    EXPECT_TRUE(HasPrefix(r.error().message(), "模型名 ")) << r.error().message();
  }
  for (const std::string& id : std::vector<std::string>{"a_b", std::string(65, 'a'), ""}) {
    auto r = ToolRegistryConnectRevert("qwen-code", {"ok-id", id});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "回滚记录编号 \"" + id + "\" 不合法");
  }
  EXPECT_EQ(Var("OPENAI_BASE_URL"), std::nullopt);
  EXPECT_FALSE(toolregFindApp("_shared"));

  auto incomplete = ToolRegistryConnectApply("qwen-code", "");
  ASSERT_TRUE(incomplete);
  EXPECT_TRUE(incomplete->incomplete);
  EXPECT_EQ(incomplete->missing, std::vector<std::string>{"OPENAI_MODEL"});
  EXPECT_TRUE(HasPrefix(incomplete->hint, "已写入地址与密钥,但还需要设置 OPENAI_MODEL(模型名)"));
}

// A connect and its revert from the Tools page go into the journal by the
// variables' names; the shared token is in neither entry.
TEST_F(ToolregFrontTest, ConnectAndRevertAreJournalledByNameOnly) {
  auto journal = audit::NewJournal(dir_.path());
  ASSERT_TRUE(journal);
  services_.auditJournal = std::move(*journal);
  bind::BindingTable table;
  ASSERT_TRUE(RegisterToolRegistryBindings(table));
  auto applied = table.Call("ToolRegistryConnectApply", bind::Json::array({"qwen-code", "gpt-5"}));
  ASSERT_TRUE(applied) << applied.error().message();
  auto refused = table.Call("ToolRegistryConnectApply", bind::Json::array({"qwen-code", "gpt 5"}));
  ASSERT_FALSE(refused);
  auto reverted = table.Call("ToolRegistryConnectRevert", bind::Json::array({"qwen-code", (*applied)["rollbackIds"]}));
  ASSERT_TRUE(reverted) << reverted.error().message();

  auto entries = services_.auditJournal->List(0, audit::Filter{});  // newest first
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].operation, "tool.gateway.connect");
  EXPECT_EQ(entries[2].target, "qwen-code");
  EXPECT_EQ(entries[2].outcome, "ok");
  EXPECT_EQ((*entries[2].after)["applied"],
            nlohmann::ordered_json::parse(R"(["OPENAI_BASE_URL","OPENAI_API_KEY","OPENAI_MODEL"])"));
  EXPECT_EQ((*entries[2].after)["rollbackIds"], (*applied)["rollbackIds"]);
  EXPECT_EQ(entries[1].outcome, "error");
  EXPECT_TRUE(HasPrefix(entries[1].error, "模型名 ")) << entries[1].error;
  EXPECT_EQ(entries[0].operation, "tool.gateway.disconnect");
  EXPECT_EQ((*entries[0].after)["reverted"].size(), 3u);
  const std::string token = SharedToken();
  for (const auto& e : entries) EXPECT_EQ(audit::EntryToJSON(e).dump().find(token), std::string::npos) << e.operation;
}

TEST_F(ToolregFrontTest, FailedWriteUndoesThisApply) {
  int writes = 0;
  toolregSetEnv = [&](std::string_view n, std::string_view v) -> Result<void> {
    if (++writes == 2) return Fail(Error("disk full"));
    return sysenv::SetEnvVar(n, v);
  };
  auto r = ToolRegistryConnectApply("qwen-code", "gpt-5");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "写入 OPENAI_API_KEY 失败,已撤销本次写入的其他变量:disk full");
  EXPECT_EQ(Var("OPENAI_BASE_URL"), std::nullopt);
}

}  // namespace
}  // namespace deck::app
