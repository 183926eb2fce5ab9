// Marked instruction blocks in a coding tool's Markdown instruction file:
// the system writes only between its own markers, so the user's text
// outside them never changes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/files.h"

namespace deck::workstation {

std::string StartMarker(std::string_view id);
std::string EndMarker(std::string_view id);

Result<void> ValidateBlock(std::string_view id, std::string_view block);
// The content with the block of that id replaced, or appended after one
// blank line; the block takes the file's line endings.
Result<std::string> UpsertBlock(std::string_view content, std::string_view id, std::string_view block);
// The content without the first block of that id (the text around it joined
// by one blank line); unchanged when there is none.
Result<std::string> RemoveBlock(std::string_view content, std::string_view id);
bool HasBlock(std::string_view content, std::string_view id);

// The user-level instruction file of a target (claude, codex, gemini, quarn),
// following the tools' folder overrides.
Result<std::string> TargetPath(std::string_view target, std::string_view home, const EnvLookup& lookup);

// A file's text; a missing file is empty and not there.
struct ReadText {
  std::string text;
  bool existed = false;
};
Result<ReadText> readOrEmpty(const std::string& path);

// What the front-end shows of one target.
struct TargetInfo {
  std::string Target;
  std::string Path;
  bool Exists = false;
  std::vector<std::string> Blocks;  // ids of complete blocks, in file order, repeats kept
  std::string OverrideShadow;       // codex: an AGENTS.override.md beside the file
  std::string Error;
};
void to_json(nlohmann::ordered_json& j, const TargetInfo& t);

// Never fails: a problem goes into Error.
TargetInfo DescribeTarget(std::string_view target, std::string_view home, const EnvLookup& lookup);

}  // namespace deck::workstation
