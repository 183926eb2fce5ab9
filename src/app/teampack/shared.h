// What the team pack area shares with model profiles, the insight settings
// and the white-label start-up: the white-label lock, the shared change-plan
// applier, the installed tools with their short-lived cache, and the pack
// folder.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "configapply/applier.h"

namespace deck::app {

// Whether pack and profile editing (and turning the insights on) is locked:
// a white-label sidecar beside the executable, a settings file that cannot be
// found, read or decoded, a locked hub address, or an application mode other
// than the open ones (empty, user, personal, promoter, reseller, enterprise).
// Read afresh from the files on every call.
bool teampackLocked();
// The shared change-plan applier, set up once, or its set-up error.
extern std::function<Result<std::shared_ptr<const configapply::Applier>>()> teampackApplier;
// The installed tool ids (relayInstalledTools).
extern std::function<std::vector<std::string>()> teampackInstalled;
// The installer manager's installed tools, ascending; nothing without one.
std::vector<std::string> relayInstalledTools();
// The folder "teampack" of the data folder.
extern std::function<std::string()> teampackDir;

// Installed tool ids, refreshed from the getter when older than 4 seconds.
class installedCache {
 public:
  static constexpr std::chrono::seconds kMaxAge{4};

  installedCache(std::function<std::vector<std::string>()> getter, std::function<Time()> now = {})
      : getter_(std::move(getter)), now_(std::move(now)) {}
  bool has(std::string_view id);

 private:
  std::mutex mu_;
  Time at_;
  std::optional<std::set<std::string, std::less<>>> ids_;
  std::function<std::vector<std::string>()> getter_;
  std::function<Time()> now_;
};

}  // namespace deck::app
