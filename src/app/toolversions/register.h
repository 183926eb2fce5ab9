// The tool version area: installed and latest versions of the package tools,
// the release notes in between and the skipped versions, from one service
// made on first use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/bindings.h"
#include "toolversions/toolversions.h"

namespace deck::app {

Result<void> RegisterToolVersionsBindings(bind::BindingTable& table);

inline constexpr std::string_view kToolVersionsNotReady = "版本管理未初始化";

// The process-wide service, made on the first call with the installer
// manager; null for the life of the process when there was none then.
toolversions::Service* toolVersions();

// Running sessions of a tool in the live-session watcher; 0 without one.
int runningSessionsOf(const std::string& tool);

toolversions::Report GetToolVersionReport(const std::string& tool, bool refresh);
std::vector<toolversions::Report> GetToolVersionSummaries();
Result<void> SkipToolVersion(const std::string& tool, const std::string& version);

}  // namespace deck::app
