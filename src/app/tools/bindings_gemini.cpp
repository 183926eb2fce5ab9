#include "app/configs/change_audit.h"
#include "app/services.h"
#include "app/tools/register.h"
#include "app/tools/tool_connect.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "configwatch/configwatch.h"
#include "geminienv/geminienv.h"

namespace deck::app {

namespace {

constexpr std::string_view kGemini = "gemini";

// The drift watcher takes the program's own writes as the new baseline.
void markOwnWrites(const std::string& home) {
  configwatch::MarkOwnWrite(geminienv::EnvPath(home));
  configwatch::MarkOwnWrite(geminienv::SettingsPath(home));
}

}  // namespace

Result<GeminiConnectPreview> GetGeminiConnectPreview() {
  auto home = HomeDir();
  if (!home) return Fail(home.error());
  GeminiConnectPreview pv;
  pv.baseUrl = toolGatewayURL(kGemini);
  pv.envPath = geminienv::EnvPath(*home);
  pv.settingsPath = geminienv::SettingsPath(*home);
  pv.currentBaseUrl = geminienv::ReadConnection(*home).baseURL;
  pv.warnings = geminienv::Warnings(*home, Getenv);
  pv.blockReason = geminienv::SettingsParseProblem(*home);
  pv.blocked = !pv.blockReason.empty();
  return pv;
}

Result<GatewayConnectOutcome> ConnectGeminiToGateway() {
  auto home = HomeDir();
  if (!home) return Fail(home.error());
  auto token = toolAppToken(kGemini);
  if (!token) return Fail(token.error());
  auto r = geminienv::Connect(*home, toolGatewayURL(kGemini), *token, Getenv);
  if (!r) return Fail(r.error());
  markOwnWrites(*home);
  markToolConnected(kGemini, true);
  std::vector<std::string> changes{"env:" + std::string(geminienv::kBaseURLVar),
                                   "env:" + std::string(geminienv::kAPIKeyVar), "set:selectedType"};
  return GatewayConnectOutcome{std::string(kGemini), r->baseUrl, changes, r->warnings, r->firstConnect, r->backupPath};
}

Result<ToolConfigResult> disconnectGemini() {
  auto home = HomeDir();
  if (!home) return Fail(home.error());
  ToolConfigResult res;
  res.tool = std::string(kGemini);
  auto d = geminienv::Disconnect(*home);
  if (!d) {
    res.message = d.error().Is(geminienv::ErrSettingsNotPlainJSON()) ? d.error().message()
                                                                     : Sprintf("disconnect failed: %v", d.error());
    return res;
  }
  markOwnWrites(*home);
  markToolConnected(kGemini, false);
  res.success = true;
  if (!d->hadBackup && d->reverted.empty()) {
    res.message = "disconnected (no Deck-written Gemini settings found)";
  } else {
    res.message = "disconnected (reverted ~/.gemini/.env and security.auth.selectedType)";
    if (!d->kept.empty()) res.message += "; kept values you changed by hand: " + Join(d->kept, ", ");
  }
  return res;
}

void wireGeminiConnection() { GuardHooks().disconnectGemini = disconnectGemini; }

Result<void> RegisterGeminiConnectBindings(bind::BindingTable& table) {
  if (auto r = table.Register("GetGeminiConnectPreview", [] { return GetGeminiConnectPreview(); }); !r) return r;
  return table.Register("ConnectGeminiToGateway", [] {
    auto r = ConnectGeminiToGateway();
    RecordToolChange(kToolConnectOp,
                     {.tool = "gemini", .success = r.has_value(), .message = r ? "" : r.error().message()});
    return r;
  });
}

}  // namespace deck::app
