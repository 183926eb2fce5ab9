#include "app/hookup/hookup.h"

#include "app/app.h"
#include "app/gateway/quick_setup.h"
#include "app/gateway/register.h"
#include "app/services.h"
#include "app/tools/toolconfig_access.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "configwatch/configwatch.h"
#include "installer/runtime.h"
#include "snapshot/snapshot.h"
#include "toolconfig/binding.h"

namespace deck::app {

namespace {

constexpr std::string_view kNotInitialized = "services not initialized";
constexpr std::string_view kStoreMissing = "snapshot store not initialized";

ToolConfigResult ToolOutcome(std::string tool, bool ok, std::string message) {
  return ToolConfigResult{std::move(tool), ok, std::move(message)};
}

std::string SkipText(const Error& err) {
  return Sprintf("已跳过：无法备份现有配置，未覆盖 / skipped: snapshot of existing config failed: %v", err);
}

void SetConnected(appreg::Registry& reg, const std::string& tool, bool connected) {
  // The flag only mirrors the tool's file; failing to save it changes nothing else.
  (void)reg.SetConnected(tool, connected);
}

std::optional<activity::Op> OpenOp(std::string_view id, std::string_view zh, std::string_view en) {
  if (const auto& hook = Hookup().openOp) return hook(id, zh, en);
  App* app = ActiveApp();
  if (!app) return std::nullopt;
  return app->activityBus().Op(id, zh, en);
}

// The one tool pass shared by the single and the all-tools hookup.
ToolConfigResult ConfigureOne(appreg::Registry& reg, installer::Manager& mgr, const std::string& tool,
                              const std::string& base) {
  auto app = reg.Get(tool);
  if (!app) return ToolOutcome(tool, false, "no matching app in registry");
  const std::string endpoint = installer::ToolEndpoint(tool, base);
  if (auto r = snapshotBeforeOverwrite(tool); !r) return ToolOutcome(tool, false, SkipText(r.error()));
  auto r = mgr.ConfigureTool(deck::Context(), tool, endpoint, app->token);
  // The installers write the file themselves; the drift watcher must not
  // report the program's own write as an outside edit.
  auto ownWrite = [&] {
    if (auto path = GetToolConfigPath(tool)) configwatch::MarkOwnWrite(*path);
  };
  if (!r) {
    if (const auto& hook = Hookup().needsInitResult) {
      if (auto init = hook(tool, r.error())) {
        ownWrite();
        SetConnected(reg, tool, true);
        return *init;
      }
    }
    return ToolOutcome(tool, false, Sprintf("config write failed: %v", r.error()));
  }
  ownWrite();
  SetConnected(reg, tool, true);
  return ToolOutcome(tool, true, Sprintf("configured → %s", endpoint));
}

// Turns the program's status line on when none is configured; the outcome
// never changes the hookup's result.
void ensureQuarnStatusLineSoft() {
  const HookupHooks& h = Hookup();
  if (!h.claudeStatusLineState || !h.enableClaudeStatusLine) return;
  if (auto state = h.claudeStatusLineState(); state && *state == "off") h.enableClaudeStatusLine();
}

std::vector<std::string> InstalledGatewayTools(installer::Manager& mgr) {
  auto detected = mgr.DetectAll(deck::Context());
  std::vector<std::string> out;
  for (auto id : gatewayToolIDs) {
    auto it = detected.find(std::string(id));
    if (it != detected.end() && it->second.Installed) out.emplace_back(id);
  }
  return out;
}

}  // namespace

bool isClawTool(std::string_view tool) {
  return tool == "picoclaw" || tool == "nullclaw" || tool == "zeroclaw" || tool == "openclaw";
}

HookupHooks& Hookup() {
  static HookupHooks hooks;
  return hooks;
}

std::vector<ToolConfigResult> AutoConfigureToolsForGateway() {
  Services& core = Core();
  if (!core.appRegistry || !core.instMgr) return {ToolOutcome("*", false, std::string(kNotInitialized))};
  std::vector<ToolConfigResult> results;
  auto op = OpenOp("connect-all", "把所有工具接入本地网关", "Connecting all tools to gateway");
  // Done on every way out, also when a step throws.
  auto finish = [&] {
    if (!op) return;
    const int n = static_cast<int>(results.size());
    op->Done(Sprintf("已配置 %d 个工具", n), Sprintf("%d tools configured", n));
  };
  try {
    const std::string base = gatewayBaseURL();
    const auto tools = InstalledGatewayTools(*core.instMgr);
    const int total = static_cast<int>(tools.size());
    if (op) {
      for (int n = 0; n < total; ++n) {
        const std::string& id = tools[static_cast<size_t>(n)];
        op->Progress("配置 " + id, "Configuring " + id, n * 100 / total, total, n + 1);
      }
    }
    for (const auto& tool : tools) results.push_back(ConfigureOne(*core.appRegistry, *core.instMgr, tool, base));
  } catch (...) {
    finish();
    throw;
  }
  finish();
  return results;
}

Result<ToolConfigResult> AutoConfigureToolForGateway(const std::string& tool) {
  Services& core = Core();
  if (!core.appRegistry || !core.instMgr) return Fail(std::string(kNotInitialized));
  ToolConfigResult res = ConfigureOne(*core.appRegistry, *core.instMgr, tool, gatewayBaseURL());
  if (res.success && tool == "quarn") ensureQuarnStatusLineSoft();
  return res;
}

FullSetupResult FullSetupForGateway() {
  Services& core = Core();
  FullSetupResult out;
  auto op = OpenOp("full-setup", "一键完成网关接入", "Full gateway setup");

  if (op) op->Progress("启动本地网关", "Starting local gateway", 10, 3, 1);
  if (gateway::Server* gw = core.gatewaySrv.get(); gw && !gw->Status().Running) {
    syncGatewayUpstream();
    App* app = ActiveApp();
    if (auto r = gw->Start(app ? app->StopToken() : std::stop_token{}); !r) {
      out.errors.push_back(Sprintf("gateway start: %v", r.error()));
    } else {
      out.gatewayStarted = true;
    }
  }
  out.gatewayUrl = gatewayBaseURL();

  if (op) op->Progress("快照备份当前配置", "Snapshotting current configs", 40, 3, 2);
  if (core.snapshotStr && core.instMgr) {
    for (const auto& tool : InstalledGatewayTools(*core.instMgr)) {
      auto info = ReadToolConfig(tool);
      if (!info || !info->exists) continue;
      if (auto taken = snapshotOriginalTaken(tool, out.gatewayUrl); taken && *taken) ++out.snapshotsTaken;
    }
  }

  if (op) op->Progress("把工具接入网关", "Pointing tools at gateway", 70, 3, 3);
  if (out.errors.empty()) {
    out.configResults = AutoConfigureToolsForGateway();
  } else {
    out.errors.push_back("因网关未就绪已跳过配置改写 / config rewrite skipped because the gateway is not ready");
  }

  if (op) {
    if (!out.errors.empty()) {
      op->Error(Sprintf("%d errors during setup", out.errors.size()));
    } else {
      const int n = static_cast<int>(out.configResults.size());
      op->Done(Sprintf("已配置 %d 个工具，备份 %d 份", n, out.snapshotsTaken),
               Sprintf("Configured %d tools, %d snapshots", n, out.snapshotsTaken));
    }
  }
  return out;
}

void SyncToolConnectionStatus() {
  appreg::Registry* reg = Core().appRegistry.get();
  if (reg == nullptr) return;
  const std::string base = gatewayBaseURL();
  for (auto id : gatewayToolIDs) {
    const std::string tool(id);
    const bool bound = isToolBoundToGateway(tool, base);
    if (auto app = reg->Get(tool); app && app->connected != bound) SetConnected(*reg, tool, bound);
  }
}

Result<ToolConfigResult> DisconnectToolFromGateway(const std::string& tool) {
  appreg::Registry* reg = Core().appRegistry.get();
  if (reg == nullptr) return Fail(std::string(kNotInitialized));
  const GatewayGuardHooks& guard = GuardHooks();
  auto handOver = [&](const auto& hook, std::string_view what) -> Result<ToolConfigResult> {
    if (!hook) return Fail(Sprintf("%s not available", what));
    return hook();
  };
  if (tool == "gemini") return handOver(guard.disconnectGemini, "gemini disconnect");
  if (tool == "codex") return handOver(guard.disconnectCodex, "codex disconnect");
  if (isClawTool(tool)) {
    if (!guard.disconnectClaw) return Fail("claw disconnect not available");
    return guard.disconnectClaw(tool);
  }

  const snapshot::Store* store = Core().snapshotStr.get();
  auto current = ReadToolConfig(tool);
  const bool exists = current && current->exists;
  // The text about to be replaced is kept first, once; without that copy
  // nothing is written.
  bool kept = false;
  auto keepCurrent = [&]() -> Result<void> {
    if (!exists || kept) return {};
    if (store == nullptr) return Fail(std::string(kSnapshotUnavailable));
    if (auto r = store->Take(tool, kLabelPreRestore, current->content); !r) return r;
    kept = true;
    return {};
  };

  bool restored = false;
  if (store != nullptr) {
    if (auto list = store->List(tool)) {
      for (const auto& m : *list) {  // newest first
        if (m.Label.find(kLabelPreDeckSetup) == std::string::npos) continue;
        auto text = store->Restore(tool, m.ID);
        if (!text || text->empty()) continue;
        if (auto r = keepCurrent(); !r) return ToolOutcome(tool, false, SkipText(r.error()));
        if (WriteToolConfig(tool, *text)) {
          restored = true;
          break;
        }
      }
    }
  }
  if (!restored) {
    if (current && !current->exists) {
      SetConnected(*reg, tool, false);
      return ToolOutcome(tool, true, "no config to disconnect");
    }
    const std::string reset = toolconfig::defaultConfigFor(tool);
    if (auto r = keepCurrent(); !r) return ToolOutcome(tool, false, SkipText(r.error()));
    if (auto r = WriteToolConfig(tool, reset); !r) return ToolOutcome(tool, false, Sprintf("config reset failed: %v", r.error()));
  }
  SetConnected(*reg, tool, false);
  return ToolOutcome(tool, true, restored ? "disconnected (restored from snapshot)" : "disconnected (reset to default)");
}

std::vector<ToolConfigResult> DisconnectAllToolsFromGateway() {
  installer::Manager* mgr = Core().instMgr.get();
  if (mgr == nullptr) return {ToolOutcome("*", false, std::string(kNotInitialized))};
  const std::string base = gatewayBaseURL();
  std::vector<ToolConfigResult> out;
  for (const auto& tool : InstalledGatewayTools(*mgr)) {
    if (!isToolBoundToGateway(tool, base)) continue;
    auto r = DisconnectToolFromGateway(tool);
    out.push_back(r ? *r : ToolOutcome(tool, false, r.error().message()));
  }
  return out;
}

Result<std::vector<ToolSnapshotInfo>> ListToolSnapshots(const std::string& tool) {
  const snapshot::Store* store = Core().snapshotStr.get();
  if (store == nullptr) return Fail(std::string(kStoreMissing));
  auto list = store->List(tool);
  if (!list) return Fail(list.error());
  std::vector<ToolSnapshotInfo> out;
  out.reserve(list->size());
  for (const auto& m : *list) out.push_back({m.ID, m.Tool, m.Label, m.CreatedAt, m.Size});
  return out;
}

Result<ToolConfigResult> RestoreToolSnapshot(const std::string& tool, const std::string& id) {
  const snapshot::Store* store = Core().snapshotStr.get();
  if (store == nullptr) return Fail(std::string(kStoreMissing));
  auto text = store->Restore(tool, id);
  if (!text) return ToolOutcome(tool, false, Sprintf("snapshot read: %v", text.error()));
  if (auto current = ReadToolConfig(tool); current && current->exists) {
    (void)store->Take(tool, kLabelPreRestore, current->content);
  }
  if (auto r = WriteToolConfig(tool, *text); !r) return ToolOutcome(tool, false, Sprintf("write failed: %v", r.error()));
  SyncToolConnectionStatus();
  return ToolOutcome(tool, true, Sprintf("restored snapshot %s", id));
}

}  // namespace deck::app
