// The user's own environment: the variables and the PATH of the Environment
// key of the user's registry hive, and this program's start-at-login entry,
// with the journal that makes every change undoable. Each change first saves
// an entry naming the old state; only then is anything written, so no change
// exists without its way back.
//
// On Linux no program reads the hive, so each variable or PATH write is also
// published to the shells' start-up files and the graphical session
// (platform/userenv); a write that cannot be published is taken back and
// answered as an error, so "new terminals see it" stays true. The login entry
// is the XDG autostart file "kavra-deck.desktop".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace deck::sysenv {

// ---- variables and the user PATH ----

// The key under the user's hive that holds the variables.
inline constexpr std::string_view kEnvironmentKey = "Environment";
// The value of that key holding the user PATH.
inline constexpr std::string_view kPathValue = "Path";

struct LookupResult {
  std::string value;
  bool exists = false;
};
// The stored text (unexpanded) and whether the variable exists; a missing
// variable is no error.
Result<LookupResult> lookupEnvVar(std::string_view name);
// lookupEnvVar without the flag: the empty string for a missing variable.
Result<std::string> GetEnvVar(std::string_view name);
// Refuses names a shell cannot export (a name holding "=" would make the undo
// act on another variable) and values holding NUL. An empty value leaves the
// variable present and empty.
Result<void> SetEnvVar(std::string_view name, std::string_view value);
// A variable that does not exist is no error and journals nothing.
Result<void> DeleteEnvVar(std::string_view name);

// One user PATH entry as stored (surrounding blanks removed, %NAME%
// references unexpanded) and whether something exists at exactly that text.
struct PathEntry {
  std::string Dir;
  bool Exists = false;
};

// The user PATH in order, duplicates kept; a missing value is an empty PATH.
// Entries are separated by ":"; ";" (written by older builds) separates too.
Result<std::vector<PathEntry>> GetUserPath();
// Appends dir unless an entry names it already (compared exactly after
// trimming blanks and trailing "/": Linux folders differ by case), saving a
// path_add entry first. A dir holding ":", ";" or a control character is
// refused: it would be stored as two entries.
Result<void> AddToUserPath(std::string_view dir);
// Drops every entry naming dir (same comparison), saving a path_remove entry
// first; the kept entries are written trimmed, without empty ones. Nothing
// matched changes nothing.
Result<void> RemoveFromUserPath(std::string_view dir);
// text split on separator, trimmed, empty pieces dropped, order and
// duplicates kept; exists tests each piece as written (a relative one
// against the working folder).
std::vector<PathEntry> ParsePathEntries(std::string_view text, std::string_view separator);

// Makes the published files match the Environment key now: its string
// values, "Path" as the folders put in front of PATH. Every writer of the key
// calls it after writing.
Result<void> PublishUserEnvironment();

// Told after every change of a variable or the PATH, so running programs can
// reload their environment; nothing listens on Linux by default.
extern std::function<void()> BroadcastEnvironmentChange;

// ---- git, for the environment page ----

struct GitInfo {
  bool Installed = false;  // git is on the search path
  std::string Version;     // `git --version`, trimmed
  std::string UserName;    // `git config --global user.name`
  std::string UserEmail;   // `git config --global user.email`
};
// Never fails: a missing git or a failing command leaves fields empty.
Result<GitInfo> DetectGit();

// ---- the start-at-login entry ----

// The registry key the entry stands for; its texts name it.
inline constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

struct AutostartConfig {
  bool Enabled = false;  // a command with a non-empty executable is registered
  std::string Args;
  std::string Exe;
};

// "$XDG_CONFIG_HOME/autostart/kavra-deck.desktop" (~/.config when the
// variable is unset or relative).
std::string AutostartEntryPath();
// Registers exe with args. Each white-space-separated word of args becomes
// one Exec argument; args holding a control character are refused.
Result<void> EnableAutostart(std::string_view exe, std::string_view args);
// Nothing registered: no journal entry and no write.
Result<void> DisableAutostart();
Result<AutostartConfig> IsAutostartEnabled();
struct AutostartCommand {
  std::string exe;
  std::string args;
};
// Both empty when no file, a hidden entry, no Exec line or an unreadable file.
AutostartCommand readAutostartCommand();
// An Exec value (its string escapes already undone): the executable is the
// first word, quoted by the Desktop Entry rules or cut at the first blank;
// the arguments are the other words joined by one space. A quote never
// closed gives the text after it and no arguments.
AutostartCommand parseAutostartCommand(std::string_view command);

// The running program: /proc/self/exe without " (deleted)".
Result<std::string> CurrentExecutable();

// ---- the journal ----

// One undoable change; what OldValue and NewValue hold depends on Action.
struct RollbackEntry {
  std::string ID;
  std::string Action;  // env_set, env_delete, path_add, path_remove, autostart_enable, autostart_disable
  std::string OldValue;
  std::string NewValue;
  std::optional<bool> OldExists;  // left out of the file when not recorded
  std::string OldExePath;         // left out of the file when empty
  std::string Timestamp;          // RFC 3339 with the zone offset
};

// The folder of the entries: "rollback" in the data folder.
std::string rollbackDir();
// Gives the entry an id (a random UUID) and a timestamp when they are empty,
// then writes "<id>.json" (0600, in a 0700 folder) in one step. Only plain
// names are accepted as ids: an id is a file name.
Result<void> SaveRollback(RollbackEntry& entry);
// Every readable entry, newest first; equal timestamps in file-name order.
Result<std::vector<RollbackEntry>> ListRollbacks();
// Undoes one entry through the ordinary writers (so the undo is journalled
// in turn) and deletes its file; a failed undo keeps the file.
Result<void> ApplyRollback(std::string_view id);
// The undo of one record.
Result<void> applyRollbackAction(const RollbackEntry& entry);

// The writers the undo reaches, replaceable in tests, in this order.
extern std::function<Result<void>(std::string_view, std::string_view)> setEnvVarFn;
extern std::function<Result<void>(std::string_view)> deleteEnvVarFn;
extern std::function<Result<void>(std::string_view)> addToUserPathFn;
extern std::function<Result<void>(std::string_view)> removeFromUserPathFn;
extern std::function<Result<void>(std::string_view, std::string_view)> enableAutostartFn;
extern std::function<Result<void>()> disableAutostartFn;
// The running program, for undoing an autostart_disable that recorded no
// executable.
extern std::function<Result<std::string>()> currentExecutableFn;

// The JSON text of an entry file: two-space indent, keys in field order, no
// final line break.
std::string marshalRollbackEntry(const RollbackEntry& entry);

}  // namespace deck::sysenv
