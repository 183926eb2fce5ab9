#include <nlohmann/json.hpp>

#include "app/system/register.h"
#include "app/neighbours.h"
#include "connectivity/connectivity.h"

namespace deck::bind {

template <>
struct TsRecord<connectivity::Report> {
  static constexpr std::string_view kName = "ConnectivityReport";
  static std::string Declaration() {
    return "export interface ConnectivityProvider {\n  id: string\n  label: string\n  url: string\n  tier: string\n}\n"
           "export interface ConnectivityProviderResult {\n  provider: ConnectivityProvider\n  dnsOK: boolean\n"
           "  dnsError?: string\n  directOK: boolean\n  directMs?: number\n  directError?: string\n"
           "  upstreamOK?: boolean\n  upstreamMs?: number\n  upstreamError?: string\n  upstreamTried: boolean\n}\n"
           "export interface ConnectivitySystemProxy {\n  httpProxy?: string\n  httpsProxy?: string\n"
           "  allProxy?: string\n  noProxy?: string\n}\n"
           "export interface ConnectivitySuggestion {\n  kind: string\n  title: string\n  detail: string\n"
           "  titleKey?: string\n  detailKey?: string\n  params?: Record<string, string>\n  payload?: string\n}\n"
           "export interface ConnectivityReport {\n  generatedAt: string\n  providers: ConnectivityProviderResult[]\n"
           "  localProxies: LocalProxy[] | null\n  systemProxy: ConnectivitySystemProxy\n"
           "  suggestions: ConnectivitySuggestion[]\n}\n";
  }
};

template <>
struct TsRecord<connectivity::LocalProxy> {
  static constexpr std::string_view kName = "LocalProxy";
  static std::string Declaration() {
    return "export interface LocalProxy {\n  host: string\n  port: number\n  url: string\n  guessedName?: string\n}\n";
  }
};

}  // namespace deck::bind

namespace deck::app {

using namespace std::chrono_literals;

namespace {

connectivity::Probes PortProbes() {
  connectivity::Probes p;
  p.dialAddress = GetNeighbours().proxyPortAddress;
  return p;
}

}  // namespace

connectivity::Report RunConnectivityDiagnostic() {
  std::optional<netproxy::Settings> upstream;
  Neighbours n = GetNeighbours();
  if (n.endpointSettings) upstream = n.endpointSettings().UpstreamProxy;
  return connectivity::Run(AppContext(12s), std::nullopt, upstream, PortProbes());
}

std::vector<connectivity::LocalProxy> DetectLocalProxies() {
  return connectivity::Run(AppContext(3s), std::vector<connectivity::Provider>{}, std::nullopt, PortProbes())
      .LocalProxies;
}

Result<void> RegisterConnectivityBindings(bind::BindingTable& table) {
  if (auto r = table.Register("RunConnectivityDiagnostic", [] { return RunConnectivityDiagnostic(); }); !r) return r;
  return table.Register("DetectLocalProxies", [] { return DetectLocalProxies(); });
}

}  // namespace deck::app
