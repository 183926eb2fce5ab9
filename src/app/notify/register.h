// The notification area: the one desktop notifier of the process with the
// desktop transports it hands out, and the toast identity methods.
#pragma once

#include <functional>
#include <memory>

#include "app/bindings.h"
#include "notify/bus.h"
#include "notify/desktop/config.h"
#include "notify/desktop/notifier.h"

namespace deck::app {

class App;

// A notifier over a shell's context that writes the toast identity when it
// first initialises.
std::shared_ptr<notify::desktop::Notifier> newDesktopNotifier(const platform::shell::WindowContext& ctx);

// The notifier of the process, built on first need for an app whose window
// context carries a front-end; null otherwise (command-line modes, before
// start-up). Building it does not initialise the toast service.
std::shared_ptr<notify::desktop::Notifier> desktopNotifier(App* app);
// A desktop transport over the shared notifier when `cfg` is enabled; when it
// is not, waiting summaries are dropped and the answer is null.
std::shared_ptr<notify::Transport> desktopTransportFor(App* app, const notify::desktop::Config& cfg);
void dropDesktopPending(App* app);

// Replaceable, so the wiring and the download notices can be tested alone.
extern std::function<std::shared_ptr<notify::Transport>(App*, const notify::desktop::Config&)> desktopTransportFactory;

// Toasts speak the language the settings named at start-up and carry the
// sender name and icon of the toast identity.
void InstallToastLabels(const std::string& language);

Result<void> RegisterNotifyBindings(bind::BindingTable& table);

}  // namespace deck::app
