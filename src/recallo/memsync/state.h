// How far the sync has read each transcript file, one JSON file per memory
// server user in the memory data folder. Only the Syncer touches a state,
// under its run lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace deck::recallo::memsync {

inline constexpr size_t kUploadedIDsKept = 256;

struct FileState {
  std::string Path;
  int64_t Offset = 0;  // just past a line feed, or 0
  int64_t Size = 0;
  std::string ConversationID;
  std::optional<std::string> Project;
  bool Resolved = false;
  bool Deleted = false;
  bool Ignored = false;
  std::string LastMessageID;             // Gemini files only
  std::vector<std::string> UploadedIDs;  // Gemini files only, oldest first

  bool Uploaded(std::string_view id) const;
  // Appends, keeps the last 256, and takes the last id as LastMessageID.
  void NoteUploaded(const std::vector<std::string>& ids);
  bool operator==(const FileState&) const = default;
};

struct SyncState {
  int Version = 1;
  std::map<std::string, FileState> Files;  // by stateKey

  // The entry of a path, made when missing with the file name (less its
  // extension) as the conversation.
  FileState& Entry(std::string_view path);
  FileState* Lookup(std::string_view path);
  // The distinct project keys of every entry, in byte order.
  std::vector<std::string> Projects() const;
  // Every file read again from the start.
  void ResetOffsets();
};

// The path cleaned. Paths are case-sensitive here, so two files that differ
// only in case keep two entries.
std::string stateKey(std::string_view path);
// "sync-state.json" for "local" or no user, else "sync-state-<user>.json"
// with every character outside letters, digits, _ . - as "_".
std::string syncStateFileName(std::string_view user_id);

nlohmann::ordered_json ToJSON(const SyncState& s);

// A missing file or one that does not parse: the empty state. Another read
// failure is returned.
Result<SyncState> LoadSyncState(std::string_view dir, std::string_view user_id);
// Two-space JSON, mode 0600, replaced whole.
Result<void> SaveSyncState(std::string_view dir, std::string_view user_id, SyncState state);

}  // namespace deck::recallo::memsync
