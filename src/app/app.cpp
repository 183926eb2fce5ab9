#include "app/app.h"

#include <cstdio>
#include <thread>

#include "app/assist/panel.h"
#include "app/auth/register.h"
#include "app/statusline/register.h"
#include "app/balance/balance.h"
#include "app/cistatus/register.h"
#include "app/configs/app_configapply.h"
#include "app/conversations/search.h"
#include "app/flow/register.h"
#include "app/gateway/register.h"
#include "app/gateway/tray_relay.h"
#include "app/hookbridge/runtime.h"
#include "app/environment/wsl.h"
#include "app/hookup/hookup.h"
#include "app/memory/memory_service.h"
#include "app/downloads/app_audit_dl.h"
#include "app/downloads/capture.h"
#include "app/downloads/register.h"
#include "app/notify/wiring.h"
#include "app/presence/register.h"
#include "app/processes/register.h"
#include "app/processes/terminal_front.h"
#include "app/proxyclients/register.h"
#include "app/routines/runner.h"
#include "app/sysprofile/osaware.h"
#include "app/remote/register.h"
#include "app/tools/tools_front.h"
#include "app/toolversions/register.h"
#include "app/updates/register.h"
#include "app/teamengine/register.h"
#include "app/whitelabel/register.h"
#include "applog/applog.h"
#include "base/fmt.h"
#include "capability/capability.h"
#include "configwatch/configwatch.h"
#include "datadir/datadir.h"
#include "gateway/routes.h"
#include "livesession/watcher.h"
#include "platform/tray/tray.h"
#include "tray/manager.h"
#include "startuptrace/startuptrace.h"
#include "uiruntime/uiruntime.h"
#include "updater/scope.h"

