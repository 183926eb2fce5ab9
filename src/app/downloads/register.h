// The download centre in the application: the front-end methods over the
// process-wide engine manager, and the glue that starts the engine with the
// program, follows its tasks for the tray, the page and desktop notices,
// hands the tray its pause and resume actions and stops it all at exit.
// The whole centre is off in the white-label end-user mode.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app/bindings.h"
#include "base/context.h"
#include "base/error.h"
#include "bind/bind.h"
#include "deeplink/deeplink.h"
#include "dlengine/manager.h"
#include "dlengine/prefs.h"
#include "dlengine/watcher.h"
#include "netproxy/netproxy.h"
#include "notify/event.h"

namespace deck::dlengine {
void to_json(nlohmann::ordered_json& j, const Status& s);
void to_json(nlohmann::ordered_json& j, const ConnectInfo& c);
void to_json(nlohmann::ordered_json& j, const Prefs& p);
void from_json(const nlohmann::ordered_json& j, Prefs& p);
}  // namespace deck::dlengine

namespace deck::bind {
template <>
struct TsRecord<dlengine::Status> {
  static constexpr std::string_view kName = "DlStatus";
  static std::string Declaration();
};
template <>
struct TsRecord<dlengine::ConnectInfo> {
  static constexpr std::string_view kName = "DlConnection";
  static std::string Declaration();
};
template <>
struct TsRecord<dlengine::Prefs> {
  static constexpr std::string_view kName = "DlPrefs";
  static std::string Declaration();
};
}  // namespace deck::bind

namespace deck::tray {
class Manager;
}

namespace deck::app {

class App;

// The engine manager every download feature goes through. The program sets
// it to the carried engine's manager at start; null means this build has no
// engine (tools and tests that do not carry it).
std::function<dlengine::Manager*()>& dlManagerSource();
// What the source gives, null when it is unset.
dlengine::Manager* dlManager();

// True when the settings can be read and name the end-user mode.
bool dlLocked();
// The refusal of every download method in the end-user mode.
Error dlLockError();
// The refusal of every download method in a build that carries no engine.
Error dlNoEngineError();

Result<dlengine::Status> DlEngineStatus();
Result<dlengine::Status> DlEnsureEngine();
Result<dlengine::Status> DlRestartEngine();
Result<void> DlStopEngine();
Result<dlengine::ConnectInfo> DlConnectInfo();
Result<dlengine::Prefs> DlGetPrefs();
Result<void> DlSavePrefs(dlengine::Prefs p);
Result<std::string> DlPickDirectory(const std::string& start);
Result<void> DlOpenEngineFolder(const std::string& kind);

// Start-up, the page's arrival and shutdown.
void startDownloadEngine(App* app, const Context& ctx);
void configureDownloadTray(App* app, deck::tray::Manager* tray);
void startDownloadWatch(App* app, const Context& ctx);
void stopDownloadWatch();
void stopDownloadEngine();
void dlFrontendReady(App* app);
void dlWatchFrontendReady(App* app);
// The program's upstream proxy was saved.
void dlOnProxyChanged(const netproxy::Settings& s);
// The tray's pause or resume of every download.
void dlBulk(App* app, bool pause);
// Where the watcher's output goes.
void dlOnSummary(App* app, const dlengine::Summary& s);
void publishDownloadNotice(App* app, const notify::Event& ev);
// The language of download notices: Chinese for every "zh..." setting and
// when the settings cannot be read.
std::string dlLang();
// Large installer downloads go to the engine while it runs, and a saved
// upstream proxy reaches the engine.
void installDownloadEngineDelegate();
// Download links of a cold start wait here until the page is ready; a newer
// one replaces an older one of the same kind.
void stashPendingDownloadValid(const deeplink::Payload& p);
void stashPendingDownloadInvalid(std::string_view raw, const Error& err);
std::optional<deeplink::Payload> takePendingDownloadValid();
void flushPendingDownloadInvalid(App* app);
void flushPendingDownloadValid(App* app);
// The process-wide watcher while one runs.
std::shared_ptr<dlengine::Watcher> downloadWatcher();

Result<void> RegisterDownloadBindings(bind::BindingTable& table);

}  // namespace deck::app
