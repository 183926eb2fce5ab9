// The upgrade boot at start-up, the health marker once the page is ready,
// and the upgrade summary's front-end methods with the self-update rollback.
#include <sys/stat.h>

#include <cstdio>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/system/selftest.h"
#include "app/updates/register.h"
#include "appconfig/settings.h"
#include "base/files.h"
#include "base/fmt.h"
#include "datadir/datadir.h"
#include "gateway/server.h"
#include "memory/mcpconfig.h"
#include "relay/store.h"
#include "updater/gate.h"
#include "updater/history.h"
#include "updater/selfupdater.h"
#include "upgrade/boot.h"
#include "upgrade/summary.h"

namespace deck::upgrade {

void to_json(nlohmann::ordered_json& j, const Summary& s) { j = ToJSON(s); }

}  // namespace deck::upgrade

namespace deck::bind {

template <>
struct TsRecord<upgrade::Summary> {
  static constexpr std::string_view kName = "UpgradeSummary";
  static std::string Declaration() {
    return "export interface UpgradeStepReport {\n"
           "  id: string\n"
           "  introducedIn: string\n"
           "  descZh: string\n"
           "  descEn: string\n"
           "  changed: boolean\n"
           "  error?: string\n"
           "  backupDir?: string\n"
           "}\n"
           "export interface ToolCompatFinding {\n"
           "  tool: string\n"
           "  id: string\n"
           "  severity: string\n"
           "  titleZh: string\n"
           "  titleEn: string\n"
           "  detailZh?: string\n"
           "  detailEn?: string\n"
           "  autoFixed: boolean\n"
           "  navPage?: string\n"
           "  navTab?: string\n"
           "  navFocus?: string\n"
           "}\n"
           "export interface UpgradeSelftest {\n"
           "  ran: boolean\n"
           "  ok: boolean\n"
           "  failed?: string[]\n"
           "  detail?: string\n"
           "}\n"
           "export interface FailedSelfUpdate {\n"
           "  from: string\n"
           "  to: string\n"
           "  reason: string\n"
           "  at: string\n"
           "  kind: string\n"
           "}\n"
           "export interface VersionEvent {\n"
           "  at: string\n"
           "  kind: string\n"
           "  from: string\n"
           "  to: string\n"
           "}\n"
           "export interface UpgradeSummary {\n"
           "  currentVersion: string\n"
           "  from: string\n"
           "  to: string\n"
           "  transitionKind: string\n"
           "  isFirstRunAfterUpgrade: boolean\n"
           "  shouldAutoOpen: boolean\n"
           "  hasReport: boolean\n"
           "  releaseNotes: string\n"
           "  releaseNotesSource: string\n"
           "  migrationsApplied: UpgradeStepReport[]\n"
           "  migrationsFailed: UpgradeStepReport[]\n"
           "  toolCompatAvailable: boolean\n"
           "  toolCompatFindings: ToolCompatFinding[]\n"
           "  selftest: UpgradeSelftest\n"
           "  failedUpdate?: FailedSelfUpdate\n"
           "  rollbackAvailable: boolean\n"
           "  previousVersion?: string\n"
           "  history: VersionEvent[]\n"
           "}\n";
  }
};

}  // namespace deck::bind

namespace deck::app {

// The gateway area's move of the legacy endpoint settings into a channel.
Result<bool> migrateProxyToRelay();

namespace {

// What the boot pass leaves for the summary and the health marker.
struct UpgradeRecord {
  std::mutex mu;
  std::shared_ptr<upgrade::Store> store;
  std::optional<upgrade::BootResult> boot;
  std::optional<updater::GatePlan> plan;
  bool marked = false;
  std::optional<upgrade::SelftestResult> selftest;
};

UpgradeRecord& Record() {
  static UpgradeRecord r;
  return r;
}

std::string RunningVersion() {
  if (App* app = ActiveApp()) return app->Version();
  if (auto* self = Core().selfUpdater.get()) return self->GetCurrentVersion();
  return "";
}

void RecordHistory(updater::Entry e) {
  if (auto h = updater::StdHistory()) (void)h->Record(e);
}

updater::Entry SelfEntry(Time at, std::string from, std::string to, std::string outcome, std::string error = "") {
  updater::Entry e;
  e.at = at;
  e.kind = "self";
  e.name = "deck";
  e.fromVersion = std::move(from);
  e.toVersion = std::move(to);
  e.outcome = std::move(outcome);
  e.error = std::move(error);
  return e;
}

class GatewayAdapter final : public upgrade::GatewayConfigStore {
 public:
  explicit GatewayAdapter(gateway::Server* s) : s_(s) {}
  gateway::Config GetConfig() const override { return s_->GetConfig(); }
  Result<void> SaveConfig(gateway::Config cfg) override { return s_->SaveConfig(std::move(cfg)); }

