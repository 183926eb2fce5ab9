#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/services.h"
#include "app/tools/launch.h"
#include "app/tools/launch_script.h"
#include "app/tools/tool_events.h"
#include "app/tools/tools_front.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "installer/manager.h"
#include "installer/planned.h"

namespace deck::app {

namespace {

using Json = nlohmann::ordered_json;
using installer::InstallResult;

constexpr auto kFirstRunLimit = std::chrono::minutes(15);

const std::vector<std::string>& recommendedTools() {
  static const std::vector<std::string> tools = {"quarn", "claude", "codex", "gemini"};
  return tools;
}

const std::vector<std::string>& connectableTools() {
  static const std::vector<std::string> tools = {"quarn",    "claude",   "codex",    "gemini",
                                                 "picoclaw", "nullclaw", "zeroclaw", "openclaw"};
  return tools;
}

bool listed(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

std::string normalise(const std::string& id) { return ToLowerASCII(TrimSpace(id)); }

InstallResult failed(const std::string& tool, std::string message) {
  InstallResult r;
  r.Tool = tool;
  r.Message = std::move(message);
  return r;
}

Error cancelled(const std::string& tool) { return Errorf("cancelled: %s", Sprintf("%s 已取消安装", tool)); }

class managerFirstRun final : public firstRunInstaller {
 public:
  explicit managerFirstRun(installer::Manager& m) : m_(m) {}
  Result<std::vector<installer::DepInstallResult>> EnsureToolDependencies(const Context& ctx,
                                                                          const std::string& tool) override {
    return m_.EnsureToolDependencies(ctx, tool);
  }
  Result<InstallResult> InstallTool(const Context& ctx, const std::string& tool) override {
    return m_.InstallTool(ctx, tool);
  }
  void SetProgressCallback(const std::string& tool, installer::ProgressFn fn) override {
    m_.SetProgressCallback(tool, std::move(fn));
  }

 private:
  installer::Manager& m_;
};

cancelSlot& firstRunSlot() {
  static cancelSlot slot;
  return slot;
}

}  // namespace

Result<InstallResult> runFirstRunInstall(const Context& ctx, firstRunInstaller& inst, const std::string& tool,
                                         const StageFn& stage, const installer::ProgressFn& progress,
                                         const LookFn& look) {
  stage("prepare");
  auto deps = inst.EnsureToolDependencies(ctx, tool);
  if (ctx.Done()) return Fail(cancelled(tool));
  if (!deps) return failed(tool, Sprintf("准备运行环境时出错：%v", deps.error()));
  for (const auto& d : *deps) {
    if (!d.Success) return failed(tool, Sprintf("准备运行环境失败（%s）：%s", d.RuntimeIDValue, d.Message));
  }
  stage("install");
  inst.SetProgressCallback(tool, progress);
  auto r = inst.InstallTool(ctx, tool);
  inst.SetProgressCallback(tool, nullptr);
  if (ctx.Done()) return Fail(cancelled(tool));
  if (!r) return failed(tool, Sprintf("安装没有成功：%v", r.error()));
  if (!r->Success) return failed(tool, TrimSpace(r->Message).empty() ? std::string("安装没有成功") : r->Message);
  stage("verify");
  if (auto it = launchTable().find(tool); it != launchTable().end() && !look(it->second.Bin)) {
    return failed(tool, "已经装好，但这台电脑暂时还找不到它。请点「重新检测」；还不行就重新打开本软件。");
  }
  stage("done");
  return r;
}

FirstRunPlan GetFirstRunPlan() {
  FirstRunPlan plan;
  if (installer::Manager* mgr = Core().instMgr.get()) {
    auto all = mgr->DetectAll(toolsContext());
    if (auto it = all.find(plan.tool); it != all.end()) plan.installed = it->second.Installed;
  }
  return plan;
}

Result<InstallResult> FirstRunInstallTool(const std::string& raw) {
  const std::string tool = normalise(raw);
  if (!listed(recommendedTools(), tool)) return Fail(Errorf("not-found: 向导只会安装推荐的工具，收到 %q", tool));
  installer::Manager* mgr = Core().instMgr.get();
  if (!ActiveApp() || !mgr) return Fail(Error("installer not initialized"));
  auto [slot_ctx, release] = firstRunSlot().begin(toolsContext(), kFirstRunLimit);
  OpPtr op = startToolOp("install-" + tool, "安装 " + tool, "Installing " + tool);
  const Context ctx = installer::WithStageSink(slot_ctx, [tool](const std::string& zh, const std::string& en) {
    emitToolEvent("firstrun:install-stage", Json{{"stage", "mirror"}, {"tool", tool}, {"detail", zh}, {"detailEn", en}});
  });
  auto stage = [&](const std::string& s) {
    emitToolEvent("firstrun:install-stage", Json{{"tool", tool}, {"stage", s}});
    if (s == "install" && op) op->Progress("正在安装…", "Installing…", 0, 0, 0);
  };
  managerFirstRun inst(*mgr);
  auto r = runFirstRunInstall(ctx, inst, tool, stage, downloadProgress(tool, op), lookPathFresh);
  const bool success = r && r->Success;
  emitToolEvent("tool:install:done", Json{{"tool", tool}, {"success", success}});
  closeToolOp(op, r, "已安装", "Installed");
  release();
  return r;
}

bool CancelFirstRunInstall() { return firstRunSlot().cancelCurrent(); }

Result<ToolConfigResult> ConnectToolGuarded(const std::string& raw) {
  const std::string tool = normalise(raw);
  if (!listed(connectableTools(), tool)) return Fail(Errorf("not-found: 不认识的工具 %q", tool));
  const Services& s = Core();
  if (!ActiveApp() || !s.appRegistry || !s.instMgr) return Fail(Error("services not initialized"));
  if (auto taken = snapshotOriginalTaken(tool, gatewayBaseURL()); !taken) {
    ToolConfigResult r;
    r.tool = tool;
    r.message = Sprintf("已跳过：无法备份你现在的设置，所以没有改动任何东西（%v）", taken.error());
    return r;
  }
  if (!s.autoConfigureToolForGateway) return Fail(Error("services not initialized"));
  return s.autoConfigureToolForGateway(tool);
}

}  // namespace deck::app
