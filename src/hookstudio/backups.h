// The studio's own backups: before a settings file is written its content is
// copied into a folder of hooks-backup with a manifest of the change and,
// once the write is verified, the hash it left. Backups are listed newest
// first with whether the file still holds what the change wrote, and any of
// them can be reverted (the current state backed up first). 20 are kept.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "hookstudio/edit.h"
#include "hookstudio/result.h"
#include "hookstudio/studio.h"

namespace deck::hookstudio {

inline constexpr size_t kMaxBackups = 20;
// Stands for a hash where a file does not exist or cannot be read.
inline constexpr std::string_view kAbsent = "absent";

struct Backup {
  std::string ID;
  Time CreatedAt;
  std::string Scope;
  std::string Target;
  std::string ProjectDir;
  bool OriginalExisted = false;
  std::string OriginalHash;
  std::string AppliedHash;
  std::string Kind;
  std::string Summary;
  std::string SummaryEn;
  std::string RecipeID;
  bool Reverted = false;
  std::optional<Time> RevertedAt;
  bool TargetExists = false;
  bool Drifted = false;
};
Json ToJson(const Backup& b);
Result<Backup> BackupFromJson(const Json& j);

struct RevertResult : CodedResult {
  std::string BackupID;
  std::string File;
};
Json ToJson(const RevertResult& r);

struct BackupRequest {
  std::string Scope;
  std::string ProjectDir;
  std::string Target;
  bool Exists = false;
  std::string Bytes;
  std::string Kind;
  std::string Summary;
  std::string SummaryEn;
  std::string RecipeID;
};
Result<Backup> writeBackup(const Studio& st, const BackupRequest& req);
Result<void> saveManifest(const Studio& st, const Backup& b);
Coded<Backup> readManifest(const Studio& st, std::string_view id);
struct TargetState {
  bool exists = false;
  bool drifted = false;
};
TargetState targetState(const Backup& b);
void prune(const Studio& st);
// YYYYMMDD-HHMMSS-mmm-scope in local time, before making it unique.
std::string backupStem(const Time& t, std::string_view scope);
// The crash-safe write of a settings file, through a symbolic link to the
// file it names (a linked settings file stays a link).
Result<void> writeSettings(std::string_view path, std::string_view data, uint32_t perm);
// The hash of a file now, or "absent" when it cannot be read.
std::string currentHash(std::string_view path);

}  // namespace deck::hookstudio
