// The user's environment as Linux programs started outside this one see it.
//
// Nothing on Linux reads the user's registry hive, so every variable and PATH
// folder kept there is also published where new processes pick them up:
//   - "env.sh" in the data folder: POSIX exports, sourced by one marked line
//     in ~/.profile and ~/.bashrc (and ~/.zshrc when the user has one), so
//     new terminals and login shells see them;
//   - "$XDG_CONFIG_HOME/environment.d/60-kavra-deck.conf": systemd's format,
//     read by the user's service manager when a graphical session starts.
// With nothing left to publish the files go and the marked lines are taken
// out again, leaving the start-up files as they were, byte for byte.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace deck::platform::userenv {

using Vars = std::vector<std::pair<std::string, std::string>>;

// A name every POSIX shell can export: a letter or "_", then letters,
// digits and "_".
bool ExportableName(std::string_view name);

// A word quoted for a POSIX shell: 'text' with each ' written as '\''.
std::string ShellQuote(std::string_view s);

// The text of env.sh: vars exported in order (names that cannot be exported
// and values holding NUL are left out), then the folders put in front of
// $PATH, the first one first, each only when PATH lacks it so sourcing twice
// changes nothing.
std::string ScriptText(const Vars& vars, const std::vector<std::string>& path);
// The same for environment.d. systemd refuses empty values, so variables
// without a value are left out there.
std::string SessionText(const Vars& vars, const std::vector<std::string>& path);

// The line that sources script (a path under home is written relative to
// $HOME), ending with the mark that finds it again.
std::string SourceLine(std::string_view home, std::string_view script);
// text holding exactly one marked line: line. A present marked line is
// replaced where it stands, others are dropped; without one, line is
// appended (after a line break when text lacks a final one).
std::string WithSourceLine(std::string_view text, std::string_view line);
// text without marked lines; undoes WithSourceLine exactly.
std::string WithoutSourceLine(std::string_view text);

// "<data folder>/env.sh".
std::string ScriptPath();
// "$XDG_CONFIG_HOME/environment.d/60-kavra-deck.conf" (~/.config when the
// variable is unset or relative).
Result<std::string> SessionPath();
// Where the start-up files' first copies go: "shell-backups" in the data
// folder, "<name>.orig" for a file that existed, "<name>.absent" for one this
// program created.
std::string BackupDir();

// Makes the files above match vars and the PATH folders (absolute folders
// only; others are skipped). Start-up files are written through the
// crash-safe writer, keeping their permission bits, through symbolic links
// to their targets; each is copied to BackupDir the first time it changes.
// One publication at a time in this process.
Result<void> Publish(const Vars& vars, const std::vector<std::string>& path);

}  // namespace deck::platform::userenv
