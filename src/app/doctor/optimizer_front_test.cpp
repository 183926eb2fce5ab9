#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/doctor/optimizer_front.h"

namespace deck::app {
namespace {

using installer::DepInstallResult;
using installer::InstallResult;

ToolConfigResult toolResult(std::string tool, bool ok, std::string message) {
  ToolConfigResult r;
  r.tool = std::move(tool);
  r.success = ok;
  r.message = std::move(message);
  return r;
}

// Every call of a fake is recorded as "<action>:<argument>".
class OptimizerDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = OptimizerHooks();
    auto& h = OptimizerHooks();
    h.installRuntime = [this](const std::string& id) -> Result<std::optional<DepInstallResult>> {
      calls_.push_back("runtime:" + id);
      if (id == "bun") return std::optional(DepInstallResult{"bun", true, "1.2", "已安装"});
      if (id == "nodejs") return std::optional<DepInstallResult>();
      return std::unexpected(Error("未知运行时（unknown runtime）: " + id));
    };
    h.installTool = [this](const std::string& id) -> Result<std::optional<InstallResult>> {
      calls_.push_back("install:" + id);
      if (id.empty()) return std::unexpected(Error("未知工具（unknown tool）: "));
      if (id == "codex") return std::optional(InstallResult{"codex", false, "", "缺少运行时", ""});
      return std::optional(InstallResult{id, true, "2.0", "安装成功", ""});
    };
    h.updateTool = [this](const std::string& id) -> Result<std::optional<InstallResult>> {
      calls_.push_back("update:" + id);
      if (id == "gemini") return std::optional<InstallResult>();
      return std::optional(InstallResult{id, true, "3.0", "已更新", ""});
    };
    h.startGateway = [this]() -> Result<void> {
      calls_.push_back("start");
      if (gatewayFails_) return std::unexpected(Error("listen tcp 127.0.0.1:19090: address already in use"));
      return {};
    };
    h.connectAll = [this] {
      calls_.push_back("connect");
      return connectResults_;
    };
    h.fixConfig = [this](const std::string& tool) -> Result<std::optional<ToolConfigResult>> {
      calls_.push_back("fix:" + tool);
      if (tool == "claude") return std::optional(toolResult(tool, true, fixMessage_));
      if (tool == "picoclaw") return std::optional(toolResult(tool, false, "配置文件是空的"));
      if (tool == "codex") return std::optional<ToolConfigResult>();
      return std::unexpected(Error("read error: permission denied"));
    };
    h.gitDownloadURL = [] { return std::string("http://git.example.test/get"); };
  }
  void TearDown() override { OptimizerHooks() = saved_; }

  // Activity events of the operations opened, as "<id> <phase> <progress> <step>/<total> <details>".
  void recordActivity() {
    bus_.Bind([this](std::string_view, const nlohmann::ordered_json& e) {
      std::string line = e.value("id", "") + " " + e.value("phase", "") + " " + std::to_string(e.value("progress", 0)) +
                         " " + std::to_string(e.value("step", 0)) + "/" + std::to_string(e.value("total", 0));
      if (e.contains("detailZh")) line += " " + e.value("detailZh", "") + "|" + e.value("detailEn", "");
      if (e.contains("error")) line += " error=" + e.value("error", "");
      events_.push_back(line);
    });
    OptimizerHooks().openOp = [this](std::string_view id, std::string_view zh, std::string_view en) {
      titles_.push_back(std::string(zh) + "|" + std::string(en));
      return std::optional(bus_.Op(id, zh, en));
    };
  }

  activity::Bus bus_;
  std::vector<std::string> events_;
  std::vector<std::string> titles_;

  OptimizerActions saved_;
  std::vector<std::string> calls_;
  bool gatewayFails_ = false;
  std::vector<ToolConfigResult> connectResults_;
  std::string fixMessage_ = "fixed broken JSON (reset to template, old config saved as snapshot)";
};

struct Want {
  std::string id, status, message, error, call;
};

void expectResult(const optimizer::FixResult& r, const Want& w) {
  EXPECT_EQ(r.ID, w.id);
  EXPECT_EQ(r.Status, w.status);
  EXPECT_EQ(r.Message, w.message);
  EXPECT_EQ(r.Error, w.error);
}

TEST_F(OptimizerDispatch, EachFormReachesItsActionWithItsTexts) {
  const std::vector<Want> cases = {
      {"install-runtime-bun", "success", "已安装", "", "runtime:bun"},
      {"install-runtime-nodejs", "failed", "", "install failed", "runtime:nodejs"},
      {"install-runtime-deno", "failed", "", "未知运行时（unknown runtime）: deno", "runtime:deno"},
      {"install-tool-claude", "success", "安装成功", "", "install:claude"},
      {"install-tool-codex", "failed", "", "缺少运行时", "install:codex"},
      {"install-tool-", "failed", "", "未知工具（unknown tool）: ", "install:"},
      {"update-tool-claude", "success", "已更新", "", "update:claude"},
      {"update-tool-gemini", "failed", "", "update failed", "update:gemini"},
      {"start-gateway", "success", "gateway started", "", "start"},
      {"connect-all-tools", "success", "all tools connected", "", "connect"},
      {"fix-config-claude", "success", "fixed broken JSON (reset to template, old config saved as snapshot)", "",
       "fix:claude"},
      {"fix-config-picoclaw", "failed", "", "配置文件是空的", "fix:picoclaw"},
      {"fix-config-codex", "failed", "", "fix failed", "fix:codex"},
      {"fix-config-gemini", "failed", "", "read error: permission denied", "fix:gemini"},
      {"install-git", "skipped", "", "git must be installed manually; download from http://git.example.test/get", ""},
      {"bogus", "failed", "", "unknown optimization ID: bogus", ""},
      {"start-gateway-now", "failed", "", "unknown optimization ID: start-gateway-now", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    calls_.clear();
    expectResult(applyOptimization(c.id), c);
    EXPECT_EQ(calls_, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call});
  }
}

