// Where the coding tools keep their configuration: each tool's
// configuration-folder override variable, the fixed folders of Claude Code
// and Quarn, the candidate configuration files of any catalogue tool, "~"
// expansion, and the table of files that hold a tool's provider variables.
//
// The override rule is the same everywhere: only a non-empty absolute value
// relocates anything; a blank or relative value is ignored and the default
// folders apply. A null lookup means no override is in force.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/files.h"
#include "toolreg/catalog.h"

namespace deck::toolreg {

// The override folder in force for a tool and the variable that set it, or
// two empty strings. The variable is the catalogue record's ConfigHomeEnv,
// else the fixed table (quarn, claude, codex) keyed by the id exactly as
// given.
struct ConfigHome {
  std::string dir{};
  std::string var{};
};
ConfigHome ConfigHomeSource(std::string_view tool_id, const EnvLookup& lookup);

// Claude Code's folder ($CLAUDE_CONFIG_DIR or ~/.claude) and the variable
// that relocated it (empty by default).
ConfigHome ClaudeConfigDirIn(std::string_view home, const EnvLookup& lookup);
std::string ClaudeSettingsPathIn(std::string_view home, const EnvLookup& lookup);
// .claude.json: inside the override folder when one is in force, else
// directly in the home folder (beside .claude, not inside it).
std::string ClaudeGlobalFileIn(std::string_view home, const EnvLookup& lookup);

// The same three for Quarn: .quarn, settings.json and .quarn.json.
ConfigHome QuarnConfigDirIn(std::string_view home, const EnvLookup& lookup);
std::string QuarnSettingsPathIn(std::string_view home, const EnvLookup& lookup);
std::string QuarnGlobalFileIn(std::string_view home, const EnvLookup& lookup);

// The folder named by the record's own ConfigHomeEnv when that is set to an
// absolute path; empty otherwise (always empty for claude and codex).
std::string ConfigHomeDir(const Tool& tool, const EnvLookup& lookup);
// Distinct base names of the record's ConfigPaths, in order.
std::vector<std::string> ConfigFileNames(const Tool& tool);
// ConfigHomeDir joined with each ConfigFileNames entry; empty without an
// override.
std::vector<std::string> ConfigCandidates(const Tool& tool, const EnvLookup& lookup);

// "~" or "~/rest" with the user's home folder in place of "~"; nullopt for
// any other path or when the home folder is unknown.
std::optional<std::string> ExpandHome(std::string_view path);

// Where a provider profile is written for a tool.
struct ProfileTarget {
  std::string tool{};
  std::string config_file{};  // base name inside the configuration folder
  std::string format{};       // json, env or unsupported
  std::string env_path{};     // json: the key of the environment object
  std::string model_path{};
  std::string source_url{};
  std::string reason{};  // why an unsupported target is not managed
};

// The target row of a tool (aliases applied).
std::optional<ProfileTarget> LookupProfileTarget(std::string_view tool_id);
// All rows, in table order.
std::vector<ProfileTarget> ProfileTargets();

// The folder holding a tool's profile file: the override folder when one is
// in force, else the folder of the first "~/" ConfigPaths entry whose base
// name is config_file, under home; empty when neither applies.
std::string ProfileConfigDir(const Tool& tool, std::string_view config_file, std::string_view home,
                             const EnvLookup& lookup);

}  // namespace deck::toolreg
