// Undo of an applied transaction, careful about what changed since: a file
// still holding what the apply wrote goes back whole; a JSON file edited
// since is reverted key by key (through the format-preserving editor, so the
// user's layout stays); whatever cannot be undone without losing a later
// change is reported as a conflict, or kept with a note.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "configapply/applier.h"

namespace deck::configapply {

struct KeyPatch {
  std::vector<std::string> Path;
  std::string Written;  // raw JSON
  int CreatedParents = 0;
  std::string Prior;  // raw JSON
  bool HadPrior = false;
};

struct RevertFile {
  std::string Path;
  bool Existed = false;
  std::string Pre;
  uint32_t Mode = 0;
  std::string PostSHA;
  std::vector<KeyPatch> Patches;
  bool KeepEdited = false;
};

struct RevertSpec {
  std::vector<RevertFile> Files;
  std::vector<std::string> CreatedDirs;
};

struct RevertConflict {
  std::string Path;
  std::string Reason;
};

struct RevertKept {
  std::string Path;
  std::string Key;
  std::string Reason;
};

struct RevertResult {
  bool Success = false;
  std::vector<std::string> Restored;
  std::vector<std::string> Removed;
  std::vector<std::string> Unchanged;
  std::vector<RevertConflict> Conflicts;
  std::map<std::string, std::string> Overwritten;
  std::vector<RevertKept> Kept;
  bool RolledBack = false;
  std::string RawError;
};

void to_json(Json& j, const KeyPatch& v);
void from_json(const Json& j, KeyPatch& v);
void to_json(Json& j, const RevertFile& v);
void from_json(const Json& j, RevertFile& v);
void to_json(Json& j, const RevertSpec& v);
void from_json(const Json& j, RevertSpec& v);
void to_json(Json& j, const RevertConflict& v);
void to_json(Json& j, const RevertKept& v);
void to_json(Json& j, const RevertResult& v);
void from_json(const Json& j, RevertResult& v);

// SHA-256 of the bytes, 64 lower-case hex characters.
std::string HashContent(std::string_view text);
// Whether text (with or without one leading byte-order mark) hashes to sha.
bool MatchesPostHash(std::string_view text, std::string_view sha);

// `patches` maps a path to the key patches its caller recorded; may be null.
Result<RevertSpec> SpecFromTransaction(const Transaction* tx, const std::vector<std::string>& created_dirs,
                                       const std::map<std::string, std::vector<KeyPatch>>* patches);

RevertResult Revert(const std::vector<RevertFile>& files, const std::vector<std::string>& created_dirs, bool force);

}  // namespace deck::configapply
