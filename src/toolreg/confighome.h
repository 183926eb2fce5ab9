// Where the coding agents keep their configuration, relative to a home
// folder and honouring each agent's configuration-folder override variable.
#pragma once

#include <string>
#include <string_view>

#include "base/files.h"

namespace deck::toolreg {

// Claude Code's settings.json: in $CLAUDE_CONFIG_DIR when that is set to an
// absolute path, else in .claude of the home folder.
std::string ClaudeSettingsPathIn(std::string_view home, const EnvLookup& lookup);
// Claude Code's global .claude.json: in $CLAUDE_CONFIG_DIR when set, else
// directly in the home folder.
std::string ClaudeGlobalFileIn(std::string_view home, const EnvLookup& lookup);
// Quarn's global .quarn.json: in $QUARN_CONFIG_DIR when set, else directly in
// the home folder.
std::string QuarnGlobalFileIn(std::string_view home, const EnvLookup& lookup);

}  // namespace deck::toolreg
