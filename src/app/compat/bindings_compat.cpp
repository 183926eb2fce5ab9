// Configuration compatibility from the front-end: probes, the sweep, plans,
// backups and the one guarded way a compatibility plan is applied.
#include <cstdio>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/compat/register.h"
#include "app/configs/app_configapply.h"
#include "app/configs/plan_ts.h"
#include "app/services.h"
#include "app/tools/toolconfig_access.h"
#include "base/files.h"
#include "base/fmt.h"
#include "datadir/datadir.h"
#include "toolhealth/toolhealth.h"
#include "uiruntime/uiruntime.h"
#include "updater/scheduler.h"

namespace deck::bind {

template <>
struct TsRecord<compat::ProbeResult> {
  static constexpr std::string_view kName = "ProbeResult";
  static std::string Declaration() {
    return "export interface CompatFinding {\n  ruleId: string\n  tool: string\n"
           "  severity: 'breaks-load' | 'silently-ignored' | 'deprecated'\n  fix: 'auto' | 'manual'\n  titleZh: string\n"
           "  titleEn: string\n  detailZh: string\n  detailEn: string\n  manualZh: string\n  manualEn: string\n"
           "  path: string\n  location?: string\n  evidence?: string\n  since?: string\n  sinceExact: boolean\n"
           "  lastKnownOk?: string\n  applies: 'yes' | 'maybe' | 'no'\n  confirmedLive: boolean\n"
           "  verifiedWith?: string\n}\n\n"
           "export interface ProbeResult {\n  tool: string\n  version?: string\n  ok: boolean\n  loadOk: boolean\n"
           "  method: 'rules' | 'live'\n  command?: string\n  exitCode: number\n  findings: CompatFinding[]\n"
           "  rawOutput?: string\n  liveError?: string\n  durationMs: number\n  checkedAt: string\n}\n";
  }
};

template <>
struct TsRecord<compat::Migration> {
  static constexpr std::string_view kName = "CompatMigration";
  static std::string Declaration() {
    // CompatFinding comes with ProbeResult and ChangePlan with its own
    // record: this area's other methods bring both.
    return "export interface CompatMigration {\n  tool: string\n  plan: ChangePlan | null\n  fixed: string[]\n"
           "  manual: CompatFinding[]\n  changes: string[]\n  notes: string[]\n  blocked?: string\n}\n";
  }
};

template <>
struct TsRecord<compat::Backup> {
  static constexpr std::string_view kName = "ConfigBackup";
  static std::string Declaration() {
    return "export interface ConfigBackupFile {\n  name: string\n  path: string\n  existed: boolean\n"
           "  stored?: string\n  sha256?: string\n  size: number\n}\n\n"
           "export interface ConfigBackup {\n  id: string\n  tool: string\n  label: string\n  version: string\n"
           "  createdAt: string\n  files: ConfigBackupFile[]\n}\n";
  }
};

}  // namespace deck::bind

