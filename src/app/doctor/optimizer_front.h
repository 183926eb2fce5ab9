// The setup optimizer's front-end methods: the analysis gathered from the
// installer, the tools' configuration health, the gateway and its bound
// tools, and Git on the PATH; one suggestion carried out, or every
// auto-fixable one of a fresh analysis, each inside an activity operation.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/bindings.h"
#include "activity/activity.h"
#include "app/configs/original_config.h"
#include "installer/installer.h"
#include "installer/runtime.h"
#include "optimizer/optimizer.h"

namespace deck::app {

// Git's own download page, used while the settings name no other address.
inline constexpr std::string_view kDefaultGitDownloadURL = "https://git-scm.com/downloads";

// What a suggestion is carried out with. Unset members use the program's own
// services; tests put fakes in their place. An empty optional is "no result".
struct OptimizerActions {
  std::function<Result<std::optional<installer::DepInstallResult>>(const std::string& runtime)> installRuntime;
  std::function<Result<std::optional<installer::InstallResult>>(const std::string& tool)> installTool;
  std::function<Result<std::optional<installer::InstallResult>>(const std::string& tool)> updateTool;
  std::function<Result<void>()> startGateway;
  std::function<std::vector<ToolConfigResult>()> connectAll;
  std::function<Result<std::optional<ToolConfigResult>>(const std::string& tool)> fixConfig;
  std::function<std::string()> gitDownloadURL;
  // The analysis apply-all starts from; unset: AnalyzeOptimizations.
  std::function<optimizer::AnalysisResult()> analyze;
  // Opens an activity operation; unset: the running application's bus.
  std::function<std::optional<activity::Op>(std::string_view id, std::string_view zh, std::string_view en)> openOp;
};
OptimizerActions& OptimizerHooks();

optimizer::AnalysisResult AnalyzeOptimizations();
// The dispatcher: every outcome is a result, never an error.
optimizer::FixResult applyOptimization(const std::string& id);
optimizer::FixResult ApplyOptimization(const std::string& id);
std::vector<optimizer::FixResult> ApplyAllOptimizations();

Result<void> RegisterOptimizerBindings(bind::BindingTable& table);

}  // namespace deck::app
