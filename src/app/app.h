// The application object: the one object behind the page. It owns the
// service container, runs the start-up phases when the shell has made the
// window, starts the named background tasks, holds the page's events until
// the page is ready, and stops everything in order when the window closes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "activity/activity.h"
#include "app/held_events.h"
#include "app/services.h"
#include "base/context.h"
#include "base/error.h"
#include "hotkey/hotkey.h"
#include "platform/shell/shell.h"
#include "routine/scheduler.h"
#include "routine/store.h"
#include "toolmanifest/manifest.h"
#include "updater/scheduler.h"

namespace deck::livesession {
class Watcher;
}
namespace deck::tray {
class Manager;
}

namespace deck::app {

// The names of the start-up phases, in the order startup records them.
extern const std::vector<std::string_view> kStartupPhases;

class App {
 public:
  // Builds the container for the data folder and this build's version and
  // prints each of its warnings as "Warning: %s". Nothing stops it.
  static std::unique_ptr<App> NewApp();
  // The same for a given folder and version, printing to `out` (tests).
  static std::unique_ptr<App> NewAppIn(std::string data_dir, std::string version, std::FILE* out = stdout);

  App(const App&) = delete;
  App& operator=(const App&) = delete;
  // Asks the background tasks to stop and waits for them. The running
  // program never destroys its object; tests do.
  ~App();

  // The shell's start callback: runs the start-up phases in order.
  void Startup(const platform::shell::WindowContext& ctx);
  // The shell's shutdown callback: stops the services, the database last.
  void Shutdown(const platform::shell::WindowContext& ctx);

  // Starts a named background task running SafeGo. `fn` gets a token that is
  // stopped at shutdown.
  void Go(std::string name, std::function<void(std::stop_token)> fn);
  // Runs fn; a throw is caught, logged as "PANIC [name]: ..." with the stack,
  // and ends only this task.
  static void SafeGo(std::string_view name, const std::function<void()>& fn);

  // The global hotkeys registered by start-up; null before it. The
  // front-end's hotkey list and rebind go through hotkey::GetBindings and
  // hotkey::Rebind with this pointer.
  hotkey::Manager* Hotkeys();
  // The tray started by start-up; null before it. The download host hands it
  // its actions and summaries.
  deck::tray::Manager* Tray();

  // The gateway's crash callback: "gateway:crash" {attempt, error}.
  void EmitGatewayCrash(int attempt, const std::optional<Error>& err);
  // A global hotkey was pressed: show the window, then "hotkey:<id>".
  void HandleHotkey(std::string_view binding_id);
  // Keeps the message of a failed gateway autostart for the page (the
  // latest replaces an earlier one).
  void SetPendingGatewayAutostartErr(std::string message);
  // Delivers a held autostart failure once, through a context that carries events.
  void FlushPendingGatewayAutostartErr();

  Services& services() { return *services_; }
  bool hasServices() const { return services_ != nullptr; }
  // The live session watcher made at start-up; null before it and after shutdown.
  std::shared_ptr<livesession::Watcher> LiveWatcher() const;
  activity::Bus& activityBus() { return activityBus_; }
  // The context services emit through (events held until the page is ready);
  // empty before Startup.
  platform::shell::WindowContext Context() const;
  const std::vector<std::string>& Warnings() const { return warnings_; }
  const std::string& DataDir() const { return dataDir_; }
  const std::string& Version() const { return version_; }
  // The active tool download manifest (the built-in one until the first
  // refresh); published manifests are never changed.
  toolmanifest::ManifestPtr Manifest() const;
  // Rebuilds the manifest from the hub, cache, built-in manifest and the
  // overrides, publishes it and hands it to the installer manager.
  void RefreshManifest();
  // The routine scheduler, present once start-up built it over the database.
  routine::Scheduler* RoutineScheduler() const { return routineSched_.get(); }
  // Stopped at shutdown: the application's own cancellation, from which
  // front-end methods derive their time-limited contexts.
  std::stop_token StopToken() const { return stop_.get_token(); }

 private:
  App(std::string data_dir, std::string version);
  void OnFrontendReady();
  // Builds and starts the routine store and scheduler when the database is open.
  void initRoutines();

  std::string dataDir_;
  std::string version_;
  std::unique_ptr<Services> services_;
  std::vector<std::string> warnings_;
  activity::Bus activityBus_;

  mutable std::mutex ctxMu_;
  platform::shell::WindowContext ctx_;
  std::shared_ptr<HeldEvents> held_;
  std::function<void()> cancelReady_;

  std::atomic<std::shared_ptr<std::string>> pendingGatewayAutostartErr_;
  std::atomic<toolmanifest::ManifestPtr> manifest_;
  // The update scheduler this object started; stopped at shutdown.
  std::shared_ptr<updater::Scheduler> scheduler_;
  // Guarded by liveMu_: front-end calls read it while shutdown stops it.
  mutable std::mutex liveMu_;
  std::shared_ptr<livesession::Watcher> liveWatcher_;
  void stopLiveWatcher();
  std::unique_ptr<routine::Store> routineStore_;
  std::unique_ptr<routine::Scheduler> routineSched_;

  std::mutex trayMu_;
  std::unique_ptr<deck::tray::Manager> tray_;
  void startTray();
  void stopTray();

  std::mutex hotkeysMu_;
  std::unique_ptr<hotkey::Manager> hotkeys_;
  void startHotkeys();
  void stopHotkeys();

  std::stop_source stop_;
  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  int tasksRunning_ = 0;
};

// The scheduler of the running program's routines, for the parts that push
// events into it; null until start-up built it.
routine::Scheduler* CurrentRoutineScheduler();
// Tests put their own scheduler there.
void SetCurrentRoutineScheduler(routine::Scheduler* s);

// The application object startup recorded as active (null before and after).
App* ActiveApp();
void SetActiveApp(App* app);
// A context that ends when the active application stops; a plain one while
// there is none (tests, the CLI modes).
Context ActiveAppContext();

}  // namespace deck::app
