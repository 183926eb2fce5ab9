#include <mutex>

#include "app/app.h"
#include "app/presence/register.h"
#include "app/neighbours.h"
#include "app/services.h"
#include "app/sysprofile/machineclass.h"
#include "app/sysprofile/osaware.h"
#include "app/sysprofile/register.h"
#include "installer/runtime.h"
#include "proxydetect/proxydetect.h"

namespace deck::bind {

std::string TsRecord<sysprofile::Profile>::Declaration() {
  return R"(export interface SysProfileProbe {
  name: string
  durationMs: number
  error?: string
  timedOut?: boolean
}
export interface SysProfileTerminal {
  id: string
  name: string
  installed: boolean
  path?: string
}
export interface SysProfileOS {
  platform: string
  arch: string
  productName: string
  edition: string
  displayVersion: string
  build: string
  ubr: number
  buildFull: string
  family: string
  locale: string
  uiLanguages: string[]
  ansiCodePage: number
  timeZone: string
  timeZoneOffset: string
  isAdmin: boolean
  developerMode: boolean
  longPathsEnabled: boolean
  wsl: { installed: boolean; distros: { name: string; state: string; version: number; default: boolean }[]; default?: string; error?: string }
  powerShell: { windowsPowerShell: string; pwsh: { version: string; path: string }[] }
  defaultShell: string
  shellEnv?: string
  terminals: SysProfileTerminal[]
  defaultTerminal: string
  defaultTerminalGuid?: string
  windowsTerminalDefaultProfile?: string
}
export interface SysProfileDisk {
  roles: string[]
  root: string
  totalBytes: number
  freeBytes: number
  freeGB: number
  error?: string
}
export interface SysProfileGPU {
  name: string
  vendor: string
  vramBytes: number
  vramMB: number
  driverVersion: string
  discrete: boolean
  virtual?: boolean
  cudaVersion?: string
}
export interface SysProfileDisplay {
  name: string
  adapter?: string
  primary: boolean
  width: number
  height: number
  refreshHz: number
}
export interface SysProfilePower {
  supported: boolean
  hasBattery: boolean
  acOnline: boolean
  onBattery: boolean
  charging: boolean
  percent: number
  batterySaver: boolean
  scheme?: string
  schemeName?: string
  schemeGuid?: string
  error?: string
}
export interface SysProfileHardware {
  cpu: { model: string; vendor: string; physicalCores: number; logicalProcessors: number; mhz: number }
  memory: { totalBytes: number; availableBytes: number; totalGB: number; availableGB: number }
  disks: SysProfileDisk[]
  gpus: SysProfileGPU[]
  nvidiaSmi?: { available: boolean; path?: string; driverVersion?: string; cudaVersion?: string; gpus?: { name: string; memoryMB: number }[]; error?: string }
  displays: SysProfileDisplay[]
  scalePercent: number
  power: SysProfilePower
}
export interface SysProfileAudioDevice {
  id: string
  name: string
  adapter: string
  state: string
  active: boolean
  kind: string
}
export interface SysProfileConsent {
  machine: string
  user: string
  desktopApps: string
  effective: string
}
export interface SysProfilePeripherals {
  microphones: SysProfileAudioDevice[]
  speakers: SysProfileAudioDevice[]
  microphoneAccess: SysProfileConsent
  cameras: { name: string; provider?: string; class: string }[]
  cameraAccess: SysProfileConsent
  bluetooth: { adapterPresent: boolean; adapters?: string[] }
}
export interface SysProfileAdapter {
  name: string
  description: string
  kind: string
  up: boolean
  hasGateway: boolean
  ipv4: boolean
  ipv6Global: boolean
  dnsServers: string[]
  dnsSuffix?: string
}
export interface SysProfileNetworkCost {
  type: string
  approachingLimit: boolean
  overLimit: boolean
  roaming: boolean
  offline?: boolean
  source?: string
  error?: string
}
export interface SysProfileMirror {
  ecosystem: string
  url: string
  host: string
  source: string
  isCnMirror: boolean
}
export interface SysProfileNetwork {
  systemProxy: { enabled: boolean; server?: string; bypass?: string; autoConfigUrl?: string; autoDetect: boolean }
  envProxies: { name: string; value: string }[]
  noProxy?: string
  candidates: { source: string; url: string; type: string; port: number }[]
  adapters: SysProfileAdapter[]
  dnsServers: string[]
  ipv6Enabled: boolean
  ipv6Global: boolean
  mirrors: SysProfileMirror[]
  cost: SysProfileNetworkCost
  gatewayPort: number
  portsScanned: boolean
  ports: SysProfilePortUse[]
}
export interface SysProfilePortUse {
  port: number
  pid: number
  process: string
  role: string
  self: boolean
}
export interface SysProfileEnvVar {
  name: string
  category: string
  isSecret: boolean
  personal?: boolean
  value?: string
  masked?: string
  length: number
  scope: string
  affects?: string[]
}
export interface SysProfileEnvVars {
  total: number
  vars: SysProfileEnvVar[]
  aiOverrides: { name: string; affects: string[]; isSecret: boolean; masked?: string; value?: string }[]
  pendingRestart: string[]
  path: { dir: string; exists: boolean; duplicate?: boolean }[]
}
export interface SysProfileTool {
  id: string
  name: string
  category: string
  installed: boolean
  version?: string
  path?: string
  source?: string
  shadowed?: string[]
  extra?: Record<string, string>
  issues?: string[]
  error?: string
  durationMs?: number
}
export interface SysProfileDevEnv {
  tools: SysProfileTool[]
  python: {
    launcherPresent: boolean
    installs: { version: string; path: string; default: boolean }[]
    resolved?: string
    storeAliasPresent: boolean
    storeStubActive: boolean
    activeVenv?: string
    condaEnvs: number
    pipIndexUrl?: string
  }
  node: { managers: string[]; npmRegistry?: string; npmProxy?: string; globalBin?: string }
  git: { credentialHelper?: string; autoCrlf?: string; hasUserIdentity: boolean; defaultBranch?: string }
  docker: { cli: boolean; daemonReachable: boolean; desktopInstalled: boolean; registryMirrors?: string[] }
  java: { javaHome?: string; javaHomeValid: boolean }
  go: { goproxy?: string; gopath?: string }
  shells: { gitBash?: string }
}
export interface SysProfileProducts {
  items: {
    id: string
    name: string
    status: string
    source: string
    version?: string
    forms: { kind: string; supported: boolean; ready: boolean; detail?: string; mountedIn?: string[] }[]
    installUrl?: string
    connection?: string
  }[]
  mcpServers: Record<string, string[]>
}
export interface SystemProfile {
  schemaVersion: number
  generatedAt: string
  durationMs: number
  fromCache: boolean
  identity: { hostname: string; username: string; personal: boolean }
  os: SysProfileOS
  hardware: SysProfileHardware
  peripherals: SysProfilePeripherals
  devEnv: SysProfileDevEnv
  network: SysProfileNetwork
  envVars: SysProfileEnvVars
  products: SysProfileProducts
  facts: string[]
  probes: SysProfileProbe[]
}
)";
}

