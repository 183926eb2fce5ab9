// The tools' main configuration files: the watched-files table of the drift
// watcher and the rows of the write-target list, from the tool configuration
// file table (Antigravity and OpenCode through their own resolvers).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/files.h"

namespace deck::app {

// The nine rows whose places follow from a home folder and an environment
// alone (no Antigravity or OpenCode), for callers that look into a home
// folder other than the user's: quarn and claude through their folder
// helpers, codex in $CODEX_HOME or ~/.codex, the others in their home places.
std::map<std::string, std::string> KnownConfigPathsIn(std::string_view home, const EnvLookup& lookup);

// The full table: ToolConfigs().GetAllConfigPaths when set, else the tool
// configuration file table itself.
std::map<std::string, std::string> AllConfigPaths();

}  // namespace deck::app
