#include <mutex>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/diskkeeper/register.h"
#include "datadir/datadir.h"
#include "uiruntime/uiruntime.h"

namespace deck::bind {

std::string TsRecord<diskkeeper::Report>::Declaration() {
  return R"(export interface DiskKeeperAgeRule {
  perFile: boolean
  minAgeDays: number
  exts?: string[]
  keep?: string[]
}
export interface DiskKeeperLocation {
  id: string
  category: string
  tool: string
  name: string
  nameEn: string
  description: string
  descriptionEn: string
  path: string
  safety: 'safe' | 'review' | 'large'
  ageRule: DiskKeeperAgeRule
  isFile: boolean
  bytes: number
  files: number
  newest?: string
  oldest?: string
  oldBytes: number
  oldFiles: number
  ageDays: number
  partial: boolean
  unreadable: number
  diskRoot: string
  err?: string
}
export interface DiskKeeperDisk {
  root: string
  total: number
  free: number
  system: boolean
  locationIds: string[]
  err?: string
}
export interface DiskKeeperCategory {
  category: string
  bytes: number
  reclaimable: number
  locations: number
}
export interface DiskKeeperAdvice {
  kind: string
  severity: 'error' | 'warn' | 'info' | 'ok'
  title: string
  detail: string
  bytes: number
  locationIds: string[]
  root?: string
  free?: number
  preselect: boolean
}
export interface DiskKeeperReport {
  scannedAt: string
  durationMs: number
  platform: string
  canClean: boolean
  partial: boolean
  transcriptDays: number
  locations: DiskKeeperLocation[] | null
  disks: DiskKeeperDisk[]
  categories: DiskKeeperCategory[]
  advice: DiskKeeperAdvice[]
  checked: number
}
)";
}

std::string TsRecord<diskkeeper::CleanPlan>::Declaration() {
  return R"(export interface DiskKeeperPlanEntry {
  path: string
  bytes: number
  isDir: boolean
  locationId: string
}
export interface DiskKeeperPlanLocation {
  id: string
  name: string
  nameEn: string
  count: number
  bytes: number
  ageDays: number
  partial: boolean
}
export interface DiskKeeperSkipped {
  path: string
  locationId: string
  code: string
  reason: string
}
export interface DiskKeeperPlan {
  id: string
  createdAt: string
  transcriptDays: number
  entries: DiskKeeperPlanEntry[]
  count: number
  totalBytes: number
  locations: DiskKeeperPlanLocation[]
  skipped: DiskKeeperSkipped[]
  truncated: boolean
  canApply: boolean
}
)";
}

std::string TsRecord<diskkeeper::CleanResult>::Declaration() {
  return R"(export interface DiskKeeperFailed {
  path: string
  code: string
  err: string
}
export interface DiskKeeperCleanResult {
  planId: string
  moved: number
  bytes: number
  missing: number
  failed: DiskKeeperFailed[]
  canceled: boolean
  durationMs: number
}
)";
}

}  // namespace deck::bind

namespace deck::app {

std::function<std::vector<diskkeeper::Location>()>& diskKeeperLocations() {
  static std::function<std::vector<diskkeeper::Location>()> fn = [] {
    return diskkeeper::ResolveAll(diskkeeper::DefaultEnv(datadir::AppDataBaseDir()));
  };
  return fn;
}

diskkeeper::Keeper& diskKeeper() {
  static std::once_flag once;
  static std::unique_ptr<diskkeeper::Keeper> keeper;
  std::call_once(once, [] {
    keeper = std::make_unique<diskkeeper::Keeper>([] { return diskKeeperLocations()(); }, diskkeeper::Options{},
                                                  [] { return Now(); });
  });
  return *keeper;
}

std::function<void(int, int, const std::string&)>& diskKeeperProgressEmitter() {
  static std::function<void(int, int, const std::string&)> fn = [](int done, int total, const std::string& current) {
    App* app = ActiveApp();
    if (!app) return;
    nlohmann::json payload{{"done", done}, {"total", total}};
    if (!current.empty()) payload["current"] = current;
    uiruntime::EventsEmit(app->Context(), "diskkeeper:progress", payload);
  };
  return fn;
}

Result<diskkeeper::Report> DiskKeeperScan(bool force) {
  return diskKeeper().Scan(ActiveAppContext(), force, [](int done, int total, const std::string& id) {
    diskKeeperProgressEmitter()(done, total, id);
  });
}

std::function<void(int, int)>& diskKeeperApplyEmitter() {
  static std::function<void(int, int)> fn = [](int done, int total) {
    App* app = ActiveApp();
    if (!app) return;
    uiruntime::EventsEmit(app->Context(), "diskkeeper:apply-progress", nlohmann::json{{"done", done}, {"total", total}});
  };
  return fn;
}

Result<void> DiskKeeperOpen(const std::string& id) { return diskKeeper().Open(id); }

Result<diskkeeper::CleanPlan> DiskKeeperPlan(const std::vector<std::string>& ids, int transcriptDays) {
  auto plan = diskKeeper().Plan(ActiveAppContext(), ids, transcriptDays);
  if (!plan) return plan;
  return plan->View(200);
}

Result<diskkeeper::CleanResult> DiskKeeperApply(const std::string& planId) {
  return diskKeeper().Apply(ActiveAppContext(), planId, [](int done, int total) { diskKeeperApplyEmitter()(done, total); });
}

Result<void> RegisterDiskKeeperBindings(bind::BindingTable& table) {
  if (auto r = table.Register("DiskKeeperScan", [](bool force) { return DiskKeeperScan(force); }, {"force"}); !r) {
    return r;
  }
  if (auto r = table.Register(
          "DiskKeeperPlan",
          [](const std::vector<std::string>& ids, int transcriptDays) { return DiskKeeperPlan(ids, transcriptDays); },
          {"ids", "transcriptDays"});
      !r) {
    return r;
  }
  if (auto r = table.Register("DiskKeeperApply", [](const std::string& planId) { return DiskKeeperApply(planId); },
                              {"planId"});
      !r) {
    return r;
  }
  return table.Register("DiskKeeperOpen", [](const std::string& id) { return DiskKeeperOpen(id); }, {"id"});
}

}  // namespace deck::app
