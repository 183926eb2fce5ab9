// The live runtime view of the core tools on the Tools page.
#include <chrono>

#include "app/health/register.h"
#include "app/services.h"
#include "gateway/server.h"

namespace deck::app {

using namespace std::chrono_literals;

std::vector<toolruntime::ToolRuntime> GetToolRuntimes() {
  toolruntime::ProbeOptions opts;
  // No process monitor in this build yet: every tool reads as not running.
  if (gateway::Server* gw = Core().gatewaySrv.get()) opts.GatewayPort = gw->GetConfig().Port;
  // Two requests of 3 s each at most per tool; the tools run side by side.
  return toolruntime::ProbeAll(AppContext(10s), std::move(opts));
}

}  // namespace deck::app
