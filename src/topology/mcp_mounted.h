// Which MCP servers the coding agents already mount: the commands of the
// servers in Quarn's and Claude Code's global and settings files.
#pragma once

#include <functional>
#include <string_view>

#include "base/files.h"

namespace deck::topology {

// A test of a command name against the servers configured in the four files
// under home (override variables read through lookup). Names compare in the
// form toolreg::normalizeCmd gives; an empty name is never mounted. Each
// file's commands are cached by its size and time. A server started with the
// argument "--memory-mcp" (this program serving the memory service) also
// counts as "recallo-server".
std::function<bool(std::string_view command)> ClaudeMCPMountedEnv(std::string_view home, const EnvLookup& lookup);
// The same for the user's home folder and this process's environment.
std::function<bool(std::string_view command)> ClaudeMCPMounted();

}  // namespace deck::topology
