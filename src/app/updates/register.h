// The updates area: the update centre's front-end methods (the scheduler's
// policy and last result, a check at once, the update history), the
// program's own update check, and the check the background scheduler runs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/bindings.h"
#include "app/services.h"
#include "updater/scheduler.h"

namespace deck::app {

// The standard scheduler's state; without one, policy off with interval 0.
updater::State GetUpdateCenterState();
Result<void> SetUpdateCheckPolicy(bool enabled, int64_t interval_hours);
Result<std::optional<updater::CheckSummary>> RunUpdateCheckNow();
// Newest first; null without a history.
std::optional<std::vector<updater::Entry>> GetUpdateHistory(int limit);
Result<updater::UpdateInfo> CheckSelfUpdate();
// Downloads, verifies and hands over the program's update (the process ends
// when it works); a failure is recorded in the update history.
Result<void> ApplySelfUpdate();

// The background check: the program's own release under the name "deck"
// and the tools' updates. It fails only when nothing could be learned (the
// program's check failed and no tool was reported).
// `tool_updates` is the tools page's update check; unset, no tool is named.
updater::CheckFunc SystemUpdateCheck(Services& services,
                                     std::function<std::vector<updater::UpdateInfoLite>()> tool_updates = {});

// Every front-end method of the area.
Result<void> RegisterUpdatesBindings(bind::BindingTable& table);

Result<void> RegisterUpdateCenterBindings(bind::BindingTable& table);
Result<void> RegisterSelfUpdateBindings(bind::BindingTable& table);
Result<void> RegisterUpgradeBindings(bind::BindingTable& table);

// The start-up phase "upgrade-boot": what a self-update left behind, the
// migration steps and the version change.
void runUpgradeBoot(const std::string& data_dir, const std::string& version, const Context& ctx);
// At the first "frontend:ready": tells a waiting update supervisor this build is healthy.
void markUpgradeHealthy(const std::string& version);
Result<void> DismissUpgradeSummary();
// Puts the previous build back (the process ends when it works).
Result<void> RollbackSelfUpdate();
std::function<Result<void>(const std::string&)> SetRollbackHookForTest(std::function<Result<void>(const std::string&)> fn);
void ResetUpgradeRecordForTest();

}  // namespace deck::app
