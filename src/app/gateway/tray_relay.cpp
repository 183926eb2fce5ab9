#include "app/gateway/tray_relay.h"

#include "app/app.h"
#include "base/fmt.h"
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
