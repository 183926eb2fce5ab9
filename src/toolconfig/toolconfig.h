// The one table of the coding tools' main configuration files: for each of
// eleven tools the file, its language and the text offered when it is
// missing. Whole-file reads and writes of those files go through here; single
// keys are edited by cfgedit, which only learns the path from this table.
//
// Paths are resolved anew on every call (variables and files created later
// change the answer), so nothing here holds state but the write hook.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "bind/bind.h"

namespace deck::toolconfig {

// The table's ids in the order the long unknown-tool message lists them.
inline constexpr std::array<std::string_view, 11> kToolIDs = {
    "quarn", "claude", "codex", "gemini", "antigravity", "opencode",
    "aider", "picoclaw", "nullclaw", "zeroclaw", "openclaw"};

struct ToolConfigInfo {
  std::string tool{};
  std::string path{};
  bool exists = false;
  std::string language{};  // "json", "toml" or "yaml"; an opencode.jsonc still reads "json"
  std::string content{};   // the bytes unchanged, or the default template when missing

  static constexpr std::string_view kTsName = "ToolConfigInfo";
  static constexpr auto Fields() {
    using P = ToolConfigInfo;
    return std::tuple{bind::Field("tool", &P::tool), bind::Field("path", &P::path), bind::Field("exists", &P::exists),
                      bind::Field("language", &P::language), bind::Field("content", &P::content)};
  }
};

// Where a claw-family tool keeps its file under some home folder.
struct HomeConfigLocation {
  std::string_view Dir;
  std::string_view File;
};
const std::map<std::string, HomeConfigLocation, std::less<>>& homeConfigLocations();

// The text ReadConfig offers for a missing file; empty for an id outside the table.
std::string_view DefaultTemplate(std::string_view tool);
// The row's language; empty for an id outside the table.
std::string_view Language(std::string_view tool);

// "unknown tool: %s, expected: <the eleven ids>" for an id outside the table.
Result<std::string> GetConfigPath(std::string_view tool);
Result<ToolConfigInfo> ReadConfig(std::string_view tool);
// Creates the folder (0755), replaces the file atomically through any links
// (0600 for a new file, an existing file's mode kept), then calls the hook.
// The text is not checked.
Result<void> WriteConfig(std::string_view tool, std::string_view content);
std::map<std::string, std::string> GetAllConfigPaths();
// Creates the folder of the tool's resolved file and shows it in the
// desktop's file manager without waiting for it.
Result<void> OpenConfigDirectory(std::string_view tool);

// home/<Dir>/<File> and true for a claw-family id; empty and false otherwise.
std::pair<std::string, bool> HomeConfigPath(std::string_view home, std::string_view tool);
// The first non-empty candidate that is a regular file (found), else the
// first non-empty one (not found), else empty.
std::pair<std::string, bool> ProbeConfigPath(const std::vector<std::string>& candidates);

struct WriteTarget {
  std::string path;    // the resolved OpenCode file
  std::string target;  // the file a write lands in (links followed), else path
  bool isLink = false; // whether path itself is a symbolic link
};
WriteTarget OpenCodeWriteTarget();

// Called with (tool id, path) after every successful WriteConfig, on the
// writer's thread; the container points it at the drift watcher once that
// runs, so the program's own writes are not reported as outside edits.
using WrittenHook = std::function<void(const std::string& tool, const std::string& path)>;
void SetOnConfigWritten(WrittenHook hook);

}  // namespace deck::toolconfig
