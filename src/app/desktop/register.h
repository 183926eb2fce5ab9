// The desktop area: the desktop toast settings (the `desktop` section of
// notify.json) with their test toast, the window preferences with the
// autostart entry, screenshots for the assistant and the global hotkeys'
// list and rebind.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/bindings.h"
#include "app/environment/register.h"
#include "base/time.h"
#include "notify/desktop/config.h"
#include "notify/desktop/notifier.h"

namespace deck::app {

class App;

Result<void> RegisterDesktopBindings(bind::BindingTable& table);

// ---- desktop toasts ----

struct DesktopNotifyStatus {
  notify::desktop::Config Config;
  notify::desktop::Status Status;
  std::string Platform;
  bool Registered = false;
  std::vector<std::string> Kinds;
  std::vector<std::string> RegistryWrites;
};
void to_json(nlohmann::ordered_json& j, const DesktopNotifyStatus& s);

std::vector<std::string> desktopNotifyRegistryWrites();
Result<DesktopNotifyStatus> GetDesktopNotifyStatus(App* app);
Result<void> SaveDesktopNotifyConfig(App* app, notify::desktop::Config cfg);
Result<void> TestDesktopNotification(App* app);
// The same with a given notifier (null: none can be had).
Result<void> testDesktopNotificationWith(const std::shared_ptr<notify::desktop::Notifier>& n);

// ---- window preferences and autostart ----

struct DesktopPrefs {
  bool StartMinimized = false;
  bool CloseToTray = false;
};
void from_json(const nlohmann::ordered_json& j, DesktopPrefs& p);

struct DesktopPrefsState {
  bool StartMinimized = false;
  bool CloseToTray = false;
  bool ActiveCloseToTray = false;
  bool StartedHidden = false;
  bool RestartRequired = false;
  AutostartStatus Autostart;
  std::string AutostartError;
};
void to_json(nlohmann::ordered_json& j, const DesktopPrefsState& s);

// Kept by the process entry before the window opens.
void SetDesktopStartValues(bool active_close_to_tray, bool started_hidden);

Result<DesktopPrefsState> GetDesktopPrefs();
Result<DesktopPrefsState> SaveDesktopPrefs(const DesktopPrefs& prefs);

// ---- screenshots and hotkeys ----

struct CaptureResult {
  std::string ImagePath;
  Time TakenAt;
  int64_t Bytes = 0;
  std::string WorkspacePath;
  std::string WorkspaceNote;
};
void to_json(nlohmann::ordered_json& j, const CaptureResult& r);

struct HotkeyBinding {
  std::string Key;
  std::string Shortcut;
};
void to_json(nlohmann::ordered_json& j, const HotkeyBinding& b);

inline constexpr auto captureHideDelay = std::chrono::milliseconds(350);
// Replaceable in tests: the capture folder and the pause after hiding.
extern std::function<std::string()> captureDir;
extern std::function<void(std::chrono::milliseconds)> capturePause;

Result<CaptureResult> CaptureScreen(App* app, const std::string& cwd);
Result<std::vector<CaptureResult>> CaptureList(int limit);
Result<void> CaptureOpenFolder();
std::vector<HotkeyBinding> HotkeyList(App* app);
Result<void> HotkeySet(App* app, const std::string& id, const std::string& shortcut);

}  // namespace deck::app
