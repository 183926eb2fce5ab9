#include "app/notify/register.h"

#include <mutex>

#include "app/app.h"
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

}  // namespace deck::bind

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
  if (auto r = table.Register("AppIdentityStatus", [] { return appidentity::Status(); }); !r) return r;
  return table.Register("AppIdentityPreview", []() -> Result<std::vector<appidentity::RegistryWrite>> {
    return appidentity::Preview(appidentity::ResolveOptions());
  });
}

}  // namespace deck::app