std::string TsRecord<sysprofile::PublicNetwork>::Declaration() {
  return "export interface SystemPublicNetwork {\n  ip: string\n  country: string\n  region?: string\n  city?: string\n"
         "  org?: string\n  error?: string\n}\n";
}

}  // namespace deck::bind

namespace deck::app {

namespace {

// The application's cancellation while one is running, else none.
Context ProfileContext() {
  App* app = ActiveApp();
  return app ? Context(app->StopToken()) : Context();
}

sysprofile::Deps ApplicationDeps() {
  sysprofile::Deps d;
  d.Hooks.Proxies = [] {
    proxydetect::Sources sources;
    if (auto addr = GetNeighbours().proxyPortAddress) sources.dialAddress = addr;
    return proxydetect::DetectAll(sources);
  };
  d.Hooks.NodePath = [] { return installer::NodeRuntime().FindNode().value_or(""); };
  d.Hooks.BunPath = [] { return installer::BunRuntime().FindBun().value_or(""); };
  d.Hooks.GatewayPort = [] {
    App* app = ActiveApp();
    if (!app || !app->services().gatewaySrv) return 0;
    return app->services().gatewaySrv->GetConfig().Port;
  };
  // The local products as the constellation sees them.
  d.Hooks.Products = [](const Context& ctx) {
    std::vector<sysprofile::ProductNode> out;
    for (const auto& n : buildConstellation(ctx).Products) {
      sysprofile::ProductNode p;
      p.Product = n.Product;
      // The profile's facts are read in either language: the catalogue's English name where it has one.
      p.Name = n.Info && !n.Info->NameEn.empty() ? n.Info->NameEn : n.Name;
      p.Status = n.Status;
      p.Source = n.Source;
      p.Version = n.Version;
      p.InstallURL = n.InstallURL;
      p.Deeplink = n.Deeplink;
      p.Endpoints.REST = n.Endpoints.REST;
      if (n.Endpoints.MCP) p.Endpoints.MCP = sysprofile::ProductNode::MCPEndpoint{n.Endpoints.MCP->Cmd, n.Endpoints.MCP->Args};
      p.Provides = n.Provides;
      for (const auto& r : n.Requires) p.Requires.push_back({r.Cap, r.Optional});
      if (n.Info) {
        p.Info.emplace();
        p.Info->NameEn = n.Info->NameEn;
        p.Info->Surface = n.Info->Surface;
        p.Info->Connection = n.Info->Connection;
      }
      out.push_back(std::move(p));
    }
    return out;
  };
  return d;
}

}  // namespace

sysprofile::Collector& sysProfile() {
  static std::once_flag once;
  static std::shared_ptr<sysprofile::Collector> collector;
  std::call_once(once, [] { collector = sysprofile::NewCollector(ApplicationDeps()); });
  return *collector;
}

sysprofile::Profile GetSystemProfile() { return *sysProfile().Get(ProfileContext()); }

sysprofile::Profile RefreshSystemProfile() { return *sysProfile().Refresh(ProfileContext()); }

Result<bind::Json> GetSystemProfileSection(const std::string& name) {
  return sysProfile().Section(ProfileContext(), name);
}

sysprofile::PublicNetwork ProbeSystemPublicNetwork() {
  return sysprofile::ProbePublicNetwork(ProfileContext(), nullptr);
}

Result<void> RegisterSysProfileBindings(bind::BindingTable& table) {
  if (auto r = table.Register("GetSystemProfile", [] { return GetSystemProfile(); }); !r) return r;
  if (auto r = table.Register("RefreshSystemProfile", [] { return RefreshSystemProfile(); }); !r) return r;
  if (auto r = table.Register(
          "GetSystemProfileSection", [](std::string name) { return GetSystemProfileSection(name); }, {"name"});
      !r) {
    return r;
  }
  if (auto r = table.Register("ProbeSystemPublicNetwork", [] { return ProbeSystemPublicNetwork(); }); !r) return r;
  if (auto r = RegisterMachineClassBindings(table); !r) return r;
  return RegisterOSAwareBindings(table);
}

}  // namespace deck::app