TEST_F(OptimizerDispatch, GatewayFailuresCarryTheirText) {
  gatewayFails_ = true;
  expectResult(applyOptimization("start-gateway"),
               {"start-gateway", "failed", "", "listen tcp 127.0.0.1:19090: address already in use", ""});
  connectResults_ = {toolResult("claude", true, "configured → http://127.0.0.1:5"),
                     toolResult("codex", false, "config write failed: disk full"),
                     toolResult("gemini", false, "no matching app in registry")};
  expectResult(applyOptimization("connect-all-tools"),
               {"connect-all-tools", "failed", "",
                "codex: config write failed: disk full; gemini: no matching app in registry", ""});
  connectResults_ = {toolResult("*", false, "services not initialized")};
  expectResult(applyOptimization("connect-all-tools"),
               {"connect-all-tools", "failed", "", "*: services not initialized", ""});
}

// A file that already parses is left unchanged, so the fix did nothing and
// must not read as a success.
TEST_F(OptimizerDispatch, AValidConfigurationIsSkippedNotFixed) {
  fixMessage_ = "config is valid, no fix needed";
  expectResult(applyOptimization("fix-config-claude"),
               {"fix-config-claude", "skipped", "", "config is valid, no fix needed", ""});
  auto r = ApplyOptimization("fix-config-claude");  // no application: no activity, same result
  EXPECT_EQ(r.Status, "skipped");
}

optimizer::Optimization suggestion(std::string id, bool fixable) {
  optimizer::Optimization o;
  o.ID = std::move(id);
  o.AutoFixable = fixable;
  return o;
}

TEST_F(OptimizerDispatch, ApplyAllGivesEverySuggestionOneResultWithProgressBeforeEach) {
  recordActivity();
  int analyses = 0;
  OptimizerHooks().analyze = [&] {
    ++analyses;
    optimizer::AnalysisResult r;
    r.Optimizations = {suggestion("fix-config-picoclaw", true), suggestion("install-git", false),
                       suggestion("install-tool-claude", true)};
    return r;
  };
  auto results = ApplyAllOptimizations();
  EXPECT_EQ(analyses, 1);
  ASSERT_EQ(results.size(), 3u);
  // A failure does not stop the run; the one that is not auto-fixable is not run at all.
  expectResult(results[0], {"fix-config-picoclaw", "failed", "", "配置文件是空的", ""});
  expectResult(results[1], {"install-git", "skipped", "", "not auto-fixable", ""});
  expectResult(results[2], {"install-tool-claude", "success", "安装成功", "", ""});
  EXPECT_EQ(calls_, (std::vector<std::string>{"fix:picoclaw", "install:claude"}));
  EXPECT_EQ(titles_, std::vector<std::string>{"一键修复所有问题|Apply all optimizations"});
  EXPECT_EQ(events_, (std::vector<std::string>{
                         "apply-all-optimizations start 0 0/0",
                         "apply-all-optimizations progress 0 1/3 fix-config-picoclaw|fix-config-picoclaw",
                         "apply-all-optimizations progress 33 2/3 install-git|install-git",
                         "apply-all-optimizations progress 66 3/3 install-tool-claude|install-tool-claude",
                         "apply-all-optimizations done 100 0/0 已处理 3 项|Processed 3 items",
                     }));
}

TEST_F(OptimizerDispatch, ApplyOneEndsItsActivityAsItsOutcome) {
  recordActivity();
  ApplyOptimization("start-gateway");
  ApplyOptimization("install-git");
  ApplyOptimization("bogus");
  EXPECT_EQ(titles_, (std::vector<std::string>{"修复: start-gateway|Fix: start-gateway", "修复: install-git|Fix: install-git",
                                               "修复: bogus|Fix: bogus"}));
  EXPECT_EQ(events_, (std::vector<std::string>{
                         "apply-optimization-start-gateway start 0 0/0",
                         "apply-optimization-start-gateway done 100 0/0 gateway started|gateway started",
                         "apply-optimization-install-git start 0 0/0",
                         "apply-optimization-install-git done 100 0/0 已跳过|Skipped",
                         "apply-optimization-bogus start 0 0/0",
                         "apply-optimization-bogus error 0 0/0 error=unknown optimization ID: bogus",
                     }));
}

}  // namespace
}  // namespace deck::app
