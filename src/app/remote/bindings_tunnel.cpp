// The tunnel's front-end methods: status, settings and their save, the
// client download, start and stop, each behind the captain lock.
#include <atomic>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "app/remote/register.h"
#include "app/team/teamlock.h"
#include "appconfig/settings.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/url.h"
#include "datadir/datadir.h"
#include "provider/url.h"
#include "uiruntime/uiruntime.h"

namespace deck::bind {

template <>
struct TsRecord<frp::Status> {
  static constexpr std::string_view kName = "TunnelStatus";
  static std::string Declaration() { return frp::StatusTsDeclaration(); }
};
template <>
struct TsRecord<frp::DeployPreview> {
  static constexpr std::string_view kName = "TunnelDeployPreview";
  static std::string Declaration() { return frp::DeployTsDeclarations(); }
};
template <>
struct TsRecord<frp::VerifyResult> {
  static constexpr std::string_view kName = "TunnelVerifyResult";
  static std::string Declaration() { return frp::VerifyResultTsDeclaration(); }
};

}  // namespace deck::bind

namespace deck::app::remote {

namespace {

std::once_flag g_made;
std::atomic<std::shared_ptr<frp::Manager>> g_manager;

// Team sharing installs its door here when it starts; until then there is none.
DoorStatus noDoor() { return DoorStatus{}; }

GatewayStatus containerGateway() {
  GatewayStatus out;
  App* app = ActiveApp();
  if (!app || !app->hasServices() || !app->services().gatewaySrv) return out;
  const gateway::Status st = app->services().gatewaySrv->Status();
  out.Running = st.Running;
  out.URL = st.URL;
  out.Port = st.Port;
  return out;
}

std::mutex g_sourcesMu;
DoorStatusSource g_door = noDoor;
GatewayStatusSource g_gateway = containerGateway;

DoorStatus doorStatus() {
  std::lock_guard lock(g_sourcesMu);
  return g_door();
}
GatewayStatus gatewayStatus() {
  std::lock_guard lock(g_sourcesMu);
  return g_gateway();
}

bool loopbackLiteral(std::string_view host) {
  uint8_t ip[16];
  bool v4 = false;
  return provider::ParseIP(std::string(host), ip, &v4) && provider::isLoopbackHost(host);
}

}  // namespace

Error lockedError() { return frp::userError(std::string(team::kLockedMsg), std::string(team::kLockedHint)); }

void SetDoorStatusSource(DoorStatusSource src) {
  std::lock_guard lock(g_sourcesMu);
  g_door = src ? std::move(src) : DoorStatusSource(noDoor);
}

void SetGatewayStatusSource(GatewayStatusSource src) {
  std::lock_guard lock(g_sourcesMu);
  g_gateway = src ? std::move(src) : GatewayStatusSource(containerGateway);
}

std::string tunnelDataDir() {
  std::string base;
  if (auto settings = appconfig::SettingsPath()) {
    base = ParentDir(*settings);
  } else {
    // The team engine keeps its folder in the data folder too.
    base = datadir::AppDataBaseDir();
  }
  return frp::ResolveDataDir(base);
}

std::shared_ptr<frp::Manager> tunnelManager() {
  std::call_once(g_made, [] {
    frp::Options opts;
    opts.DataDir = tunnelDataDir();
    g_manager.store(frp::NewManager(std::move(opts)));
  });
  return g_manager.load();
}

bool tunnelManagerMade() { return g_manager.load() != nullptr; }

void stopTunnelManager() {
  if (auto m = g_manager.load()) m->Shutdown();
}

frp::Status TunnelStatus() {
  if (team::teamLocked()) {
    frp::Status s;
    s.LastError = std::string(team::kLockedMsg);
    s.LastErrorHint = std::string(team::kLockedHint);
    return s;
  }
  return tunnelManager()->Status();
}

Result<frp::Config> TunnelGetConfig() {
  if (team::teamLocked()) return Fail(lockedError());
  return tunnelManager()->GetConfig();
}

Result<frp::Config> TunnelSaveConfig(const frp::Config& cfg) {
  if (team::teamLocked()) return Fail(lockedError());
  // A running client keeps the file it started with; the status tells when
  // the server needs the new settings.
  return tunnelManager()->SaveConfig(cfg);
}

Result<void> TunnelEnsureBinary() {
  if (team::teamLocked()) return Fail(lockedError());
  auto m = tunnelManager();
  const frp::Status st = m->Status();
  if (st.BinaryInstalled || st.Installing) return {};
  if (st.Running) return Fail(frp::userError("隧道正在运行,不能重新安装 frpc", "先停止隧道再安装"));
  // The page follows the download through the status, which shows it under way as soon as this
  // answers; the outcome lands in its last error. A second request while one runs is no error.
  if (!m->ClaimInstall()) return {};
  auto task = [m](std::stop_token token) {
    (void)m->EnsureClaimedBinary(Context(token).WithTimeout(std::chrono::minutes(20)));
  };
  if (App* app = ActiveApp()) {
    app->Go("tunnel-ensure-binary", task);
  } else {
    std::thread([task] { App::SafeGo("tunnel-ensure-binary", [&] { task(std::stop_token()); }); }).detach();
  }
  return {};
}

Result<void> TunnelStart() {
  if (team::teamLocked()) return Fail(lockedError());
  auto ports = tunnelLocalReadyCheck();
  if (!ports) return Fail(ports.error());
  return tunnelManager()->Start(ActiveAppContext().WithTimeout(std::chrono::seconds(40)), *ports);
}

Result<void> TunnelStop() {
  if (team::teamLocked()) return Fail(lockedError());
  return tunnelManager()->Stop();
}

Result<frp::DeployPreview> TunnelDeployPreview() {
  if (team::teamLocked()) return Fail(lockedError());
  return tunnelManager()->DeployPreview(ActiveAppContext().WithTimeout(std::chrono::seconds(30)));
}

Result<void> TunnelConfirmHostKey(const std::string& fingerprint) {
  if (team::teamLocked()) return Fail(lockedError());
  return tunnelManager()->ConfirmHostKey(fingerprint);
}

Result<void> TunnelForgetHostKey() {
  if (team::teamLocked()) return Fail(lockedError());
  return tunnelManager()->ForgetHostKey();
}

Result<void> TunnelDeploy() {
  if (team::teamLocked()) return Fail(lockedError());
  auto m = tunnelManager();
  if (auto r = m->BeginDeploy(); !r) return Fail(r.error());
  App* app = ActiveApp();
  // The events go to the window that asked; the run itself outlives a closed window.
  const auto events = app ? app->Context() : platform::shell::WindowContext();
  auto task = [m, events](std::stop_token token) {
    frp::DeployResult res = m->RunDeploy(Context(token).WithTimeout(std::chrono::minutes(30)),
                                         [&](const frp::DeployStep& s) { uiruntime::EventsEmit(events, "tunnel:deploy:step", s); });
    uiruntime::EventsEmit(events, "tunnel:deploy:done", res);
  };
  if (app) {
    app->Go("tunnel-deploy", task);
  } else {
    std::thread([task] { App::SafeGo("tunnel-deploy", [&] { task(std::stop_token()); }); }).detach();
  }
  return {};
}

Result<frp::VerifyResult> TunnelVerify() {
  if (team::teamLocked()) return Fail(lockedError());
  // A service that is not ready is no failure here: the verdict says so.
  const bool ready = tunnelLocalReadyCheck().has_value();
  return tunnelManager()->VerifyPurpose(ActiveAppContext().WithTimeout(std::chrono::seconds(20)), ready);
}

Result<frp::LocalPorts> tunnelLocalReadyCheck() {
  frp::LocalPorts ports;
  const GatewayStatus gw = gatewayStatus();
  const DoorStatus door = doorStatus();
  if (gw.Port > 0) ports.gateway = gw.Port;
  if (door.Port > 0) ports.door = door.Port;
  const bool gateway = frp::normalizedPurpose(tunnelManager()->GetConfig().Purpose) == frp::kPurposeLocalGateway;
  auto checked = gateway ? tunnelGatewayCheck() : tunnelDoorCheck();
  if (!checked) return Fail(checked.error());
  // The carried service goes where the check found it listening.
  (gateway ? ports.gateway : ports.door) = *checked;
  return ports;
}

Result<int> tunnelDoorCheck() {
  const DoorStatus door = doorStatus();
  if (!door.Running) {
    return Fail(frp::userError("前门还没有运行,隧道转过来的请求没人接",
                               "先在小队长页面把可达方式选为「自备 VPS 隧道」并开始分享,再启动隧道"));
  }
  auto hp = SplitHostPort(door.Addr);
  if (hp && loopbackLiteral(hp->first)) return door.Port;
  return Fail(frp::userError("前门现在是局域网模式(监听 " + door.Addr + "),不是隧道模式",
                             "在小队长页面把可达方式改为「自备 VPS 隧道」并重新开始分享,前门会改为只听本机,再启动隧道"));
}

Result<int> tunnelGatewayCheck() {
  const GatewayStatus gw = gatewayStatus();
  if (!gw.Running) {
    return Fail(frp::userError("本机网关还没有运行,隧道转过来的请求没人接",
                               "先在开始页或网关设置里启动本机网关,再启动隧道"));
  }
  std::string host = gatewayURLHost(gw.URL);
  if (HasPrefix(host, "[") && HasSuffix(host, "]")) host = host.substr(1, host.size() - 2);
  if (provider::isLoopbackHost(host)) return gw.Port;
  return Fail(frp::userError("本机网关未绑在环回地址上(" + gw.URL + ")",
                             "把网关监听改为 127.0.0.1 后再启动隧道,避免局域网旁路暴露"));
}

std::string gatewayURLHost(std::string_view url) {
  std::string_view rest = TrimPrefix(url, "https://");
  rest = TrimPrefix(rest, "http://");
  rest = TrimSuffix(rest, "/");
  if (auto hp = SplitHostPort(rest)) return hp->first;
  return std::string(rest);
}

}  // namespace deck::app::remote

