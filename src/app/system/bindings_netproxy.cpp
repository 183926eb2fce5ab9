#include <nlohmann/json.hpp>

#include "app/system/register.h"
#include "app/neighbours.h"
#include "app/system/netproxy_records.h"
#include "netproxy/netproxy.h"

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
