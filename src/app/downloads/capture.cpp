#include "app/downloads/capture.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/downloads/app_audit_dl.h"
#include "app/downloads/register.h"
#include "base/fmt.h"
#include "base/time.h"
#include "deeplink/download_gate.h"
#include "dlengine/errors.h"
#include "platform/clipboard/clipboard.h"
#include "uiruntime/uiruntime.h"

namespace deck::app {

namespace {


// The desktop clipboard as the watcher reads it.
class desktopClip final : public dlclip::Source {
 public:
  explicit desktopClip(std::shared_ptr<platform::clipboard::Clipboard> c) : c_(std::move(c)) {}
  Result<uint32_t> Sequence() override { return c_->Sequence(); }
  Result<std::string> Text() override { return c_->Text(); }

 private:
  std::shared_ptr<platform::clipboard::Clipboard> c_;
};

// Opened on first need and kept; none without a display.
std::shared_ptr<dlclip::Source> desktopClipboard() {
  static std::once_flag once;
  static std::shared_ptr<dlclip::Source> src;
  std::call_once(once, [] {
    if (auto c = platform::clipboard::Open()) src = std::make_shared<desktopClip>(std::move(c));
  });
  return src;
}

dlCaptureDeps defaultDeps() {
  dlCaptureDeps d;
  d.Ensure = [](const Context& ctx) -> Result<void> {
    auto* m = dlManager();
    if (!m) return Fail(dlNoEngineError());
    auto r = m->Ensure(ctx);
    if (!r) return Fail(r.error());
    return {};
  };
  d.Submit = [](const Context& ctx, const dlengine::client::DownloadRequest& req)
      -> Result<std::optional<dlengine::client::CaptureSubmitResult>> {
    auto* m = dlManager();
    if (!m) return Fail(dlNoEngineError());
    auto r = m->SubmitCapture(ctx, req);
    if (!r) return Fail(r.error());
    return std::optional(*r);
  };
  d.ClipSource = [] { return desktopClipboard(); };
  d.LoadPrefs = [] {
    auto* m = dlManager();
    return m ? m->GetPrefs() : dlengine::Prefs{};
  };
  d.SavePrefs = [](dlengine::Prefs p) -> Result<void> {
    auto* m = dlManager();
    if (!m) return Fail(dlNoEngineError());
    return m->SavePrefs(std::move(p));
  };
  d.WatchOn = [] { return dlCaptureHooks().LoadPrefs().ClipboardWatch; };
  d.Publish = [](const notify::Event& ev) { publishDownloadNotice(ActiveApp(), ev); };
  d.Emit = [](const std::string& name, const nlohmann::ordered_json& data) {
    App* app = ActiveApp();
    if (app) uiruntime::EventsEmit(app->Context(), name, data);
  };
  d.Record = [](bool before, bool after, const std::optional<Error>& err) {
    recordDlClipboardWatch(ActiveApp(), before, after, err);
  };
  return d;
}

// Lock order: g_syncMu before g_captureMu; g_captureMu is never held while a
// watcher starts or stops, links are submitted or the page is told.
std::mutex g_captureMu;
std::shared_ptr<dlclip::Watcher> g_clipWatcher;
std::vector<std::string> g_clipPending;
std::shared_ptr<std::stop_source> g_captureCancel;
std::shared_ptr<std::jthread> g_captureDone;
std::mutex g_syncMu;

std::mutex g_loopWakeMu;
std::condition_variable_any g_loopWake;

constexpr auto kResync = std::chrono::seconds(3);
constexpr auto kEngineReady = std::chrono::seconds(45);

}  // namespace

dlCaptureDeps& dlCaptureHooks() {
  static dlCaptureDeps deps = defaultDeps();
  return deps;
}

dlengine::SubmitOutcome dlSubmitCapture(const Context& ctx, const std::vector<std::string>& links,
                                        const std::string& fileName, const std::string& referer,
                                        const std::string& source) {
  dlengine::SubmitRequest req{links, fileName, referer, source};
  // A refused batch leaves the engine as it was.
  if (auto v = dlengine::ValidateSubmit(req); !v) return {std::nullopt, v.error()};
  auto& deps = dlCaptureHooks();
  if (auto r = deps.Ensure(ctx.WithTimeout(kEngineReady)); !r) return {std::nullopt, r.error()};
  return dlengine::SubmitURLs(ctx, deps.Submit, req);
}

namespace {
Result<dlengine::SubmitResult> asResult(const dlengine::SubmitOutcome& o) {
  if (o.err) return Fail(*o.err);
  return o.result.value_or(dlengine::SubmitResult{});
}
}  // namespace

Result<dlengine::SubmitResult> DlSubmitURLs(const dlengine::SubmitRequest& req) {
  if (dlLocked()) return Fail(dlLockError());
  return asResult(dlSubmitCapture(ActiveAppContext(), req.URLs, req.FileName, req.Referer, req.Source));
}

Result<void> DlSetClipboardWatch(bool on) {
  if (dlLocked()) return Fail(dlLockError());
  auto& deps = dlCaptureHooks();
  dlengine::Prefs p = deps.LoadPrefs();
  const bool before = p.ClipboardWatch;
  p.ClipboardWatch = on;
  if (auto r = deps.SavePrefs(p); !r) {
    deps.Record(before, on, r.error());
    return r;
  }
  syncClipboardWatch(ActiveAppContext());
  deps.Record(before, on, std::nullopt);
  return {};
}

Result<std::vector<std::string>> DlClipboardLinks() {
  if (dlLocked()) return Fail(dlLockError());
  return dlclip::ReadLinks(dlCaptureHooks().ClipSource());
}

Result<std::vector<std::string>> DlClipboardPending() {
  if (dlLocked()) return Fail(dlLockError());
  std::lock_guard l(g_captureMu);
  return g_clipPending;
}

Result<dlengine::SubmitResult> DlClipboardAccept() {
  if (dlLocked()) return Fail(dlLockError());
  std::vector<std::string> links;
  {
    std::lock_guard l(g_captureMu);
    links = g_clipPending;
  }
  if (links.empty()) return dlengine::SubmitResult{};
  auto out = dlSubmitCapture(ActiveAppContext(), links, "", "", "clipboard");
  // On any failure the links stay for another try.
  if (out.err) return Fail(*out.err);
  {
    std::lock_guard l(g_captureMu);
    // A newer batch that arrived meanwhile stays.
    if (out.result && out.result->Failed == 0 && g_clipPending == links) g_clipPending.clear();
  }
  emitDlFocus();
  return out.result.value_or(dlengine::SubmitResult{});
}

Result<void> DlClipboardDismiss() {
  std::lock_guard l(g_captureMu);
  g_clipPending.clear();
  return {};
}

std::pair<std::string, std::string> clipboardNoticeText(std::string_view lang, size_t count) {
  if (lang == "en") {
    if (count == 1)
      return {"Download link detected",
              "You just copied a download link. Open the download center to add it. You will be asked to confirm first."};
    return {Sprintf("%d download links detected", count),
            "You just copied several download links. Open the download center to add them. You will be asked to "
            "confirm first."};
  }
  if (count == 1) return {"检测到下载链接", "你刚复制了一个下载链接。打开下载中心就能加入下载,加入前还会让你确认。"};
  return {Sprintf("检测到 %d 个下载链接", count), "你刚复制了几个下载链接。打开下载中心就能加入下载,加入前还会让你确认。"};
}

void dlOnClipboardHit(const std::vector<std::string>& links) {
  if (links.empty() || dlLocked()) return;
  {
    std::lock_guard l(g_captureMu);
    g_clipPending = links;
  }
  auto& deps = dlCaptureHooks();
  deps.Emit("dl:clipboard:hit", nlohmann::ordered_json{{"count", links.size()}});
  notify::Event ev;
  Time now = deck::Now();
  ev.ID = "download_approval-clip-" + std::to_string(now.UnixNano());
  ev.time = now;
  ev.Kind = "download_approval";
  ev.Severity = "info";
  ev.Tool = "download";
  auto [title, body] = clipboardNoticeText(dlLang(), links.size());
  ev.Title = title;
  ev.Body = body;
  deps.Publish(ev);
}

void emitDlFocus() { dlCaptureHooks().Emit("dl:focus", nlohmann::ordered_json{{"tab", "tasks"}}); }

void syncClipboardWatch(const Context& ctx) {
  std::lock_guard sync(g_syncMu);
  auto& deps = dlCaptureHooks();
  bool want = !dlLocked() && deps.WatchOn();
  std::shared_ptr<dlclip::Source> src = want ? deps.ClipSource() : nullptr;
  if (!src) want = false;
  std::shared_ptr<dlclip::Watcher> w;
  {
    std::lock_guard l(g_captureMu);
    if (want && !g_clipWatcher) {
      dlclip::Options o;
      o.Source = src;
      o.OnHit = [](const std::vector<std::string>& links) { dlOnClipboardHit(links); };
      o.Interval = dlclip::kPollInterval;
      g_clipWatcher = dlclip::Watcher::New(std::move(o));
    }
    w = g_clipWatcher;
    if (!want) {
      g_clipWatcher.reset();
      g_clipPending.clear();
    }
  }
  if (want) w->Start(ctx);
  else if (w) w->Stop();
}

bool dlClipWatcherRunning() {
  std::lock_guard l(g_captureMu);
  return g_clipWatcher != nullptr;
}

void installDownloadDeepLink() {
  deeplink::DownloadSink sink;
  sink.Allowed = []() -> Result<void> {
    if (dlLocked()) return Fail(deeplink::ErrDownloadLocked());
    return {};
  };
  sink.Submit = [](deeplink::GateClock::time_point deadline, const deeplink::DownloadRequest& batch)
      -> Result<deeplink::DownloadOutcome> {
    auto out = dlSubmitCapture(Context(std::stop_token(), deadline), batch.URLs, batch.FileName, batch.Referer,
                               "deeplink");
    if (out.err) return Fail(*out.err);
    deeplink::DownloadOutcome o;
    if (out.result) {
      o.Accepted = out.result->Accepted;
      o.Ignored = out.result->Ignored;
      o.Failed = out.result->Failed;
      o.FirstError = out.result->FirstError;
    }
    return o;
  };
  deeplink::SetDownloadSink(std::move(sink));
}

void startDownloadCapture(const Context& ctx) {
  installDownloadDeepLink();
  std::lock_guard l(g_captureMu);
  if (g_captureCancel) return;
  auto cancel = std::make_shared<std::stop_source>();
  g_captureCancel = cancel;
  g_captureDone = std::make_shared<std::jthread>([ctx, cancel] {
    std::stop_token own = cancel->get_token();
    std::stop_callback onParent(ctx.token(), [cancel] { cancel->request_stop(); });
    Context loopCtx(own, ctx.deadline());
    while (!loopCtx.Done()) {
      syncClipboardWatch(loopCtx);
      std::unique_lock w(g_loopWakeMu);
      g_loopWake.wait_for(w, own, kResync, [] { return false; });
    }
  });
}

void stopDownloadCapture() {
  deeplink::ResetDownloadGate();
  deeplink::SetDownloadSink(std::nullopt);
  std::shared_ptr<std::stop_source> cancel;
  std::shared_ptr<std::jthread> done;
  {
    std::lock_guard l(g_captureMu);
    cancel = std::exchange(g_captureCancel, nullptr);
    done = std::exchange(g_captureDone, nullptr);
  }
  if (cancel) cancel->request_stop();
  if (done && done->joinable()) done->join();
  std::lock_guard sync(g_syncMu);
  std::shared_ptr<dlclip::Watcher> w;
  {
    std::lock_guard l(g_captureMu);
    w = std::exchange(g_clipWatcher, nullptr);
    g_clipPending.clear();
  }
  if (w) w->Stop();
}

}  // namespace deck::app
