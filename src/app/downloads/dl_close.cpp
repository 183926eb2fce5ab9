#include "app/downloads/dl_close.h"

#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/app.h"
#include "app/close_window_hooks.h"
#include "app/downloads/register.h"
#include "closegrant/closegrant.h"
#include "dlengine/errors.h"
#include "tray/manager.h"
#include "uiruntime/uiruntime.h"

namespace deck::app::dlclose {

namespace {

using answerQueue = closegrant::AnswerSlot;

std::mutex hooksMu;
std::optional<Hooks> hooksValue;

Hooks hooks() {
  std::lock_guard lock(hooksMu);
  if (!hooksValue) hooksValue = DefaultHooks();
  return *hooksValue;
}

// The download close lock: never held while calling a hook or the team guard.
std::mutex closeMu;
closegrant::Grant grant;
bool asking = false;
std::shared_ptr<answerQueue> answers;

void waitTask(std::shared_ptr<answerQueue> q, std::chrono::nanoseconds wait, WindowContext ctx, std::stop_token stop) {
  bool answered = false;
  {
    std::unique_lock lock(q->mu);
    answered = q->cv.wait_for(lock, stop, wait, [&] { return q->answer.has_value(); });
  }
  // The program is leaving: nobody needs the expiry.
  if (!answered && stop.stop_requested()) return;
  bool current = false;
  {
    std::lock_guard lock(closeMu);
    current = answers == q;
  }
  if (!answered && current) closegrant::TeamSettleHeld(ctx, false);
  if (current) {
    std::lock_guard lock(closeMu);
    if (answers == q) asking = false;
  }
  if (!answered) hooks().emit(ctx, "dl:close-request-expired", Json(nullptr));
}

class guard final : public closegrant::DownloadGuard {
 public:
  bool TakeAllow(const Time& now) override { return dlTakeAllow(now); }
  bool Ask(const WindowContext& ctx) override { return dlAsk(ctx); }
  void RestoreHeld(const Time& now) override { dlRestoreHeld(now); }
  void SettleHeld(const WindowContext& ctx, bool keep) override { dlSettleHeld(ctx, keep); }
};

}  // namespace

Hooks DefaultHooks() {
  Hooks h;
  h.summary = [] {
    auto w = downloadWatcher();
    return w ? w->Summary() : dlengine::Summary{};
  };
  h.locked = [] { return dlLocked(); };
  h.pauseAll = [](std::chrono::nanoseconds wait) -> Result<void> {
    dlengine::Manager* m = dlManager();
    if (!m) return Fail(dlengine::MakeError(dlengine::kKindBusy, "下载引擎没有运行"));
    std::stop_source fresh;
    return m->PauseAll(Context(fresh.get_token()).WithTimeout(std::chrono::duration_cast<std::chrono::milliseconds>(wait)));
  };
  FillCloseWindowHooks(h);
  return h;
}

void SetHooks(Hooks h) {
  {
    std::lock_guard lock(hooksMu);
    hooksValue = std::move(h);
  }
  std::lock_guard lock(closeMu);
  grant = {};
  asking = false;
  answers.reset();
}

void installDownloadCloseGuard() {
  static std::once_flag once;
  std::call_once(once, [] { closegrant::SetDownloads(std::make_shared<guard>()); });
}

bool dlTakeAllow(const Time& now) {
  std::lock_guard lock(closeMu);
  return grant.take(now);
}

void dlRestoreHeld(const Time& now) {
  std::lock_guard lock(closeMu);
  grant.hold(now);
}

bool dlAsk(const WindowContext& ctx) {
  {
    std::lock_guard lock(closeMu);
    if (asking) return true;
  }
  const Hooks h = hooks();
  if (h.locked()) return false;
  const dlengine::Summary s = h.summary();
  if (s.Active + s.Queued == 0) return false;
  auto q = std::make_shared<answerQueue>();
  {
    std::lock_guard lock(closeMu);
    // Another close got here first: its question stands.
    if (asking) return true;
    asking = true;
    answers = q;
  }
  h.show(ctx);
  h.emit(ctx, "dl:close-request", Json{{"active", s.Active}, {"queued", s.Queued}, {"tray", h.tray()}});
  const auto wait = h.askWait;
  h.go("dl-close-wait", [q, wait, ctx](std::stop_token stop) { waitTask(q, wait, ctx, stop); });
  return true;
}

void dlSettleHeld(const WindowContext& ctx, bool keep) {
  const Time now = closegrant::Now();
  const Hooks h = hooks();
  bool withdrawn = false;
  {
    std::lock_guard lock(closeMu);
    withdrawn = grant.settle(now, keep, h.grantTTL) && !asking;
  }
  if (withdrawn) h.emit(ctx, "dl:close-request-expired", Json(nullptr));
}

Result<void> DlResolveClose(const std::string& choice) {
  if (choice != "tray" && choice != "cancel" && choice != "pause-quit") {
    return Fail(dlengine::MakeError(dlengine::kKindEngineConfig, "未知的关闭选项: " + choice));
  }
  std::shared_ptr<answerQueue> q;
  bool open = false;
  {
    std::lock_guard lock(closeMu);
    q = answers;
    open = asking;
  }
  const Hooks h = hooks();
  const WindowContext ctx = h.context();
  if (!open || !q) {
    if (choice == "cancel") return {};
    return Fail(dlengine::MakeError(dlengine::kKindTimeout, "这次确认已过期，请重新关闭窗口。"));
  }
  if (choice == "cancel") {
    closegrant::TeamSettleHeld(ctx, false);
    q->put("cancel");
    return {};
  }
  if (choice == "tray") {
    if (!h.tray()) {
      return Fail(dlengine::MakeError(dlengine::kKindEngineConfig,
                                      "这台电脑上没有系统托盘，窗口收起后没法再打开。请选「暂停下载并退出」，或「取消」回到窗口。"));
    }
    closegrant::TeamSettleHeld(ctx, false);
    q->put("tray");
    h.hide(ctx);
    return {};
  }
  // A stopped engine has nothing left to pause: the quit goes ahead.
  if (auto r = h.pauseAll(h.pauseWait); !r && dlengine::ErrorKind(r.error()) != dlengine::kKindBusy) return r;
  {
    const Time now = closegrant::Now();
    std::lock_guard lock(closeMu);
    grant.give(now, h.grantTTL);
  }
  closegrant::TeamSettleHeld(ctx, true);
  q->put("pause-quit");
  auto quit = h.quit;
  h.go("dl-close-quit", [quit, ctx](std::stop_token) { quit(ctx); });
  return {};
}

}  // namespace deck::app::dlclose
