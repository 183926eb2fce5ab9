// The overall health score, from the installer's detection and runtimes,
// the per-tool checks and the gateway.
#include "app/configs/original_config.h"
#include "app/health/register.h"
#include "app/hookup/hookup.h"
#include "app/services.h"
#include "gateway/server.h"
#include "installer/manager.h"
#include "toolhealth/toolhealth.h"

namespace deck::app {

healthscore::ScoreReport ComputeHealthScore() {
  Services& core = Core();
  healthscore::ScoreInput in;
  if (core.instMgr) in.Tools = core.instMgr->DetectAll(deck::Context());
  for (auto tool : toolhealth::SupportedTools) in.Health.emplace(std::string(tool), toolhealth::CheckTool(tool));
  if (core.instMgr) in.Deps = core.instMgr->CheckDependencies(deck::Context());
  const std::string base = gatewayBaseURL();
  if (gateway::Server* gw = core.gatewaySrv.get()) in.GatewayRunning = gw->Status().Running;
  for (auto id : gatewayToolIDs) {
    auto it = in.Tools.find(std::string(id));
    if (it == in.Tools.end() || !it->second.Installed) continue;
    ++in.InstalledCount;
    if (isToolBoundToGateway(std::string(id), base)) ++in.BoundCount;
  }
  return healthscore::Compute(in);
}

}  // namespace deck::app
