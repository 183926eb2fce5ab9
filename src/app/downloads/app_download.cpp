#include <chrono>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/gateway/endpoint_settings.h"
#include "app/downloads/nmh.h"
#include "app/downloads/register.h"
#include "app/hookbridge/runtime.h"
#include "app/links/register.h"
#include "deeplink/dispatch.h"
#include "deeplink/download_gate.h"
#include "app/notify/register.h"
#include "app/services.h"
#include "appconfig/settings.h"
#include "applog/applog.h"
#include "base/strings.h"
#include "datadir/datadir.h"
#include "dlengine/errors.h"
#include "installplan/engine_delegate.h"
#include "notify/store/store.h"
#include "platform/shell/shell.h"
#include "proxy/proxy.h"
#include "tray/manager.h"
#include "uiruntime/uiruntime.h"

namespace deck::app {

namespace {

platform::shell::WindowContext windowOf(App* app) { return app ? app->Context() : platform::shell::WindowContext(); }

std::mutex g_watchMu;
std::shared_ptr<dlengine::Watcher> g_watcher;

std::mutex g_extractMu;
std::optional<std::chrono::steady_clock::time_point> g_lastExtract;

// Unpacking reports reach the page at most every 250 ms; the last one always.
bool passExtract(int64_t done, int64_t total) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard l(g_extractMu);
  const bool final = total > 0 && done >= total;
  if (!final && g_lastExtract && now - *g_lastExtract < std::chrono::milliseconds(250)) return false;
  g_lastExtract = now;
  return true;
}

// Chinese for the engine only when the setting is exactly "zh".
std::string engineLang() {
  auto s = appconfig::LoadAppSettings();
  return s && s->language == "zh" ? "zh" : "en";
}

}  // namespace

std::string dlLang() {
  auto s = appconfig::LoadAppSettings();
  if (!s) return "zh";
  return HasPrefix(ToLowerASCII(TrimSpace(s->language)), "zh") ? "zh" : "en";
}

void startDownloadEngine(App* app, const Context& ctx) {
  (void)ctx;
  if (dlLocked()) return;
  auto* m = dlManager();
  if (!m) return;
  if (app) dlengine::ClientVersion = app->Version();
  // The page of a web shell on another port than the usual one opens the bridge too.
  auto origins = dlengine::defaultAllowedOrigins();
  if (std::string own = platform::shell::WebShellOrigin(); !own.empty()) {
    origins.push_back(own);
    origins.push_back("http://localhost:" + own.substr(own.rfind(':') + 1));
  }
  m->SetAllowedOrigins(std::move(origins));
  m->SetOnStatus([app](const dlengine::Status& s) {
    uiruntime::EventsEmit(windowOf(app), "dl:engine:status", s.ToJSON());
  });
  m->SetOnExtract([app](int64_t done, int64_t total) {
    if (!passExtract(done, total)) return;
    uiruntime::EventsEmit(windowOf(app), "dl:engine:extract", nlohmann::ordered_json{{"done", done}, {"total", total}});
  });
  m->SetLang(engineLang());
  if (proxy::ProxyManager* pm = Core().proxyMgr.get()) {
    if (auto up = pm->GetSettings().UpstreamProxy) (void)m->ApplyProxy(*up);
  }
  dlengine::Prefs prefs = m->GetPrefs();
  if (prefs.StartMode != "always" && !m->HadActiveTasks()) return;
  App::SafeGo("dl-engine-resume", [m, app] {
    std::stop_source fresh;
    auto r = m->Ensure(Context(fresh.get_token()).WithTimeout(std::chrono::seconds(60)));
    if (!r) {
      applog::Printf("download engine: resume failed: %v", r.error());
      return;
    }
    // The browsers taken over: a registration that drifted (a new version
    // folder, say) is mended now that the engine is unpacked and running.
    if (dlengine::loadNmhRuntime(m->GetPaths()).first) dlNmhHeal(app);
  });
}

void stopDownloadEngine() {
  if (auto* m = dlManager()) (void)m->Stop();
}

void dlFrontendReady(App* app) {
  if (dlLocked()) return;
  auto* m = dlManager();
  if (!m) return;
  uiruntime::EventsEmit(windowOf(app), "dl:engine:status", m->GetStatus().ToJSON());
}

void dlWatchFrontendReady(App* app) {
  auto w = downloadWatcher();
  if (!w) return;
  uiruntime::EventsEmit(windowOf(app), "dl:summary", w->Summary().ToJSON());
}

void dlOnProxyChanged(const netproxy::Settings& s) {
  if (auto* m = dlManager()) (void)m->ApplyProxy(s);
}

std::shared_ptr<dlengine::Watcher> downloadWatcher() {
  std::lock_guard l(g_watchMu);
  return g_watcher;
}

void startDownloadWatch(App* app, const Context& ctx) {
  if (dlLocked()) return;
  auto* m = dlManager();
  if (!m) return;
  std::shared_ptr<dlengine::Watcher> w;
  {
    std::lock_guard l(g_watchMu);
    if (g_watcher) return;
    dlengine::WatchOptions o;
    o.Source = [m] { return m->EventSource(); };
    o.Prefs = [m] { return m->GetPrefs(); };
    o.Lang = [] { return dlLang(); };
    o.OnSummary = [app](const dlengine::Summary& s) { dlOnSummary(app, s); };
    o.Publish = [app](const notify::Event& e) { publishDownloadNotice(app, e); };
    w = dlengine::Watcher::NewWatcher(std::move(o));
    g_watcher = w;
  }
  w->Start(ctx);
}

void stopDownloadWatch() {
  std::shared_ptr<dlengine::Watcher> w;
  {
    std::lock_guard l(g_watchMu);
    w.swap(g_watcher);
  }
  if (w) w->Stop();
}

