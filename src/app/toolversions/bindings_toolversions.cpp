// The tool version service from the front-end: one report, the four
// summaries and the skipped version.
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/compat/register.h"
#include "app/services.h"
#include "app/toolversions/register.h"
#include "datadir/datadir.h"
#include "installer/manager.h"
#include "livesession/watcher.h"
#include "runtimepaths/runtimepaths.h"

namespace deck::bind {

template <>
struct TsRecord<toolversions::Report> {
  static constexpr std::string_view kName = "ToolVersionReport";
  static std::string Declaration() {
    return "export interface ReleaseNote {\n  version: string\n  tag?: string\n  publishedAt?: string\n"
           "  hook: string\n  insight?: string\n  bullets?: string[]\n  tags?: string[]\n  url: string\n"
           "  sourceUrl?: string\n}\n\n"
           "export interface VersionChange {\n  from: string\n  to: string\n  at: string\n"
           "  source: 'deck' | 'external'\n  backupId?: string\n}\n\n"
           "export interface ToolVersionReport {\n  tool: string\n  supported: boolean\n  installed: boolean\n"
           "  current?: string\n  latest?: string\n  updateAvailable: boolean\n  behind: number\n  origin: string\n"
           "  path?: string\n  copies?: string[]\n  canUpdate: boolean\n  canPinVersion: boolean\n"
           "  manualHint?: string\n  notes: ReleaseNote[]\n  notesSource?: string\n  notesError?: string\n"
           "  latestError?: string\n  skipped?: string\n  previousVersion?: string\n  changes: VersionChange[]\n"
           "  runningSessions: number\n  checkedAt: string\n}\n";
  }
};

}  // namespace deck::bind

namespace deck::app {

namespace {

// The installer manager as the service sees it.
class ManagerInstaller : public toolversions::Installer {
 public:
  explicit ManagerInstaller(installer::Manager* m) : m_(m) {}
  std::map<std::string, installer::ToolStatus> DetectAll(const Context& ctx) override { return m_->DetectAll(ctx); }
  Result<installer::UpdatePlan> PlanUpdate(const Context& ctx, const std::string& tool,
                                           const std::string& version) override {
    return m_->PlanUpdate(ctx, tool, version);
  }
  Result<installer::InstallResult> UpdateToolTo(const Context& ctx, const std::string& tool,
                                                const std::string& version) override {
    return m_->UpdateToolTo(ctx, tool, version);
  }

 private:
  installer::Manager* m_;
};

std::once_flag serviceOnce;
std::unique_ptr<toolversions::Service> service;

}  // namespace

toolversions::Service* toolVersions() {
  std::call_once(serviceOnce, [] {
    installer::Manager* mgr = Core().instMgr.get();
    if (mgr == nullptr) return;
    toolversions::Options o;
    o.installer = std::make_shared<ManagerInstaller>(mgr);
    o.stateDir = datadir::AppDataBaseDir();
    o.registry = [] { return runtimepaths::NpmRegistry(); };
    o.runningSessions = [](const std::string& tool) { return runningSessionsOf(tool); };
    o.compat = compatEngine();
    o.health = [](const std::string& tool) { return compatHealthIssues(tool); };
    service = std::make_unique<toolversions::Service>(std::move(o));
  });
  return service.get();
}

int runningSessionsOf(const std::string& tool) {
  App* app = ActiveApp();
  if (app == nullptr) return 0;
  auto watcher = app->LiveWatcher();
  if (!watcher) return 0;
  int n = 0;
  for (const auto& s : watcher->SnapshotActive()) n += s.Tool == tool ? 1 : 0;
  return n;
}

toolversions::Report GetToolVersionReport(const std::string& tool, bool refresh) {
  if (auto* svc = toolVersions()) return svc->report(ActiveAppContext(), tool, refresh);
  toolversions::Report r;
  r.tool = tool;
  return r;
}

std::vector<toolversions::Report> GetToolVersionSummaries() {
  if (auto* svc = toolVersions()) return svc->summaries(ActiveAppContext());
  return {};
}

Result<void> SkipToolVersion(const std::string& tool, const std::string& version) {
  if (auto* svc = toolVersions()) return svc->skip(tool, version);
  return Fail(std::string(kToolVersionsNotReady));
}

Result<void> RegisterToolVersionsBindings(bind::BindingTable& table) {
  if (auto r = table.Register(
          "GetToolVersionReport", [](std::string tool, bool refresh) { return GetToolVersionReport(tool, refresh); },
          {"tool", "refresh"});
      !r)
    return r;
  if (auto r = table.Register("GetToolVersionSummaries", [] { return GetToolVersionSummaries(); }); !r) return r;
  if (auto r = table.Register(
          "SkipToolVersion", [](std::string tool, std::string version) { return SkipToolVersion(tool, version); },
          {"tool", "version"});
      !r)
    return r;
  if (auto r = registerToolUpdateBindings(table); !r) return r;
  return registerVersionWatchBindings(table);
}

}  // namespace deck::app
