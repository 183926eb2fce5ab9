// Opening a core coding tool in a new terminal window of the user's desktop,
// in a chosen working folder, with the gateway and proxy variables in place.
// Every outside step (home folder, lookup, probe, spawner, preference) is a
// replaceable function so that tests can record what would be started.
//
// Errors begin with a code word the page reads: "not-found:", "broken-bin:",
// "bad-cwd:" or "spawn:".
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/process/process.h"

namespace deck::app {

struct toolLaunchSpec {
  std::string Bin;
  std::vector<std::string> Args;  // added when permission prompts are skipped
};

const std::map<std::string, toolLaunchSpec>& launchTable();
// Tools whose installed launcher is checked for damage before each launch.
const std::set<std::string>& probedLaunchTools();

// Replaceable dependencies.
extern std::function<Result<std::string>()> launchHomeDir;
extern std::function<Result<std::string>(std::string_view name)> launchLookPath;
extern std::function<std::string(std::string_view bin)> launchProbeBrokenShim;
extern std::function<Result<void>(std::string_view command_line, std::string_view cwd)> launchSpawnTerminal;
extern std::function<bool()> launchSkipPermissions;
// The Quarn launcher (bindings_quarn.h): found on PATH or in a source
// checkout, started with the gateway credentials in its environment.
extern std::function<Result<void>(std::string_view cwd)> LaunchQuarnInTerminal;
// Looks a terminal program up and starts it detached; replaceable so tests
// record the command instead of opening windows.
extern std::function<Result<std::string>(std::string_view name)> terminalLookPath;
extern std::function<Result<int>(const platform::process::Command& cmd)> terminalStart;

Result<void> LaunchToolInTerminal(std::string_view tool);
Result<void> LaunchToolInTerminalAt(std::string_view tool, std::string_view cwd);
Result<void> LaunchToolInTerminalInteractive(std::string_view tool, std::string_view cwd);

std::string launchDefaultCwd();
Result<void> validateLaunchCwd(std::string_view os, std::string_view cwd);
std::string launchCommand(std::string_view bin, const std::vector<std::string>& args, bool skip);
Result<void> spawnToolTerminal(std::string_view command_line, std::string_view cwd);
std::string probeBrokenShim(std::string_view bin);
// What the terminal's shell runs: a launch script when PATH additions, proxy
// or connect variables or `carried` names apply, else an echo of the command
// and the command.
std::string linuxLaunchPayload(std::string_view command_line, const std::vector<std::string>& carried = {});
// Tries $TERMINAL, x-terminal-emulator, gnome-terminal, konsole and xterm in
// this order, each running bash -lc '<payload>; exec bash'.
// When none of them is installed, the error names them all (see
// noTerminalError) rather than the last failed lookup.
// `child_env` ("K=V") reaches the tool through the environment only, never
// through the command text; see carriedEnv.
Result<void> launchLinuxTerminal(std::string_view command_line, std::string_view cwd,
                                 const std::vector<std::string>& child_env = {});
// "spawn:" and, in Chinese and English, $TERMINAL (with its value, or that it
// is unset) and the programs tried.
Error noTerminalError(std::string_view terminal);

}  // namespace deck::app
