// How the agent will run a command hook on this machine: the environment
// record every check asks its questions through (so a test can hand in a
// made-up machine), the shells found, a command-line splitter that knows
// shell quoting, and the path placeholders the agent fills in.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"

namespace deck::hookstudio {

struct Env {
  std::string GOOS;
  std::string ExePath;
  std::string Home;
  // Any of the three may be empty: then nothing is found.
  std::function<Result<std::string>(std::string_view name)> LookPath;
  std::function<Result<FileInfo>(std::string_view path)> Stat;
  std::function<std::string(std::string_view name)> Getenv;

  // A file (not a folder) is there.
  bool exists(std::string_view path) const;
  // The program found on PATH, or empty.
  std::string look(std::string_view name) const;
  std::string GitBash() const;
  std::string PowerShell() const;
};

// This machine: PATH search, file status and the process environment.
Env MachineEnv(std::string exePath, std::string home);

// Words of a command line under shell quoting; ";", "|" and "&" are words
// of their own. Redirections are not interpreted.
std::vector<std::string> splitCommand(std::string_view line);

using PlaceholderValues = std::map<std::string, std::string, std::less<>>;

// Braced tokens of the placeholders written outside quotes (bare forms count).
std::vector<std::string> unquotedPlaceholders(std::string_view text);
// The bare forms ("$NAME") present.
std::vector<std::string> barePlaceholders(std::string_view text);
bool hasPlaceholder(std::string_view text);
std::string substituteBraced(std::string_view text, const PlaceholderValues& values);
std::string substitutePlaceholders(std::string_view text, const PlaceholderValues& values);
std::string replaceDollarIdent(std::string_view text, std::string_view name, std::string_view value);
// "${CLAUDE_X}" becomes PowerShell's "${env:CLAUDE_X}".
std::string rewritePSPlaceholders(std::string_view text);

enum PathKind { kBareName = 0, kAbsolutePath = 1, kRelativePath = 2 };
PathKind execPathKind(std::string_view path);
std::string expandHome(std::string_view path, std::string_view home);

// Lexical cleaning by the rules of the named system: on "windows" forward
// slashes become backslashes; elsewhere POSIX rules. Empty stays empty.
std::string cleanPathFor(std::string_view goos, std::string_view path);

}  // namespace deck::hookstudio