namespace deck::app {

Result<void> RegisterRemoteBindings(bind::BindingTable& table) {
  if (auto r = table.Register("TunnelStatus", remote::TunnelStatus); !r) return r;
  if (auto r = table.Register("TunnelGetConfig", remote::TunnelGetConfig); !r) return r;
  if (auto r = table.Register("TunnelSaveConfig", [](frp::Config cfg) { return remote::TunnelSaveConfig(cfg); }, {"cfg"});
      !r) {
    return r;
  }
  if (auto r = table.Register("TunnelEnsureBinary", remote::TunnelEnsureBinary); !r) return r;
  if (auto r = table.Register("TunnelStart", remote::TunnelStart); !r) return r;
  if (auto r = table.Register("TunnelStop", remote::TunnelStop); !r) return r;
  if (auto r = table.Register("TunnelVerify", remote::TunnelVerify); !r) return r;
  if (auto r = table.Register("TunnelDeployPreview", remote::TunnelDeployPreview); !r) return r;
  if (auto r = table.Register("TunnelConfirmHostKey",
                              [](std::string fingerprint) { return remote::TunnelConfirmHostKey(fingerprint); },
                              {"fingerprint"});
      !r) {
    return r;
  }
  if (auto r = table.Register("TunnelForgetHostKey", remote::TunnelForgetHostKey); !r) return r;
  if (auto r = table.Register("TunnelDeploy", remote::TunnelDeploy); !r) return r;
  if (auto r = remote::registerEdgeBindings(table); !r) return r;
  return remote::registerTailnetBindings(table);
}

}  // namespace deck::app
