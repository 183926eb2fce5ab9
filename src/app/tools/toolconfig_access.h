// What the configuration engine's front-end methods need of the tool
// configuration definitions (where each tool keeps its main file, reading
// and writing it). Those definitions belong to the tool configuration models;
// until they are wired in, the functions are empty and the calls that need
// them fail with kToolConfigsMissing.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace deck::app {

inline constexpr std::string_view kToolConfigsMissing = "tool configuration definitions not available";

struct ToolConfigInfo {
  std::string tool;
  std::string path;
  bool exists = false;
  std::string language;  // "json", "toml" or "yaml"
  std::string content;   // the file's text, or the tool's template when missing
};

struct ToolConfigAccess {
  std::function<Result<std::string>(const std::string& tool)> GetConfigPath;
  std::function<Result<ToolConfigInfo>(const std::string& tool)> ReadConfig;
  std::function<Result<void>(const std::string& tool, const std::string& content)> WriteConfig;
  // Tool id -> main configuration file of every row of the definitions.
  std::function<std::map<std::string, std::string>()> GetAllConfigPaths;
  // OpenCode's configured file, the real file behind it and whether the
  // path itself is a link.
  struct WriteTarget {
    std::string path, resolved;
    bool isLink = false;
  };
  std::function<WriteTarget()> OpenCodeWriteTarget;
  // Called after each successful WriteToolConfig with the tool id and the
  // written path; the container points it at the drift watcher.
  std::function<void(const std::string& tool, const std::string& path)> AfterWrite;
};

// Process-wide; set once at start-up, before the front-end can call.
ToolConfigAccess& ToolConfigs();

// Fills the unset functions of ToolConfigs() with plain file access over the rows of
// AllConfigPaths(): a missing file reads as not existing with empty content, a write creates
// the folder and replaces the file atomically (0600 for a new file). Called once at start-up;
// functions the tool configuration models set themselves are kept.
void UseKnownToolConfigFiles();

Result<std::string> GetToolConfigPath(const std::string& tool);
Result<ToolConfigInfo> ReadToolConfig(const std::string& tool);
Result<void> WriteToolConfig(const std::string& tool, const std::string& content);

}  // namespace deck::app
