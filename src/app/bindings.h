// The methods the front-end may call, gathered into one binding table. Each
// feature registers its own from a bindings_<feature>.cpp.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/error.h"
#include "base/time.h"
#include "bind/bind.h"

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

Result<void> RegisterSystemBindings(bind::BindingTable& table);
Result<void> RegisterSettingsBindings(bind::BindingTable& table);
Result<void> RegisterAuditBindings(bind::BindingTable& table);
Result<void> RegisterDiagnosticsBindings(bind::BindingTable& table);
Result<void> RegisterProviderBindings(bind::BindingTable& table);
Result<void> RegisterConfigApplyBindings(bind::BindingTable& table);
Result<void> RegisterSnapshotBindings(bind::BindingTable& table);
Result<void> RegisterNetproxyBindings(bind::BindingTable& table);
Result<void> RegisterConnectivityBindings(bind::BindingTable& table);
Result<void> RegisterInternalBindings(bind::BindingTable& table);
Result<void> RegisterAppRegistryBindings(bind::BindingTable& table);
Result<void> RegisterLaunchBindings(bind::BindingTable& table);
Result<void> RegisterConfigWatchBindings(bind::BindingTable& table);
Result<void> RegisterRecoveryBindings(bind::BindingTable& table);
Result<void> RegisterWriteTargetBindings(bind::BindingTable& table);
Result<void> RegisterProviderImportBindings(bind::BindingTable& table);

// The white-label gate of the provider import methods: fails while the app
// runs as a reseller's end-user client or its settings cannot be read.
Result<void> ProviderImportModeGate();
// Where the import's loop guard learns the gateway's base URL (the address
// tools are pointed at); without a source only the default port is known.
void SetGatewayBaseURLSource(std::function<std::string()> source);
Result<void> RegisterModelCatalogBindings(bind::BindingTable& table);
Result<void> RegisterToolRegistryBindings(bind::BindingTable& table);
Result<void> RegisterToolManifestBindings(bind::BindingTable& table);

Result<void> RegisterGatewayBindings(bind::BindingTable& table);
// Channels, routing, budgets and chargeback.
Result<void> RegisterRelayBindings(bind::BindingTable& table);
Result<void> RegisterEndpointSettingsBindings(bind::BindingTable& table);
Result<void> RegisterBudgetBindings(bind::BindingTable& table);
Result<void> RegisterPricingBindings(bind::BindingTable& table);
// The DLP rules, test scans, recent hits and their counts.
Result<void> RegisterDLPBindings(bind::BindingTable& table);
// Copies the endpoint settings' address and key into the gateway's upstream;
// run at launch and before every start.
void syncGatewayUpstream();
// The range a usage view's period name covers: "week" the last 7 days,
// "month" since the same moment a calendar month ago, anything else today
// from local midnight; each ends now.
std::pair<Time, Time> periodToRange(std::string_view period, const Time& now);

// Every bound method of the program.
Result<void> RegisterAllBindings(bind::BindingTable& table);

}  // namespace deck::app
