// The desktop shell: the window (or, without a display, a loopback web page)
// that shows the front-end, carries the bound methods to it and events both
// ways. Run starts it and returns when the application quits. Everything the
// back-end does to the window goes through the WindowContext the shell hands
// to the start callback.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace deck::bind {
class BindingTable;
}

namespace deck::platform::shell {

using Json = nlohmann::ordered_json;

// "no application window is available": what window functions answer when
// there is no window to ask (a command-line mode, the web shell's dialogs).
const Error& ErrNoWindow();
// "unavailable: 没有可用的应用窗口,系统通知无法发送": notifications without a
// desktop that can show them.
const Error& ErrNotificationUnavailable();

struct FileFilter {
  std::string display_name;  // "Images (*.png;*.jpg)"
  std::string pattern;       // "*.png;*.jpg"
};

struct OpenDialogOptions {
  std::string default_directory;
  std::string default_filename;
  std::string title;
  std::vector<FileFilter> filters;
  bool show_hidden_files = false;
  bool can_create_directories = false;
  bool resolves_aliases = false;
  bool treat_packages_as_directories = false;
};

struct SaveDialogOptions {
  std::string default_directory;
  std::string default_filename;
  std::string title;
  std::vector<FileFilter> filters;
  bool show_hidden_files = false;
  bool can_create_directories = false;
  bool treat_packages_as_directories = false;
};

struct NotificationOptions {
  std::string id;
  std::string title;
  std::string subtitle;
  std::string body;
  std::string category_id;
  std::map<std::string, Json> data;
};

struct NotificationAction {
  std::string id;
  std::string title;
  bool destructive = false;
};

struct NotificationCategory {
  std::string id;
  std::vector<NotificationAction> actions;
  bool has_reply_field = false;
  std::string reply_placeholder;
  std::string reply_button_title;
};

struct NotificationResponse {
  std::string id;
  std::string action_identifier;
  std::string category_id;
  std::string title;
  std::string subtitle;
  std::string body;
  std::string user_text;
  std::map<std::string, Json> user_info;
};

struct NotificationResult {
  NotificationResponse response;
  std::optional<Error> error;
};

// The window, its dialogs, the clipboard, notifications and the browser.
// Callable from any thread. A cancelled dialog is an empty answer, not an error.
class Frontend {
 public:
  virtual ~Frontend() = default;

  virtual void WindowShow() = 0;
  virtual void WindowHide() = 0;
  virtual void WindowSetTitle(const std::string& title) = 0;
  // Asks the window to close for good: the before-close callback may still keep it.
  virtual void Quit() = 0;
  virtual void BrowserOpenURL(const std::string& url) = 0;

  virtual Result<std::string> OpenFileDialog(const OpenDialogOptions& options) = 0;
  virtual Result<std::vector<std::string>> OpenMultipleFilesDialog(const OpenDialogOptions& options) = 0;
  virtual Result<std::string> OpenDirectoryDialog(const OpenDialogOptions& options) = 0;
  virtual Result<std::string> SaveFileDialog(const SaveDialogOptions& options) = 0;

  virtual Result<void> ClipboardSetText(const std::string& text) = 0;
  virtual Result<std::string> ClipboardGetText() = 0;

  virtual Result<void> InitializeNotifications() = 0;
  virtual bool IsNotificationAvailable() = 0;
  virtual Result<void> SendNotificationWithActions(const NotificationOptions& options) = 0;
  virtual Result<void> RegisterNotificationCategory(const NotificationCategory& category) = 0;
  // False when `callback` is empty.
  virtual bool OnNotificationResponse(std::function<void(const NotificationResult&)> callback) = 0;
};

using EventCallback = std::function<void(const Json& data)>;

// Named events between the back-end and the page. Emit goes to the page
// only; On hears only what the page emits. Callable from any thread.
class EventBus {
 public:
  virtual ~EventBus() = default;
  virtual void Emit(const std::string& name, const Json& data) = 0;
  // The returned function cancels the subscription; calling it twice is harmless.
  virtual std::function<void()> On(const std::string& name, EventCallback callback) = 0;
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Warning(std::string_view text) = 0;
};

// What the shell hands to its callbacks. Copies share the runtime objects.
// A default-constructed context carries nothing: the back-end's code can
// talk to the window unconditionally and it simply does nothing.
class WindowContext {
 public:
  WindowContext() = default;
  WindowContext(std::shared_ptr<Frontend> frontend, std::shared_ptr<EventBus> events,
                std::shared_ptr<Logger> logger, std::stop_token done = {});

