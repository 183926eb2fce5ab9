// What the proxy, connectivity, internal-feature and diagnostics methods read
// of services that belong to other subsystems (endpoint settings, sign-in
// session, gateway, tool catalogue, machine class, local model servers).
// Each is a hook the service container sets once the service exists; an
// unset hook means the service is absent, which the methods report as such.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "netproxy/netproxy.h"

namespace deck::app {

// The endpoint settings record (proxy.json) as far as these methods read it.
struct EndpointSettingsView {
  std::string APIEndpoint, APIKey, UserToken, TenantSlug;
  std::optional<netproxy::Settings> UpstreamProxy;
  std::string Model{};                              // the general model name
  std::map<std::string, std::string> ToolModels{};  // tool id -> model for that tool
};

struct AuthStateView {
  bool IsLoggedIn = false;
  bool HasGatewayToken = false;
};

struct GatewayStatusView {
  bool running = false;
  int port = 0;
  int64_t totalRequests = 0;
  std::string url{};  // the gateway's base address while it runs
};

// A local model server offered as an upstream channel.
struct RelayHint {
  std::string name, baseUrl;
  bool exclusive = true;
  std::string reason;
};

// One upstream channel of the channel store, as the model checks read it.
struct RelayEndpointView {
  std::string ID, Name, URL, APIKey, UpstreamProtocol;
};

struct Neighbours {
  // GetSettings of the endpoint settings manager.
  std::function<EndpointSettingsView()> endpointSettings;
  // GetAuthState of the sign-in session.
  std::function<AuthStateView()> authState;
  // Status of the gateway server.
  std::function<GatewayStatusView()> gatewayStatus;
  // The port of the gateway's settings (0 when none is configured), for
  // addresses tools are given while no gateway server is built.
  std::function<int()> gatewayConfiguredPort;
  // The catalogue's configuration folder of a tool id from the environment
  // (Lookup + ConfigHomeDir); "" when not a catalogue tool or none is set.
  std::function<std::string(std::string_view toolId)> toolConfigHome;
  // GetSavedMachineClass: preferLocalModels of the saved policy, nullopt
  // when none is saved.
  std::function<Result<std::optional<bool>>()> savedPrefersLocalModels;
  // Detect + AutoMountHints of the local model servers.
  std::function<std::vector<RelayHint>(const Context&)> localModelHints;
  // Where the local-proxy scan dials a well-known port; unset: 127.0.0.1.
  // Only tests set it, to point the ports at listeners of their own.
  std::function<std::string(int port)> proxyPortAddress;
  // ListEndpoints of the channel store: built-in channels first, then the
  // user's, keys in clear.
  std::function<std::vector<RelayEndpointView>()> relayEndpoints;
};

Neighbours GetNeighbours();
void SetNeighbours(Neighbours n);

// The application's cancellation (when an application object is active)
// with the given time limit.
Context AppContext(std::chrono::milliseconds limit);

}  // namespace deck::app
