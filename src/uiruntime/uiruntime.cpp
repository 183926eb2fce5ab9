/*
 * Forwards calls to the event bus, the frontend or the logger held by the window context, once
 * Carries has confirmed that the part is there. When it is missing, the return type decides the
 * outcome: void functions return, dialogs and the clipboard answer ErrNoWindow, notification calls
 * that return a Result answer ErrNotificationUnavailable, and bool functions say false. Nothing is
 * kept here between calls, and what the frontend answers goes back unchanged. The accessors are
 * dereferenced without another test, so the Carries check has to come first.
 */
#include "uiruntime/uiruntime.h"

namespace deck::uiruntime {

void EventsEmitValues(const Context& ctx, const std::string& name, std::vector<Json> values) {
  // EventsEmit makes the same check before it builds the list; it is repeated because this
  // function can also be called directly.
  if (!ctx.Carries("events")) return;
  Json data;
  if (values.size() == 1) {
    data = std::move(values.front());
  } else if (!values.empty()) {
    // Several values keep their order, so "s" and 5 become ["s",5]. The single value above is not
    // wrapped: a list [1,2] emitted as one value arrives as [1,2], not [[1,2]].
    data = Json::array();
    for (auto& v : values) data.push_back(std::move(v));
  }
  ctx.events()->Emit(name, data);
}

std::function<void()> EventsOn(const Context& ctx, const std::string& name,
                               std::function<void(const Json& data)> callback) {
  if (!ctx.Carries("events")) return [] {};
  auto cancel = ctx.events()->On(name, std::move(callback));
  // Calling an empty std::function throws, so a bus that returns no canceller is covered by a
  // no-op and callers can run the result without testing it.
  if (!cancel) return [] {};
  return cancel;
}

void WindowShow(const Context& ctx) {
  if (ctx.Carries("frontend")) ctx.frontend()->WindowShow();
}

void WindowHide(const Context& ctx) {
  if (ctx.Carries("frontend")) ctx.frontend()->WindowHide();
}

void WindowSetTitle(const Context& ctx, const std::string& title) {
  if (ctx.Carries("frontend")) ctx.frontend()->WindowSetTitle(title);
}

void Quit(const Context& ctx) {
  if (ctx.Carries("frontend")) ctx.frontend()->Quit();
}

void BrowserOpenURL(const Context& ctx, const std::string& url) {
  if (ctx.Carries("frontend")) ctx.frontend()->BrowserOpenURL(url);
}

Result<std::string> OpenFileDialog(const Context& ctx, const OpenDialogOptions& options) {
  if (!ctx.Carries("frontend")) return Fail(ErrNoWindow());
  return ctx.frontend()->OpenFileDialog(options);
}

Result<std::vector<std::string>> OpenMultipleFilesDialog(const Context& ctx, const OpenDialogOptions& options) {
  if (!ctx.Carries("frontend")) return Fail(ErrNoWindow());
  return ctx.frontend()->OpenMultipleFilesDialog(options);
}

Result<std::string> OpenDirectoryDialog(const Context& ctx, const OpenDialogOptions& options) {
  if (!ctx.Carries("frontend")) return Fail(ErrNoWindow());
  return ctx.frontend()->OpenDirectoryDialog(options);
}

Result<std::string> SaveFileDialog(const Context& ctx, const SaveDialogOptions& options) {
  if (!ctx.Carries("frontend")) return Fail(ErrNoWindow());
  return ctx.frontend()->SaveFileDialog(options);
}

Result<void> ClipboardSetText(const Context& ctx, const std::string& text) {
  if (!ctx.Carries("frontend")) return Fail(ErrNoWindow());
  return ctx.frontend()->ClipboardSetText(text);
}

Result<void> InitializeNotifications(const Context& ctx) {
  if (!ctx.Carries("frontend")) return Fail(ErrNotificationUnavailable());
  return ctx.frontend()->InitializeNotifications();
}

bool IsNotificationAvailable(const Context& ctx) {
  if (!ctx.Carries("frontend")) return false;
  return ctx.frontend()->IsNotificationAvailable();
}

Result<void> SendNotificationWithActions(const Context& ctx, const NotificationOptions& options) {
  if (!ctx.Carries("frontend")) return Fail(ErrNotificationUnavailable());
  return ctx.frontend()->SendNotificationWithActions(options);
}

Result<void> RegisterNotificationCategory(const Context& ctx, const NotificationCategory& category) {
  if (!ctx.Carries("frontend")) return Fail(ErrNotificationUnavailable());
  return ctx.frontend()->RegisterNotificationCategory(category);
}

bool OnNotificationResponse(const Context& ctx, std::function<void(const NotificationResult&)> callback) {
  // The callback is tested first, so an empty one does not reach the frontend.
  if (!callback || !ctx.Carries("frontend")) return false;
  return ctx.frontend()->OnNotificationResponse(std::move(callback));
}

void LogWarning(const Context& ctx, std::string_view text) {
  if (ctx.Carries("logger")) ctx.logger()->Warning(text);
}

}  // namespace deck::uiruntime
