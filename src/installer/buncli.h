// What the installers ask of Bun and of other programs they run: one
// wrapper for each use of Bun's command line, and the replaceable
// operations (run a program, read a version, search PATH, the home folder)
// the installers and the install-plan glue reach the machine through.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace deck::installer {

enum class BunUse {
  kVersion,      // --version                          20 s (the start check retries with 60 s)
  kInstall,      // install -g <pkg>[@latest|@version]  300 s, managed Node environment
  kAddOpenClaw,  // add -g --trust openclaw@latest      300 s, managed Node environment
  kRemove,       // uninstall -g <pkg>                  300 s
  kListGlobal,   // pm ls -g                            5 s
  kRunScript,    // <script> --version                  3 s
};

struct BunRun {
  std::string output;  // standard output and error together
  std::optional<Error> err;
};

// The arguments of the use, then `args` (package name, script path).
std::vector<std::string> bunArgs(BunUse use, const std::vector<std::string>& args);
std::chrono::milliseconds bunLimit(BunUse use);
// Installs pass through ManagedNodeEnv; removals and version runs inherit
// the environment unchanged.
bool bunUsesManagedEnv(BunUse use);
BunRun runBun(const Context& ctx, const std::string& bun, BunUse use, const std::vector<std::string>& args);
// One hidden run bounded by the context and the limit (0: none), with the
// inherited environment or the managed Node one; the combined output and
// what went wrong, if anything.
BunRun runProgram(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                  std::chrono::milliseconds limit, bool managed_env);
// The same with the child's whole environment given (nullopt inherits ours).
BunRun runProgramEnv(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                     std::chrono::milliseconds limit, std::optional<std::vector<std::string>> env);
// This process's environment as NAME=value entries.
std::vector<std::string> currentEnv();

// Runs a program with the environment through ManagedNodeEnv: the combined
// output, and an error for a failed start, a non-zero exit or the end of
// the context.
using RunCmdFn = std::function<Result<std::string>(const Context&, const std::string& program,
                                                   const std::vector<std::string>& args)>;
extern RunCmdFn runCmd;
// The version the executable prints for --version within 10 s, or "".
extern std::function<std::string(const Context&, const std::string& exe)> versionOf;
extern std::function<Result<std::string>(std::string_view name)> lookPath;
extern std::function<Result<std::string>()> userHomeDir;

// The first run of three dot-separated numbers, or "unknown".
std::string extractVersion(std::string_view output);

// "bun", "npm", "native" or "unknown": where an executable was installed from.
std::string ClassifyOrigin(std::string_view path);

}  // namespace deck::installer