 private:
  gateway::Server* s_;
};

class ChannelAdapter final : public upgrade::ChannelStore {
 public:
  explicit ChannelAdapter(relay::Store* s) : s_(s) {}
  Result<int> MigrateLegacyFallbacks(const std::vector<relay::LegacyFallback>& list) override {
    return s_->MigrateLegacyFallbacks(list);
  }

 private:
  relay::Store* s_;
};

using StepAnswer = std::pair<bool, std::optional<Error>>;

StepAnswer FromResult(const Result<bool>& r) {
  if (!r) return {false, r.error()};
  return {*r, std::nullopt};
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

upgrade::Step memoryMCPBridgeStep(const std::string& data_dir) {
  return {"memory-mcp-to-bridge", "1.0.0",
          "个人记忆:旧的 recallo-server MCP 条目改为 Deck 内置的记忆桥(只读,密钥不落配置文件)",
          "Personal memory: moved the legacy recallo-server MCP entry to Deck's built-in memory bridge (read-only, no "
          "key in config files)",
          {}, false, [data_dir](const Context&) -> StepAnswer {
            if (memory::DevBuild()) return {false, memory::ErrDevBuild()};
            auto exe = updater::ResolveExecutable();
            if (!exe) return {false, exe.error()};
            auto home = HomeDir();
            if (!home) return {false, home.error()};
            auto r = memory::MigrateLegacy(memory::Targets(*home), *exe,
                                           memory::mcpBackupDirIn(data_dir, "memory-mcp-to-bridge"));
            if (!r) return {false, r.error()};
            return {r->Changed > 0, std::nullopt};
          }};
}

std::vector<upgrade::Step> upgradeSteps(const std::string& data_dir) {
  // The files each step may change, when the data folder is known.
  std::vector<std::string> settings, gateway_files, relay_files;
  if (!data_dir.empty()) {
    if (auto path = appconfig::SettingsPath()) settings = {*path};
    gateway_files = {JoinPath(data_dir, "gateway.json"), JoinPath(data_dir, "relay-endpoints.json")};
    relay_files = {JoinPath(data_dir, "relay-endpoints.json")};
  }
  std::vector<upgrade::Step> steps;
  steps.push_back({"appsettings-schema-v1", "1.0.0", "应用设置文件升级到带版本号的格式",
                   "Stamped app settings with the versioned schema", settings, false,
                   [](const Context&) { return FromResult(appconfig::PersistSchemaMigration()); }});
  steps.push_back({"gateway-fallbacks-to-relay", "0.9.0", "网关旧版「备用上游」迁入渠道列表",
                   "Moved legacy gateway fallbacks into the relay list", gateway_files, true,
                   [](const Context&) -> StepAnswer {
                     gateway::Server* gw = Core().gatewaySrv.get();
                     relay::Store* channels = Core().relayStore.get();
                     if (!gw || !channels) return {false, std::nullopt};
                     GatewayAdapter g(gw);
                     ChannelAdapter c(channels);
                     return upgrade::migrateGatewayFallbacks(&g, &c);
                   }});
  steps.push_back({"proxy-settings-to-relay", "0.9.0", "旧版代理设置迁入渠道列表",
                   "Moved legacy proxy settings into the relay list", relay_files, true,
                   [](const Context&) { return FromResult(migrateProxyToRelay()); }});
  steps.push_back(memoryMCPBridgeStep(data_dir));
  return steps;
}

namespace {

void UpgradeBootPass(const std::string& data_dir, const std::string& version, const Context& ctx) {
  auto store = std::make_shared<upgrade::Store>(data_dir);
  const std::string backups = JoinPath(data_dir, upgrade::kBackupFolder);
  const bool prior = FileExists(JoinPath(data_dir, appconfig::kSettingsFileName));

  std::optional<upgrade::PendingUpdate> pending;
  std::optional<updater::GatePlan> kept;
  if (auto plan = updater::ReadPlan(data_dir); plan && *plan) {
    pending = upgrade::PendingUpdate{(*plan)->fromVersion, (*plan)->toVersion, (*plan)->releaseNotes};
    if (updater::UnderHealthGate()) {
      kept = **plan;  // the supervisor deletes it
    } else {
      updater::RemovePlan(data_dir);  // stale: no supervisor is waiting
    }
  }

  std::optional<upgrade::FailedUpdate> failed;
  if (auto outcome = updater::ConsumeOutcome(data_dir); outcome && *outcome && (*outcome)->kind != "healthy") {
    const auto& o = **outcome;
    failed = upgrade::FailedUpdate{o.fromVersion, o.toVersion, o.reason, o.at, o.kind};
    RecordHistory(SelfEntry(o.at, o.fromVersion, o.toVersion, "failed", "health gate: " + o.reason));
  }

  if (auto exe = updater::ResolveExecutable()) {
    for (const char* suffix : {".failed", ".rolledback", ".new"}) (void)::unlink((*exe + suffix).c_str());
  }

  auto out = upgrade::Boot(ctx, *store, version, prior, pending, failed, upgradeSteps(data_dir), backups);
  {
    UpgradeRecord& rec = Record();
    std::lock_guard lock(rec.mu);
    rec.store = store;
    rec.boot = out.result;
    rec.plan = kept;
  }
  for (const auto& f : out.result.failed) std::printf("Warning: migration %s failed: %s\n", f.id.c_str(), f.error.c_str());
  std::fflush(stdout);
}

}  // namespace

void runUpgradeBoot(const std::string& data_dir, const std::string& version, const Context& ctx) {
  // The start-up goes on whatever happens here.
  try {
    UpgradeBootPass(data_dir, version, ctx);
  } catch (const std::exception& e) {
    std::printf("Warning: upgrade boot failed: %s\n", e.what());
    std::fflush(stdout);
  }
}

void markUpgradeHealthy(const std::string& version) {
  std::optional<updater::GatePlan> plan;
  {
    UpgradeRecord& rec = Record();
    std::lock_guard lock(rec.mu);
    if (rec.marked) return;
    rec.marked = true;
    plan = rec.plan;
  }
  auto written = updater::MarkHealthyFromEnv(version);
  if (!written) {
    std::printf("Warning: self-update health marker: %s\n", written.error().what());
    std::fflush(stdout);
    return;
  }
  if (*written) RecordHistory(SelfEntry(Now(), plan ? plan->fromVersion : "", version, "success"));
}

upgrade::SelftestResult cachedSelftest() {
  UpgradeRecord& rec = Record();
  std::lock_guard lock(rec.mu);
  if (rec.selftest) return *rec.selftest;
  upgrade::SelftestResult r;
  r.ran = true;
  r.ok = true;
  try {
    for (const auto& p : runBootProbes(ActiveApp())) {
      if (p.ok || p.degraded) continue;
      r.ok = false;
      r.failed.push_back(p.name + ": " + p.detail);
    }
  } catch (const std::exception& e) {
    r.ok = false;
    r.detail = Sprintf("selftest panicked: %v", std::string(e.what()));
  }
  rec.selftest = r;
  return r;
}

// The compatibility engine is not part of this build: no sweep, no findings.
std::pair<std::optional<std::vector<upgrade::ToolCompatFinding>>, bool> toolCompatFindings(const Context&) {
  return {std::vector<upgrade::ToolCompatFinding>{}, false};
}

bool previousBinaryAvailable() {
  auto exe = updater::ResolveExecutable();
  return exe && FileExists(*exe + ".previous");
}

namespace {

std::shared_ptr<upgrade::Store> BootStore(std::optional<upgrade::BootResult>* boot = nullptr) {
  UpgradeRecord& rec = Record();
  std::lock_guard lock(rec.mu);
  if (boot) *boot = rec.boot;
  return rec.store ? rec.store : std::make_shared<upgrade::Store>(datadir::AppDataBaseDir());
}

Context AppCtx() {
  App* app = ActiveApp();
  return app ? Context(app->StopToken()) : Context();
}

}  // namespace

upgrade::Summary GetUpgradeSummary() {
  std::optional<upgrade::BootResult> boot;
  auto store = BootStore(&boot);
  upgrade::State state = store->Load();
  bool rollback = previousBinaryAvailable();
  upgrade::NotesFetcher fetch;
  if (updater::SelfUpdater* self = Core().selfUpdater.get(); self && !datadir::AppDataBaseDir().empty()) {
    fetch = [self](const Context&, const std::string& version) -> Result<std::string> {
      // Asked in the background; an answer after 5 s is dropped.
      auto slot = std::make_shared<std::promise<Result<std::string>>>();
      auto answer = slot->get_future();
      std::thread([self, version, slot] { slot->set_value(self->FetchReleaseNotes(version)); }).detach();
      if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        return Fail(Error("release notes fetch timed out"));
      }
      return answer.get();
    };
  }
  auto built = upgrade::BuildSummary(AppCtx(), state, RunningVersion(), boot ? boot->transition : upgrade::Transition{},
                                     fetch, toolCompatFindings, cachedSelftest, rollback);
  if (built.stateChanged) (void)store->Save(state);
  return built.summary;
}

Result<void> DismissUpgradeSummary() { return upgrade::Dismiss(*BootStore(), Now()); }

namespace {
std::mutex g_rollback_mu;
std::function<Result<void>(const std::string&)> g_rollback;  // empty: RollbackToPrevious
}  // namespace

std::function<Result<void>(const std::string&)> SetRollbackHookForTest(std::function<Result<void>(const std::string&)> fn) {
  std::lock_guard lock(g_rollback_mu);
  return std::exchange(g_rollback, std::move(fn));
}

Result<void> RollbackSelfUpdate() {
  auto exe = updater::ResolveExecutable();
  if (!exe) return Fail(Errorf("无法定位当前程序: %w", exe.error()));
  if (!FileExists(*exe + ".previous")) return Fail(Error("没有可回退的上个版本"));
  upgrade::Store store(datadir::AppDataBaseDir());
  const std::string previous = store.Load().previousVersion;
  const std::string running = RunningVersion();
  // Written first: a rollback that works ends this process.
  RecordHistory(SelfEntry(Now(), running, previous, "rolled_back"));
  std::function<Result<void>(const std::string&)> hook;
  {
    std::lock_guard lock(g_rollback_mu);
    hook = g_rollback;
  }
  auto r = hook ? hook(*exe) : updater::RollbackToPrevious(*exe);
  if (r) return r;
  Error err = Errorf("回退失败: %w", r.error());
  // The history never shows only the success of a rollback that failed.
  RecordHistory(SelfEntry(Now(), running, previous, "failed", err.message()));
  return Fail(err);
}

void ResetUpgradeRecordForTest() {
  UpgradeRecord& rec = Record();
  std::lock_guard lock(rec.mu);
  rec.store.reset();
  rec.boot.reset();
  rec.plan.reset();
  rec.marked = false;
  rec.selftest.reset();
}

Result<void> RegisterUpgradeBindings(bind::BindingTable& table) {
  if (auto r = table.Register("GetUpgradeSummary", [] { return GetUpgradeSummary(); }); !r) return r;
  if (auto r = table.Register("DismissUpgradeSummary", [] { return DismissUpgradeSummary(); }); !r) return r;
  return table.Register("RollbackSelfUpdate", [] { return RollbackSelfUpdate(); });
}

}  // namespace deck::app
