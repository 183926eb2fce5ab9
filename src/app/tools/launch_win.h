// The pure parts of a tool launch's folders and Windows launch script: the
// folders tools install into, finding a program in a folder, comparing and
// de-duplicating folders, the folders PATH lacks, folders a script line may
// carry, %NAME% references, and the batch text Windows Terminal runs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace deck::app {

// The well-known tool folders of a system ("windows" or another), in order.
std::vector<std::string> knownToolDirs(std::string_view os, std::string_view home, std::string_view appdata);

// The program in dir: on "windows" the name with ".exe", ".cmd", ".bat",
// then ".com"; elsewhere the bare name. The first that exists and is no
// folder, else empty.
std::string findInDir(std::string_view os, std::string_view dir, std::string_view name);

// The comparison key of a Windows folder: trimmed, cleaned lexically (either
// slash, "." and ".." elements, a trailing separator), lower case.
std::string normDir(std::string_view dir);
// In order, each folder once by its key; empty keys dropped.
std::vector<std::string> dedupDirs(const std::vector<std::string>& dirs);
// The folders (own spelling, in order) whose key is not among the parts of
// the ";"-separated PATH value.
std::vector<std::string> missingFromPath(std::string_view path, const std::vector<std::string>& dirs);

// Whether a folder may go into a PATH line of a launch script.
bool safeLaunchDir(std::string_view os, std::string_view dir);

// %NAME% references replaced by their non-empty values; unknown, empty and
// "%%" references stay as written; the result trimmed.
std::string expandWinEnv(std::string_view text, const std::function<std::optional<std::string>(std::string_view)>& lookup);

// The batch text (CRLF lines): echo off, the UTF-8 code page, the PATH line
// when there are folders, the proxy lines as given, what it launches, the
// command.
std::string windowsLaunchScriptWith(const std::vector<std::string>& dirs, std::string_view command,
                                    std::string_view proxyLines);

}  // namespace deck::app
