// The gateway area: the gateway server, channels and routing, endpoint
// settings, DLP, budgets, pricing, route templates, quick setup, the billing
// client and the tray's channel menu.
#pragma once

#include <string_view>
#include <utility>

#include "app/bindings.h"
#include "base/time.h"

namespace deck::app {

// Every front-end method of the area.
Result<void> RegisterGatewayBindings(bind::BindingTable& table);

// The gateway server's own methods: start, stop, status, apps and logs.
Result<void> RegisterGatewayServerBindings(bind::BindingTable& table);
// One test request through the running gateway as a connected tool sends it.
Result<void> RegisterGatewayTrialBindings(bind::BindingTable& table);
// Channels, routing, budgets and chargeback.
Result<void> RegisterRelayBindings(bind::BindingTable& table);
Result<void> RegisterEndpointSettingsBindings(bind::BindingTable& table);
Result<void> RegisterBudgetBindings(bind::BindingTable& table);
Result<void> RegisterPricingBindings(bind::BindingTable& table);
// The DLP rules, test scans, recent hits and their counts.
Result<void> RegisterDLPBindings(bind::BindingTable& table);

// Copies the endpoint settings into the gateway and starts it inside the
// "gateway-start" activity; "gateway not initialized" without a gateway.
Result<void> StartGateway();
// Copies the endpoint settings' address and key into the gateway's upstream;
// run at launch and before every start.
void syncGatewayUpstream();
// The range a usage view's period name covers: "week" the last 7 days,
// "month" since the same moment a calendar month ago, anything else today
// from local midnight; each ends now.
std::pair<Time, Time> periodToRange(std::string_view period, const Time& now);

}  // namespace deck::app
