// How a launched tool is found and what it starts with: the PATH folders put
// in front for it, the launch script a terminal runs, and its environment.
// The user's connect variables live in the user's registry hive; a terminal
// started from here must see them even when this process started before the
// connection was made.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace deck::app {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The upstream proxy variables a launch script sets: those of the current
// proxy setting, without credentials (see proxyEnvAdditions).
extern std::function<EnvPairs()> launchProxyVars;

// The full path of a command: the ordinary PATH search, then the folders
// tools are known to install into.
Result<std::string> lookPathFresh(std::string_view name);

// Folders to put in front of PATH for program: the portable Node folder
// when it holds a node the program may run on, the folder of the program's
// resolved path, the known tool folders and the user PATH folders that
// exist, leaving out those already on PATH and those a script line could not
// carry safely.
std::vector<std::string> launchPathAdditions(std::string_view program);

// The variables of the user's Environment key (Path aside), read now.
EnvPairs hiveConnectEnv();

// Writes "launch-<nanoseconds>.sh" into the launch folder of the data folder
// (0700; scripts older than a day are removed first) and returns its path.
// The script sets PATH, the proxy and connect variables, says what it
// launches and runs the command line. Each `carried` name is set from its
// copy under carriedName (the login shell's profile may have replaced the
// name itself), so its value never appears in the script.
Result<std::string> writeLaunchScript(const std::vector<std::string>& additions, std::string_view command_line,
                                      const std::vector<std::string>& carried = {});
// Where a carried variable's value waits in the terminal's environment.
std::string carriedName(std::string_view name);
// The "K=V" entries of child_env over env (same names replaced), each also
// under its carriedName; `names` gets the names carried.
std::vector<std::string> carriedEnv(std::vector<std::string> env, const std::vector<std::string>& child_env,
                                    std::vector<std::string>* names);
// The folder the launch scripts go in.
std::string launchScriptDir();

// This process's environment ("K=V" entries) with the PATH additions for
// program, the user's connect variables from the hive (each replacing an
// entry of the same name), the managed Node variables (portable Node first
// on PATH, npm cache, registry mirror) where the program may run on it, and
// the proxy variables.
std::vector<std::string> launchChildEnv(std::string_view program);

// A word quoted for bash: 'text' with each ' written as '\''.
std::string ShellQuote(std::string_view s);

}  // namespace deck::app