namespace deck::app {

const std::vector<std::string_view> kStartupPhases = {
    "activity-bus",     "audit-undo-handlers", "upgrade-boot", "whitelabel-sidecar", "gateway-autostart",
    "config-watch",     "update-scheduler",    "live-watcher", "notify-subsystem",   "download-engine",
    "memory",           "routines",            "osaware",      "cistatus",           "hookbridge",
    "convsearch",       "tray-start",          "hotkey-start",
};

namespace {

std::mutex g_active_mu;
App* g_active = nullptr;
std::atomic<routine::Scheduler*> g_routine_sched{nullptr};

void Mark(std::string_view phase) { startuptrace::Global().Mark(std::string(phase)); }

}  // namespace

routine::Scheduler* CurrentRoutineScheduler() { return g_routine_sched.load(); }
void SetCurrentRoutineScheduler(routine::Scheduler* s) { g_routine_sched.store(s); }

App* ActiveApp() {
  std::lock_guard lock(g_active_mu);
  return g_active;
}

Context ActiveAppContext() {
  if (App* app = ActiveApp()) return Context(app->StopToken());
  return Context();
}

void SetActiveApp(App* app) {
  std::lock_guard lock(g_active_mu);
  g_active = app;
}

App::App(std::string data_dir, std::string version) : dataDir_(std::move(data_dir)), version_(std::move(version)) {}

std::unique_ptr<App> App::NewApp() { return NewAppIn(datadir::AppDataBaseDir(), DECK_VERSION); }

std::unique_ptr<App> App::NewAppIn(std::string data_dir, std::string version, std::FILE* out) {
  BuiltServices built = NewServices(data_dir, version);
  for (const auto& w : built.warnings) std::fprintf(out, "Warning: %s\n", w.c_str());
  std::fflush(out);
  std::unique_ptr<App> app(new App(std::move(data_dir), std::move(version)));
  app->services_ = std::move(built.services);
  app->warnings_ = std::move(built.warnings);
  gateway::SetSourceVersion(app->version_);
  // The assistant's thread manager lives beside the database from here on.
  initAssist(*app);
  app->services_->memory = newProductionMemoryService(*app);
  return app;
}

App::~App() {
  stop_.request_stop();
  // Its trigger loop is one of the tasks waited for below.
  if (services_ && services_->memory) services_->memory->shutdown();
  // Its listeners call back into this object.
  stopTray();
  stopHotkeys();
  // Its update callback emits through this object.
  stopLiveWatcher();
  // So does the activity meter's frame callback.
  if (auto agg = currentFlow().flowAgg) {
    agg->Stop();
    agg->SetEmit({});
  }
  stopHookBridge();
  // Its refresh reads this object's gateway.
  stopPresence();
  // Its checks read this object's services.
  if (scheduler_) scheduler_->Stop();
  if (routineSched_) {
    g_routine_sched.store(nullptr);
    routineSched_->Stop();
  }
  // Its batches emit through this object.
  closeAssist(*this);
  {
    std::unique_lock lock(tasksMu_);
    tasksCv_.wait(lock, [this] { return tasksRunning_ == 0; });
  }
  if (ActiveApp() == this) SetActiveApp(nullptr);
}

std::shared_ptr<livesession::Watcher> App::LiveWatcher() const {
  std::lock_guard lock(liveMu_);
  return liveWatcher_;
}

void App::stopLiveWatcher() {
  std::shared_ptr<livesession::Watcher> w;
  {
    std::lock_guard lock(liveMu_);
    w = std::move(liveWatcher_);
  }
  // Joins the polling task, so no update is emitted after this.
  if (w) w->Stop();
}

platform::shell::WindowContext App::Context() const {
  std::lock_guard lock(ctxMu_);
  return ctx_;
}

void App::SafeGo(std::string_view name, const std::function<void()>& fn) { (void)applog::RunGuarded(name, fn); }

void App::Go(std::string name, std::function<void(std::stop_token)> fn) {
  {
    std::lock_guard lock(tasksMu_);
    ++tasksRunning_;
  }
  std::thread([this, name = std::move(name), fn = std::move(fn), token = stop_.get_token()] {
    SafeGo(name, [&] { fn(token); });
    std::lock_guard lock(tasksMu_);
    --tasksRunning_;
    tasksCv_.notify_all();
  }).detach();
}

void App::Startup(const platform::shell::WindowContext& ctx) {
  auto held = std::make_shared<HeldEvents>(ctx);
  // A page that has not loaded needs only the meter's latest frame.
  held->KeepLatestOnly("flow:tick");
  {
    std::lock_guard lock(ctxMu_);
    held_ = held;
    ctx_ = ctx.WithEvents(held);
  }
  SetActiveApp(this);
  activityBus_.Bind([this](std::string_view name, const nlohmann::ordered_json& data) {
    uiruntime::EventsEmit(Context(), std::string(name), data);
  });
  Mark("activity-bus");

  // The uninstall entry's displayed version follows self-updates.
  if (version_ != "0.1.0") {
    Go("reconcile-installed-version", [this](std::stop_token) {
      if (auto r = updater::ReconcileInstalledVersion(version_); !r) {
        applog::Printf("updater: reconcile DisplayVersion: %v", r.error());
      }
    });
  }

  cancelReady_ = uiruntime::EventsOn(Context(), "frontend:ready", [this](const platform::shell::Json&) {
    OnFrontendReady();
  });
  // The undo handlers of the download features reach them through these hooks.
  wireDlAuditHooks(this);
  Mark("audit-undo-handlers");

  // A restored session names its user in audit records from the start.
  syncAuditPrincipal();

  runUpgradeBoot(dataDir_, version_, deck::Context(stop_.get_token()));
  Mark("upgrade-boot");
  // Our status line and memory entries follow the executable when it moved since the last start.
  Go(std::string(statusline::kHealTask), [](std::stop_token) {
    statusline::healClaudeStatusLine();
    memoryHealIntegration();
  });

  // Configuration changes a crash interrupted are rolled back while the page loads.
  Go("configapply-recover", [](std::stop_token) {
    recoverPendingConfigApply([](std::string_view line) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
      applog::Print(line);
    });
  });

  // A branded copy whose sidecar cannot be verified ends here, before the
  // gateway starts.
  applyWhiteLabelSidecar();
  Mark("whitelabel-sidecar");

