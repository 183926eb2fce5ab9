#include "app/teamengine/team_close.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/app.h"
#include "app/close_window_hooks.h"
#include "app/team/teamlock.h"
#include "app/teamengine/register.h"
#include "closegrant/closegrant.h"
#include "tray/manager.h"
#include "uiruntime/uiruntime.h"

namespace deck::app::teamclose {

namespace {

// The answer of one dialog: room for a single text, never closed. Its
// identity tells a dialog's wait task whether its dialog is still current.
struct answerSlot {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<std::string> answer;

  // Dropped when an answer is already there; never blocks.
  void put(const std::string& text) {
    {
      std::lock_guard lock(mu);
      if (answer) return;
      answer = text;
    }
    cv.notify_all();
  }
};

std::mutex hooksMu;
Hooks hooksValue;
bool hooksSet = false;

Hooks hooks() {
  std::lock_guard lock(hooksMu);
  if (!hooksSet) {
    hooksValue = DefaultHooks();
    hooksSet = true;
  }
  return hooksValue;
}

// The team close state. Never held while calling a hook or the download guard.
std::mutex teamCloseMu;
closegrant::Grant teamGrant;
bool teamAsking = false;
std::shared_ptr<answerSlot> teamAnswers;

void installSettle() {
  static std::once_flag once;
  std::call_once(once, [] { closegrant::SetTeamSettle(teamSettleHeld); });
}

void waitTask(std::shared_ptr<answerSlot> slot, std::chrono::nanoseconds wait, WindowContext ctx, std::stop_token stop) {
  bool answered = false;
  {
    std::unique_lock lock(slot->mu);
    answered = slot->cv.wait_for(lock, stop, wait, [&] { return slot->answer.has_value(); });
  }
  // Shutting down: the program is leaving, nobody needs the expiry.
  if (!answered && stop.stop_requested()) return;
  bool current = false;
  {
    std::lock_guard lock(teamCloseMu);
    current = teamAnswers == slot;
  }
  if (!answered && current) closegrant::Downloads()->SettleHeld(ctx, false);
  if (current) {
    std::lock_guard lock(teamCloseMu);
    if (teamAnswers == slot) teamAsking = false;
  }
  if (!answered) hooks().emit(ctx, "team:close-request-expired", Json(nullptr));
}

}  // namespace

Hooks DefaultHooks() {
  Hooks h;
  h.active = teamCloseActive;
  h.stop = teamCloseStop;
  h.locked = [] { return team::teamLocked(); };
  FillCloseWindowHooks(h);
  return h;
}

void SetHooks(Hooks h) {
  {
    std::lock_guard lock(hooksMu);
    hooksValue = std::move(h);
    hooksSet = true;
  }
  std::lock_guard lock(teamCloseMu);
  teamGrant = {};
  teamAsking = false;
  teamAnswers.reset();
}

bool teamDialogOpen() {
  std::lock_guard lock(teamCloseMu);
  return teamAsking;
}

bool teamTakeAllow(const Time& now) {
  std::lock_guard lock(teamCloseMu);
  return teamGrant.take(now);
}

void teamHoldAllow(const Time& now) {
  std::lock_guard lock(teamCloseMu);
  teamGrant.holdIfValid(now);
}

bool teamAsk(const WindowContext& ctx) {
  {
    std::lock_guard lock(teamCloseMu);
    if (teamAsking) return true;
  }
  const Hooks h = hooks();
  if (h.locked()) return false;
  const auto [active, members] = h.active();
  if (!active) return false;
  auto slot = std::make_shared<answerSlot>();
  {
    std::lock_guard lock(teamCloseMu);
    // Another close got here first: its dialog stands.
    if (teamAsking) return true;
    teamAsking = true;
    teamAnswers = slot;
  }
  h.show(ctx);
  h.emit(ctx, "team:close-request", Json{{"members", members}, {"tray", h.tray()}});
  const auto wait = h.askWait;
  h.go("team-close-wait", [slot, wait, ctx](std::stop_token stop) { waitTask(slot, wait, ctx, stop); });
  return true;
}

bool beforeClose(const WindowContext& ctx) {
  installSettle();
  const Time now = closegrant::Now();
  auto downloads = closegrant::Downloads();
  const bool dlOK = downloads->TakeAllow(now);
  if (!dlOK && downloads->Ask(ctx)) {
    teamHoldAllow(now);
    return true;
  }
  if (teamTakeAllow(now)) return false;
  if (!teamAsk(ctx)) return false;
  // The download decision just consumed stays in force while the team dialog is open.
  if (dlOK) downloads->RestoreHeld(now);
  return true;
}

void teamSettleHeld(const WindowContext& ctx, bool keep) {
  const Time now = closegrant::Now();
  const Hooks h = hooks();
  bool withdrawn = false;
  {
    std::lock_guard lock(teamCloseMu);
    withdrawn = teamGrant.settle(now, keep, h.grantTTL) && !teamAsking;
  }
  if (withdrawn) h.emit(ctx, "team:close-request-expired", Json(nullptr));
}

Result<void> TeamResolveClose(const std::string& choice) {
  installSettle();
  if (choice != "tray" && choice != "stop-quit" && choice != "cancel") {
    return Fail(Error("不认识的关闭选项「" + choice + "」。下一步:关掉这个对话框,再关闭一次窗口重新选择"));
  }
  std::shared_ptr<answerSlot> slot;
  bool asking = false;
  {
    std::lock_guard lock(teamCloseMu);
    slot = teamAnswers;
    asking = teamAsking;
  }
  const Hooks h = hooks();
  const WindowContext ctx = h.context();
  if (!asking || !slot) {
    if (choice == "cancel") return {};
    return Fail(Error("这次确认已过期。下一步:重新关闭窗口,再选一次"));
  }
  if (choice == "cancel") {
    closegrant::Downloads()->SettleHeld(ctx, false);
    slot->put("cancel");
    return {};
  }
  if (choice == "tray") {
    if (!h.tray()) {
      return Fail(Error("这台电脑上没有系统托盘,窗口收起后没法再打开。下一步:选「停止分享并退出」,或「取消」回到窗口"));
    }
    closegrant::Downloads()->SettleHeld(ctx, false);
    slot->put("tray");
    h.hide(ctx);
    return {};
  }
  if (auto r = h.stop(); !r) {
    return Fail(Error("停止分享失败:" + r.error().message() + "。下一步:在小队长页面点「停止分享」后再退出,或选「取消」"));
  }
  {
    const Time now = closegrant::Now();
    std::lock_guard lock(teamCloseMu);
    teamGrant.give(now, h.grantTTL);
  }
  closegrant::Downloads()->SettleHeld(ctx, true);
  slot->put("stop-quit");
  auto quit = h.quit;
  h.go("team-close-quit", [quit, ctx](std::stop_token) { quit(ctx); });
  return {};
}

}  // namespace deck::app::teamclose
