// The program's own portable Node.js and npm cache: where they live, and the
// environment that makes a child process find them first and use the chosen
// npm registry mirror. Nothing here creates a folder; the installers do.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace deck::runtimepaths {

// <roaming app-data>/kavra-deck/runtime: APPDATA when set, else
// XDG_CONFIG_HOME, else ~/.config; the home folder's error when it is needed
// and unknown.
Result<std::string> RuntimeBaseDir();
Result<std::string> PortableNodeDir();
// "bin" in PortableNodeDir: node and npm, the folder put on PATH.
Result<std::string> PortableNodeBinDir();
Result<std::string> PortableNodeExe();
Result<std::string> ManagedNpmCacheDir();

// The process-wide npm registry mirror (empty: the official registry).
void SetNpmRegistry(std::string_view address);
std::string NpmRegistry();

// NAME=value entries for a child: the portable Node in front of PATH and
// the managed npm cache when that Node's bin folder exists, and the registry mirror when
// one is set.
std::vector<std::string> ManagedNodeEnv(std::vector<std::string> env);

// Internal, exposed for tests.
std::vector<std::string> injectNodePath(const std::vector<std::string>& env, std::string_view dir);
std::vector<std::string> setEnvVar(const std::vector<std::string>& env, std::string_view name, std::string_view value);

}  // namespace deck::runtimepaths
