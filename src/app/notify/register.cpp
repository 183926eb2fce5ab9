#include "app/notify/register.h"

#include <mutex>

#include "app/app.h"
#include "app/notify/wiring.h"
#include "appidentity/appidentity.h"
#include "platform/toast/toast.h"

namespace deck::bind {

template <>
struct TsRecord<appidentity::Info> {
  static constexpr std::string_view kName = "AppIdentityInfo";
  static std::string Declaration() {
    return "export interface AppIdentityInfo {\n  registered: boolean\n  displayName: string\n  iconPath: string\n"
           "  lastError?: string\n}\n";
  }
};

template <>
struct TsRecord<appidentity::RegistryWrite> {
  static constexpr std::string_view kName = "RegistryWrite";
  static std::string Declaration() {
    return "export interface RegistryWrite {\n  key: string\n  value: string\n  data: string\n}\n";
  }
};

template <>
struct TsRecord<notify::store::AppConfig> {
  static constexpr std::string_view kName = "NotifyConfig";
  static std::string Declaration() {
    return "export interface NotifyConfig {\n  enabled: boolean\n"
           "  feishu: { webhookUrl: string; secret?: string }\n"
           "  telegram: { botToken: string; chatId: string; apiBaseUrl?: string; enableApproval?: boolean }\n"
           "  slack: { webhookUrl: string }\n"
           "  desktop?: { enabled: boolean; kinds: string[] | null; quietFrom?: string; quietTo?: string; kindsRev?: number }\n"
           "  rules: { stuckAfterSec: number; stuckEscalateSec: number; idleAfterSec: number; notifyStuck: boolean; "
           "notifyDone: boolean }\n}\n";
  }
};

template <>
struct TsRecord<notify::Event> {
  static constexpr std::string_view kName = "NotifyEvent";
  static std::string Declaration() {
    return "export interface NotifyEvent {\n  id: string\n  time: string\n  kind: string\n  severity: string\n"
           "  title: string\n  body: string\n  project?: string\n  tool?: string\n  threadId?: string\n"
           "  cwd?: string\n  url?: string\n}\n";
  }
};

}  // namespace deck::bind

namespace deck::notify {
void to_json(nlohmann::ordered_json& j, const Event& e) { j = EventJSON(e); }
}  // namespace deck::notify

namespace deck::notify::store {
void to_json(nlohmann::ordered_json& j, const AppConfig& c) { j = ToJSON(c); }
// The page sends no desktop section: it arrives empty, so saving keeps the stored one.
void from_json(const nlohmann::ordered_json& j, AppConfig& c) {
  AppConfig base = DefaultAppConfig();
  base.Desktop = desktop::Config{};
  auto r = FromJSON(j, base);
  if (!r) throw std::invalid_argument(r.error().message());
  c = *r;
}
}  // namespace deck::notify::store

namespace deck::app {
namespace {

std::mutex slotMu;
std::shared_ptr<notify::desktop::Notifier> slotNotifier;
App* slotOwner = nullptr;

}  // namespace

std::shared_ptr<notify::desktop::Notifier> newDesktopNotifier(const platform::shell::WindowContext& ctx) {
  auto n = notify::desktop::NewNotifier(notify::desktop::NewShellUI(ctx));
  n->SetIdentityWriter([]() -> Result<void> {
    auto r = appidentity::EnsureToastIdentity(Context(), appidentity::ResolveOptions());
    if (!r) return Fail(r.error());
    return {};
  });
  return n;
}

std::function<std::shared_ptr<notify::Transport>(App*, const notify::desktop::Config&)> desktopTransportFactory =
    [](App* app, const notify::desktop::Config& cfg) { return desktopTransportFor(app, cfg); };

std::shared_ptr<notify::desktop::Notifier> desktopNotifier(App* app) {
  if (app == nullptr) return nullptr;
  platform::shell::WindowContext ctx = app->Context();
  if (!ctx.Carries("frontend")) return nullptr;
  std::lock_guard lock(slotMu);
  if (!slotNotifier || slotOwner != app) {
    slotNotifier = newDesktopNotifier(ctx);
    slotOwner = app;
  }
  return slotNotifier;
}

std::shared_ptr<notify::Transport> desktopTransportFor(App* app, const notify::desktop::Config& cfg) {
  if (!cfg.Enabled) {
    dropDesktopPending(app);
    return nullptr;
  }
  auto n = desktopNotifier(app);
  if (!n) return nullptr;
  return notify::desktop::New(n, cfg);
}

void dropDesktopPending(App* app) {
  std::shared_ptr<notify::desktop::Notifier> n;
  {
    std::lock_guard lock(slotMu);
    if (slotOwner != app) return;
    n = slotNotifier;
  }
  if (n) n->DropPending();
}

void InstallToastLabels(const std::string& language) {
  notify::desktop::SetDefaultLabels([language] { return notify::desktop::LabelsFor(language); });
  // Desktop notices name their sender and icon as the toast identity says.
  platform::toast::SetDefaultIdentity([] {
    appidentity::Info info = appidentity::Status();
    platform::toast::Identity id;
    if (info.Registered && !info.DisplayName.empty()) id.appName = info.DisplayName;
    id.iconPath = info.IconPath;
    return id;
  });
}

Result<void> RegisterNotifyBindings(bind::BindingTable& table) {
  if (auto r = table.Register("GetNotifyConfig", [] { return GetNotifyConfig(); }); !r) return r;
  if (auto r = table.Register("SaveNotifyConfig",
                              [](notify::store::AppConfig cfg) { return SaveNotifyConfig(std::move(cfg)); });
      !r) {
    return r;
  }
  if (auto r = table.Register("TestNotify", [] { return TestNotify(); }); !r) return r;
  if (auto r = table.Register("GetRecentNotifications", [] { return GetRecentNotifications(); }); !r) return r;
  if (auto r = table.Register("AppIdentityStatus", [] { return appidentity::Status(); }); !r) return r;
  return table.Register("AppIdentityPreview", []() -> Result<std::vector<appidentity::RegistryWrite>> {
    return appidentity::Preview(appidentity::ResolveOptions());
  });
}

}  // namespace deck::app
