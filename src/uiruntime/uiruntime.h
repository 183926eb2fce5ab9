// The one way back-end code reaches the window: events to and from the page,
// the window itself, dialogs, clipboard, notifications and the shell's
// warning log. Every function takes the window context first and does
// nothing (or answers a fixed error) when the context does not carry what
// it needs, so services can emit events unconditionally: before the window
// exists, in command-line modes and in tests. Callable from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fmt.h"
#include "platform/shell/shell.h"

namespace deck::uiruntime {

using Context = platform::shell::WindowContext;
using Json = platform::shell::Json;
using OpenDialogOptions = platform::shell::OpenDialogOptions;
using SaveDialogOptions = platform::shell::SaveDialogOptions;
using FileFilter = platform::shell::FileFilter;
using NotificationOptions = platform::shell::NotificationOptions;
using NotificationAction = platform::shell::NotificationAction;
using NotificationCategory = platform::shell::NotificationCategory;
using NotificationResponse = platform::shell::NotificationResponse;
using NotificationResult = platform::shell::NotificationResult;

// "no application window is available"
inline const Error& ErrNoWindow() { return platform::shell::ErrNoWindow(); }
// "unavailable: 没有可用的应用窗口,系统通知无法发送"
inline const Error& ErrNotificationUnavailable() { return platform::shell::ErrNotificationUnavailable(); }

// Sends `name` with its data to the page. The page receives one value: null
// for no values, the value itself for one, an array for several. Values are
// anything nlohmann can turn into JSON (records through their to_json).
void EventsEmitValues(const Context& ctx, const std::string& name, std::vector<Json> values);

template <class... V>
void EventsEmit(const Context& ctx, const std::string& name, const V&... values) {
  if (!ctx.Carries("events")) return;
  std::vector<Json> list;
  list.reserve(sizeof...(V));
  (list.push_back(Json(values)), ...);
  EventsEmitValues(ctx, name, std::move(list));
}

// Listens to `name` emitted by the page; the result cancels the listener.
// Without an event bus it registers nothing and the result does nothing.
std::function<void()> EventsOn(const Context& ctx, const std::string& name,
                               std::function<void(const Json& data)> callback);

void WindowShow(const Context& ctx);
void WindowHide(const Context& ctx);
void WindowSetTitle(const Context& ctx, const std::string& title);
void Quit(const Context& ctx);
void BrowserOpenURL(const Context& ctx, const std::string& url);

// A cancelled dialog gives an empty path (no paths) without an error.
Result<std::string> OpenFileDialog(const Context& ctx, const OpenDialogOptions& options);
Result<std::vector<std::string>> OpenMultipleFilesDialog(const Context& ctx, const OpenDialogOptions& options);
Result<std::string> OpenDirectoryDialog(const Context& ctx, const OpenDialogOptions& options);
Result<std::string> SaveFileDialog(const Context& ctx, const SaveDialogOptions& options);

Result<void> ClipboardSetText(const Context& ctx, const std::string& text);

Result<void> InitializeNotifications(const Context& ctx);
bool IsNotificationAvailable(const Context& ctx);
Result<void> SendNotificationWithActions(const Context& ctx, const NotificationOptions& options);
Result<void> RegisterNotificationCategory(const Context& ctx, const NotificationCategory& category);
// True when the callback was registered; false without a window or without a callback.
bool OnNotificationResponse(const Context& ctx, std::function<void(const NotificationResult&)> callback);

void LogWarning(const Context& ctx, std::string_view text);

// Formats with Go verbs (base/fmt.h) and logs the text as a warning.
template <class... A>
void LogWarningf(const Context& ctx, std::string_view format, const A&... args) {
  if (!ctx.Carries("logger")) return;
  LogWarning(ctx, Sprintf(format, args...));
}

}  // namespace deck::uiruntime
