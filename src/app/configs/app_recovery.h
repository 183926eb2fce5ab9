// What the application remembers about damaged state files for the
// recovery notices: the connected-app registry's load error, and which load
// warnings were first seen when and which the user acknowledged.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "config/recovery.h"

namespace deck::app {

// Remembers the registry's load error with the time now; nullopt clears it.
void setAppRegistryLoadError(std::optional<Error> err);

// The channel store's load warnings, then the custom-provider store's.
std::vector<std::string> recoveryLoadWarnings();
// (first-seen time, show) for a warning.
std::pair<Time, bool> recoveryWarningSeen(const std::string& warning);

Result<std::vector<config::RecoveryNotice>> GetStateRecoveryNotices();
Result<void> AckStateRecoveryNotices();

// Tests: forget everything remembered.
void ResetRecoveryStateForTest();

}  // namespace deck::app
