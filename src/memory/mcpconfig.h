// The personal memory service's upkeep of the memory bridge entries in the
// coding tools' JSON settings: the legacy "recallo-server mcp" entry moved
// to this program's own bridge ("--memory-mcp") once, and at every start
// the bridge entries that name this program in another folder re-pointed.
// Both walk every entry of "mcpServers" whatever its name, copy each file
// they change into a backup folder first and change only the entry's own
// members, so the rest of the file keeps its order and layout. A
// development build (its executable is temporary) rewrites nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace deck::memory {

struct Target {
  std::string Label;  // names the backup copy: "claude-settings", ...
  std::string Path;
};

// The five files that may carry bridge entries, in order.
std::vector<Target> Targets(std::string_view home);

// True when the running program is a development build: its executable lies
// under the system's temporary folder.
bool DevBuild();
// The refusal every rewrite gives in a development build.
const Error& ErrDevBuild();

// "<base>/deck-migration-backups/<UTC stamp>-<label>"; empty without a base.
// Not created here: each user creates it (0700).
std::string mcpBackupDirIn(std::string_view base, std::string_view label);
// The same under the application data folder.
std::string mcpBackupDir(std::string_view label);

struct RewriteResult {
  int Changed = 0;                   // entries changed in files written
  std::vector<std::string> Written;  // files written
};

// Rewrites every legacy entry to start `exe --memory-mcp` over stdio. An
// empty backup folder means no copies. The first write failure is returned
// after the other files were tried; a failed copy ends the pass at once.
Result<RewriteResult> MigrateLegacy(const std::vector<Target>& targets, std::string_view exe,
                                    std::string_view backup_dir);
// Re-points every "--memory-mcp" entry whose command has the executable's
// file name but another path.
Result<RewriteResult> HealBridge(const std::vector<Target>& targets, std::string_view exe,
                                 std::string_view backup_dir);

// The legacy server's command name: the last path element in lower case
// without ".exe", ".cmd" or ".bat" (entries written on Windows count too).
std::string normCmd(std::string_view command);
// The last path element ("\" read as "/"), trimmed.
std::string baseName(std::string_view path);

}  // namespace deck::memory
