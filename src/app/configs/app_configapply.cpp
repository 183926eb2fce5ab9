#include "app/configs/app_configapply.h"

#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "analytics/analytics.h"
#include "app/app.h"
#include "app/downloads/app_audit_dl.h"
#include "app/downloads/dl_mcp.h"
#include "app/services.h"
#include "app/tools/toolconfig_access.h"
#include "base/fmt.h"
#include "base/time.h"
#include "snapshot/snapshot.h"
#include "toolconfig/syntax.h"

namespace deck::app {

namespace cfa = configapply;

namespace {

// Saves a tool's main configuration file, found through the tool
// configuration definitions.
class SaveToolConfigPlanner final : public cfa::Planner {
 public:
  std::string Describe(const cfa::Params& params) const override {
    std::string tool = cfa::ParamString(params, "tool");
    return tool.empty() ? "保存工具配置" : Sprintf("保存 %s 配置", tool);
  }
  std::string Intent() const override { return "save-tool-config"; }
  Result<std::shared_ptr<cfa::ChangePlan>> Plan(const cfa::Params& params) const override {
    std::string tool = cfa::ParamString(params, "tool");
    if (tool.empty()) return Fail("missing 'tool' param");
    auto path = GetToolConfigPath(tool);
    if (!path) return Fail(Errorf("resolve config path for %s: %w", tool, path.error()));
    // A plan that would leave the tool a file it cannot parse is never made.
    const std::string content = cfa::ParamString(params, "content");
    if (auto problem = toolconfig::CheckSyntax(toolconfig::Language(tool), content)) {
      return Fail(toolconfig::DescribeSyntaxProblem(*path, *problem));
    }
    cfa::SaveSingleFilePlanner base;
    base.IntentName = "save-tool-config";
    return base.Plan(cfa::Json{{"path", *path}, {"content", content}});
  }
};

struct Infrastructure {
  std::shared_ptr<const cfa::Applier> applier;
  std::shared_ptr<cfa::Registry> registry;
  std::optional<Error> init_error;
  std::string init_note;
};

std::mutex g_mu;
bool g_built = false;
Infrastructure g_infra;

Infrastructure Build() {
  Infrastructure in;
  auto store = cfa::NewStore();
  if (!store) {
    in.init_error = Errorf("configapply: new store: %w", store.error());
    in.init_note =
        "Failed to initialise the configapply store directory. Subsequent BuildChangePlan / ApplyChangePlan calls "
        "will fail-soft.";
    return in;
  }
  in.applier = std::make_shared<cfa::Applier>(*store, cfa::DefaultExplainers());
  in.registry = std::make_shared<cfa::Registry>();
  auto baseline = std::make_shared<cfa::SaveSingleFilePlanner>();
  baseline->IntentName = "save-single-file";
  baseline->DescribeFn = [](const cfa::Params& params) {
    std::string path = cfa::ParamString(params, "path");
    return path.empty() ? std::string("写入文件(路径未指定)") : Sprintf("写入文件 %s", path);
  };
  if (auto r = in.registry->Register(baseline); !r) {
    in.init_error = Errorf("configapply: register baseline planner: %w", r.error());
    in.init_note = "Baseline 'save-single-file' planner registration failed.";
    return in;
  }
  if (auto r = in.registry->Register(std::make_shared<SaveToolConfigPlanner>()); !r) {
    in.init_error = Errorf("configapply: register save-tool-config planner: %w", r.error());
    in.init_note = "'save-tool-config' planner registration failed.";
    return in;
  }
  if (auto r = in.registry->Register(newDlMcpConnectPlanner()); !r) {
    in.init_error = Errorf("configapply: register dl-mcp-connect planner: %w", r.error());
    in.init_note = "'dl-mcp-connect' planner registration failed.";
    return in;
  }
  return in;
}

const Infrastructure& Shared() {
  std::lock_guard lock(g_mu);
  if (!g_built) {
    g_infra = Build();
    g_built = true;
  }
  return g_infra;
}

cfa::ApplyResult InfrastructureFailure(const Infrastructure& in, std::string plan_id) {
  cfa::ApplyResult r;
  r.PlanID = std::move(plan_id);
  r.Success = false;
  r.Phase = std::string(cfa::kPhasePending);
  r.WhatHappened = in.init_note;
  r.WhatExpected = "configapply 应在 Deck 启动后准备就绪。";
  r.RawError = in.init_error ? in.init_error->message() : "";
  r.NextSteps = {{"查看详细日志", "open_log", "", {}}, {"重启 Deck", "restart_app", "", {}}};
  return r;
}

}  // namespace

Result<std::shared_ptr<const cfa::Applier>> SharedApplier() {
  const Infrastructure& in = Shared();
  if (in.init_error) return Fail(*in.init_error);
  return in.applier;
}

Result<std::shared_ptr<cfa::Registry>> SharedRegistry() {
  const Infrastructure& in = Shared();
  if (in.init_error) return Fail(*in.init_error);
  return in.registry;
}

Result<cfa::ChangePlan> BuildChangePlan(const std::string& intent, const cfa::Params& params) {
  const Infrastructure& in = Shared();
  if (in.init_error) return Fail(*in.init_error);
  return in.registry->Plan(intent, params);
}

cfa::ApplyResult ApplyChangePlan(const cfa::ChangePlan& plan) {
  const Infrastructure& in = Shared();
  if (in.init_error) return InfrastructureFailure(in, plan.ID);
  cfa::ApplyResult result = in.applier->Apply(plan);
  // The download centre's MCP hook-up is journalled once its plan is applied.
  (void)recordDlMcpApplied(ActiveApp(), plan, result);
  return result;
}

cfa::ApplyResult ApplyToolConfig(const std::string& tool, const std::string& content) {
  const Infrastructure& in = Shared();
  if (in.init_error) return InfrastructureFailure(in, "");
  if (const snapshot::Store* snapshots = Core().snapshotStr.get()) {
    if (auto current = ReadToolConfig(tool); current && current->exists && !current->content.empty()) {
      (void)snapshots->Take(tool, snapshot::kLabelAutoSave, current->content);
    }
  }
  auto plan = in.registry->Plan("save-tool-config", cfa::Json{{"tool", tool}, {"content", content}});
  if (!plan) {
    cfa::ApplyResult r;
    r.Success = false;
    r.Phase = std::string(cfa::kPhasePending);
    r.WhatHappened = "构建配置变更计划失败。";
    r.WhatExpected = "应能为该工具解析配置路径并生成变更计划。";
    r.RawError = plan.error().message();
    return r;
  }
  cfa::ApplyResult result = in.applier->Apply(*plan);
  if (result.Success && Core().tracker) {
    analytics::Event ev;
    ev.timestamp = FormatRFC3339(Now());
    ev.tool = tool;
    ev.action = "config";
    ev.success = true;
    (void)Core().tracker->Record(std::move(ev));
  }
  return result;
}

std::vector<std::string> ListApplyIntents() {
  const Infrastructure& in = Shared();
  if (in.init_error) return {};
  return in.registry->Intents();
}

Result<cfa::RevertResult> RevertTransaction(const std::string& tx_id, bool force) {
  const Infrastructure& in = Shared();
  if (in.init_error) return Fail(*in.init_error);
  auto tx = in.applier->GetTransaction(tx_id);
  if (!tx) return Fail(tx.error());
  auto spec = cfa::SpecFromTransaction(&*tx, {}, nullptr);
  if (!spec) return Fail(spec.error());
  return in.applier->Revert(*spec, force);
}

void recoverPendingConfigApply(const std::function<void(std::string_view)>& print) {
  const Infrastructure& in = Shared();
  if (in.init_error) return;
  for (const auto& line : cfa::RecoverAtStartup(*in.applier)) print(line);
}

void ResetApplyInfrastructureForTest() {
  std::lock_guard lock(g_mu);
  g_built = false;
  g_infra = Infrastructure{};
}

}  // namespace deck::app