  if (gateway::Server* gw = services_->gatewaySrv.get()) {
    gw->SetCrashCallback([this](int attempt, const Error& err) { EmitGatewayCrash(attempt, err); });
    syncGatewayUpstream();
    if (gw->GetConfig().AutoStart) {
      Go("gateway-start", [this, gw](std::stop_token token) {
        if (auto r = gw->Start(token); !r) {
          std::printf("Warning: auto-start gateway failed: %s\n", r.error().what());
          std::fflush(stdout);
          SetPendingGatewayAutostartErr(r.error().message());
          FlushPendingGatewayAutostartErr();
        }
      });
    }
  }
  Mark("gateway-autostart");

  // The first-run guide's connect goes through the same hookup as the Tool configs page.
  services_->autoConfigureToolForGateway = [](const std::string& tool) { return AutoConfigureToolForGateway(tool); };

  // The tools page updates the package tools through the version service,
  // which backs their settings up first and reports the change.
  if (toolVersions()) {
    services_->upgradeTool = [](const std::string& tool) -> Result<std::optional<installer::InstallResult>> {
      auto out = UpgradeTool(tool, "");
      if (!out) return Fail(out.error());
      return std::optional(out->install);
    };
  }

  // The registry's connected flags follow the tools' files once per start.
  Go("sync-tool-status", [](std::stop_token) { SyncToolConnectionStatus(); });

  // Outside edits of the tools' files reach the page as "config:drift".
  configwatch::OnDrift = [](const configwatch::DriftEvent& ev) {
    if (App* app = ActiveApp()) uiruntime::EventsEmit(app->Context(), "config:drift", configwatch::ToJSON(ev));
  };
  configwatch::StartStd();
  Mark("config-watch");

  // The background update check; a result with an update reaches the page
  // as "update:available".
  if (auto sched = updater::Std()) {
    sched->OnUpdatesAvailable([this](const updater::CheckSummary& sum) {
      uiruntime::EventsEmit(Context(), "update:available", updater::ToJSON(sum));
    });
    // Each check's tool versions also tell of updates made outside the program.
    updater::CheckFunc check = SystemUpdateCheck(*services_, toolUpdatesForScheduler);
    sched->Start(deck::Context(stop_.get_token()),
                 [check](const deck::Context& ctx) -> Result<std::optional<updater::CheckSummary>> {
                   auto sum = check(ctx);
                   if (sum && *sum) observeToolVersions(ctx, (*sum)->toolUpdates);
                   return sum;
                 });
    scheduler_ = std::move(sched);
  }
  Mark("update-scheduler");

  // Installed versions recorded, outside changes reported, the compatibility sweep filled.
  Go("compat-watch", [](std::stop_token token) { startCompatWatch(deck::Context(token)); });

  // The conversation rows catch up with transcripts written while the program was not running.
  if (conversation::Index* index = services_->conversationIndex.get()) {
    Go("conversation-reindex", [index](std::stop_token) { index->Rebuild(); });
  }

  // The tool download manifest: at most one hub request of a few seconds.
  Go("refresh-manifest", [this](std::stop_token) { RefreshManifest(); });

  // This program's presence record beside its sibling programs', fresh until shutdown.
  Go("presence-publish", [this](std::stop_token) { startPresence(*this); });

  // The tools' running sessions: the page rereads them on "livesession:update".
  {
    auto w = std::shared_ptr<livesession::Watcher>(
        livesession::New([this] { uiruntime::EventsEmit(Context(), "livesession:update"); }));
    // The activity meter takes the transcript turns the watcher reads and
    // ticks from now on, sending frames while there is activity.
    if (auto agg = currentFlow().flowAgg) {
      w->OnEvents([agg](const conversation::SessionFile& file, const std::vector<conversation::Event>& events) {
        agg->IngestTranscript(file, events);
      });
      agg->SetEmit([this](const flow::Frame& frame) {
        uiruntime::EventsEmit(Context(), "flow:tick", flow::ToJSON(frame));
      });
      agg->Start();
    }
    w->Start();
    std::lock_guard lock(liveMu_);
    liveWatcher_ = std::move(w);
  }
  Mark("live-watcher");

