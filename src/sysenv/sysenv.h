// The user's own environment variables (the Environment key of the user's
// registry hive) and the history that makes every change undoable. Each
// change first saves an entry naming the old value; only then is the
// variable written, so no change exists without its way back. On Linux no
// program reads the hive, so each write is also published to the shells'
// start-up files and the graphical session (platform/userenv); a write that
// cannot be published is taken back and answered as an error.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace deck::sysenv {

// One undoable change. An env_delete entry holds the variable's name in
// NewValue; an env_set entry holds "NAME=value"; path_add and path_remove
// entries hold the folder in NewValue and the whole old PATH in OldValue.
struct RollbackEntry {
  std::string ID;
  std::string Action;  // env_set, env_delete, path_add, path_remove, autostart_enable, autostart_disable
  std::string OldValue;
  std::string NewValue;
  std::optional<bool> OldExists;
  std::string OldExePath;
  std::string Timestamp;  // RFC 3339
};

// The key under the user's hive that holds the variables.
inline constexpr std::string_view kEnvironmentKey = "Environment";

// Refuses names a shell cannot export and values holding NUL.
Result<void> SetEnvVar(std::string_view name, std::string_view value);
// The empty string for a variable that does not exist.
Result<std::string> GetEnvVar(std::string_view name);
// Removes the variable, recording an env_delete entry; a variable that does
// not exist is no error.
Result<void> DeleteEnvVar(std::string_view name);

// The value of the key that holds the user PATH.
inline constexpr std::string_view kPathValue = "Path";

// One folder of the user PATH, as stored (variables unexpanded).
struct PathEntry {
  std::string Dir;
  bool Exists = false;  // whether the folder, expanded, is there
};

// The user PATH in order; a missing value is an empty PATH.
Result<std::vector<PathEntry>> GetUserPath();
// Appends dir to the user PATH unless an entry names it already (compared
// exactly, surrounding blanks and trailing "/" aside, as Linux compares
// folders), saving a path_add entry with the whole old PATH first. Entries
// are separated by ":" as Linux lists them.
Result<void> AddToUserPath(std::string_view dir);
// Drops every entry naming dir (trailing separators and case ignored),
// saving a path_remove entry with the whole old PATH first; nothing matched
// changes nothing. The change is published like every other.
Result<void> RemoveFromUserPath(std::string_view dir);

// Makes the published files match the Environment key now: its string
// values, "Path" as the folders put in front of PATH. Every writer of the key
// calls it after writing.
Result<void> PublishUserEnvironment();

// Every readable entry, newest first.
Result<std::vector<RollbackEntry>> ListRollbacks();
// Undoes one entry and deletes it.
Result<void> ApplyRollback(std::string_view id);

// Saves an entry (an ID and Timestamp are filled in when empty).
Result<RollbackEntry> SaveRollback(RollbackEntry entry);
// The folder of the entries: "rollback" in the data folder.
std::string RollbackDir();

// Told after every change of a variable, so running programs can reload
// their environment; nothing listens on Linux by default.
extern std::function<void()> BroadcastEnvironmentChange;

}  // namespace deck::sysenv
