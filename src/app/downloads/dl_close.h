// Asking before the window closes while downloads run or wait: keep
// downloading with the window in the tray, cancel the close, or pause every
// download and quit. The download side of the shell's before-close callback.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "dlengine/watcher.h"
#include "platform/shell/shell.h"

namespace deck::app::dlclose {

using WindowContext = platform::shell::WindowContext;
using Json = platform::shell::Json;

// What the guard does to the world, replaceable as a whole by tests. The
// defaults read the watcher, the end-user mode, the tray and the engine.
struct Hooks {
  std::function<dlengine::Summary()> summary;
  std::function<bool()> locked;
  // A tray icon is really shown, so a hidden window can come back.
  std::function<bool()> tray;
  // Pauses every download within the given time.
  std::function<Result<void>(std::chrono::nanoseconds)> pauseAll;
  std::function<void(const WindowContext&)> show;
  std::function<void(const WindowContext&)> hide;
  std::function<void(const WindowContext&)> quit;
  // A null payload is an event without one.
  std::function<void(const WindowContext&, const std::string&, const Json&)> emit;
  std::function<void(std::string, std::function<void(std::stop_token)>)> go;
  std::function<WindowContext()> context;
  std::chrono::nanoseconds askWait = std::chrono::seconds(120);
  std::chrono::nanoseconds grantTTL = std::chrono::seconds(15);
  std::chrono::nanoseconds pauseWait = std::chrono::seconds(10);
};

Hooks DefaultHooks();
// Replaces the hooks and forgets any question or grant (tests start clean).
void SetHooks(Hooks hooks);

// Makes this guard the one the before-close callback asks (once).
void installDownloadCloseGuard();

bool dlTakeAllow(const Time& now);
// True when a download question is open (newly or already).
bool dlAsk(const WindowContext& ctx);
void dlRestoreHeld(const Time& now);
void dlSettleHeld(const WindowContext& ctx, bool keep);

// The user's answer: "tray", "cancel" or "pause-quit".
Result<void> DlResolveClose(const std::string& choice);

}  // namespace deck::app::dlclose
