// The tools' main configuration files whose places are fixed here: the
// watched-files table of the drift watcher and the rows of the write-target
// list. The tool configuration models bring the rest (Antigravity and
// OpenCode, whose files are found by resolvers of their own) through
// ToolConfigs().GetAllConfigPaths; until then these nine rows stand alone.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/files.h"

namespace deck::app {

// Tool id -> absolute path, for the given home folder and environment:
// quarn and claude through their folder helpers, codex in $CODEX_HOME or
// ~/.codex, the others in their home-folder places.
std::map<std::string, std::string> KnownConfigPathsIn(std::string_view home, const EnvLookup& lookup);

// The full table: the tool configuration definitions' when they are wired
// in, else KnownConfigPathsIn for the user's home and the environment
// (empty when the home folder is unknown).
std::map<std::string, std::string> AllConfigPaths();

}  // namespace deck::app
