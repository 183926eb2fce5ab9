// Updating and rolling back a package tool from the page: one activity
// operation around the service's call, one update-history record, and the
// probe of the report handed to the compatibility sweep.
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/compat/register.h"
#include "app/tools/tool_events.h"
#include "app/tools/tools_front.h"
#include "app/toolversions/register.h"

namespace deck::bind {

template <>
struct TsRecord<toolversions::UpgradeOutcome> {
  static constexpr std::string_view kName = "UpgradeOutcome";
  static std::string Declaration() {
    // PostUpdateReport comes with the pending-changes method of this area.
    return "export interface UpgradeOutcome {\n  install: InstallResult\n  report: PostUpdateReport | null\n}\n";
  }
};

}  // namespace deck::bind

namespace deck::app {

namespace {

using Outcome = Result<toolversions::UpgradeOutcome>;

void finishToolOp(const OpPtr& op, const Outcome& out) {
  if (!op) return;
  if (!out) {
    op->Error(out.error().message());
  } else if (out->install.Success) {
    op->Done("完成", "Done");
  } else {
    op->Error(out->install.Message);
  }
}

// The new probe replaces the tool's entry in the sweep.
void afterToolVersionChange(const Outcome& out) {
  if (out && out->report && out->report->probe) storeSweep({*out->report->probe});
}

Outcome runVersionOp(const std::string& tool, const std::string& id, const std::string& zh, const std::string& en,
                     const std::function<Outcome(toolversions::Service&)>& call) {
  toolversions::Service* svc = toolVersions();
  if (!svc) return Fail(std::string(kToolVersionsNotReady));
  OpPtr op = startToolOp(id, zh, en);
  Outcome out = call(*svc);
  finishToolOp(op, out);
  const std::string before = out && out->report ? out->report->from : std::string();
  recordToolVersionHistory(tool, before, out ? &out->install : nullptr, out ? nullptr : &out.error());
  afterToolVersionChange(out);
  return out;
}

Result<installer::InstallResult> installPart(const Outcome& out) {
  if (!out) return Fail(out.error());
  return out->install;
}

}  // namespace

Result<toolversions::UpgradeOutcome> UpgradeTool(const std::string& tool, const std::string& version) {
  const std::string label = version.empty() ? tool : tool + " → " + version;
  return runVersionOp(tool, "update-" + tool, "更新 " + label, "Updating " + label,
                      [&](toolversions::Service& s) { return s.UpdateWithReport(ActiveAppContext(), tool, version); });
}

Result<installer::InstallResult> UpdateToolTo(const std::string& tool, const std::string& version) {
  return installPart(UpgradeTool(tool, version));
}

Result<toolversions::UpgradeOutcome> RollbackToolWithReport(const std::string& tool) {
  return runVersionOp(tool, "rollback-" + tool, "回退 " + tool, "Rolling back " + tool,
                      [&](toolversions::Service& s) { return s.RollbackWithReport(ActiveAppContext(), tool); });
}

Result<installer::InstallResult> RollbackTool(const std::string& tool) {
  return installPart(RollbackToolWithReport(tool));
}

Result<void> registerToolUpdateBindings(bind::BindingTable& table) {
  if (auto r = table.Register(
          "UpgradeTool", [](std::string tool, std::string version) { return UpgradeTool(tool, version); },
          {"tool", "version"});
      !r)
    return r;
  if (auto r = table.Register(
          "UpdateToolTo", [](std::string tool, std::string version) { return UpdateToolTo(tool, version); },
          {"tool", "version"});
      !r)
    return r;
  if (auto r = table.Register(
          "RollbackToolWithReport", [](std::string tool) { return RollbackToolWithReport(tool); }, {"tool"});
      !r)
    return r;
  return table.Register("RollbackTool", [](std::string tool) { return RollbackTool(tool); }, {"tool"});
}

}  // namespace deck::app
