// The glue between the installer manager and the install-plan engine: the
// interface of the installers the engine drives (Claude Code, Codex, Gemini
// CLI), the machine probe a plan is built from, one install per tool at a
// time, the strategies of a plan wired to the manager's Node and Bun, and
// the synchronous install and uninstall these installers offer the manager.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "installer/installer.h"
#include "installer/probe.h"
#include "installer/runtime.h"
#include "installplan/controller.h"
#include "installplan/deps.h"
#include "installplan/errors.h"
#include "installplan/plan.h"
#include "installplan/runner.h"

namespace deck::installer {

// An installer the install-plan engine can drive.
class plannedTool : public ToolInstaller {
 public:
  virtual Result<std::string> execPath() = 0;
  virtual Result<InstallResult> installViaBun(const Context& ctx) = 0;
  virtual bool isNativePath(const std::string& path) const = 0;
  virtual installplan::ToolSpec planSpec() = 0;
  virtual Result<InstallResult> uninstallViaBun(const Context& ctx) = 0;
};

// A Chinese and an English text, told at each step of a long install.
using StageSink = std::function<void(const std::string& zh, const std::string& en)>;
Context WithStageSink(const Context& ctx, StageSink sink);
// The sink the context carries, or null.
const StageSink* stageSinkFrom(const Context& ctx);

// The probe of download sources; replaceable so tests need no network.
using ProbeFn = std::function<std::vector<SourceProbe>(const Context&, const std::vector<ProbeTarget>&)>;
extern ProbeFn probeSourcesFn;

// The targets of the table of sources for this spec, in their fixed order.
std::vector<ProbeTarget> probeTargets(const installplan::ToolSpec& spec);
installplan::Reach ReachOf(bool ok);
installplan::Reach eitherReach(const installplan::Reach& a, const installplan::Reach& b);
// Never fails: an unreachable source is "no", one not probed stays empty.
installplan::Env probeEnv(const Context& ctx, const installplan::Deps& deps, NodeRuntime* node, BunRuntime* bun,
                          const installplan::ToolSpec& spec);

// A plan ready to run, holding the tool's install lock until Release; the
// same record the run controller's builder hands over.
using Prepared = installplan::Prepared;

struct PlanPreview {
  std::string Tool;
  installplan::Plan Plan;
  bool SelfUpdates = false;
};
void to_json(nlohmann::ordered_json& j, const PlanPreview& p);

// Class unavailable: "这个工具正在安装" / "另一个安装还没结束。…".
installplan::Error errToolBusy();
// The unlock function, or nullopt when the tool's lock is held.
std::optional<std::function<void()>> lockTool(const std::string& tool);

Result<Prepared> preparePlan(const Context& ctx, plannedTool& inst, std::shared_ptr<NodeRuntime> node,
                             std::shared_ptr<BunRuntime> bun);
Prepared buildPlan(const Context& ctx, plannedTool& inst, std::shared_ptr<NodeRuntime> node,
                   std::shared_ptr<BunRuntime> bun, installplan::ToolSpec spec);
// A Node.js of major 22 or later, installed when missing; rt may be null.
Result<void> ensureNodeFor(const Context& ctx, std::shared_ptr<NodeRuntime> node, std::shared_ptr<BunRuntime> bun,
                           installplan::Runtime* rt);
Result<std::string> findNpm(NodeRuntime* node);
// The entries the process environment does not already hold verbatim.
std::vector<std::string> extraEnv(const std::vector<std::string>& entries);

// The engine dependencies every plan starts from; replaceable for tests.
extern std::function<installplan::Deps()> planDeps;

// Prepares and runs a plan on the caller's task. Every plan outcome is a
// result; only the chain-off Bun route passes an error through.
Result<InstallResult> runPlanned(const Context& ctx, plannedTool& inst, std::shared_ptr<NodeRuntime> node,
                                 std::shared_ptr<BunRuntime> bun, const ProgressFn& progress);
InstallResult ResultToInstall(const installplan::ToolSpec& spec, const installplan::Result& r);
// The located executable and the version it prints.
Result<installplan::Verified> verifyFound(const Context& ctx, const std::function<Result<std::string>()>& locate);
// Removes the tool the way its executable was installed.
Result<InstallResult> uninstallPlanned(const Context& ctx, plannedTool& inst);

}  // namespace deck::installer
