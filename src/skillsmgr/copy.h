// Copying one skill, agent or command into another tool's folder: a plan
// that classifies the destination, the copy with a backup of what it
// replaces (skills-backup/<stamp>/, kept 30 days), and the restore of such a
// backup.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "skillsmgr/skillsmgr.h"

namespace deck::skillsmgr {

struct CopyPlan {
  std::string SrcPath;
  std::string SrcKind;  // Kind
  std::string Name;
  std::string DstTool;
  std::string DstToolName;
  std::string DstScope;  // Scope
  std::string DstProjectDir;
  std::string DstPath;
  std::string Conflict;  // Conflict
};

struct CopyResult {
  std::string DstPath;
  std::string BackupManifest;  // left out when empty
};

// What a backup folder's manifest.json records.
struct backupManifest {
  std::string OriginalPath;
  std::string BackupContentPath;
  std::string Kind;
  Time BackedUpAt;
};

inline constexpr std::string_view kBackupDirName = "skills-backup";

// Changes nothing on disk.
Result<CopyPlan> PlanCopy(const std::string& src_path, const std::string& kind, const std::string& dst_tool,
                          const std::string& dst_scope, const std::string& dst_project_dir);
// Plans again and copies when the outcome is still the previewed one; a
// "different" destination is replaced only with consent, after a backup.
Result<CopyResult> ApplyCopy(const std::optional<CopyPlan>& plan, bool consent, const std::string& data_dir);
// Puts a backup back where it was taken from, backing up what is there now.
Result<CopyResult> Restore(const std::string& manifest_path, const std::string& data_dir);

void to_json(nlohmann::ordered_json& j, const CopyPlan& v);
void from_json(const nlohmann::ordered_json& j, CopyPlan& v);
void to_json(nlohmann::ordered_json& j, const CopyResult& v);
void from_json(const nlohmann::ordered_json& j, CopyResult& v);
void to_json(nlohmann::ordered_json& j, const backupManifest& v);
void from_json(const nlohmann::ordered_json& j, backupManifest& v);

}  // namespace deck::skillsmgr
