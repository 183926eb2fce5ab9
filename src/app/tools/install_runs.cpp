#include "app/tools/install_runs.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/services.h"
#include "app/tools/register.h"
#include "app/tools/tool_events.h"
#include "base/fmt.h"
#include "installer/manager.h"
#include "installplan/deps.h"
#include "uiruntime/uiruntime.h"

namespace deck::bind {

std::string installPlanTsDeclarations() {
  return "export interface InstallText {\n  zh: string\n  en: string\n}\n"
         "export interface InstallPlanStep {\n  id: string\n  reason: InstallText\n}\n"
         "export interface InstallPlanSkip {\n  id: string\n  code: string\n  reason: InstallText\n}\n"
         "export interface InstallPlan {\n  tool: string\n  env: Record<string, string | boolean>\n"
         "  steps: InstallPlanStep[] | null\n  skipped: InstallPlanSkip[] | null\n}\n"
         "export interface InstallPlanPreview {\n  tool: string\n  plan: InstallPlan\n  selfUpdates: boolean\n}\n";
}

std::string TsRecord<installplan::RunInfo>::Declaration() {
  return "export interface InstallNextStep {\n  action: string\n  label: InstallText\n  url?: string\n"
         "  strategy?: string\n}\n"
         "export interface InstallAttempt {\n  strategy: string\n  tries: number\n  class?: string\n"
         "  reason: InstallText\n  skipped?: boolean\n}\n"
         "export interface InstallFailure {\n  class: string\n  title: InstallText\n  reason: InstallText\n"
         "  detail?: string\n  strategy?: string\n  next: InstallNextStep[]\n  tried?: InstallAttempt[]\n}\n"
         "export interface InstallDownload {\n  via: string\n  name?: string\n  done: number\n  total: number\n"
         "  percent: number\n  taskId?: string\n}\n"
         "export interface InstallEvent {\n  runId: string\n  tool: string\n  seq: number\n  kind: string\n"
         "  stage: string\n  strategy?: string\n  index: number\n  total: number\n  attempt?: number\n"
         "  text: InstallText\n  percent: number\n  download?: InstallDownload\n  failure?: InstallFailure\n"
         "  version?: string\n  at: string\n}\n"
         "export interface InstallRunResult {\n  success: boolean\n  cancelled: boolean\n  strategy?: string\n"
         "  version?: string\n  path?: string\n  selfUpdates?: boolean\n  failure?: InstallFailure\n"
         "  tried?: InstallAttempt[]\n}\n"
         "export interface InstallRunRequest {\n  tool: string\n  from?: string\n  exclude?: string[]\n}\n"
         "export interface InstallRunInfo {\n  id: string\n  tool: string\n  state: string\n  startedAt: string\n"
         "  finishedAt: string\n  request: InstallRunRequest\n  plan?: InstallPlan\n  last?: InstallEvent\n"
         "  result?: InstallRunResult\n}\n";
}

}  // namespace deck::bind

