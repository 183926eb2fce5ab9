// The one object through which the rest of the program detects, installs,
// updates, removes and configures the core tools. It adds only the rules
// across tools: which ids exist, the guards against installing a tool that
// is not released or already current, the runtimes a tool needs before its
// install, which installers take download overrides from the manifest, and
// the fixed order of the operations on all tools. Each tool's installer
// joins the map when it exists; until then its id answers as unknown.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "installer/installer.h"
#include "installer/pkgupdate.h"
#include "installer/planned.h"
#include "installer/runtime.h"
#include "toolmanifest/manifest.h"

namespace deck::installer {

// The core tools in the order the operations on all tools walk them.
const std::vector<std::string>& ToolOrder();

// This machine's key in a manifest's platform table: "linux/amd64".
std::string PlatformKey();

class Manager {
 public:
  using InstallerMap = std::map<std::string, std::shared_ptr<ToolInstaller>>;

  // The installers by tool id, fixed from here on.
  explicit Manager(InstallerMap installers = {});

  // Every installer's detection; a failed one reports the tool not installed.
  std::map<std::string, ToolStatus> DetectAll(const Context& ctx);
  Result<InstallResult> InstallTool(const Context& ctx, const std::string& id);
  std::vector<InstallResult> InstallAll(const Context& ctx);
  // The package tools through UpdateToolTo (latest), the others through
  // their installer's Update.
  Result<InstallResult> UpdateTool(const Context& ctx, const std::string& id);
  std::vector<InstallResult> UpdateAll(const Context& ctx);
  Result<InstallResult> UninstallTool(const Context& ctx, const std::string& id);
  std::vector<InstallResult> UninstallAll(const Context& ctx);
  // The endpoint exactly as given.
  Result<void> ConfigureTool(const Context& ctx, const std::string& id, const std::string& endpoint,
                             const std::string& key);
  // Every installed tool, each in its own endpoint form; failures only.
  std::map<std::string, Error> ConfigureAllProxy(const Context& ctx, const std::string& endpoint,
                                                 const std::string& key);
  // Every installed model-configurable tool: its own model when the map
  // gives a non-empty one, else the default; an empty choice skips the tool.
  std::map<std::string, Error> ConfigureAllModels(const Context& ctx, const std::string& default_model,
                                                  const std::map<std::string, std::string>& per_tool);

  // Stores the manifest and gives each manifest-aware installer the asset of
  // `platform` (or clears its overrides). A null manifest changes nothing.
  void SetManifest(toolmanifest::ManifestPtr manifest, const std::string& platform = PlatformKey());
  toolmanifest::ManifestPtr CurrentManifest() const;
  void SetProgressCallback(const std::string& id, ProgressFn fn);

  // Package updates (pkgupdate.cpp). An empty version means the latest.
  Result<UpdatePlan> PlanUpdate(const Context& ctx, const std::string& id, const std::string& version);
  // Every outcome is a result, a failed plan included; never an error.
  Result<InstallResult> UpdateToolTo(const Context& ctx, const std::string& id, const std::string& version);

  // Runtimes of the tools (runtime.cpp).
  DepCheckResult CheckDependencies(const Context& ctx);
  Result<std::vector<DepInstallResult>> EnsureToolDependencies(const Context& ctx, const std::string& id);
  DepInstallResult InstallDependencyWithProgress(const Context& ctx, const std::string& runtime_id,
                                                 const ProgressFn& progress);
  DepInstallResult InstallDependency(const Context& ctx, const std::string& runtime_id) {
    return InstallDependencyWithProgress(ctx, runtime_id, nullptr);
  }

  // Install plans (planned.cpp): a probed plan for the plan-capable
  // installers while the install chain is on, else the installer's own
  // Install as the one route. The preview takes no lock.
  Result<Prepared> PreparePlan(const Context& ctx, const std::string& id);
  Result<PlanPreview> PreviewPlan(const Context& ctx, const std::string& id);
  Prepared legacyPlan(const std::string& id, ToolInstaller& inst);
  Prepared quarnLegacyPlan(ToolInstaller& inst);
  // Replaces the shared Node and Bun handles (a plan's own holder of both).
  void useRuntimes(std::shared_ptr<NodeRuntime> node, std::shared_ptr<BunRuntime> bun);

  std::shared_ptr<BunRuntime> GetRuntime() const { return runtime_; }
  std::shared_ptr<NodeRuntime> GetNodeRuntime() const { return nodeRuntime_; }
  bool Has(const std::string& id) const { return installers_.count(id) > 0; }

 private:
  ToolInstaller* find(const std::string& id) const;

  mutable std::mutex mu_;
  const InstallerMap installers_;
  std::shared_ptr<BunRuntime> runtime_;
  std::shared_ptr<NodeRuntime> nodeRuntime_;
  toolmanifest::ManifestPtr manifest_;
};

// The manager with every installer this build has.
std::unique_ptr<Manager> NewManager();

// "未知工具（unknown tool）: <id>，可选值: ..." listing the core tools.
Error UnknownToolError(std::string_view id);

}  // namespace deck::installer
