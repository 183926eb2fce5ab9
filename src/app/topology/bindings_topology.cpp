#include <array>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/topology/register.h"
#include "appconfig/settings.h"
#include "auth/provision.h"
#include "base/strings.h"
#include "base/url.h"
#include "livesession/watcher.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "toolhealth/toolhealth.h"
#include "toolmanifest/manifest.h"

namespace deck::bind {

std::string TsRecord<topology::Snapshot>::Declaration() {
  return R"(export type TopologyStatus = 'ok' | 'degraded' | 'down' | 'notconfigured' | 'unknown'
export interface TopologyFact {
  key: string
  label: string
  value: string
  tone?: 'ok' | 'warn' | 'err' | 'info'
}
export interface TopologyNode {
  id: string
  kind: 'tool' | 'gateway' | 'proxy' | 'auth' | 'hub' | 'relay' | 'mcp' | 'provider'
  label: string
  status: TopologyStatus
  detail?: string
  hint?: string
  navPage?: string
  navSubTab?: string
  fixAction?: string
  latencyMs?: number
  badge?: string
  highlight?: boolean
  facts?: TopologyFact[]
}
export interface TopologyEdge {
  from: string
  to: string
  credential?: 'config' | 'oidc' | 'apikey'
  status?: TopologyStatus
  label?: string
}
export interface TopologySnapshot {
  mode: string
  generatedAt: string
  nodes: TopologyNode[]
  edges: TopologyEdge[]
  summary: { ok: number; degraded: number; down: number; notconfigured: number; unknown: number; headline: string }
}
)";
}

}  // namespace deck::bind

