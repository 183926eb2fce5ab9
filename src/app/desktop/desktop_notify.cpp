// The desktop toast settings: the `desktop` section of notify.json, saved
// with the rest of the file as loaded and applied by rebuilding the
// notification wiring; and the test toast sent straight to a desktop
// transport.
#include <mutex>

#include "app/app.h"
#include "app/desktop/register.h"
#include "app/notify/register.h"
#include "app/notify/wiring.h"
#include "appidentity/appidentity.h"
#include "applog/applog.h"
#include "base/fmt.h"
#include "notify/store/store.h"

namespace deck::app {

std::vector<std::string> desktopNotifyRegistryWrites() {
  // This build writes no shell entries of its own: the toast identity's values
  // go into the program's private hive, which no Linux desktop reads, so the
  // page names only what the desktop sees: the icon file the toasts carry.
  std::vector<std::string> out;
  auto writes = appidentity::Preview(appidentity::ResolveOptions());
  if (!writes) return out;
  for (const auto& w : *writes) {
    if (w.Value == "IconUri" && !w.Data.empty()) out.push_back(w.Data);
  }
  return out;
}

Result<DesktopNotifyStatus> GetDesktopNotifyStatus(App* app) {
  auto cfg = notify::store::Load(notifyDataDir());
  if (!cfg) return Fail(Errorf("读取通知设置失败: %w", cfg.error()));
  DesktopNotifyStatus s;
  s.Config = cfg->Desktop;
  s.Platform = "linux";
  s.RegistryWrites = desktopNotifyRegistryWrites();
  s.Kinds = notify::desktop::SelectableKinds();
  if (auto n = desktopNotifier(app)) s.Status = n->GetStatus();
  // Taken under notifyMu by currentNotifyBus, then read without it.
  if (auto bus = currentNotifyBus()) {
    for (const auto& name : bus->TransportNames()) {
      if (name == notify::desktop::kTransportName) s.Registered = true;
    }
  }
  return s;
}

Result<void> SaveDesktopNotifyConfig(App* app, notify::desktop::Config cfg) {
  // A missing list would select every kind; the page's empty choice means none.
  if (!cfg.Kinds) cfg.Kinds.emplace();
  if (auto r = cfg.Validate(); !r) return r;
  cfg.KindsRev = notify::desktop::kKindsRev;
  const std::string dir = notifyDataDir();
  auto file = notify::store::Load(dir);
  if (!file) return Fail(Errorf("读取通知设置失败(未改动任何内容): %w", file.error()));
  const bool was_on = file->Desktop.Enabled;
  // Every other section stays as loaded, also with notifications off as a whole.
  file->Desktop = cfg;
  if (auto r = notify::store::Save(dir, *file); !r) return Fail(Errorf("保存通知设置失败: %w", r.error()));
  if (was_on && !cfg.Enabled) {
    if (auto r = appidentity::Remove(deck::Context()); !r) {
      applog::Printf("desktop-notify: 清理通知中心身份失败: %v", r.error());
    }
  }
  // The rebuild asks the desktop transport factory, which drops waiting
  // batches when toasts went off.
  std::lock_guard lock(notifyMu());
  rebuildNotifyLocked(app, *file);
  return {};
}

Result<void> TestDesktopNotification(App* app) { return testDesktopNotificationWith(desktopNotifier(app)); }

Result<void> testDesktopNotificationWith(const std::shared_ptr<notify::desktop::Notifier>& n) {
  if (!n) return Fail(notify::desktop::ErrUnavailable());
  auto file = notify::store::Load(notifyDataDir());
  if (!file) return Fail(Errorf("读取通知设置失败: %w", file.error()));
  if (!file->Desktop.Enabled) return Fail("desktop-off: 系统通知还没开启,请先打开「在系统通知中心提醒我」");
  deck::Context ctx = deck::Context().WithTimeout(std::chrono::seconds(10));
  auto transport = notify::desktop::New(n, file->Desktop);
  notify::Event e;
  Time now = n->clock().Now();
  e.ID = Sprintf("desktop-test:%d", now.UnixNano());
  e.time = now;
  e.Kind = "test";
  e.Severity = "info";
  // Straight to the transport: the test kind passes the kinds list and quiet hours.
  return transport->Deliver(ctx, e);
}

}  // namespace deck::app
