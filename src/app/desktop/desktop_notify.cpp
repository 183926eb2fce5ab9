// The desktop toast settings: read and saved as the `desktop` section of
// notify.json, every other section written back as it was read (sealed
// credentials stay sealed), and the test toast sent straight to a desktop
// transport.
#include <mutex>

#include "app/app.h"
#include "app/desktop/register.h"
#include "app/notify/register.h"
#include "appidentity/appidentity.h"
#include "applog/applog.h"
#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "datadir/datadir.h"

namespace deck::app {
namespace {

constexpr const char* kNotifyFile = "notify.json";

// Serialises writers of notify.json within this process.
std::mutex saveMu;

// The whole file as a fresh installation would write it, keys in file order.
nlohmann::ordered_json defaultNotifyDoc() {
  nlohmann::ordered_json j;
  j["enabled"] = false;
  j["feishu"] = {{"webhookUrl", ""}};
  j["telegram"] = {{"botToken", ""}, {"chatId", ""}};
  j["slack"] = {{"webhookUrl", ""}};
  j["desktop"] = notify::desktop::DefaultConfig().MarshalJSON();
  j["rules"] = {{"stuckAfterSec", 60},
                {"stuckEscalateSec", 300},
                {"idleAfterSec", 300},
                {"notifyStuck", true},
                {"notifyDone", true}};
  return j;
}

}  // namespace

std::function<void(App*, const NotifyFile&)> desktopNotifyRebuild = [](App* app, const NotifyFile& f) {
  // Turning toasts off drops the batches still waiting to be shown.
  (void)desktopTransportFactory(app, f.desktop);
};

std::function<std::vector<std::string>(App*)> notifyTransportNames = [](App*) { return std::vector<std::string>{}; };

Result<NotifyFile> loadNotifyFile(const std::string& dir) {
  const std::string path = JoinPath(dir, kNotifyFile);
  auto text = ReadFile(path);
  NotifyFile f;
  if (!text) {
    if (!text.error().Is(ErrNotExist())) return Fail(Errorf("read notify config: %w", text.error()));
    f.doc = defaultNotifyDoc();
    f.desktop = notify::desktop::DefaultConfig().Normalized();
    return f;
  }
  auto doc = json::Unmarshal(*text);
  if (!doc) return Fail(Errorf("corrupt notify config: %w", doc.error()));
  if (!doc->is_object()) return Fail(Errorf("corrupt notify config: %w", Error("not a JSON object")));
  f.doc = std::move(*doc);
  notify::desktop::Config desktop = notify::desktop::DefaultConfig();
  if (auto it = f.doc.find("desktop"); it != f.doc.end() && !it->is_null()) {
    auto parsed = notify::desktop::ConfigFromJSON(*it, desktop);
    if (!parsed) return Fail(Errorf("corrupt notify config: %w", parsed.error()));
    desktop = *parsed;
  }
  f.desktop = desktop.Normalized();
  return f;
}

Result<void> saveNotifyFile(const std::string& dir, NotifyFile f) {
  std::lock_guard lock(saveMu);
  if (auto r = MkdirAll(dir, 0755); !r) return r;
  f.doc["desktop"] = f.desktop.MarshalJSON();
  return atomicfile::WriteFile(JoinPath(dir, kNotifyFile), json::Marshal(f.doc), 0600);
}

std::vector<std::string> desktopNotifyRegistryWrites() {
  // This build writes no shell entries of its own: only the toast identity's
  // values in the user's hive and the icon file they point at.
  std::vector<std::string> out;
  auto writes = appidentity::Preview(appidentity::ResolveOptions());
  if (!writes) return out;
  std::string icon;
  for (const auto& w : *writes) {
    out.push_back(w.Key + " (" + w.Value + ")");
    if (w.Value == "IconUri") icon = w.Data;
  }
  if (!icon.empty()) out.push_back(icon);
  return out;
}

Result<DesktopNotifyStatus> GetDesktopNotifyStatus(App* app) {
  auto file = loadNotifyFile(datadir::AppDataBaseDir());
  if (!file) return Fail(Errorf("读取通知设置失败: %w", file.error()));
  DesktopNotifyStatus s;
  s.Config = file->desktop;
  s.Platform = "linux";
  s.RegistryWrites = desktopNotifyRegistryWrites();
  s.Kinds = notify::desktop::SelectableKinds();
  if (auto n = desktopNotifier(app)) s.Status = n->GetStatus();
  for (const auto& name : notifyTransportNames(app)) {
    if (name == notify::desktop::kTransportName) s.Registered = true;
  }
  return s;
}

Result<void> SaveDesktopNotifyConfig(App* app, notify::desktop::Config cfg) {
  // A missing list would select every kind; the page's empty choice means none.
  if (!cfg.Kinds) cfg.Kinds.emplace();
  if (auto r = cfg.Validate(); !r) return r;
  cfg.KindsRev = notify::desktop::kKindsRev;
  const std::string dir = datadir::AppDataBaseDir();
  auto file = loadNotifyFile(dir);
  if (!file) return Fail(Errorf("读取通知设置失败(未改动任何内容): %w", file.error()));
  const bool was_on = file->desktop.Enabled;
  file->desktop = cfg;
  if (auto r = saveNotifyFile(dir, *file); !r) return Fail(Errorf("保存通知设置失败: %w", r.error()));
  if (was_on && !cfg.Enabled) {
    if (auto r = appidentity::Remove(deck::Context()); !r) {
      applog::Printf("desktop-notify: 清理通知中心身份失败: %v", r.error());
    }
  }
  desktopNotifyRebuild(app, *file);
  return {};
}

Result<void> TestDesktopNotification(App* app) { return testDesktopNotificationWith(desktopNotifier(app)); }

Result<void> testDesktopNotificationWith(const std::shared_ptr<notify::desktop::Notifier>& n) {
  if (!n) return Fail(notify::desktop::ErrUnavailable());
  auto file = loadNotifyFile(datadir::AppDataBaseDir());
  if (!file) return Fail(Errorf("读取通知设置失败: %w", file.error()));
  if (!file->desktop.Enabled) return Fail("desktop-off: 系统通知还没开启,请先打开「在系统通知中心提醒我」");
  deck::Context ctx = deck::Context().WithTimeout(std::chrono::seconds(10));
  auto transport = notify::desktop::New(n, file->desktop);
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
