// Remote reach: the front-end methods of the tunnel to the user's own server
// and the one tunnel manager of the process. Every method asks the captain
// lock first.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/bindings.h"
#include "edge/edge.h"
#include "frp/manager.h"
#include "tailnet/tailnet.h"

namespace deck::bind {

// Shared by the tunnel and the edge methods.
template <>
struct TsRecord<frp::Config> {
  static constexpr std::string_view kName = "TunnelConfig";
  static std::string Declaration() { return frp::ConfigTsDeclaration(); }
};

}  // namespace deck::bind

namespace deck::app {

Result<void> RegisterRemoteBindings(bind::BindingTable& table);

}  // namespace deck::app

namespace deck::app::remote {

// The refusal of the remote methods in the end-user mode.
Error lockedError();

// The tunnel folder: "edge" beside app-settings.json (the data folder).
std::string tunnelDataDir();
// The process's one manager, made on first use.
std::shared_ptr<frp::Manager> tunnelManager();
// Whether tunnelManager has made it.
bool tunnelManagerMade();
// Application shutdown: stops the tunnel client, only when the manager was made.
void stopTunnelManager();

// The team front door as the tunnel sees it. Port is 19290 when there is no
// door or its address has no port.
struct DoorStatus {
  bool Running = false;
  std::string Addr;  // host and port it listens on
  int Port = 19290;
  std::vector<std::string> URLs;
  std::string LastError;
};
// The local gateway: running, its URL while running, its configured port.
struct GatewayStatus {
  bool Running = false;
  std::string URL;
  int Port = 0;
};
using DoorStatusSource = std::function<DoorStatus()>;
using GatewayStatusSource = std::function<GatewayStatus()>;
// Where the tunnel reads the two services; set once at start (team sharing
// installs its door's), or by tests. Empty restores the default: no door, and
// the gateway server of the service container.
void SetDoorStatusSource(DoorStatusSource src);
void SetGatewayStatusSource(GatewayStatusSource src);

// Front-end methods, callable directly by tests.
frp::Status TunnelStatus();
Result<frp::Config> TunnelGetConfig();
Result<frp::Config> TunnelSaveConfig(const frp::Config& cfg);
// Starts the client download in the background and returns at once.
Result<void> TunnelEnsureBinary();
// The carried service must listen on loopback; then the client starts.
Result<void> TunnelStart();
Result<void> TunnelStop();
// One probe of the public address, told with the carried service's readiness.
Result<frp::VerifyResult> TunnelVerify();
// The deployment to the user's server: preview (30 s), pinning, and the run in
// the background with "tunnel:deploy:step" per report and one "tunnel:deploy:done".
Result<frp::DeployPreview> TunnelDeployPreview();
Result<void> TunnelConfirmHostKey(const std::string& fingerprint);
Result<void> TunnelForgetHostKey();
Result<void> TunnelDeploy();

// The check of the service the settings' purpose carries, and where both
// services listen.
Result<frp::LocalPorts> tunnelLocalReadyCheck();
// The front door listens on a loopback IP literal: its port.
Result<int> tunnelDoorCheck();
// The gateway runs on a loopback host: its port.
Result<int> tunnelGatewayCheck();
// The host of a gateway URL ("http://localhost:19090/" -> "localhost").
std::string gatewayURLHost(std::string_view url);

// Tailscale, 8 s each, with the locked report in the end-user mode.
tailnet::Report lockedTailnetReport();
tailnet::Report TailnetDetect();
tailnet::Report TailnetStatus();
tailnet::Report TailnetRefresh();
Result<void> TailnetOpenDocs();
// This machine's Tailscale IPv4, or why there is none yet.
Result<std::string> TailnetSelfIPv4();
Result<void> registerTailnetBindings(bind::BindingTable& table);

// One-click servers through the hub's edge API.
edge::Client edgeClient();
std::string edgeReferral();
std::string newIdemKey();
// A ready instance's address and one-time login as the tunnel settings.
Result<void> applyEdgeInstance(const edge::Instance& inst);
Result<edge::Catalog> EdgeCatalog();
Result<edge::Instance> EdgeCreateInstance(const std::string& region, const std::string& sku,
                                          const std::string& purposeHint);
// An empty id asks for the order kept since it was sent; none gives an empty instance.
Result<edge::Instance> EdgeGetInstance(const std::string& id);
Result<void> EdgeReleaseInstance(const std::string& id);
Result<frp::Config> EdgeSetPurpose(const std::string& purpose, bool dualHang);
std::map<std::string, std::string> EdgeOfficialRelayHint();
Result<void> registerEdgeBindings(bind::BindingTable& table);

}  // namespace deck::app::remote
