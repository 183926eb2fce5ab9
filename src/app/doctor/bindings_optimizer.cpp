#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/doctor/optimizer_front.h"
#include "app/gateway/register.h"
#include "app/hookup/hookup.h"
#include "app/services.h"
#include "appconfig/settings.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "platform/process/process.h"
#include "toolhealth/toolhealth.h"

namespace deck::bind {

template <>
struct TsRecord<optimizer::AnalysisResult> {
  static constexpr std::string_view kName = "OptimizerAnalysis";
  static std::string Declaration() {
    return "export type OptimizerFixStatus = 'pending' | 'success' | 'failed' | 'skipped'\n\n"
           "export interface Optimization {\n  id: string\n"
           "  category: 'runtime' | 'tool' | 'gateway' | 'config' | 'system'\n  priority: number\n  title: string\n"
           "  description: string\n  action: string\n  target: string\n  autoFixable: boolean\n"
           "  status: OptimizerFixStatus\n  error?: string\n}\n\n"
           "export interface OptimizerAnalysis {\n  optimizations: Optimization[]\n  fixableCount: number\n"
           "  totalCount: number\n}\n";
  }
};
template <>
struct TsRecord<optimizer::FixResult> {
  static constexpr std::string_view kName = "OptimizerFixResult";
  static std::string Declaration() {
    return "export interface OptimizerFixResult {\n  id: string\n  status: 'success' | 'failed' | 'skipped'\n"
           "  message?: string\n  error?: string\n}\n";
  }
};

}  // namespace deck::bind

