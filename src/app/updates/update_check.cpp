#include "app/updates/register.h"

namespace deck::app {

updater::CheckFunc SystemUpdateCheck(Services& services,
                                     std::function<std::vector<updater::UpdateInfoLite>()> tool_updates) {
  return [&services, tool_updates](const Context&) -> Result<std::optional<updater::CheckSummary>> {
    updater::CheckSummary sum;
    sum.checkedAt = Now();
    std::optional<Error> self_failed;
    if (updater::SelfUpdater* self = services.selfUpdater.get()) {
      if (auto info = self->CheckUpdate()) {
        sum.selfUpdate = updater::UpdateInfoLite{"deck", info->currentVersion, info->latestVersion,
                                                 info->updateAvailable};
      } else {
        self_failed = info.error();
        sum.errorCount = 1;
      }
    }
    if (tool_updates) sum.toolUpdates = tool_updates();
    // A check that learned nothing is a failed check: the scheduler then
    // keeps the last good summary instead of replacing it with an empty one
    // (an update found before would vanish from the page while offline).
    if (self_failed && sum.toolUpdates.empty()) return Fail(*self_failed);
    return std::optional<updater::CheckSummary>(std::move(sum));
  };
}

}  // namespace deck::app
