// Showing a folder of the hook settings in the system's file browser.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace deck::hookstudio {

// The file browser of the named system and its arguments for a folder.
std::pair<std::string, std::vector<std::string>> openerFor(std::string_view goos, std::string_view folder);
// The project of a path inside a project's agent folder (".quarn" or ".claude").
std::optional<std::string> projectDirOf(std::string_view path);

// Starts a program without waiting for it; the default reaps it in the background.
using Starter = std::function<Result<void>(const std::string& program, const std::vector<std::string>& args)>;
Result<void> startAndReap(const std::string& program, const std::vector<std::string>& args);

// Opens the folder of `path` (the path itself when it is a folder, its parent
// when it is a file or is gone).
Result<void> OpenDir(std::string_view goos, std::string_view path, const Starter& start = startAndReap);

}  // namespace deck::hookstudio
