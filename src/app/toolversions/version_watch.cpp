// Version changes made outside the program: the pass at start-up, the one
// after every scheduled update check, and the page's view of the reports
// waiting for the user; also the check shown before an update.
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/compat/register.h"
#include "app/toolversions/register.h"

namespace deck::bind {

template <>
struct TsRecord<toolversions::PreUpdateCheck> {
  static constexpr std::string_view kName = "PreUpdateCheck";
  static std::string Declaration() {
    // ReleaseNote comes with the version report and CompatFinding with the
    // probe result, both bound by methods of the same page.
    return "export interface BackupPlan {\n  enabled: boolean\n  files: string[]\n  dir?: string\n}\n\n"
           "export interface PreUpdateCheck {\n  tool: string\n  current: string\n  target: string\n"
           "  targetError?: string\n  notes: ReleaseNote[]\n  notesError?: string\n  willApply: CompatFinding[]\n"
           "  alreadyPresent: CompatFinding[]\n  migrationAvailable: boolean\n  compatError?: string\n"
           "  runningSessions: number\n  backup: BackupPlan\n  canPinVersion: boolean\n  origin: string\n}\n";
  }
};

template <>
struct TsRecord<toolversions::PostUpdateReport> {
  static constexpr std::string_view kName = "PostUpdateReport";
  static std::string Declaration() {
    return "export interface PostUpdateReport {\n  tool: string\n  from: string\n  to: string\n"
           "  source: 'deck' | 'rollback' | 'external'\n  backupId?: string\n  backupError?: string\n"
           "  probe: ProbeResult | null\n  migrationAvailable: boolean\n  canRollback: boolean\n  at: string\n}\n";
  }
};

}  // namespace deck::bind

namespace deck::app {

namespace {

constexpr const char* kVersionChanged = "tool:version-changed";

void emitChanges(const std::vector<toolversions::PostUpdateReport>& reports) {
  if (!compatEmit) return;
  for (const auto& r : reports) compatEmit(kVersionChanged, nlohmann::ordered_json(r));
}

}  // namespace

Result<toolversions::PreUpdateCheck> GetPreUpdateCheck(const std::string& tool, const std::string& target) {
  toolversions::Service* svc = toolVersions();
  if (!svc) return Fail(std::string(kToolVersionsNotReady));
  return svc->PreUpdateCheck(ActiveAppContext(), tool, target);
}

std::vector<toolversions::PostUpdateReport> GetPendingVersionChanges() {
  toolversions::Service* svc = toolVersions();
  return svc ? svc->PendingChanges() : std::vector<toolversions::PostUpdateReport>{};
}

Result<void> DismissVersionChange(const std::string& tool) {
  toolversions::Service* svc = toolVersions();
  if (!svc) return Fail(std::string(kToolVersionsNotReady));
  return svc->DismissChange(tool);
}

void startCompatWatch(const Context& ctx) { compatWatchPass(toolVersions(), compatEngine(), ctx); }

void observeToolVersions(const Context& ctx, const std::vector<updater::UpdateInfoLite>& entries) {
  observeWith(toolVersions(), ctx, entries);
}

void compatWatchPass(toolversions::Service* svc, const compat::Engine* eng, const Context& ctx) {
  if (!svc || !eng) return;
  auto detected = compatDetect(ctx);
  if (!detected) return;
  std::map<std::string, std::string> observed;
  for (const auto& [tool, st] : *detected) {
    if (st.Installed) observed[tool] = st.Version;
  }
  auto pathOf = [&](const std::string& tool) {
    auto it = detected->find(tool);
    return it == detected->end() ? std::string() : it->second.Path;
  };
  emitChanges(svc->ObserveVersions(ctx, observed, pathOf));
  std::vector<compat::ProbeResult> probes;
  for (const auto& tool : compatTools()) {
    auto it = detected->find(tool);
    if (it == detected->end() || !it->second.Installed) continue;
    probes.push_back(eng->Probe(ctx, tool, it->second.Path, it->second.Version));
  }
  // Sent even when empty: the page then knows no tool needs a look.
  storeSweep(probes);
}

void observeWith(toolversions::Service* svc, const Context& ctx, const std::vector<updater::UpdateInfoLite>& entries) {
  if (!svc) return;
  std::map<std::string, std::string> observed;
  for (const auto& e : entries) observed[e.name] = e.currentVersion;
  // One detection at most, and only when a changed tool needs its path.
  std::optional<std::map<std::string, installer::ToolStatus>> detected;
  bool asked = false;
  auto pathOf = [&](const std::string& tool) -> std::string {
    if (!asked) {
      asked = true;
      detected = compatDetect(ctx);
    }
    if (!detected) return {};
    auto it = detected->find(tool);
    return it == detected->end() ? std::string() : it->second.Path;
  };
  auto reports = svc->ObserveVersions(ctx, observed, pathOf);
  emitChanges(reports);
  std::vector<compat::ProbeResult> probes;
  for (const auto& r : reports) {
    if (r.probe) probes.push_back(*r.probe);
  }
  if (!probes.empty()) storeSweep(probes);
}

Result<void> registerVersionWatchBindings(bind::BindingTable& table) {
  if (auto r = table.Register(
          "GetPreUpdateCheck",
          [](std::string tool, std::string target) { return GetPreUpdateCheck(tool, target); },
          {"tool", "target"});
      !r)
    return r;
  if (auto r = table.Register("GetPendingVersionChanges", [] { return GetPendingVersionChanges(); }); !r) return r;
  return table.Register(
      "DismissVersionChange", [](std::string tool) { return DismissVersionChange(tool); }, {"tool"});
}

}  // namespace deck::app