  // The notification bus built from notify.json; balance warnings publish on whichever bus is current.
  // The rules engine leaves a session's end to the hook bridge when it reports it.
  notifySessionActive = hookBridgeActive;
  startNotifySubsystem(*this);
  SetNotificationBus(std::make_shared<NotificationBus>(withNotifyRecorderFromEnv(publishNotice)));
  Mark("notify-subsystem");
  // The remaining phases belong to services this build does not carry; each
  // records its mark so the start-up trace keeps its shape.
  // Balance history and alerts keep up in the background once notifications could be sent.
  startBalanceWatcher();
  // The engine reports to the page from here on, and starts by itself when
  // the preferences or the last run's downloads ask for it.
  startDownloadEngine(this, deck::Context(stop_.get_token()));
  Mark("download-engine");
  // The memory server is installed or started in the background; start-up never waits for it.
  if (services_->memory) services_->memory->startAtLaunch(deck::Context(stop_.get_token()));
  Mark("memory");
  initRoutines();
  Mark("routines");
  // Keep-awake follows the assistant tasks and the routines from here on.
  (void)osAware();
  Mark("osaware");
  // The CI poller's loop runs from here on; with the setting off it only ticks.
  (void)ciStatus();
  Mark("cistatus");
  startHookBridge(dataDir_);
  Mark("hookbridge");
  // The WSL overview is warmed up in the background shortly after.
  startWSL(*this);
  initConvSearch(*this);
  Mark("convsearch");
  startTray();
  // The watcher follows the engine whenever it runs and feeds the tray.
  startDownloadWatch(this, deck::Context(stop_.get_token()));
  // Links from the page, deck://download and the clipboard reach the engine from here on.
  startDownloadCapture(deck::Context(stop_.get_token()));
  Mark("tray-start");
  startHotkeys();
  Mark("hotkey-start");
}

void App::startTray() {
  std::lock_guard lock(trayMu_);
  if (tray_) return;
  tray_ = deck::tray::Manager::New([this] { return trayQuotaSnapshot(this); }, [this] { return trayGatewayStatus(this); });
  tray_->SetRelayProvider(std::make_shared<appRelayProvider>(this));
  // The spend text and the download actions join once their services exist.
  tray_->SetTrayFactory([] { return platform::tray::Open(platform::shell::GtkWindowRunning()); });
  configureDownloadTray(this, tray_.get());
  tray_->Start(Context());
}

void App::stopTray() {
  std::lock_guard lock(trayMu_);
  if (tray_) tray_->Stop();
}

deck::tray::Manager* App::Tray() {
  std::lock_guard lock(trayMu_);
  return tray_.get();
}

void App::startHotkeys() {
  std::lock_guard lock(hotkeysMu_);
  if (hotkeys_) return;
  hotkeys_ = hotkey::Manager::New(dataDir_, [this](const std::string& id) { HandleHotkey(id); });
  for (const auto& f : hotkeys_->Start(deck::Context(stop_.get_token()))) {
    applog::Printf("hotkey registration failed: binding=%s shortcut=%s err=%v", f.Binding, f.Shortcut, f.Err);
  }
}

void App::stopHotkeys() {
  std::lock_guard lock(hotkeysMu_);
  if (hotkeys_) hotkeys_->Stop();
}

hotkey::Manager* App::Hotkeys() {
  std::lock_guard lock(hotkeysMu_);
  return hotkeys_.get();
}

void App::initRoutines() {
  if (routineSched_ || !services_->database) return;
  routineStore_ = routine::NewStore(services_->database);
  routine::Options o;
  o.store = routineStore_.get();
  fillRoutineOptions(*this, o);
  routineSched_ = routine::NewScheduler(std::move(o));
  g_routine_sched.store(routineSched_.get());
  routineSched_->Start();
}

void App::OnFrontendReady() {
  std::shared_ptr<HeldEvents> held;
  {
    std::lock_guard lock(ctxMu_);
    held = held_;
  }
  if (held) held->Release();
  FlushPendingGatewayAutostartErr();
  markUpgradeHealthy(version_);
  dlFrontendReady(this);
  dlWatchFrontendReady(this);
  flushPendingDownloadInvalid(this);
  flushPendingDownloadValid(this);
  // Managed proxy clients that run already show their state on the new page.
  proxyCoreFrontendReady();
  // Last: a page that loaded late sees the memory server's state.
  if (services_->memory) services_->memory->frontendReady();
}

