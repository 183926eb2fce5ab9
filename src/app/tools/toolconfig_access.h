// What the configuration engine's front-end methods need of the tool
// configuration file table (where each tool keeps its main file, reading and
// writing it). Start-up points the functions at the table of toolconfig;
// while they are empty (command-line modes, some tests) the calls that need
// them fail with kToolConfigsMissing.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "toolconfig/toolconfig.h"

namespace deck::app {

inline constexpr std::string_view kToolConfigsMissing = "tool configuration definitions not available";

using ToolConfigInfo = toolconfig::ToolConfigInfo;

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
  // written path, for writers other than the table (whose own hook the
  // container points at the drift watcher).
  std::function<void(const std::string& tool, const std::string& path)> AfterWrite;
};

// Process-wide; set once at start-up, before the front-end can call.
ToolConfigAccess& ToolConfigs();

// Fills the unset functions of ToolConfigs() with the tool configuration file table. Called
// once at start-up; functions already set (tests' fakes) are kept.
void UseKnownToolConfigFiles();

Result<std::string> GetToolConfigPath(const std::string& tool);
Result<ToolConfigInfo> ReadToolConfig(const std::string& tool);
Result<void> WriteToolConfig(const std::string& tool, const std::string& content);

}  // namespace deck::app
