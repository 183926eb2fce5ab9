// The personal memory service's writer of the coding tools' MCP entries:
// the move of the legacy "recallo-server" entry to this program's own
// memory bridge ("--memory-mcp"), refused in development builds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace deck::memory {

struct Target {
  std::string name;  // "claude-settings", ...
  std::string path;
};

// The five files that may carry the legacy entry, in order.
std::vector<Target> Targets(std::string_view home);

// True when the running program is a development build: its executable lies
// under the system's temporary folder.
bool DevBuild();
// The error MigrateLegacy and the bridge step give in a development build.
Error ErrDevBuild();

// "<data>/deck-migration-backups/<UTC stamp>-<name>"; empty without a data folder.
std::string mcpBackupDirIn(std::string_view data_dir, std::string_view name);

struct MigrateResult {
  int rewritten = 0;
  std::vector<std::string> written;
};
// Rewrites every legacy entry to start `exe --memory-mcp`, copying each file
// it changes into backup_dir first. The first write error is returned after
// the other files were tried.
Result<MigrateResult> MigrateLegacy(const std::vector<Target>& targets, std::string_view exe,
                                    std::string_view backup_dir);

}  // namespace deck::memory
