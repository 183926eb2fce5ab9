// The system area: system information, settings, audit, internal
// capabilities, diagnostics, self-test, connectivity, the network proxy,
// opening folders and launch preferences.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "app/bindings.h"

namespace deck::app {

// What the "System" page shows about this build.
struct SystemInfo {
  std::string app_version;
  std::string os;    // "linux"
  std::string arch;  // "amd64", "arm64"

  static constexpr std::string_view kTsName = "SystemInfo";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("appVersion", &SystemInfo::app_version), bind::Field("os", &SystemInfo::os),
                      bind::Field("arch", &SystemInfo::arch)};
  }
};

SystemInfo GetSystemInfo();
// The named-configuration store's folder; empty while that store does not exist.
std::string GetConfigDir();
Result<void> OpenConfigDir();

// Every front-end method of the area.
Result<void> RegisterSystemBindings(bind::BindingTable& table);

Result<void> RegisterSystemInfoBindings(bind::BindingTable& table);
Result<void> RegisterSettingsBindings(bind::BindingTable& table);
Result<void> RegisterAuditBindings(bind::BindingTable& table);
Result<void> RegisterDiagnosticsBindings(bind::BindingTable& table);
Result<void> RegisterNetproxyBindings(bind::BindingTable& table);
Result<void> RegisterConnectivityBindings(bind::BindingTable& table);
Result<void> RegisterInternalBindings(bind::BindingTable& table);
Result<void> RegisterConfigSyncBindings(bind::BindingTable& table);

}  // namespace deck::app
