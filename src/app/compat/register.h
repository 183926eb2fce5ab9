// The configuration-compatibility area: the one engine of the process, the
// latest probe per tool (the sweep, pushed to the page as "compat:sweep"),
// and the methods that probe, plan, back up, restore and apply.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/bindings.h"
#include "base/context.h"
#include "compat/compat.h"
#include "configapply/plan.h"
#include "installer/installer.h"

namespace deck::app {

Result<void> RegisterCompatBindings(bind::BindingTable& table);

inline constexpr std::string_view kCompatNotReady = "兼容性检查未初始化";

// The tools of the sweep, in order.
const std::vector<std::string>& compatTools();

// The process-wide engine, made once on first use; null when the home folder
// is unknown (and then for good).
const compat::Engine* compatEngine();

// Every tool's detected state; nullopt without an installer manager.
// Replaceable for tests.
extern std::function<std::optional<std::map<std::string, installer::ToolStatus>>(const Context&)> compatDetect;

Result<compat::ProbeResult> ProbeToolConfig(const std::string& tool);
std::vector<compat::ProbeResult> GetCompatSweep();
Result<compat::Migration> PlanCompatMigration(const std::string& tool, const std::string& version);
std::vector<compat::Backup> ListConfigBackups(const std::string& tool);
Result<configapply::ChangePlan> PlanConfigBackupRestore(const std::string& tool, const std::string& backupId);
configapply::ApplyResult ApplyCompatPlan(const std::string& tool, const configapply::ChangePlan& plan);

// Sends an event of this area and the version service to the page through
// the running application; replaceable for tests.
extern std::function<void(const std::string& name, const nlohmann::ordered_json& data)> compatEmit;

// Stores the results in the sweep, then sends "compat:sweep".
void storeSweep(const std::vector<compat::ProbeResult>& results);

// The health issues the version service shows for a tool, without those the
// compatibility findings already explain.
std::vector<std::string> compatHealthIssues(const std::string& tool);

// One update-history record of a tool update or rollback; nothing without
// the process's update history.
void recordToolVersionHistory(const std::string& tool, const std::string& before,
                              const installer::InstallResult* result, const Error* err);

// Tests only: forget the sweep.
void ResetCompatSweepForTest();

}  // namespace deck::app
