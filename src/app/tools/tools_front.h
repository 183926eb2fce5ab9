// The tools page's methods over the installer manager: detection, install,
// update and removal of the core tools with their activity operations, the
// two install events, usage records and update-history entries; the tools'
// update check; and the first-run guide's install and guarded connect.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/cancel_slot.h"
#include "app/configs/original_config.h"
#include "base/context.h"
#include "base/error.h"
#include "bind/bind.h"
#include "installer/installer.h"
#include "installer/runtime.h"
#include "updater/scheduler.h"

namespace deck::bind {

template <>
struct TsRecord<installer::ToolStatus> {
  static constexpr std::string_view kName = "ToolStatus";
  static std::string Declaration() {
    return "export interface ToolStatus {\n  name: string\n  installed: boolean\n  version: string\n"
           "  latestVersion: string\n  updateAvailable: boolean\n  path: string\n}\n";
  }
};

template <>
struct TsRecord<installer::InstallResult> {
  static constexpr std::string_view kName = "InstallResult";
  static std::string Declaration() {
    return "export interface InstallResult {\n  tool: string\n  success: boolean\n  version: string\n"
           "  message: string\n  helpUrl?: string\n}\n";
  }
};

}  // namespace deck::bind

namespace deck::app {

struct ToolUpdateView {
  std::string name{};
  std::string currentVersion{};
  std::string latestVersion{};
  bool updateAvailable = false;

  static constexpr std::string_view kTsName = "ToolUpdateInfo";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("name", &ToolUpdateView::name),
                      bind::Field("currentVersion", &ToolUpdateView::currentVersion),
                      bind::Field("latestVersion", &ToolUpdateView::latestVersion),
                      bind::Field("updateAvailable", &ToolUpdateView::updateAvailable)};
  }
};

struct FirstRunPlan {
  std::string tool = "quarn";
  bool installed = false;
  bool lineCheck = true;

  static constexpr std::string_view kTsName = "FirstRunPlan";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("tool", &FirstRunPlan::tool), bind::Field("installed", &FirstRunPlan::installed),
                      bind::Field("lineCheck", &FirstRunPlan::lineCheck)};
  }
};

// The core tools in their fixed order without those the catalogue retired.
std::vector<std::string> installableCoreToolIDs();
// One "tool" entry in the update history for a tool update.
void recordToolUpdateHistory(const std::string& tool, const Result<installer::InstallResult>& r);

Result<std::map<std::string, installer::ToolStatus>> DetectAllTools();
Result<installer::InstallResult> InstallTool(const std::string& tool);
std::vector<installer::InstallResult> InstallAllTools();
Result<installer::InstallResult> UpdateTool(const std::string& tool);
std::vector<installer::InstallResult> UpdateAllTools();
Result<installer::InstallResult> UninstallTool(const std::string& tool);
std::vector<installer::InstallResult> UninstallAllTools();
// The cloud list when an API endpoint is set and answers, else npm.
std::map<std::string, ToolUpdateView> CheckAllUpdates();
// The same answer in the form the update scheduler keeps.
std::vector<updater::UpdateInfoLite> toolUpdatesForScheduler();
std::string GetAppVersion();

// --- first run ---

// What the first-run install needs of the installer manager.
class firstRunInstaller {
 public:
  virtual ~firstRunInstaller() = default;
  virtual Result<std::vector<installer::DepInstallResult>> EnsureToolDependencies(const Context& ctx,
                                                                                  const std::string& tool) = 0;
  virtual Result<installer::InstallResult> InstallTool(const Context& ctx, const std::string& tool) = 0;
  virtual void SetProgressCallback(const std::string& tool, installer::ProgressFn fn) = 0;
};

using StageFn = std::function<void(const std::string& stage)>;
using LookFn = std::function<Result<std::string>(std::string_view name)>;
Result<installer::InstallResult> runFirstRunInstall(const Context& ctx, firstRunInstaller& inst,
                                                    const std::string& tool, const StageFn& stage,
                                                    const installer::ProgressFn& progress, const LookFn& look);

FirstRunPlan GetFirstRunPlan();
Result<installer::InstallResult> FirstRunInstallTool(const std::string& tool);
bool CancelFirstRunInstall();
Result<ToolConfigResult> ConnectToolGuarded(const std::string& tool);

}  // namespace deck::app
