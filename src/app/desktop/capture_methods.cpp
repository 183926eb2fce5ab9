// Screenshots for the assistant from the front-end (one at a time, the window
// hidden while the screen is grabbed) and the global hotkeys' list and rebind.
#include <algorithm>
#include <atomic>
#include <thread>

#include "app/app.h"
#include "app/desktop/register.h"
#include "base/files.h"
#include "base/strings.h"
#include "capture/capture.h"
#include "datadir/datadir.h"
#include "hotkey/hotkey.h"
#include "uiruntime/uiruntime.h"

namespace deck::app {
namespace {

std::atomic<bool> capturing{false};

CaptureResult resultOf(const capture::Shot& s) { return CaptureResult{s.Path, s.TakenAt, s.Bytes, {}, {}}; }

}  // namespace

std::function<std::string()> captureDir = [] { return JoinPath(datadir::AppDataBaseDir(), "captures"); };
std::function<void(std::chrono::milliseconds)> capturePause = [](std::chrono::milliseconds d) {
  std::this_thread::sleep_for(d);
};

Result<CaptureResult> CaptureScreen(App* app, const std::string& cwd) {
  bool idle = false;
  if (!capturing.compare_exchange_strong(idle, true)) {
    return Fail("capture-failed: 上一次截屏还没结束,请稍后再试");
  }
  platform::shell::WindowContext window;
  if (app) window = app->Context();
  deck::Context ctx = app ? deck::Context(app->StopToken()) : deck::Context();
  const bool hide = window.Carries("frontend");
  struct Restore {
    const platform::shell::WindowContext& w;
    bool hidden;
    ~Restore() {
      // The window comes back before the next capture may start.
      if (hidden) uiruntime::WindowShow(w);
      capturing = false;
    }
  } restore{window, hide};
  if (hide) {
    uiruntime::WindowHide(window);
    capturePause(captureHideDelay);
  }
  const std::string dir = captureDir();
  auto path = capture::Screenshot(ctx, dir);
  if (!path) return Fail(path.error());
  (void)capture::Prune(dir, 50);
  CaptureResult res;
  res.ImagePath = *path;
  res.TakenAt = Now();
  if (auto shots = capture::List(dir, 0)) {
    for (const auto& s : *shots) {
      if (s.Path == *path) {
        res.TakenAt = s.TakenAt;
        res.Bytes = s.Bytes;
      }
    }
  }
  if (TrimSpace(cwd).empty()) {
    res.WorkspaceNote = "no-cwd";
  } else if (auto staged = capture::StageInto(*path, cwd)) {
    res.WorkspacePath = *staged;
  } else {
    res.WorkspaceNote = staged.error().message();
  }
  return res;
}

Result<std::vector<CaptureResult>> CaptureList(int limit) {
  if (limit <= 0) limit = 20;
  auto shots = capture::List(captureDir(), limit);
  if (!shots) return Fail(shots.error());
  std::vector<CaptureResult> out;
  out.reserve(shots->size());
  for (const auto& s : *shots) out.push_back(resultOf(s));
  return out;
}

Result<void> CaptureOpenFolder() { return capture::OpenFolder(captureDir()); }

std::vector<HotkeyBinding> HotkeyList(App* app) {
  hotkey::Bindings b = hotkey::GetBindings(app ? app->Hotkeys() : nullptr);
  std::vector<HotkeyBinding> out;
  for (const auto& [id, shortcut] : b) out.push_back({id, shortcut});
  std::sort(out.begin(), out.end(), [](const HotkeyBinding& a, const HotkeyBinding& b) { return a.Key < b.Key; });
  return out;
}

Result<void> HotkeySet(App* app, const std::string& id, const std::string& shortcut) {
  hotkey::Manager* m = app ? app->Hotkeys() : nullptr;
  if (!m) {
    return Fail(Error::Typed(hotkey::BindError{"hotkey-unavailable", "全局热键尚未就绪,请稍后再试", "", std::nullopt}));
  }
  return m->Rebind(id, shortcut);
}

}  // namespace deck::app