namespace deck::app {

namespace ip = installplan;
using Json = nlohmann::ordered_json;

const Error& ErrInstallerNotInitialised() {
  static const Error& err = *new Error("installer is not initialised");
  return err;
}

namespace {

// A map behind its own lock; each run has its own entries, so the lock is
// held only for one lookup or swap.
template <class K, class V>
struct lockedMap {
  std::mutex mu;
  std::map<K, V> items;
};

// The tables live as long as the process: controllers outlast every caller,
// and their run tasks may still deliver events while statics are destroyed.
lockedMap<App*, std::shared_ptr<ip::Controller>>& controllers() {
  static auto* t = new lockedMap<App*, std::shared_ptr<ip::Controller>>();
  return *t;
}
lockedMap<std::string, std::shared_ptr<const activity::Op>>& activityOps() {
  static auto* t = new lockedMap<std::string, std::shared_ptr<const activity::Op>>();
  return *t;
}
lockedMap<std::string, int>& lastPercents() {
  static auto* t = new lockedMap<std::string, int>();
  return *t;
}

void forgetPercent(const std::string& run_id) {
  auto& t = lastPercents();
  std::lock_guard lock(t.mu);
  t.items.erase(run_id);
}

std::shared_ptr<const activity::Op> takeOp(const std::string& run_id) {
  auto& t = activityOps();
  std::lock_guard lock(t.mu);
  auto it = t.items.find(run_id);
  if (it == t.items.end()) return nullptr;
  auto op = std::move(it->second);
  t.items.erase(it);
  return op;
}

bool finishing(std::string_view kind) {
  return kind == ip::KindSucceeded || kind == ip::KindFailed || kind == ip::KindCancelled;
}

Services& containerOf(App* app) { return app ? app->services() : Core(); }

ip::Builder managerBuilder(App* app) {
  return [app](const Context& ctx, const ip::Request& req) -> Result<std::optional<ip::Prepared>> {
    installer::Manager* mgr = containerOf(app).instMgr.get();
    if (!mgr) return Fail(ErrInstallerNotInitialised());
    auto prepared = mgr->PreparePlan(ctx, req.Tool);
    if (!prepared) return Fail(prepared.error());
    return std::optional<ip::Prepared>(std::move(*prepared));
  };
}

// The outlets of an application object; an object that is no longer the
// running one has no window to send to.
InstallEventOutlets outletsOf(App* app) {
  InstallEventOutlets out;
  const bool live = app != nullptr && app == ActiveApp();
  if (live) {
    out.emit = [app](std::string_view name, const Json& payload) {
      uiruntime::EventsEmit(app->Context(), std::string(name), payload);
    };
    out.bus = &app->activityBus();
  }
  out.record = [](const std::string& tool, bool success) {
    recordToolUsage(tool, "install", success, "analytics tracking failed for install %s: %v", tool);
  };
  return out;
}

void startSweepOnce(App* app) {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  auto sweep = [] { App::SafeGo("installer-sweep", [] { ip::SweepStaleInstallers(std::chrono::hours(24)); }); };
  if (app) {
    app->Go("installer-sweep", [sweep](std::stop_token) { sweep(); });
  } else {
    std::thread(sweep).detach();
  }
}

Context baseOf(App* app) { return app ? Context(app->StopToken()) : Context(); }

// The record of a start or retry; an active run of the tool is the answer.
Result<ip::RunInfo> runOrError(std::pair<ip::RunInfo, std::optional<Error>> started) {
  if (started.second && !started.second->Is(ip::ErrAlreadyInstalling())) return Fail(*started.second);
  return std::move(started.first);
}

}  // namespace

InstallPlanBuilderFactory& installPlanBuilder() {
  static auto* factory = new InstallPlanBuilderFactory(managerBuilder);
  return *factory;
}

std::shared_ptr<ip::Controller> installController(App* app) {
  auto& t = controllers();
  {
    std::lock_guard lock(t.mu);
    if (auto it = t.items.find(app); it != t.items.end()) return it->second;
  }
  startSweepOnce(app);
  std::shared_ptr<ip::Controller> made = ip::NewController(
      baseOf(app), installPlanBuilder()(app),
      [app](const ip::Event& ev) { onInstallPlanEvent(outletsOf(app), ev); });
  std::lock_guard lock(t.mu);
  // A caller that lost the race drops its own (it has no runs yet).
  auto [it, inserted] = t.items.emplace(app, made);
  return it->second;
}

bool installPercentChanged(const std::string& run_id, int percent) {
  auto& t = lastPercents();
  std::lock_guard lock(t.mu);
  auto [it, inserted] = t.items.try_emplace(run_id, percent);
  if (inserted) return true;
  const int old = std::exchange(it->second, percent);
  return old != percent;
}

void trackInstallActivity(activity::Bus& bus, const ip::Event& ev) {
  std::shared_ptr<const activity::Op> op;
  {
    auto& t = activityOps();
    std::lock_guard lock(t.mu);
    auto& slot = t.items[ev.RunID];
    if (!slot) {
      slot = std::make_shared<const activity::Op>(
          bus.Op("install-" + ev.Tool, "安装 " + ev.Tool, "Installing " + ev.Tool));
    }
    op = slot;
  }
  if (ev.Kind == ip::KindStage || ev.Kind == ip::KindProgress) {
    op->Progress(ev.Text.ZH, ev.Text.EN, std::max(ev.Percent, 0), ev.Total, ev.Index);
  } else if (ev.Kind == ip::KindFailed) {
    op->Error(ev.Failure ? ev.Failure->Title.ZH + "：" + ev.Failure->Reason.ZH : ev.Text.ZH);
    takeOp(ev.RunID);
  } else if (ev.Kind == ip::KindCancelled) {
    op->Error("已取消");
    takeOp(ev.RunID);
  } else if (ev.Kind == ip::KindSucceeded) {
    op->Done("已安装", "Installed");
    takeOp(ev.RunID);
  }
}

void onInstallPlanEvent(const InstallEventOutlets& out, const ip::Event& ev) {
  if (out.emit) out.emit("installplan:event", Json(ev));
  if (out.bus && !ev.RunID.empty()) trackInstallActivity(*out.bus, ev);
  if (ev.Kind == ip::KindProgress && ev.Download) {
    if (installPercentChanged(ev.RunID, ev.Download->Percent) && out.emit) {
      out.emit("tool:install:progress", Json{{"tool", ev.Tool}, {"percent", ev.Download->Percent}});
    }
    return;
  }
  if (!finishing(ev.Kind)) return;
  forgetPercent(ev.RunID);
  const bool success = ev.Kind == ip::KindSucceeded;
  if (out.emit) out.emit("tool:install:done", Json{{"tool", ev.Tool}, {"success", success}});
  if (out.record) out.record(ev.Tool, success);
}

Result<installer::PlanPreview> InstallPlanPreview(const std::string& tool) {
  App* app = ActiveApp();
  installController(app);
  installer::Manager* mgr = containerOf(app).instMgr.get();
  if (!mgr) return Fail(ErrInstallerNotInitialised());
  return mgr->PreviewPlan(baseOf(app), tool);
}

std::vector<InstallStartGate>& installStartGates() {
  static auto* gates = new std::vector<InstallStartGate>();
  return *gates;
}

namespace {
std::optional<Error> startRefused(const std::string& tool) {
  for (const auto& g : installStartGates()) {
    if (auto err = g(tool)) return err;
  }
  return std::nullopt;
}
}  // namespace

Result<ip::RunInfo> InstallPlanStart(const std::string& tool) {
  if (auto err = startRefused(tool)) return Fail(*err);
  return runOrError(installController(ActiveApp())->Start(ip::Request{tool, {}, {}}));
}

Result<ip::RunInfo> InstallPlanRetry(const std::string& run_id, const std::string& from) {
  auto ctl = installController(ActiveApp());
  if (auto info = ctl->Get(run_id)) {
    if (auto err = startRefused(info->Tool)) return Fail(*err);
  }
  return runOrError(ctl->Retry(run_id, from));
}

bool InstallPlanCancel(const std::string& run_id) { return installController(ActiveApp())->Cancel(run_id); }

Result<ip::RunInfo> InstallPlanStatus(const std::string& run_id) {
  auto info = installController(ActiveApp())->Get(run_id);
  if (!info) return Fail(Errorf("not-found: install run %s", run_id));
  return std::move(*info);
}

std::vector<ip::RunInfo> InstallPlanActive() { return installController(ActiveApp())->Active(); }

std::optional<ip::RunInfo> InstallPlanLatest(const std::string& tool) {
  return installController(ActiveApp())->Latest(tool);
}

Result<void> RegisterInstallRunBindings(bind::BindingTable& table) {
  using S = std::string;
  if (auto r = table.Register("InstallPlanPreview", [](S t) { return InstallPlanPreview(t); }, {"tool"}); !r) return r;
  if (auto r = table.Register("InstallPlanStart", [](S t) { return InstallPlanStart(t); }, {"tool"}); !r) return r;
  if (auto r = table.Register("InstallPlanRetry", [](S id, S from) { return InstallPlanRetry(id, from); },
                              {"runId", "from"});
      !r) {
    return r;
  }
  if (auto r = table.Register("InstallPlanCancel", [](S id) { return InstallPlanCancel(id); }, {"runId"}); !r) {
    return r;
  }
  if (auto r = table.Register("InstallPlanStatus", [](S id) { return InstallPlanStatus(id); }, {"runId"}); !r) {
    return r;
  }
  if (auto r = table.Register("InstallPlanActive", [] { return InstallPlanActive(); }); !r) return r;
  return table.Register("InstallPlanLatest", [](S t) { return InstallPlanLatest(t); }, {"tool"});
}

}  // namespace deck::app
