// The front-end methods of pointing tools at the gateway and back, the
// per-tool repair, the environment check and the diagnostics report.
#include <type_traits>

#include "app/configs/change_audit.h"
#include "app/configs/claw.h"
#include "app/hookup/hookup.h"
#include "clawcfg/clawcfg.h"

namespace deck::app {

namespace {

// Each tool's outcome goes into the audit journal as it is handed back.
template <class R>
R audited(std::string_view op, R result) {
  if constexpr (std::is_same_v<R, Result<ToolConfigResult>>) {
    if (result) RecordToolChange(op, *result);
  } else {
    for (const auto& one : result) RecordToolChange(op, one);
  }
  return result;
}

}  // namespace

Result<void> RegisterHookupBindings(bind::BindingTable& table) {
  // The claw-family helpers live with the configuration methods; a test that
  // replaced a hook keeps its own.
  if (!Hookup().needsInitResult) Hookup().needsInitResult = needsInitResult;
  if (!Hookup().clawRebuildHint) {
    Hookup().clawRebuildHint = [](const std::string& tool) { return clawcfg::clawRebuildHint(tool); };
  }
  if (auto r = table.Register("AutoConfigureToolsForGateway", [] { return audited(kToolConnectOp, AutoConfigureToolsForGateway()); }); !r) {
    return r;
  }
  if (auto r = table.Register(
          "AutoConfigureToolForGateway", [](std::string tool) { return audited(kToolConnectOp, AutoConfigureToolForGateway(tool)); }, {"tool"});
      !r) {
    return r;
  }
  if (auto r = table.Register("FullSetupForGateway",
                              [] {
                                auto out = FullSetupForGateway();
                                for (const auto& one : out.configResults) RecordToolChange(kToolConnectOp, one);
                                return out;
                              });
      !r)
    return r;
  if (auto r = table.Register("SyncToolConnectionStatus", [] { SyncToolConnectionStatus(); }); !r) return r;
  if (auto r = table.Register(
          "DisconnectToolFromGateway", [](std::string tool) { return audited(kToolDisconnectOp, DisconnectToolFromGateway(tool)); }, {"tool"});
      !r) {
    return r;
  }
  if (auto r = table.Register("DisconnectAllToolsFromGateway", [] { return audited(kToolDisconnectOp, DisconnectAllToolsFromGateway()); }); !r) {
    return r;
  }
  if (auto r = table.Register("ListToolSnapshots", [](std::string tool) { return ListToolSnapshots(tool); }, {"tool"});
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "RestoreToolSnapshot",
          [](std::string tool, std::string id) {
            auto r = RestoreToolSnapshot(tool, id);
            RecordSnapshotRestore(tool, id, !r ? Result<void>(Fail(r.error()))
                                               : r->success ? Result<void>() : Result<void>(Fail(r->message)));
            return r;
          },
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