namespace deck::app {

namespace http = platform::http;
using namespace std::chrono_literals;

namespace {

constexpr auto kSnapshotLimit = 12s;
constexpr auto kProbeLimit = 5s;
// curl counts TCP and TLS in one connect phase: 3 s each.
constexpr auto kProbeConnectLimit = 6s;
constexpr std::string_view kProbeUserAgent = "kavra-deck-topology/1.0";

constexpr std::array<std::string_view, 8> kCoreTools = {"quarn",    "claude",   "codex",    "gemini",
                                                        "picoclaw", "nullclaw", "zeroclaw", "openclaw"};

std::optional<proxy::ProxySettings> endpointSettings() {
  if (proxy::ProxyManager* mgr = Core().proxyMgr.get()) return mgr->GetSettings();
  return std::nullopt;
}

// The stored upstream proxy record, when there is one.
std::optional<netproxy::Settings> storedUpstream() {
  auto s = endpointSettings();
  if (!s || !s->UpstreamProxy) return std::nullopt;
  return s->UpstreamProxy;
}

// A proxy address as the page may show it: a password never leaves the settings.
std::string displayProxyURL(const std::string& raw) {
  auto u = ParseURL(raw);
  if (!u || !u->hasPassword) return raw;
  std::string out = u->scheme + "://" + u->username + ":xxxxx@" + u->host + u->path;
  if (!u->rawQuery.empty()) out += "?" + u->rawQuery;
  return out;
}

topology::GatewayInput readGateway() {
  topology::GatewayInput g;
  gateway::Server* srv = Core().gatewaySrv.get();
  if (!srv) return g;
  auto st = srv->Status();
  auto cfg = srv->GetConfig();
  g.Running = st.Running;
  g.Port = st.Port != 0 ? st.Port : cfg.Port;
  g.URL = st.URL;
  g.Uptime = st.Uptime;
  g.TotalRequests = st.TotalRequests;
  g.UpstreamURL = cfg.UpstreamURL;
  return g;
}

topology::ProxyInput readProxy(const Context& ctx) {
  topology::ProxyInput p;
  auto up = storedUpstream();
  if (!up || TrimSpace(up->url).empty()) return p;
  p.Configured = true;
  p.URL = displayProxyURL(up->url);
  p.Enabled = up->enabled;
  if (up->enabled) {
    auto r = netproxy::Test(ctx, *up);
    p.Reachable = r.ok;
    p.LatencyMs = r.latencyMs;
    p.Error = r.error;
  }
  return p;
}

topology::HubInput readHub(const Context& ctx, const std::string& mode) {
  topology::HubInput h;
  auto [url, via] = resolveHubURL(mode);
  h.URL = url;
  if (url.empty()) return h;
  auto [ok, ms, err] = probeHTTPS(ctx, url, via);
  h.Reachable = ok;
  h.LatencyMs = ms;
  h.Error = err;
  return h;
}

std::vector<topology::ProviderInput> readProviders(const Context& ctx) {
  auto report = connectivity::Run(ctx, aiProviders(), storedUpstream());
  std::vector<topology::ProviderInput> out;
  for (const auto& r : report.Providers) {
    out.push_back({.ID = r.provider.ID,
                   .Label = r.provider.Label,
                   .DNSOK = r.DNSOK,
                   .DirectOK = r.DirectOK,
                   .DirectMs = r.DirectMS,
                   .UpstreamOK = r.UpstreamOK,
                   .UpstreamMs = r.UpstreamMS,
                   .UpstreamTried = r.UpstreamTried,
                   .Error = r.DirectError});
  }
  return out;
}

topology::AuthInput readAuth() {
  topology::AuthInput a;
  auth::Session* sess = Core().authSession.get();
  if (!sess) return a;
  auto st = sess->GetAuthState();
  a.LoggedIn = st.IsLoggedIn;
  a.HasGatewayToken = st.HasGatewayToken;
  a.ExpiresAt = st.ExpiresAt;
  if (st.User) a.UserEmail = st.User->Email;
  return a;
}

std::string readCurrentModel() {
  auto s = endpointSettings();
  return s ? s->Model : "";
}

}  // namespace

std::string topologyMode() {
  auto s = appconfig::LoadAppSettings();
  if (!s || s->appMode.empty()) return "personal";
  return s->appMode;
}

std::vector<topology::ToolInput> collectTools(const Context& ctx) {
  std::vector<topology::ToolInput> out;
  installer::Manager* mgr = Core().instMgr.get();
  if (!mgr) return out;
  auto detected = mgr->DetectAll(ctx);
  if (detected.empty()) return out;

  App* app = ActiveApp();
  toolmanifest::ManifestPtr manifest = app ? app->Manifest() : nullptr;
  if (!manifest) manifest = toolmanifest::Builtin();

  struct live {
    int count = 0;
    double usd = 0;
  };
  std::map<std::string, live, std::less<>> sessions;
  if (auto watcher = app ? app->LiveWatcher() : nullptr) {
    for (const auto& s : watcher->SnapshotActive()) {
      auto& l = sessions[s.Tool];
      l.count++;
      l.usd += s.EstimatedUSD;
    }
  }

  for (auto id : kCoreTools) {
    auto it = detected.find(std::string(id));
    if (it == detected.end()) continue;
    const auto& st = it->second;
    topology::ToolInput t;
    t.Name = std::string(id);
    t.Installed = st.Installed;
    t.Version = st.Version;
    t.Path = st.Path;
    t.Update = st.UpdateAvailable;
    if (manifest) {
      if (auto m = manifest->tools.find(t.Name); m != manifest->tools.end()) {
        t.ComingSoon = m->second.status == toolmanifest::kComingSoon;
      }
    }
    if (auto l = sessions.find(id); l != sessions.end()) {
      t.Sessions = l->second.count;
      t.SessionCostUSD = l->second.usd;
    }
    t.Health = toolhealth::CheckTool(id).status;
    out.push_back(std::move(t));
  }
  return out;
}

topology::RelayInput collectRelay() {
  topology::RelayInput r;
  relay::Router* router = Core().relayRouter.get();
  relay::Store* store = Core().relayStore.get();
  if (!router || !store || !router->IsActive()) return r;
  r.Active = true;
  if (auto list = store->ListEndpoints()) r.Endpoints = static_cast<int>(list->size());
  if (relay::CircuitBreaker* breaker = router->Breaker()) {
    for (const auto& [id, st] : breaker->Snapshot()) {
      if (st.Status == relay::kCircuitOpen) {
        r.Open++;
        if (r.LastError.empty()) r.LastError = st.LastError;
      } else if (st.Status == relay::kCircuitHalfOpen) {
        r.HalfOpen++;
      }
    }
  }
  return r;
}

std::pair<std::string, std::optional<netproxy::Settings>> resolveHubURL(const std::string& mode) {
  std::optional<netproxy::Settings> via;
  if (auto up = storedUpstream(); up && up->enabled) via = up;
  auto settings = appconfig::LoadAppSettings();
  if (mode == "enduser") {
    if (!settings) return {"", via};
    if (auto locked = TrimSpace(settings->lockedHubUrl); !locked.empty()) return {std::string(locked), via};
    return {std::string(TrimSpace(settings->reseller.hubUrl)), via};
  }
  if (mode == "reseller") {
    if (settings) {
      if (auto hub = TrimSpace(settings->reseller.hubUrl); !hub.empty()) return {std::string(hub), via};
    }
    return {auth::DefaultHubURL(), via};
  }
  if (auto s = endpointSettings()) {
    if (auto api = TrimSpace(s->APIEndpoint); !api.empty()) return {std::string(api), via};
  }
  return {auth::DefaultHubURL(), via};
}

std::tuple<bool, int64_t, std::string> probeHTTPS(const Context& ctx, const std::string& address,
                                                  const std::optional<netproxy::Settings>& proxy) {
  if (auto u = ParseURL(address); !u) return {false, 0, u.error().message()};
  std::shared_ptr<http::Transport> transport;
  http::ClientRequest req;
  if (proxy && proxy->enabled && !TrimSpace(proxy->url).empty()) {
    auto built = netproxy::BuildTransport(*proxy);
    if (!built) return {false, 0, built.error().message()};
    transport = *built;
  } else {
    transport = http::NewCurlTransport();
    req.proxy = http::Proxy{};  // straight to the hub, whatever the process default is
  }
  Context limited = ctx.WithTimeout(kProbeLimit);
  if (auto err = limited.Err()) return {false, 0, err->message()};
  req.method = "HEAD";
  req.url = address;
  req.header.Set("User-Agent", std::string(kProbeUserAgent));
  req.connect_timeout = kProbeConnectLimit;
  req.timeout = std::max(limited.Remaining().value_or(kProbeLimit), std::chrono::milliseconds(1));
  req.cancel = limited.token();
  const auto start = std::chrono::steady_clock::now();
  auto resp = transport->RoundTrip(req);
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (!resp) return {false, ms, resp.error().message()};
  const int status = (*resp)->status;
  std::string reason = (*resp)->reason.empty() ? std::string(http::StatusText(status)) : (*resp)->reason;
  (*resp)->Close();
  if (status < 500) return {true, ms, ""};
  return {false, ms, reason.empty() ? "HTTP " + std::to_string(status) : "HTTP " + std::to_string(status) + " " + reason};
}

std::vector<connectivity::Provider> aiProviders() {
  std::vector<connectivity::Provider> out;
  for (auto& p : connectivity::DefaultProviders()) {
    if (p.Tier == "ai") out.push_back(std::move(p));
  }
  std::string deepseek(TrimSpace(Getenv("KAVRA_DEEPSEEK_API_URL").value_or("")));
  if (deepseek.empty()) deepseek = "https://api.deepseek.com";
  out.push_back({"deepseek", "DeepSeek", deepseek, "ai"});
  return out;
}

TopologyReaders defaultTopologyReaders() {
  TopologyReaders r;
  r.tools = collectTools;
  r.gateway = readGateway;
  r.proxy = readProxy;
  r.hub = readHub;
  r.providers = readProviders;
  r.auth = readAuth;
  r.currentModel = readCurrentModel;
  r.relay = collectRelay;
  return r;
}

topology::Snapshot composeTopology(const Context& ctx, const std::string& mode, const TopologyReaders& readers) {
  topology::ComposeInput in;
  in.Mode = mode;
  std::mutex mu;
  std::vector<std::thread> tasks;
  // Each task reads without the lock and takes it only to store its own fields.
  auto start = [&tasks](std::string name, std::function<void()> fn) {
    tasks.emplace_back([name = std::move(name), fn = std::move(fn)] { App::SafeGo(name, fn); });
  };
  start("topology-tools", [&] {
    auto v = readers.tools ? readers.tools(ctx) : std::vector<topology::ToolInput>{};
    std::lock_guard lock(mu);
    in.Tools = std::move(v);
  });
  start("topology-gateway", [&] {
    auto v = readers.gateway ? readers.gateway() : topology::GatewayInput{};
    std::lock_guard lock(mu);
    in.Gateway = std::move(v);
  });
  start("topology-proxy", [&] {
    auto v = readers.proxy ? readers.proxy(ctx) : topology::ProxyInput{};
    std::lock_guard lock(mu);
    in.Proxy = std::move(v);
  });
  start("topology-hub", [&] {
    auto v = readers.hub ? readers.hub(ctx, mode) : topology::HubInput{};
    std::lock_guard lock(mu);
    in.Hub = std::move(v);
  });
  start("topology-providers", [&] {
    auto v = readers.providers ? readers.providers(ctx) : std::vector<topology::ProviderInput>{};
    std::lock_guard lock(mu);
    in.Providers = std::move(v);
  });
  start("topology-auth", [&] {
    if (mode == "enduser") return;  // no sign-in node in the end-user mode
    auto v = readers.auth ? readers.auth() : topology::AuthInput{};
    std::lock_guard lock(mu);
    in.Auth = std::move(v);
  });
  start("topology-currentmodel", [&] {
    auto v = readers.currentModel ? readers.currentModel() : std::string();
    std::lock_guard lock(mu);
    in.CurrentModel = std::move(v);
  });
  // No task touches the channel reading.
  topology::RelayInput relayReading;
  try {
    if (readers.relay) relayReading = readers.relay();
  } catch (...) {
    relayReading = {};
  }
  for (auto& t : tasks) t.join();
  in.Relay = relayReading;
  auto snap = topology::Compose(in, Now());
  topology::SortNodesForRender(snap.Nodes);
  return snap;
}

Result<topology::Snapshot> GetTopologySnapshot() {
  return composeTopology(ActiveAppContext().WithTimeout(kSnapshotLimit), topologyMode(), defaultTopologyReaders());
}

Result<void> RegisterTopologyBindings(bind::BindingTable& table) {
  return table.Register("GetTopologySnapshot", [] { return GetTopologySnapshot(); });
}

}  // namespace deck::app