namespace deck::app {

namespace {

constexpr std::string_view kConfigValid = "config is valid, no fix needed";

std::optional<activity::Op> openOp(std::string_view id, std::string_view zh, std::string_view en) {
  if (OptimizerHooks().openOp) return OptimizerHooks().openOp(id, zh, en);
  App* app = ActiveApp();
  if (!app) return std::nullopt;
  return app->activityBus().Op(id, zh, en);
}

std::string gitDownloadURL() {
  if (OptimizerHooks().gitDownloadURL) return OptimizerHooks().gitDownloadURL();
  if (auto s = appconfig::LoadAppSettings(); s && !TrimSpace(s->gitDownloadUrl).empty()) {
    return std::string(TrimSpace(s->gitDownloadUrl));
  }
  return std::string(kDefaultGitDownloadURL);
}

Result<std::optional<installer::DepInstallResult>> installRuntime(const std::string& id) {
  if (OptimizerHooks().installRuntime) return OptimizerHooks().installRuntime(id);
  installer::Manager* m = Core().instMgr.get();
  if (!m) return std::optional<installer::DepInstallResult>();
  return m->InstallDependencyWithProgress(ActiveAppContext(), id, nullptr);
}

Result<std::optional<installer::InstallResult>> installTool(const std::string& id) {
  if (OptimizerHooks().installTool) return OptimizerHooks().installTool(id);
  installer::Manager* m = Core().instMgr.get();
  if (!m) return std::optional<installer::InstallResult>();
  auto r = m->InstallTool(ActiveAppContext(), id);
  if (!r) return std::unexpected(r.error());
  return std::optional(*r);
}

Result<std::optional<installer::InstallResult>> updateTool(const std::string& id) {
  if (OptimizerHooks().updateTool) return OptimizerHooks().updateTool(id);
  installer::Manager* m = Core().instMgr.get();
  if (!m) return std::optional<installer::InstallResult>();
  auto r = m->UpdateTool(ActiveAppContext(), id);
  if (!r) return std::unexpected(r.error());
  return std::optional(*r);
}

Result<std::optional<ToolConfigResult>> fixConfig(const std::string& tool) {
  if (OptimizerHooks().fixConfig) return OptimizerHooks().fixConfig(tool);
  auto r = AutoFixToolConfig(tool);
  if (!r) return std::unexpected(r.error());
  return std::optional(*r);
}

optimizer::FixResult success(const std::string& id, std::string message) {
  return {id, std::string(optimizer::kSuccess), std::move(message), ""};
}
optimizer::FixResult failure(const std::string& id, std::string error) {
  return {id, std::string(optimizer::kFailed), "", std::move(error)};
}
optimizer::FixResult skipped(const std::string& id, std::string why) {
  return {id, std::string(optimizer::kSkipped), "", std::move(why)};
}

// One outcome of an installer-like call: the call's error, no result, or the
// result's own success and message.
template <class R>
optimizer::FixResult outcome(const std::string& id, const Result<std::optional<R>>& r, std::string_view no_result) {
  if (!r) return failure(id, r.error().message());
  if (!*r) return failure(id, std::string(no_result));
  const R& v = **r;
  return v.Success ? success(id, v.Message) : failure(id, v.Message);
}

}  // namespace

OptimizerActions& OptimizerHooks() {
  static OptimizerActions hooks;
  return hooks;
}

optimizer::AnalysisResult AnalyzeOptimizations() {
  Services& core = Core();
  optimizer::AnalysisInput in;
  const Context ctx = ActiveAppContext();
  if (core.instMgr) in.ToolStatuses = core.instMgr->DetectAll(ctx);
  for (const auto& tool : optimizer::HealthCheckedTools()) in.HealthResults[tool] = toolhealth::CheckTool(tool);
  if (core.instMgr) in.DepCheck = core.instMgr->CheckDependencies(ctx);
  in.GatewayBaseURL = gatewayBaseURL();
  if (gateway::Server* gw = core.gatewaySrv.get()) in.GatewayRunning = gw->Status().Running;
  for (const auto& tool : optimizer::GatewayTools()) {
    auto st = in.ToolStatuses.find(tool);
    if (st == in.ToolStatuses.end() || !st->second.Installed) continue;
    ++in.InstalledGatewayTools;
    if (isToolBoundToGateway(tool, in.GatewayBaseURL)) ++in.BoundGatewayTools;
  }
  return optimizer::Analyze(&in, [](std::string_view name) { return platform::process::LookPath(name); });
}

optimizer::FixResult applyOptimization(const std::string& id) {
  if (id.starts_with("install-runtime-")) {
    return outcome(id, installRuntime(id.substr(std::string_view("install-runtime-").size())), "install failed");
  }
  if (id.starts_with("install-tool-")) {
    return outcome(id, installTool(id.substr(std::string_view("install-tool-").size())), "install failed");
  }
  if (id.starts_with("update-tool-")) {
    return outcome(id, updateTool(id.substr(std::string_view("update-tool-").size())), "update failed");
  }
  if (id == "start-gateway") {
    auto r = OptimizerHooks().startGateway ? OptimizerHooks().startGateway() : StartGateway();
    return r ? success(id, "gateway started") : failure(id, r.error().message());
  }
  if (id == "connect-all-tools") {
    auto results = OptimizerHooks().connectAll ? OptimizerHooks().connectAll() : AutoConfigureToolsForGateway();
    std::vector<std::string> failed;
    for (const auto& t : results) {
      if (!t.success) failed.push_back(Sprintf("%s: %s", t.tool, t.message));
    }
    return failed.empty() ? success(id, "all tools connected") : failure(id, Join(failed, "; "));
  }
  if (id.starts_with("fix-config-")) {
    auto r = fixConfig(id.substr(std::string_view("fix-config-").size()));
    // A valid file is left as it was: nothing was fixed, and the next
    // analysis lists the same problem again, so it is no success.
    if (r && *r && (*r)->success && (*r)->message == kConfigValid) return skipped(id, std::string(kConfigValid));
    if (!r) return failure(id, r.error().message());
    if (!*r) return failure(id, "fix failed");
    return (*r)->success ? success(id, (*r)->message) : failure(id, (*r)->message);
  }
  if (id == "install-git") {
    return skipped(id, "git must be installed manually; download from " + gitDownloadURL());
  }
  return failure(id, Sprintf("unknown optimization ID: %s", id));
}

optimizer::FixResult ApplyOptimization(const std::string& id) {
  auto op = openOp("apply-optimization-" + id, "修复: " + id, "Fix: " + id);
  optimizer::FixResult r = applyOptimization(id);
  if (op) {
    if (r.Status == optimizer::kFailed) {
      op->Error(r.Error);
    } else if (r.Status == optimizer::kSkipped) {
      op->Done("已跳过", "Skipped");
    } else {
      op->Done(r.Message, r.Message);
    }
  }
  return r;
}

std::vector<optimizer::FixResult> ApplyAllOptimizations() {
  optimizer::AnalysisResult analysis = OptimizerHooks().analyze ? OptimizerHooks().analyze() : AnalyzeOptimizations();
  auto op = openOp("apply-all-optimizations", "一键修复所有问题", "Apply all optimizations");
  std::vector<optimizer::FixResult> results;
  const int n = static_cast<int>(analysis.Optimizations.size());
  for (int i = 0; i < n; ++i) {
    const auto& o = analysis.Optimizations[static_cast<size_t>(i)];
    if (op) op->Progress(o.ID, o.ID, i * 100 / n, n, i + 1);
    results.push_back(o.AutoFixable ? applyOptimization(o.ID) : skipped(o.ID, "not auto-fixable"));
  }
  if (op) {
    const int done = static_cast<int>(results.size());
    op->Done(Sprintf("已处理 %d 项", done), Sprintf("Processed %d items", done));
  }
  return results;
}

Result<void> RegisterOptimizerBindings(bind::BindingTable& table) {
  if (auto r = table.Register("AnalyzeOptimizations", [] { return AnalyzeOptimizations(); }); !r) return r;
  if (auto r = table.Register("ApplyOptimization", [](const std::string& id) { return ApplyOptimization(id); }); !r) {
    return r;
  }
  return table.Register("ApplyAllOptimizations", [] { return ApplyAllOptimizations(); });
}

}  // namespace deck::app
