// Pointing every installed tool at the configured endpoint: the two-step
// quick setup (preview, then confirm with the preview's ticket) and the
// "configure all" calls. Tools are written through the installer hooks.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/time.h"

namespace deck::app {

// What these calls need of the tool installers. Each is set once the
// installer manager exists; unset means it is absent.
struct ToolStatus {
  std::string name;
  bool installed = false;
  std::string version;
  std::string latestVersion;
  bool updateAvailable = false;
  std::string path;
};

struct InstallerHooks {
  // Every tool installer's detection, by tool id; a failed detection reports
  // the tool as not installed.
  std::function<Result<std::map<std::string, ToolStatus>>()> detectAll;
  // Installed tool ids in ascending byte order; unset: the installed tools of
  // detectAll.
  std::function<std::vector<std::string>()> installedToolIDs;
  std::function<Result<void>(const std::string& tool, const std::string& base_url, const std::string& key)>
      configureTool;
  // Failures only: tool id -> error text.
  std::function<std::map<std::string, std::string>(const std::string& model,
                                                   const std::map<std::string, std::string>& tool_models)>
      configureAllModels;
  // The base URL the tool's own configuration names now.
  std::function<std::string(const std::string& tool)> currentEndpoint;
  // Download bases of the portable Node and Bun runtimes (empty: the official
  // distribution) and manifest-only installs.
  std::function<void(const std::string& url)> setNodeDistBaseURL;
  std::function<void(const std::string& url)> setBunDistBaseURL;
  std::function<void(bool manifest_only)> setManifestOnly;
};
InstallerHooks& Installers();

// The installed tool ids in ascending byte order (empty without an installer).
std::vector<std::string> InstalledToolIDs();

// Base URL a tool is given for an endpoint (installer::ToolEndpoint):
// trailing slashes removed; codex, nullclaw and picoclaw end in "/v1",
// every other tool does not.
std::string ToolEndpoint(std::string_view tool, std::string_view url);

struct QuickSetupRow {
  std::string Tool;
  std::string CurrentEndpoint;
  std::string TargetEndpoint;
  bool AlreadyTarget = false;
};

struct QuickSetupPreview {
  bool Ready = false;
  std::vector<std::string> Blockers;
  std::string Model;
  std::string Endpoint;
  std::vector<QuickSetupRow> Rows;
};
nlohmann::ordered_json ToJSON(const QuickSetupPreview& p);

std::string quickSetupKey(const std::string& model, const std::string& endpoint, const std::string& key,
                          const std::vector<std::string>& tools);

// Test seam for the ticket clock; empty restores the system clock.
void SetQuickSetupClockForTest(std::function<Time()> now);

QuickSetupPreview PreviewQuickSetup(const std::string& model);
std::map<std::string, std::string> QuickSetup(const std::string& model);
std::map<std::string, std::string> ConfigureAllProxy();
std::map<std::string, std::string> ConfigureAllToolsRelay();

// Fails with "快照服务不可用,为安全起见未改配置" without a snapshot store;
// else keeps the tool's first copy and takes a "pre-connect" snapshot.
Result<void> snapshotBeforeOverwrite(const std::string& tool);

}  // namespace deck::app
