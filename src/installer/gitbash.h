// Where Git for Windows keeps bash.exe and git.exe, for the variable that
// tells Claude Code where Git Bash is. The search takes its outside world
// (path search, file test, environment) as functions so that other views of
// a machine can be searched; on any system but Windows it finds nothing.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace deck::installer {

struct GitLocation {
  std::string BashPath;
  std::string GitPath;
  std::string Root;
  bool OnPath = false;
};

using LookPathFn = std::function<Result<std::string>(std::string_view name)>;
using FileTestFn = std::function<bool(std::string_view path)>;
using EnvFn = std::function<std::string(std::string_view name)>;

// Any function may be empty: no path search, every file missing, every
// variable empty.
GitLocation LocateGit(std::string_view goos, const LookPathFn& look, const FileTestFn& is_file, const EnvFn& env);
// LocateGit for this build's system, which is not Windows: empty.
GitLocation DetectGit();
struct GitBash {
  std::string BashPath;
  bool OnPath = false;
};
GitBash DetectGitBash();

struct GitBashSetting {
  std::string value;
  bool set = false;
};
// The configured path while it exists; else the detected one unless the
// caller suppresses it; else nothing to set.
GitBashSetting GitBashPathSetting(std::string_view detected, bool suppress, std::string_view configured,
                                  const FileTestFn& is_file);

}  // namespace deck::installer
