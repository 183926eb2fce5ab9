// Links into the download centre: links the page submits, deck://download
// links and the clipboard watcher all pass one step that checks them, makes
// sure the engine runs and hands them to its capture intake, where they wait
// for the user's OK. The watcher never submits by itself: it keeps the latest
// batch pending, tells the page and raises a notice; the user accepts or
// dismisses it. Every outside call goes through dlCaptureDeps, so tests
// stand in for the engine, the clipboard, the preferences and the page.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "bind/bind.h"
#include "dlclip/dlclip.h"
#include "dlengine/capture.h"
#include "dlengine/prefs.h"
#include "notify/event.h"

namespace deck::dlengine {
void to_json(nlohmann::ordered_json& j, const SubmitResult& r);
void from_json(const nlohmann::ordered_json& j, SubmitRequest& r);
}  // namespace deck::dlengine

namespace deck::bind {
template <>
struct TsRecord<dlengine::SubmitRequest> {
  static constexpr std::string_view kName = "DlSubmitRequest";
  static std::string Declaration();
};
template <>
struct TsRecord<dlengine::SubmitResult> {
  static constexpr std::string_view kName = "DlSubmitResult";
  static std::string Declaration();
};
}  // namespace deck::bind

namespace deck::app {

struct dlCaptureDeps {
  // Makes the engine run within the context.
  std::function<Result<void>(const Context&)> Ensure;
  // One link to the engine's capture intake.
  dlengine::CaptureSubmitFunc Submit;
  // The clipboard; null where there is none (no display).
  std::function<std::shared_ptr<dlclip::Source>()> ClipSource;
  std::function<dlengine::Prefs()> LoadPrefs;
  std::function<Result<void>(dlengine::Prefs)> SavePrefs;
  // The clipboard-watch preference; false when the preferences cannot be read.
  std::function<bool()> WatchOn;
  std::function<void(const notify::Event&)> Publish;
  std::function<void(const std::string& name, const nlohmann::ordered_json& data)> Emit;
  // The audit entry of a switch change.
  std::function<void(bool before, bool after, const std::optional<Error>& err)> Record;
};
// The process-wide set, filled with the program's own operations.
dlCaptureDeps& dlCaptureHooks();

Result<dlengine::SubmitResult> DlSubmitURLs(const dlengine::SubmitRequest& req);
Result<void> DlSetClipboardWatch(bool on);
Result<std::vector<std::string>> DlClipboardLinks();
Result<std::vector<std::string>> DlClipboardPending();
Result<dlengine::SubmitResult> DlClipboardAccept();
Result<void> DlClipboardDismiss();

dlengine::SubmitOutcome dlSubmitCapture(const Context& ctx, const std::vector<std::string>& links,
                                        const std::string& fileName, const std::string& referer,
                                        const std::string& source);
void dlOnClipboardHit(const std::vector<std::string>& links);
// The notice's title and body.
std::pair<std::string, std::string> clipboardNoticeText(std::string_view lang, size_t count);
void syncClipboardWatch(const Context& ctx);
void emitDlFocus();
void installDownloadDeepLink();
// Start-up (after the tray and the download task watch) and shutdown.
void startDownloadCapture(const Context& ctx);
void stopDownloadCapture();
// Tests: whether a clipboard watcher exists now.
bool dlClipWatcherRunning();

Result<void> RegisterDownloadCaptureBindings(bind::BindingTable& table);

}  // namespace deck::app
