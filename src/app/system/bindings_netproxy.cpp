#include <nlohmann/json.hpp>

#include "app/system/register.h"
#include "app/neighbours.h"
#include "netproxy/netproxy.h"

namespace deck::bind {

template <>
struct TsRecord<netproxy::Settings> {
  static constexpr std::string_view kName = "UpstreamProxySettings";
  static std::string Declaration() {
    return "export interface UpstreamProxySettings {\n  enabled: boolean\n  url: string\n  noProxy?: string\n"
           "  testUrl?: string\n}\n";
  }
};

template <>
struct TsRecord<netproxy::TestResult> {
  static constexpr std::string_view kName = "UpstreamProxyTestResult";
  static std::string Declaration() {
    return "export interface UpstreamProxyTestResult {\n  ok: boolean\n  statusCode?: number\n  latencyMs?: number\n"
           "  error?: string\n  probedUrl: string\n}\n";
  }
};

}  // namespace deck::bind

namespace deck::app {

using namespace std::chrono_literals;

netproxy::Settings GetUpstreamProxy() {
  Neighbours n = GetNeighbours();
  if (!n.endpointSettings) return {};
  return n.endpointSettings().UpstreamProxy.value_or(netproxy::Settings{});
}

netproxy::TestResult TestUpstreamProxy(const netproxy::Settings& s) { return netproxy::Test(AppContext(12s), s); }

Result<void> RegisterNetproxyBindings(bind::BindingTable& table) {
  if (auto r = table.Register("GetUpstreamProxy", [] { return GetUpstreamProxy(); }); !r) return r;
  return table.Register(
      "TestUpstreamProxy", [](netproxy::Settings s) { return TestUpstreamProxy(s); }, {"settings"});
}

}  // namespace deck::app
