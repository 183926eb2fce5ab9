// The notification subsystem of the running program: notify.json turned into
// a bus with its transports, the session rules engine and, with Telegram
// approvals on, the approval poller; rebuilt at every save.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "notify/bus.h"
#include "notify/store/store.h"
#include "routine/notify_trigger.h"

namespace deck::app {

class App;

// Asked by the rules engine before a done notice: true when another part of
// the program (the hook bridge) already reports that session's end. Unset: none does.
extern std::function<bool(const std::string&)> notifySessionActive;

// A new "routine-trigger" transport: the notices routines listen for go to
// the running scheduler (publishers without a bus deliver to one directly).
std::shared_ptr<notify::Transport> routineTriggerTransport(App* app);

// Guards the running objects; publishers take the bus under it and publish after.
std::mutex& notifyMu();

// Start-up: loads notify.json (defaults when it cannot be read) and builds.
void startNotifySubsystem(App& app);
// Replaces the running objects; notifyMu held.
void rebuildNotifyLocked(App* app, const notify::store::AppConfig& cfg);
// Shutdown: the approval poller, then the rules engine; the bus is dropped.
void stopNotifySubsystem();

// The live sessions as the routine trigger matches notices to them; none
// without a session watcher.
std::vector<routine::SessionRef> routineSessionRefs(App* app);

// The current bus, or null when notifications are off.
std::shared_ptr<notify::Bus> currentNotifyBus();
// Publishes on the current bus, if any; the count of deliveries made.
int publishNotice(const Context& ctx, const notify::Event& e);
// The bus's transports other than the routine trigger, in order.
std::vector<std::string> userNotifyTransports(const notify::Bus& bus);
// Whether a rules engine runs (tests and diagnostics).
bool notifyEngineRunning();

notify::store::AppConfig GetNotifyConfig();
Result<void> SaveNotifyConfig(notify::store::AppConfig cfg);
Result<void> TestNotify();
std::vector<notify::Event> GetRecentNotifications();

// The data folder notify.json lives in (the active app's; the user's otherwise).
std::string notifyDataDir();

}  // namespace deck::app
