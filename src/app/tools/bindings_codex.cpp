#include "app/configs/change_audit.h"
#include "app/gateway/quick_setup.h"
#include "app/services.h"
#include "app/tools/register.h"
#include "app/tools/tool_connect.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "codexenv/codexenv.h"
#include "toolconfig/binding.h"
#include "configwatch/configwatch.h"

namespace deck::app {

namespace {

constexpr std::string_view kCodex = "codex";

Result<std::string> codexHome() {
  auto user = HomeDir();
  if (!user) return Fail(user.error());
  return codexenv::Home(*user, Getenv);
}

}  // namespace

void markToolConnected(std::string_view tool, bool connected) {
  // The registry's mark only follows the files; its failure changes nothing.
  if (const auto& set = GuardHooks().setConnected) (void)set(std::string(tool), connected);
}

std::string toolGatewayURL(std::string_view tool) {
  std::string url = ToolEndpoint(tool, gatewayBaseURL());
  if (auto at = url.find("://localhost"); at != std::string::npos) url.replace(at, 12, "://127.0.0.1");
  return url;
}

// The connected-app token the gateway knows the tool by.
Result<std::string> toolAppToken(std::string_view tool) {
  appreg::Registry* reg = Core().appRegistry.get();
  if (reg == nullptr) return Fail("app registry not initialized");
  auto app = reg->Get(tool);
  if (!app || app->token.empty()) return Fail(Sprintf("not-found: no connected-app entry for %s", tool));
  return app->token;
}

Result<CodexConnectPreview> GetCodexConnectPreview() {
  auto home = codexHome();
  if (!home) return Fail(home.error());
  CodexConnectPreview pv;
  pv.baseUrl = toolGatewayURL(kCodex);
  pv.configPath = JoinPath(*home, codexenv::kConfigFile);
  auto plan = codexenv::Preview(*home, pv.baseUrl, Getenv);
  if (!plan) {
    pv.blocked = true;
    pv.blockReason = plan.error().message();
    return pv;
  }
  pv.currentProvider = plan->CurrentProvider;
  pv.currentBaseUrl = plan->CurrentBaseURL;
  pv.changes = plan->Changes;
  pv.legacyMigrated = plan->LegacyMigrated;
  pv.warnings = plan->Warnings;
  return pv;
}

Result<GatewayConnectOutcome> ConnectCodexToGateway() {
  auto home = codexHome();
  if (!home) return Fail(home.error());
  auto token = toolAppToken(kCodex);
  if (!token) return Fail(token.error());
  auto r = codexenv::Connect(*home, toolGatewayURL(kCodex), *token, Getenv);
  if (!r) return Fail(r.error());
  configwatch::MarkOwnWrite(r->ConfigPath);
  markToolConnected(kCodex, true);
  return GatewayConnectOutcome{std::string(kCodex), r->BaseURL, r->Changes, r->Warnings, r->FirstConnect,
                               r->BackupPath};
}

Result<ToolConfigResult> disconnectCodex() {
  auto home = codexHome();
  if (!home) return Fail(home.error());
  ToolConfigResult res;
  res.tool = std::string(kCodex);
  auto d = codexenv::Disconnect(*home);
  if (!d) {
    res.message = d.error().Is(codexenv::ErrInvalidConfig()) ? d.error().message()
                                                              : Sprintf("disconnect failed: %v", d.error());
    return res;
  }
  configwatch::MarkOwnWrite(JoinPath(*home, codexenv::kConfigFile));
  markToolConnected(kCodex, false);
  res.success = true;
  if (d->BackupKept) {
    // Nothing was written: the file is gone and the backup is its only record.
    res.message = "disconnected (config.toml is gone; the connect backup holds no text to put back, so " +
                  std::string(codexenv::kBackupFile) + " was kept)";
    return res;
  }
  if (d->Restored) {
    res.message = "disconnected (restored the original config.toml)";
  } else if (d->HadBackup || !d->Reverted.empty()) {
    res.message = "disconnected (reverted ~/.codex/config.toml)";
  } else {
    res.message = "disconnected (no Deck-written Codex settings found)";
  }
  if (!d->Kept.empty()) res.message += "; kept values you changed by hand: " + Join(d->Kept, ", ");
  if (!d->LegacyNotRestored.empty()) {
    res.message += "; old Deck provider block(s) not restored because Codex can no longer load them: " +
                   Join(d->LegacyNotRestored, ", ");
  }
  return res;
}

void WireToolConnections() {
  GatewayGuardHooks& hooks = GuardHooks();
  hooks.disconnectCodex = disconnectCodex;
  if (!hooks.setConnected) {
    hooks.setConnected = [](const std::string& tool, bool connected) -> Result<void> {
      appreg::Registry* reg = Core().appRegistry.get();
      if (reg == nullptr) return Fail("app registry not initialized");
      return reg->SetConnected(tool, connected);
    };
  }
  if (!hooks.gatewayBaseURL) {
    // The running gateway's own address, else where it is configured to listen.
    hooks.gatewayBaseURL = []() -> std::string {
      gateway::Server* gw = Core().gatewaySrv.get();
      if (gw == nullptr) return std::string(kDefaultGatewayBaseURL);
      if (auto st = gw->Status(); st.Running && !st.URL.empty()) return st.URL;
      int port = gw->GetConfig().Port;
      return Sprintf("http://localhost:%d", port > 0 ? port : 19090);
    };
  }
  if (!hooks.isToolBoundToGateway) {
    hooks.isToolBoundToGateway = [](const std::string& tool, const std::string& base) {
      return toolconfig::isToolBoundToGateway(tool, base);
    };
  }
  wireGeminiConnection();
}

Result<void> RegisterToolConnectBindings(bind::BindingTable& table) {
  if (auto r = table.Register("GetCodexConnectPreview", [] { return GetCodexConnectPreview(); }); !r) return r;
  if (auto r = table.Register("ConnectCodexToGateway",
                              [] {
                                auto r = ConnectCodexToGateway();
                                RecordToolChange(kToolConnectOp, {.tool = "codex", .success = r.has_value(),
                                                                  .message = r ? "" : r.error().message()});
                                return r;
                              });
      !r)
    return r;
  return RegisterGeminiConnectBindings(table);
}

}  // namespace deck::app
