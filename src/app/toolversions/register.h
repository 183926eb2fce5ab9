// The tool version area: installed and latest versions of the package tools,
// the release notes in between and the skipped versions, from one service
// made on first use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/bindings.h"
#include "base/context.h"
#include "installer/installer.h"
#include "toolversions/toolversions.h"
#include "updater/scheduler.h"

namespace deck::app {

Result<void> RegisterToolVersionsBindings(bind::BindingTable& table);

inline constexpr std::string_view kToolVersionsNotReady = "版本管理未初始化";

// The process-wide service, made on the first call with the installer
// manager; null for the life of the process when there was none then.
toolversions::Service* toolVersions();

// Running sessions of a tool in the live-session watcher; 0 without one.
int runningSessionsOf(const std::string& tool);

toolversions::Report GetToolVersionReport(const std::string& tool, bool refresh);
std::vector<toolversions::Report> GetToolVersionSummaries();
Result<void> SkipToolVersion(const std::string& tool, const std::string& version);

// Update and rollback with their activity operation, the update-history
// record and the probe handed to the compatibility sweep.
Result<toolversions::UpgradeOutcome> UpgradeTool(const std::string& tool, const std::string& version);
Result<installer::InstallResult> UpdateToolTo(const std::string& tool, const std::string& version);
Result<toolversions::UpgradeOutcome> RollbackToolWithReport(const std::string& tool);
Result<installer::InstallResult> RollbackTool(const std::string& tool);

Result<toolversions::PreUpdateCheck> GetPreUpdateCheck(const std::string& tool, const std::string& target);
std::vector<toolversions::PostUpdateReport> GetPendingVersionChanges();
Result<void> DismissVersionChange(const std::string& tool);

// The start-up pass: records the installed versions, reports outside
// changes and refills the compatibility sweep (always sending it).
void startCompatWatch(const Context& ctx);
// After a scheduled update check: the versions it saw, with one detection
// at most for the paths of changed tools.
void observeToolVersions(const Context& ctx, const std::vector<updater::UpdateInfoLite>& entries);
// The same two passes over a given service and engine (the process's own
// above; tests bring theirs). Nothing happens without a service.
void compatWatchPass(toolversions::Service* svc, const compat::Engine* eng, const Context& ctx);
void observeWith(toolversions::Service* svc, const Context& ctx, const std::vector<updater::UpdateInfoLite>& entries);

Result<void> registerToolUpdateBindings(bind::BindingTable& table);
Result<void> registerVersionWatchBindings(bind::BindingTable& table);

}  // namespace deck::app
