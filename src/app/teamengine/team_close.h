// Asking before the window closes while the team is shared: the captain
// stops sharing and quits, hides the window to the tray and keeps sharing,
// or cancels. Chained with the download guard in one before-close callback.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/time.h"
#include "platform/shell/shell.h"

namespace deck::app::teamclose {

using WindowContext = platform::shell::WindowContext;
using Json = platform::shell::Json;

// What the guard does to the world, replaceable as a whole by tests. The
// defaults read the team layer, the captain lock, the tray and the window.
struct Hooks {
  // (sharing on, active members); the service asked after teamMu is released.
  std::function<std::pair<bool, int64_t>()> active;
  // Sharing off and the door shut down, under teamMu.
  std::function<Result<void>()> stop;
  // The captain lock (the end-user mode).
  std::function<bool()> locked;
  // A tray icon is really shown, so a hidden window can come back.
  std::function<bool()> tray;
  std::function<void(const WindowContext&)> show;
  std::function<void(const WindowContext&)> hide;
  std::function<void(const WindowContext&)> quit;
  // A null payload is an event without one.
  std::function<void(const WindowContext&, const std::string&, const Json&)> emit;
  // Starts a named background task.
  std::function<void(std::string, std::function<void(std::stop_token)>)> go;
  // The application's window context for answers from the page.
  std::function<WindowContext()> context;
  std::chrono::nanoseconds askWait = std::chrono::seconds(120);
  std::chrono::nanoseconds grantTTL = std::chrono::seconds(15);
};

Hooks DefaultHooks();
// Replaces the hooks and forgets any dialog or grant (tests start clean).
void SetHooks(Hooks hooks);

// The shell's before-close callback: true keeps the window open.
bool beforeClose(const WindowContext& ctx);
// Consumes the team grant; true when it was valid.
bool teamTakeAllow(const Time& now);
// A valid team grant stays in force while the download dialog is open.
void teamHoldAllow(const Time& now);
// True when a team dialog is open (newly or already).
bool teamAsk(const WindowContext& ctx);
// For the download guard once its dialog is answered or expires.
void teamSettleHeld(const WindowContext& ctx, bool keep);

// Whether a team dialog is open and waits for its answer.
bool teamDialogOpen();

// The captain's choice: "tray", "stop-quit" or "cancel".
Result<void> TeamResolveClose(const std::string& choice);

}  // namespace deck::app::teamclose
