// The tray's channel submenu and tooltip: what the tray asks of the channel
// list, and the application's answer over the channel store and router.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/shell.h"
#include "tray/manager.h"

namespace deck::app {

class App;

namespace tray {

// The tray's own records: the submenu's entries and what it asks for.
using RelayMenuEntry = deck::tray::RelayMenuEntry;
using RelayProvider = deck::tray::RelayProvider;

inline constexpr std::string_view kApplyRelayEvent = "tray:apply-relay";
// The submenu title of an entry: a marker follows channels the breaker rests.
std::string EntryTitle(const RelayMenuEntry& e);
// The user picked an entry: the page is told which channel to apply.
void EntryPicked(const platform::shell::WindowContext& ctx, const RelayMenuEntry& e);

}  // namespace tray

// The tray's quota: the share of the hub account's quota used (5 s to ask),
// -1 when there is no client, the call fails or the quota is 0.
deck::tray::QuotaSnapshot trayQuotaSnapshot(App* app);
// Whether the local gateway listens and on which port; stopped without one.
deck::tray::GatewayStatus trayGatewayStatus(App* app);

class appRelayProvider : public tray::RelayProvider {
 public:
  explicit appRelayProvider(App* app) : app_(app) {}
  std::string CurrentPickSummary() override;
  std::vector<tray::RelayMenuEntry> ListEntries() override;

 private:
  App* app_;
};

}  // namespace deck::app
