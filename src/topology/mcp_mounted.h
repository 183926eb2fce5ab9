// Which MCP servers the coding agents already mount: the commands of the
// servers in Quarn's and Claude Code's global and settings files.
#pragma once

#include <functional>
#include <string_view>

#include "base/files.h"

namespace deck::topology {

// A test of a command name against the servers configured in the four files
// under home (override variables read through lookup). Names compare as
// lower-case base names without ".exe", ".cmd" and ".bat"; an empty name is
// never mounted. Each file's commands are cached by its size and time.
std::function<bool(std::string_view command)> ClaudeMCPMountedEnv(std::string_view home, const EnvLookup& lookup);

// The comparison form of a command: its base name, lower case, without the
// Windows launcher endings.
std::string commandKey(std::string_view command);

}  // namespace deck::topology
