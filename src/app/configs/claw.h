// The claw-family tools' front-end helpers shared with the gateway hookup.
#pragma once

#include <optional>
#include <string>

#include "app/configs/original_config.h"
#include "base/error.h"

namespace deck::app {

// Restores the tools' companion backups, else the snapshot from before the
// first connect; failures are in the result, never an error.
ToolConfigResult disconnectClaw(const std::string& tool);
// A written configuration the tool itself still has to be set up for, as a
// successful result with the init command; nothing for any other error.
std::optional<ToolConfigResult> needsInitResult(const std::string& tool, const Error& err);

}  // namespace deck::app
