// The skills manager's vocabulary: the eleven tools whose skill, agent and
// command folders it manages, where those folders are for the user and for a
// project, and the coded error every operation of the package answers with.
//
// Skills are folders holding SKILL.md, agents one Markdown file each,
// commands one Markdown or TOML file each.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/files.h"

namespace deck::skillsmgr {

using Kind = std::string;      // "skill", "agent", "command"
using Scope = std::string;     // "user", "project"
using Severity = std::string;  // "error", "warn", "info"
using Conflict = std::string;  // "new", "same", "different"
using ErrKind = std::string;   // "not-found", "invalid", "conflict", "unsupported", "failed"

inline constexpr std::string_view kKindSkill = "skill";
inline constexpr std::string_view kKindAgent = "agent";
inline constexpr std::string_view kKindCommand = "command";
inline constexpr std::string_view kScopeUser = "user";
inline constexpr std::string_view kScopeProject = "project";
inline constexpr std::string_view kConflictNew = "new";
inline constexpr std::string_view kConflictSame = "same";
inline constexpr std::string_view kConflictDifferent = "different";
inline constexpr std::string_view kErrNotFound = "not-found";
inline constexpr std::string_view kErrInvalid = "invalid";
inline constexpr std::string_view kErrConflict = "conflict";
inline constexpr std::string_view kErrUnsupported = "unsupported";
inline constexpr std::string_view kErrFailed = "failed";

// One tool of the catalogue. Folders are "~/..." for the user and relative
// to a project root for projects, "/"-separated; empty when the tool has none.
struct ToolSpec {
  std::string ToolID;
  std::string DisplayName;
  std::string UserSkillsDir;
  std::string ProjectSkillsDir;
  std::string UserAgentsDir;
  std::string ProjectAgentsDir;
  std::string UserCommandsDir;
  std::string ProjectCommandsDir;
  std::string CommandFormat;  // "md", "toml" or empty
  std::string SourceURL;
};

// One row of the page's tool list.
struct ToolSummary {
  std::string ToolID;
  std::string DisplayName;
  bool SupportsSkills = false;
  bool SupportsAgents = false;
  bool SupportsCommands = false;
  std::string CommandFormat;  // left out of the JSON when empty
  std::string SourceURL;

  bool SupportsKind(std::string_view kind) const;
};

// The package's error record, reached from a deck::Error with AsError.
// Its text is "kind: message", or "kind: message: cause".
struct Error {
  ErrKind Kind;
  std::string Message;
  std::optional<deck::Error> Err;

  std::string Text() const;
};

deck::Error newErr(std::string_view kind, std::string message, std::optional<deck::Error> cause = std::nullopt);
// The record along err's wrap chain, or nullptr.
const Error* AsError(const deck::Error& err);

// The catalogue, built once from the tool catalogue's asset table.
std::vector<ToolSpec> Catalog();
// The entry whose id equals tool_id exactly (no aliases, no trimming).
std::optional<ToolSpec> Lookup(std::string_view tool_id);
std::vector<ToolSummary> Tools();

// A home-relative folder ("~/...") as an absolute, cleaned path; folders
// under ~/.quarn/ and ~/.claude/ follow those tools' folder overrides.
// nullopt when the folder is not home-relative or the home is unknown.
std::optional<std::string> ResolveUserDir(std::string_view dir);
std::optional<std::string> ResolveUserDirIn(std::string_view dir, std::string_view home, const EnvLookup& lookup);

void to_json(nlohmann::ordered_json& j, const ToolSummary& v);
void from_json(const nlohmann::ordered_json& j, ToolSummary& v);

}  // namespace deck::skillsmgr
