// The front-end methods of pointing tools at the gateway and back, the
// per-tool repair, the environment check and the diagnostics report.
#include "app/configs/claw.h"
#include "app/hookup/hookup.h"
#include "clawcfg/clawcfg.h"

namespace deck::app {

Result<void> RegisterHookupBindings(bind::BindingTable& table) {
  // The claw-family helpers live with the configuration methods; a test that
  // replaced a hook keeps its own.
  if (!Hookup().needsInitResult) Hookup().needsInitResult = needsInitResult;
  if (!Hookup().clawRebuildHint) {
    Hookup().clawRebuildHint = [](const std::string& tool) { return clawcfg::clawRebuildHint(tool); };
  }
  if (auto r = table.Register("AutoConfigureToolsForGateway", [] { return AutoConfigureToolsForGateway(); }); !r) {
    return r;
  }
  if (auto r = table.Register(
          "AutoConfigureToolForGateway", [](std::string tool) { return AutoConfigureToolForGateway(tool); }, {"tool"});
      !r) {
    return r;
  }
  if (auto r = table.Register("FullSetupForGateway", [] { return FullSetupForGateway(); }); !r) return r;
  if (auto r = table.Register("SyncToolConnectionStatus", [] { SyncToolConnectionStatus(); }); !r) return r;
  if (auto r = table.Register(
          "DisconnectToolFromGateway", [](std::string tool) { return DisconnectToolFromGateway(tool); }, {"tool"});
      !r) {
    return r;
  }
  if (auto r = table.Register("DisconnectAllToolsFromGateway", [] { return DisconnectAllToolsFromGateway(); }); !r) {
    return r;
  }
  if (auto r = table.Register("ListToolSnapshots", [](std::string tool) { return ListToolSnapshots(tool); }, {"tool"});
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "RestoreToolSnapshot", [](std::string tool, std::string id) { return RestoreToolSnapshot(tool, id); },
          {"tool", "snapshotId"});
      !r) {
    return r;
  }
  if (auto r = table.Register("AutoFixToolConfig", [](std::string tool) { return AutoFixToolConfig(tool); }, {"tool"});
      !r) {
    return r;
  }
  if (auto r = table.Register("RunEnvironmentCheck", [] { return RunEnvironmentCheck(); }); !r) return r;
  return table.Register("ExportDiagnostics", [] { return ExportDiagnostics(); });
}

}  // namespace deck::app