void dlOnSummary(App* app, const dlengine::Summary& s) {
  uiruntime::EventsEmit(windowOf(app), "dl:summary", s.ToJSON());
  if (deck::tray::Manager* t = app ? app->Tray() : nullptr) {
    t->UpdateDownloadSummary({s.Active, s.Queued, s.SpeedBps, s.PendingCaptures});
  }
}

void publishDownloadNotice(App* app, const notify::Event& ev) {
  std::string dir = app && !app->DataDir().empty() ? app->DataDir() : datadir::AppDataBaseDir();
  auto cfg = notify::store::Load(dir);
  if (!cfg) return;
  auto desktop = desktopTransportFactory ? desktopTransportFactory(app, cfg->Desktop) : nullptr;
  if (!desktop) return;
  // Tests read what would have been shown from the notice recorder.
  auto deliver = withNotifyRecorderFromEnv([desktop](const Context& ctx, const notify::Event& e) {
    return desktop->Deliver(ctx, e) ? 1 : 0;
  });
  std::stop_source fresh;
  (void)deliver(Context(fresh.get_token()).WithTimeout(std::chrono::seconds(5)), ev);
}

void dlBulk(App* app, bool pause) {
  if (dlLocked()) return;
  auto* m = dlManager();
  if (!m) return;
  std::stop_source fresh;
  Context ctx = Context(fresh.get_token()).WithTimeout(std::chrono::seconds(10));
  auto r = pause ? m->PauseAll(ctx) : m->ResumeAll(ctx);
  if (r) return;
  auto win = windowOf(app);
  uiruntime::WindowShow(win);
  nlohmann::ordered_json focus = nlohmann::ordered_json::object();
  if (dlengine::ErrorKind(r.error()) == dlengine::kKindBusy) focus["notice"] = "engine-stopped";
  uiruntime::EventsEmit(win, "dl:focus", focus);
}

namespace {

// The installers' view of the engine: tasks, their state and whether the
// engine would go around the program's own proxy.
class engineAdapter final : public installplan::dlTaskAPI,
                            public installplan::dlTaskCanceller,
                            public installplan::dlProxyAware {
 public:
  explicit engineAdapter(dlengine::Manager* m) : m_(m) {}
  Result<std::string> CreateTask(const Context& ctx, const installplan::CreateTaskRequest& req) override {
    dlengine::client::CreateTaskRequest r;
    r.URL = req.URL;
    r.FileName = req.FileName;
    r.SaveDir = req.SaveDir;
    return m_->CreateTask(ctx, r);
  }
  Result<installplan::TaskDTO> GetTask(const Context& ctx, const std::string& id) override {
    auto t = m_->GetTask(ctx, id);
    if (!t) return Fail(t.error());
    return installplan::TaskDTO{t->Status, t->DownloadedBytes, t->TotalBytes, t->FileName, t->SaveDir, t->ErrorMessage};
  }
  std::optional<installplan::EngineStatus> Status() override {
    return installplan::EngineStatus{m_->GetStatus().state};
  }
  Result<void> CancelTask(const Context& ctx, const std::string& id) override { return m_->CancelTask(ctx, id); }
  Result<void> ForgetTask(const Context& ctx, const std::string& id) override { return m_->ForgetTask(ctx, id); }
  bool BypassesDeckProxy() override { return m_->BypassesDeckProxy(); }

 private:
  dlengine::Manager* m_;
};

}  // namespace

namespace {
std::mutex g_stashMu;
std::optional<deeplink::Payload> g_validLink;
std::optional<std::pair<std::string, Error>> g_invalidLink;
}  // namespace

void stashPendingDownloadValid(const deeplink::Payload& p) {
  if (p.Type != "download") return;
  std::lock_guard l(g_stashMu);
  g_validLink = p;
}

void stashPendingDownloadInvalid(std::string_view raw, const Error& err) {
  std::lock_guard l(g_stashMu);
  g_invalidLink.emplace(std::string(raw), err);
}

std::optional<deeplink::Payload> takePendingDownloadValid() {
  std::lock_guard l(g_stashMu);
  return std::exchange(g_validLink, std::nullopt);
}

void flushPendingDownloadInvalid(App* app) {
  std::optional<std::pair<std::string, Error>> link;
  {
    std::lock_guard l(g_stashMu);
    link = std::exchange(g_invalidLink, std::nullopt);
  }
  if (!link || !app) return;
  // The same notices as for a malformed link that arrives while the program runs.
  LinkHandlersFor(app->Context()).invalidLinkHandler(link->first, link->second);
}

void flushPendingDownloadValid(App* app) {
  auto p = takePendingDownloadValid();
  if (!p || !app || !p->Download) return;
  auto ui = LinkWindowOps(app->Context());
  if (ui.show) ui.show();
  deeplink::handleDownload(ui, &*p->Download);
}

void installDownloadEngineDelegate() {
  deeplink::coldStartDownloadStash() = {
      [](const deeplink::Payload& p) { stashPendingDownloadValid(p); },
      [](std::string_view raw, const Error& err) { stashPendingDownloadInvalid(raw, err); }};
  DownloadHost().onProxyChanged = [](const netproxy::Settings& s) { dlOnProxyChanged(s); };
  installplan::engineGetter() = []() -> std::shared_ptr<installplan::dlTaskAPI> {
    auto* m = dlManager();
    if (!m) return nullptr;
    return std::make_shared<engineAdapter>(m);
  };
}

void configureDownloadTray(App* app, deck::tray::Manager* tray) {
  if (!tray || dlLocked()) return;
  tray->SetDownloadActions({[app] { dlBulk(app, true); }, [app] { dlBulk(app, false); }});
}

}  // namespace deck::app