  // "frontend", "events" or "logger".
  bool Carries(std::string_view key) const;
  // The same context with its events going through `events` instead (an
  // empty pointer leaves it without events).
  WindowContext WithEvents(std::shared_ptr<EventBus> events) const;

  Frontend* frontend() const { return frontend_.get(); }
  EventBus* events() const { return events_.get(); }
  Logger* logger() const { return logger_.get(); }
  // Stop is requested when the shell's run ends; for servers tied to the window.
  std::stop_token done() const { return done_; }

 private:
  std::shared_ptr<Frontend> frontend_;
  std::shared_ptr<EventBus> events_;
  std::shared_ptr<Logger> logger_;
  std::stop_token done_;
};

struct Color {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
  uint8_t a = 255;
};

// One file of the front-end. `data` must stay valid while the shell runs.
struct Asset {
  std::string_view data;
  std::string content_type;
};
// Looks up "index.html", "assets/app-1234.js" (no leading slash).
using AssetProvider = std::function<std::optional<Asset>(std::string_view path)>;

// The sender name and icon (a file path, or empty) desktop notices carry.
struct NotificationIdentity {
  std::string app_name = "Deck";
  std::string icon_path;
};

struct Options {
  std::string title = "kavra-deck";
  int width = 1024;
  int height = 768;
  int min_width = 960;
  int min_height = 640;
  bool start_hidden = false;
  // Closing the window hides it (the tray brings it back); Quit still ends the run.
  bool hide_on_close = false;
  Color background{27, 38, 54, 255};
  AssetProvider assets;
  // Files dropped on the window reach the page and the back-end's listeners as the event
  // "shell:file-drop" {"paths": [...]}.
  bool enable_file_drop = true;

  // Called once the context exists, before the page can call any method, on the thread that
  // called Run (the window's main loop is not running yet: keep it short).
  std::function<void(const WindowContext&)> on_startup;
  // Called after the window closed for good (the context's done() is already stopped), before
  // Run returns.
  std::function<void(const WindowContext&)> on_shutdown;
  // Asked on every attempt to close the window (the close button, Quit); true keeps it open.
  std::function<bool(const WindowContext&)> on_before_close;

  // The methods the page may call.
  std::shared_ptr<const bind::BindingTable> bindings;

  // Asked at each desktop notice; the notifier's own default when empty.
  std::function<NotificationIdentity()> notification_identity;

  // Where the shell's warnings go; standard error when empty.
  std::function<void(std::string_view)> log_warning;

  // The web shell's own folder for the files its dialogs move between the page and the
  // back-end (uploads, downloads waiting to be fetched); a temporary folder when empty.
  std::string dialog_dir;
};

// Runs the window when a display exists (DISPLAY or WAYLAND_DISPLAY) and
// KAVRA_SHELL is not "web", else the loopback web shell; returns when the
// application quits. The window lives in libkavra-deck-gtk.so next to the
// program; when that cannot be loaded the web shell runs instead.
Result<void> Run(const Options& options);

// True while Run shows the GTK window: its loop then runs the GTK main
// context, which other GTK users of the process (the tray) must share.
bool GtkWindowRunning();

// The web shell alone, configured from the environment (KAVRA_SHELL_PORT,
// KAVRA_SHELL_TOKEN, KAVRA_SHELL_DIALOGS). Returns on Quit, SIGINT or SIGTERM.
Result<void> RunWebShell(const Options& options);
// The running web shell's own origin, "http://127.0.0.1:<port>", once it
// listens; empty without one. Loopback servers of the program that the page
// talks to accept it.
std::string WebShellOrigin();

}  // namespace deck::platform::shell