void App::SetPendingGatewayAutostartErr(std::string message) {
  pendingGatewayAutostartErr_.store(std::make_shared<std::string>(std::move(message)));
}

void App::FlushPendingGatewayAutostartErr() {
  auto ctx = Context();
  if (!ctx.Carries("events")) return;
  auto message = pendingGatewayAutostartErr_.exchange(nullptr);
  if (!message) return;
  uiruntime::EventsEmit(ctx, "gateway:autostart-failed", nlohmann::ordered_json{{"message", *message}});
}

void App::EmitGatewayCrash(int attempt, const std::optional<Error>& err) {
  uiruntime::EventsEmit(Context(), "gateway:crash",
                        nlohmann::ordered_json{{"attempt", attempt}, {"error", err ? err->message() : ""}});
}

void App::HandleHotkey(std::string_view binding_id) {
  auto ctx = Context();
  uiruntime::WindowShow(ctx);
  uiruntime::EventsEmit(ctx, "hotkey:" + std::string(binding_id));
}

void App::Shutdown(const platform::shell::WindowContext& ctx) {
  (void)ctx;
  stop_.request_stop();
  // Built-in terminal sessions end first, each with every process it started.
  closeAllTerminals(this);
  // Managed proxy clients next, each with its process.
  proxyCoreShutdown();
  // First, so no hold outlives the work it was for.
  stopOSAware();
  // Its checks publish through the notification bus stopped below.
  stopCIStatus();
  if (cancelReady_) {
    cancelReady_();
    cancelReady_ = nullptr;
  }
  activityBus_.Bind({});
  // The tray and the shortcuts are let go before the services they reach.
  stopTray();
  stopHotkeys();

  configwatch::StopStd();
  // Its handler reaches the routines and the notification bus.
  stopHookBridge();
  if (scheduler_) scheduler_->Stop();
  if (services_->memory) services_->memory->shutdown();
  // No link reaches the engine from here on; the clipboard watcher has stopped.
  stopDownloadCapture();
  // The approval poller and the rules engine stop before the watcher they read.
  SetNotificationBus(nullptr);
  stopNotifySubsystem();
  stopLiveWatcher();
  if (auto agg = currentFlow().flowAgg) agg->Stop();
  // Its record goes with the program; its refresh reads the gateway stopped below.
  stopPresence();
  // The watcher first, so the engine's stop is not announced as notices.
  stopDownloadWatch();
  stopDownloadEngine();
  // The tunnel goes before the team layer whose front door it carries.
  remote::stopTunnelManager();
  // The team layer and then the engine it used go before the balance watcher.
  stopTeamEngine();
  stopBalanceWatcher();
  if (services_->gatewaySrv) {
    if (auto r = services_->gatewaySrv->Stop(); !r) {
      std::fprintf(stderr, "shutdown: gateway stop failed: %s\n", r.error().what());
    }
  }
  if (services_->meterStore) services_->meterStore->Flush();
  if (services_->obsShutdown) {
    if (auto r = services_->obsShutdown(std::chrono::seconds(5)); !r) {
      std::fprintf(stderr, "shutdown: observability flush failed: %s\n", r.error().what());
    }
  }

  // Waits for every run to record its end before the database closes.
  if (routineSched_) {
    g_routine_sched.store(nullptr);
    routineSched_->Stop();
  }
  // Every agent run stops (3 s grace each) and records its end first.
  closeAssist(*this);
  // Headless tool launches end with the whole tree each one started.
  stopToolMonitor();

  // The background tasks have seen the stop: those still reading or writing
  // the database get a moment to finish, so the close is the last one and
  // its checkpoint leaves no write-ahead log behind. One that does not end in
  // time finds the database closed.
  {
    std::unique_lock lock(tasksMu_);
    tasksCv_.wait_for(lock, std::chrono::seconds(5), [this] { return tasksRunning_ == 0; });
  }

  // The database is always closed last: the stores above may still write.
  if (services_->database) {
    if (auto r = services_->database->Close(); !r) {
      std::fprintf(stderr, "shutdown: database close failed: %s\n", r.error().what());
    }
  }
  applog::Printf("shutdown: complete");
}

}  // namespace deck::app
