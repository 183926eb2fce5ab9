// Putting the command guard into the coding agent's settings file, widening
// it, taking it out again, and telling whether it is in place and healthy.
// The guard's handler carries "_kavra": "kavra-bashguard"; that marker, never
// the command path, is what makes a handler the guard's. Only the PreToolUse
// list of the file changes, the rest stays byte for byte (a file that is not
// plain JSON is refused, never overwritten), after a copy of the old bytes
// beside it. The callers hold the settings lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/rawjson.h"

namespace deck::bashguard {

inline constexpr std::string_view kGuardMarker = "kavra-bashguard";
inline constexpr std::string_view kGuardMatcher = "Bash|PowerShell";
inline constexpr std::string_view kGuardBackupSuffix = ".kavra-bashguard-backup";

struct HookInstallStatus {
  std::string Tool;  // "quarn" or "claude"
  bool Installed = false;
  std::string HookCmd;
  std::string ConfigPath;
  std::string Issue;
  std::string Matcher;
  bool NeedsUpgrade = false;
  bool CoversPowerShell = false;
};

struct HookExecPreview {
  std::string Matcher;
  std::string Command;
  std::vector<std::string> Args;
};

// Starter packs call this on a copy of a settings file.
Result<void> InstallHookExec(const std::string& path, const std::string& exe, const std::vector<std::string>& args);
Result<void> installHandler(const std::string& path, const json::Value& handler);
Result<void> UninstallClaudeHook(const std::string& path);
HookInstallStatus CheckClaudeHook(const std::string& path);
HookExecPreview PreviewHookExec(const std::string& exe, const std::vector<std::string>& args);

bool matcherCoversAll(std::string_view matcher, const std::vector<std::string>& tools);
std::string unionMatcher(std::string_view matcher, const std::vector<std::string>& tools);
std::string hookToolForSettingsPath(std::string_view path);
// The program a hook command line names, when it is a path; else empty.
std::string hookExecutable(std::string_view command);

}  // namespace deck::bashguard
