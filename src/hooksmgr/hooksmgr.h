// The hooks section of the coding agent's user settings file as a flat list
// of handlers, with adding, removing and one backup copy per file.
//
// Two families: the file operations read plain JSON only and write back only
// the event they changed through the format-keeping patcher (the rest of the
// file stays byte for byte); the byte operations work on content in memory,
// accept comments and change only the hooks value through the same patcher. Members this package does not know, and known
// members whose values it cannot read, are carried through verbatim. The
// command guard's handler (marked "_kavra": "kavra-bashguard") is reported
// as managed and never removed. No lock here: callers that rewrite the file
// hold the settings lock around snapshot and change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/rawjson.h"

namespace deck::hooksmgr {

inline constexpr std::string_view kManagedMarker = "kavra-bashguard";
inline constexpr std::string_view kBackupSuffix = ".deck-hooks-backup";

// One handler of the hooks section, of any type.
struct Entry {
  std::string Event;
  std::string Matcher;  // empty for a group without one
  std::string Command;
  std::vector<std::string> Args;
  bool Async = false;
  int64_t Timeout = 0;  // seconds; 0 = not set
  bool Managed = false;  // the guard's handler; ignored when adding
};

// Which handlers to remove. Args absent means any arguments; present (even
// empty) means exactly these.
struct Key {
  std::string Event;
  std::string Matcher;
  std::string Command;
  std::optional<std::vector<std::string>> Args;
};

// Sentinel of the refusal to remove the guard's handler.
const Error& ErrManagedHook();

// The event names the editor offers (a menu; any name is accepted).
std::vector<std::string> EventNames();

// The settings path with the backup suffix.
std::string BackupPath(std::string_view settings_path);

Result<std::vector<Entry>> List(const std::string& path);
// Args empty: the handler gets no args member.
Result<void> Add(const std::string& path, const std::string& event, const std::string& matcher,
                 const std::string& command, const std::vector<std::string>& args, bool async, int64_t timeout);
Result<void> Remove(const std::string& path, const std::string& event, const std::string& matcher,
                    const std::string& command, const std::optional<std::vector<std::string>>& args);
// Copies the file's bytes to the backup; a missing file is nothing to do.
Result<void> Snapshot(const std::string& path);
// Puts the backup's hooks value back into the current file, leaving every
// other member as it is now; the backup stays.
Result<void> Restore(const std::string& path);

// The whole-file form of a settings document shared by the writers that
// rewrite the file: objects' members in byte order of their names (the last
// of duplicates kept), two-space indent, <, > and & escaped, no final line
// feed; numbers keep the text they were read with.
std::string EncodeSettings(const json::Value& doc);
// The permission bits a rewrite of path keeps: the file's own, 0600 for a
// new file (it holds API keys).
uint32_t SettingsMode(const std::string& path);

Result<std::vector<Entry>> RenderList(std::string_view content);
Result<std::string> RenderAdd(std::string_view content, const std::vector<Entry>& entries);
Result<std::string> RenderRemove(std::string_view content, const std::vector<Key>& keys);

}  // namespace deck::hooksmgr
