// Marked instruction blocks in a coding tool's Markdown instruction file:
// the system writes only between its own markers, so the user's text
// outside them never changes.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace deck::workstation {

std::string StartMarker(std::string_view id);
std::string EndMarker(std::string_view id);

Result<void> ValidateBlock(std::string_view id, std::string_view block);
// The content with the block of that id replaced, or appended after one
// blank line; the block takes the file's line endings.
Result<std::string> UpsertBlock(std::string_view content, std::string_view id, std::string_view block);
bool HasBlock(std::string_view content, std::string_view id);

}  // namespace deck::workstation
