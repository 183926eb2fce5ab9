// The topology map in the application: GetTopologySnapshot gathers every
// reading the composer needs at once (tools, gateway, proxy, hub, providers,
// sign-in, current model) as named background tasks under one 12-second
// context, reads the channel router on the calling thread, composes the graph
// and sorts it for drawing. It never fails: a reading that cannot be taken
// stays empty and shows as "notconfigured" or "down".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/bindings.h"
#include "base/context.h"
#include "bind/bind.h"
#include "connectivity/connectivity.h"
#include "netproxy/netproxy.h"
#include "topology/topology.h"

namespace deck::bind {
template <>
struct TsRecord<topology::Snapshot> {
  static constexpr std::string_view kName = "TopologySnapshot";
  static std::string Declaration();
};
}  // namespace deck::bind

namespace deck::app {

// The readings, one member per task; the defaults read this program's
// services. Tests replace them with fakes.
struct TopologyReaders {
  std::function<std::vector<topology::ToolInput>(const Context&)> tools;
  std::function<topology::GatewayInput()> gateway;
  std::function<topology::ProxyInput(const Context&)> proxy;
  std::function<topology::HubInput(const Context&, const std::string& mode)> hub;
  std::function<std::vector<topology::ProviderInput>(const Context&)> providers;
  std::function<topology::AuthInput()> auth;
  std::function<std::string()> currentModel;
  std::function<topology::RelayInput()> relay;
};
TopologyReaders defaultTopologyReaders();

// The snapshot for a mode over the given readers, each task through SafeGo
// (a throwing reader is logged and its reading left at zero).
topology::Snapshot composeTopology(const Context& ctx, const std::string& mode, const TopologyReaders& readers);

// The app mode of the settings; "personal" when they cannot be read or name none.
std::string topologyMode();

std::vector<topology::ToolInput> collectTools(const Context& ctx);
topology::RelayInput collectRelay();
// The hub address for the mode, and the proxy the probe should go through.
std::pair<std::string, std::optional<netproxy::Settings>> resolveHubURL(const std::string& mode);
// HEAD of the address: reachable below 500, the latency in milliseconds and
// the error text ("HTTP " and the status line from 500 on).
std::tuple<bool, int64_t, std::string> probeHTTPS(const Context& ctx, const std::string& address,
                                                  const std::optional<netproxy::Settings>& proxy);
// The diagnostic's "ai" providers in their order, then DeepSeek
// (KAVRA_DEEPSEEK_API_URL overrides its address).
std::vector<connectivity::Provider> aiProviders();

Result<topology::Snapshot> GetTopologySnapshot();

Result<void> RegisterTopologyBindings(bind::BindingTable& table);

}  // namespace deck::app
