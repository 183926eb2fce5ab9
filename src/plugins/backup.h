// Backups of the files an enable or disable may rewrite: a byte copy of each
// before the action with its SHA-256, the digests after it, kept only when
// something changed, and a one-click restore that refuses to overwrite a
// file edited again since.
//
// One backup is one folder <root>/<YYYYMMDDTHHMMSS>-<8 hex> holding
// manifest.json and file-N.json (the N-th listed file as it was), all 0600.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "plugins/driver.h"

namespace deck::plugins {

inline constexpr std::string_view kBackupFolderName = "plugins-backup";
inline constexpr auto kBackupMaxAge = std::chrono::hours(24 * 14);
inline constexpr size_t kBackupsKept = 29;  // old ones, before a new one is added

struct backupFile {
  std::string Path;
  bool Existed = false;
  std::string Stored;     // "file-N.json"; only when it existed
  std::string BeforeSHA;  // only when it existed
  std::string AfterSHA;   // empty when absent afterwards or not recorded
  bool AfterGone = false;
  bool hasAfterState() const { return !AfterSHA.empty() || AfterGone; }
};

struct backupManifest {
  std::string ID;
  std::string CreatedAt;
  std::string Op;
  std::string Label;
  std::vector<backupFile> Files;  // written as null when empty
  std::string RestoredAt;
};

// A file as a backup sees it; absence is a state, not an error.
struct fileSnapshot {
  bool exists = false;
  std::string digest;  // lower-case SHA-256 hex, empty when absent
  std::string bytes;
};
Result<fileSnapshot> fileState(std::string_view path);

// Held by one action between its start and its end.
struct backupSession {
  std::string dir;
  backupManifest manifest;

  Result<void> writeManifest() const;
  // Records each file's state now; keeps the backup only when something
  // changed (the id), otherwise removes it (empty id). A file that cannot be
  // read keeps the backup as far as it got.
  std::pair<std::string, std::optional<Error>> finalize();
  // The action wrote nothing: the folder goes with everything in it.
  void discard() const;
};

bool validBackupID(std::string_view id);
Result<std::string> newBackupID(const Time& now);
// Prunes, then stores the current content of each listed file.
Result<backupSession> beginBackup(std::string_view root, std::string_view op, std::string_view label,
                                  const std::vector<std::string>& files, const Time& now);
// Older than 14 days go; of the rest at most 29 stay, the newest by name.
void pruneBackups(std::string_view root, const Time& now);
// Puts every file back as it was before the action, under the plugin action
// lock; "conflict" when one changed again. Without a clock the system clock.
OpResult Restore(std::string_view root, std::string_view id, const Clock* clock = nullptr);

}  // namespace deck::plugins