namespace deck::app {

namespace {

std::once_flag engineOnce;
std::unique_ptr<compat::Engine> engine;

std::mutex compatSweepMu;
std::map<std::string, compat::ProbeResult> compatSweep;

Context callContext() {
  if (App* app = ActiveApp()) return Context(app->StopToken());
  return Context();
}

// The detected tool when it is installed.
std::optional<installer::ToolStatus> installedStatus(const std::map<std::string, installer::ToolStatus>& all,
                                                     const std::string& tool) {
  auto it = all.find(tool);
  if (it == all.end() || !it->second.Installed) return std::nullopt;
  return it->second;
}

std::string knownVersion(const std::string& v) { return v == "unknown" ? std::string() : v; }

configapply::ApplyResult refused(const configapply::ChangePlan& plan, std::string why) {
  configapply::ApplyResult r;
  r.PlanID = plan.ID;
  r.Success = false;
  r.Phase = std::string(configapply::kPhaseValidate);
  r.StartedAt = FormatRFC3339(Now());
  r.FinishedAt = r.StartedAt;
  r.WhatHappened = why;
  r.RawError = std::move(why);
  return r;
}

}  // namespace

std::function<std::optional<std::map<std::string, installer::ToolStatus>>(const Context&)> compatDetect =
    [](const Context& ctx) -> std::optional<std::map<std::string, installer::ToolStatus>> {
  installer::Manager* mgr = Core().instMgr.get();
  if (mgr == nullptr) return std::nullopt;
  return mgr->DetectAll(ctx);
};

std::function<void(const std::string&, const nlohmann::ordered_json&)> compatEmit =
    [](const std::string& name, const nlohmann::ordered_json& data) {
      if (App* app = ActiveApp()) uiruntime::EventsEmit(app->Context(), name, data);
    };

const std::vector<std::string>& compatTools() {
  static const std::vector<std::string> tools = {"codex", "gemini"};
  return tools;
}

const compat::Engine* compatEngine() {
  std::call_once(engineOnce, [] {
    auto home = HomeDir();
    if (!home) return;
    auto e = std::make_unique<compat::Engine>();
    e->Home = *home;
    e->Getenv = [](std::string_view name) { return deck::Getenv(name); };
    e->BackupRoot = JoinPath(datadir::AppDataBaseDir(), "upgrade-backups");
    e->OtherConfigPath = [](std::string_view tool) -> std::string {
      auto path = GetToolConfigPath(std::string(tool));
      return path ? *path : std::string();
    };
    engine = std::move(e);
  });
  return engine.get();
}

void storeSweep(const std::vector<compat::ProbeResult>& results) {
  {
    std::lock_guard lock(compatSweepMu);
    for (const auto& r : results) compatSweep[r.Tool] = r;
  }
  // Sent after the unlock, with a fresh copy.
  if (compatEmit) compatEmit("compat:sweep", bind::Json(GetCompatSweep()));
}

std::vector<compat::ProbeResult> GetCompatSweep() {
  std::lock_guard lock(compatSweepMu);
  std::vector<compat::ProbeResult> out;
  for (const auto& tool : compatTools()) {
    if (auto it = compatSweep.find(tool); it != compatSweep.end()) out.push_back(it->second);
  }
  return out;
}

void ResetCompatSweepForTest() {
  std::lock_guard lock(compatSweepMu);
  compatSweep.clear();
}

Result<compat::ProbeResult> ProbeToolConfig(const std::string& tool) {
  const compat::Engine* eng = compatEngine();
  const Context ctx = callContext();
  auto detected = eng ? compatDetect(ctx) : std::nullopt;
  if (!eng || !detected) return Fail(std::string(kCompatNotReady));
  std::string version, path;
  if (auto st = installedStatus(*detected, tool)) {
    version = knownVersion(st->Version);
    path = st->Path;
  }
  compat::ProbeResult res = eng->Probe(ctx, tool, path, version);
  storeSweep({res});
  return res;
}

Result<compat::Migration> PlanCompatMigration(const std::string& tool, const std::string& version) {
  const compat::Engine* eng = compatEngine();
  if (!eng) return Fail(std::string(kCompatNotReady));
  std::string v = version;
  if (v.empty()) {
    if (auto detected = compatDetect(callContext())) {
      if (auto st = installedStatus(*detected, tool)) v = knownVersion(st->Version);
    }
  }
  return eng->PlanMigration(tool, v);
}

std::vector<compat::Backup> ListConfigBackups(const std::string& tool) {
  const compat::Engine* eng = compatEngine();
  return eng ? eng->ListBackups(tool) : std::vector<compat::Backup>{};
}

Result<configapply::ChangePlan> PlanConfigBackupRestore(const std::string& tool, const std::string& backupId) {
  const compat::Engine* eng = compatEngine();
  if (!eng) return Fail(std::string(kCompatNotReady));
  return eng->PlanRestore(tool, backupId);
}

configapply::ApplyResult ApplyCompatPlan(const std::string& tool, const configapply::ChangePlan& plan) {
  const compat::Engine* eng = compatEngine();
  if (!eng) return refused(plan, "兼容性检查未初始化 / compat engine not initialised");
  const bool restore = plan.Intent == compat::kIntentRestore;
  if (!restore && plan.Intent != compat::kIntentMigrate) {
    return refused(plan, "不支持的变更类型 / unsupported intent: " + plan.Intent);
  }
  // The same files a restore may name, so that restoring a deleted Codex
  // profile file can be applied.
  for (const auto& c : plan.Changes) {
    if (!eng->OwnsPath(tool, c.Path)) {
      return refused(plan, Sprintf("%s 不属于 %s 的配置文件 / not a %s config file", c.Path, tool, tool));
    }
  }
  if (auto fresh = compat::CheckFresh(&plan); !fresh) return refused(plan, fresh.error().message());

  std::string version;
  if (auto detected = compatDetect(callContext())) {
    if (auto it = detected->find(tool); it != detected->end()) version = knownVersion(it->second.Version);
  }
  if (auto b = eng->TakeBackup(tool, restore ? "before-restore" : "before-migrate", version); !b) {
    return refused(plan, "写入前备份失败，未做改动 / backup failed, nothing changed: " + b.error().message());
  }
  auto applier = SharedApplier();
  if (!applier) return refused(plan, applier.error().message());
  // The plan came back from the page: the files it may create get the mode
  // the engine plans with, whatever the copy says.
  configapply::ChangePlan run = plan;
  for (auto& c : run.Changes) c.Mode = 0600;
  configapply::ApplyResult result = (*applier)->Apply(run);
  if (result.Success) {
    if (App* app = ActiveApp()) {
      app->Go("compat-reprobe", [tool](std::stop_token) { (void)ProbeToolConfig(tool); });
    }
  }
  return result;
}

std::vector<std::string> compatHealthIssues(const std::string& tool) {
  toolhealth::HealthResult h = toolhealth::CheckTool(tool);
  if (h.status.empty() || h.status == toolhealth::kGreen) return {};
  std::vector<std::string> out;
  for (const auto& issue : h.issues) {
    if (issue.find("model_providers.") != std::string::npos || issue.find("config file not found") != std::string::npos) {
      continue;
    }
    out.push_back(issue);
  }
  return out;
}

void recordToolVersionHistory(const std::string& tool, const std::string& before,
                              const installer::InstallResult* result, const Error* err) {
  auto history = updater::StdHistory();
  if (!history) return;
  updater::Entry e;
  e.at = Now();
  e.kind = "tool";
  e.name = tool;
  e.fromVersion = before;
  if (err) {
    e.outcome = "failed";
    e.error = err->message();
  } else if (result) {
    e.outcome = result->Success ? "success" : "failed";
    if (!result->Success) e.error = result->Message;
    e.toVersion = result->Version;
  } else {
    e.outcome = "failed";
    e.error = "no result";
  }
  if (auto r = history->Record(std::move(e)); !r) {
    std::printf("%s", Sprintf("update history record failed for %s: %v\n", tool, r.error().message()).c_str());
  }
}

Result<void> RegisterCompatBindings(bind::BindingTable& table) {
  if (auto r = table.Register("ProbeToolConfig", [](std::string tool) { return ProbeToolConfig(tool); }, {"tool"});
      !r)
    return r;
  if (auto r = table.Register("GetCompatSweep", [] { return GetCompatSweep(); }); !r) return r;
  if (auto r = table.Register(
          "PlanCompatMigration",
          [](std::string tool, std::string version) { return PlanCompatMigration(tool, version); },
          {"tool", "version"});
      !r)
    return r;
  if (auto r = table.Register("ListConfigBackups", [](std::string tool) { return ListConfigBackups(tool); },
                              {"tool"});
      !r)
    return r;
  if (auto r = table.Register(
          "PlanConfigBackupRestore",
          [](std::string tool, std::string id) { return PlanConfigBackupRestore(tool, id); }, {"tool", "backupId"});
      !r)
    return r;
  return table.Register(
      "ApplyCompatPlan",
      [](std::string tool, configapply::ChangePlan plan) { return ApplyCompatPlan(tool, plan); }, {"tool", "plan"});
}

}  // namespace deck::app
