#include "app/gateway/tray_relay.h"

#include "app/app.h"
#include "app/gateway/billing_client.h"
#include "base/fmt.h"
#include "gateway/server.h"
#include "relay/router.h"
#include "relay/store.h"

namespace deck::app {

namespace tray {

std::string EntryTitle(const RelayMenuEntry& e) {
  if (e.State == relay::kCircuitOpen || e.State == relay::kCircuitHalfOpen) return e.Title + " ⏸";
  return e.Title;
}

void EntryPicked(const platform::shell::WindowContext& ctx, const RelayMenuEntry& e) {
  if (auto* events = ctx.events()) events->Emit(std::string(kApplyRelayEvent), e.ID);
}

}  // namespace tray

deck::tray::QuotaSnapshot trayQuotaSnapshot(App* app) {
  deck::tray::QuotaSnapshot q;
  auto client = ensureBillingClient();
  if (!client || !*client) return q;
  deck::Context parent = app ? deck::Context(app->StopToken()) : deck::Context();
  auto info = (*client)->GetUserInfo(parent.WithTimeout(std::chrono::seconds(5)));
  if (!info || info->quota == 0) return q;
  q.UsedPercent = static_cast<double>(info->used_quota) / static_cast<double>(info->quota) * 100.0;
  return q;
}

deck::tray::GatewayStatus trayGatewayStatus(App* app) {
  if (!app || !app->services().gatewaySrv) return {};
  auto st = app->services().gatewaySrv->Status();
  return {st.Running, st.Port};
}

std::vector<tray::RelayMenuEntry> appRelayProvider::ListEntries() {
  std::vector<tray::RelayMenuEntry> out;
  if (!app_ || !app_->services().relayStore) return out;
  auto list = app_->services().relayStore->ListEndpoints();
  if (!list) return out;
  std::map<std::string, relay::CircuitState> states;
  if (relay::Router* rt = app_->services().relayRouter.get(); rt && rt->Breaker()) states = rt->Breaker()->Snapshot();
  for (const auto& e : *list) {
    tray::RelayMenuEntry entry{e.ID, e.Name.empty() ? e.ID : e.Name, ""};
    if (auto it = states.find(e.ID); it != states.end()) entry.State = it->second.Status;
    out.push_back(std::move(entry));
  }
  return out;
}

std::string appRelayProvider::CurrentPickSummary() {
  if (!app_ || !app_->services().relayRouter) return "";
  auto pick = app_->services().relayRouter->Preview("", relay::PickHint{});
  if (!pick) return "Relay: no healthy endpoint";
  if (pick->Endpoint.LatencyMs < 1) return "Relay: " + pick->Endpoint.Name;
  return Sprintf("Relay: %s (%dms)", pick->Endpoint.Name, pick->Endpoint.LatencyMs);
}

}  // namespace deck::app
