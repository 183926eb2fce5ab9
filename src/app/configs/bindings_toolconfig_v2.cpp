// The Gemini CLI settings' end of life, the move of their provider values to
// Antigravity, and aider's detection and credentials, for the front-end.
#include <chrono>

#include "app/configs/register.h"
#include "app/configs/toolconfig_v2.h"
#include "app/services.h"
#include "base/context.h"
#include "base/strings.h"
#include "cfgedit/toolfile.h"

namespace deck::app {

namespace {

constexpr auto kPlanLimit = std::chrono::seconds(10);
constexpr auto kApplyLimit = std::chrono::seconds(15);

// The snapshot store's Take, or a refusal when there is no store: a file
// that cannot be kept is not rewritten.
Result<void> keepSnapshot(std::string_view tool, std::string_view label, std::string_view text) {
  const snapshot::Store* store = Core().snapshotStr.get();
  if (store == nullptr) return Fail("snapshot store not initialized");
  return store->Take(tool, label, text);
}

}  // namespace

std::string maskAPIKey(std::string_view key) {
  if (RuneCount(key) <= 8) return key.empty() ? "" : "****";
  size_t cut = 0;
  for (int i = 0; i < 4; ++i) cut += DecodeRune(key, cut).size;
  return std::string(key.substr(0, cut)) + "****";
}

toolconfig::GeminiDeprecationStatus GetGeminiDeprecationStatus(const Clock& clock) {
  return toolconfig::GeminiDeprecationStatusAt(clock.Now());
}

Result<toolconfig::MigrationPlan> BuildGeminiMigrationPlan() {
  auto plan = toolconfig::BuildMigrationPlan(Context().WithTimeout(kPlanLimit));
  if (!plan) return plan;
  for (auto& f : plan->fields) {
    if (f.geminiField == "apiKey") f.value = maskAPIKey(f.value);
  }
  plan->proposed.apiKey = maskAPIKey(plan->proposed.apiKey);
  return plan;
}

ToolConfigResult ApplyGeminiMigration() {
  ToolConfigResult res{.tool = "gemini"};
  auto plan = toolconfig::BuildMigrationPlan(Context().WithTimeout(kApplyLimit));
  if (!plan) {
    res.message = "migration plan failed: " + plan.error().message();
    return res;
  }
  // Two empty objects would replace whatever Antigravity has with nothing.
  if (plan->fields.empty()) {
    res.message = "nothing to migrate";
    return res;
  }
  // The whole file is replaced, so what it held before is kept first.
  auto existing = cfgedit::ReadOptional(plan->targetPath);
  if (!existing) {
    res.message = "snapshot of existing antigravity config failed: " + existing.error().message();
    return res;
  }
  if (existing->exists && !TrimSpace(existing->text).empty()) {
    if (auto r = keepSnapshot("antigravity", kLabelPreMigrate, existing->text); !r) {
      res.message = "snapshot of existing antigravity config failed: " + r.error().message();
      return res;
    }
  }
  if (auto r = toolconfig::WriteAntigravityConfig(&plan->proposed); !r) {
    res.message = "write antigravity config failed: " + r.error().message();
    return res;
  }
  res.success = true;
  res.message = "Migration applied — antigravity config written to " + plan->targetPath;
  if (!plan->warnings.empty()) res.message += "; warnings: " + plan->warnings.front();
  return res;
}

Result<toolconfig::AiderDetectResult> DetectAider() { return toolconfig::DetectAider(); }

ToolConfigResult InjectAiderCredentials() {
  ToolConfigResult res{.tool = "aider"};
  const relay::Store* store = Core().relayStore.get();
  if (store == nullptr) {
    res.message = "relay store not initialized";
    return res;
  }
  auto channels = store->ListEndpoints();
  if (!channels) {
    res.message = "failed to read relay endpoints: " + channels.error().message();
    return res;
  }
  const relay::RelayEndpoint* chosen = nullptr;
  for (const auto& c : *channels) {
    if (!TrimSpace(c.APIKey).empty()) {
      chosen = &c;
      break;
    }
  }
  if (chosen == nullptr) {
    res.message = "no relay credentials available — add an endpoint with an API key in Gateway → Relay first";
    return res;
  }
  std::string key(TrimSpace(chosen->APIKey));
  std::string base(TrimSpace(chosen->URL));
  if (base.empty()) base = gatewayBaseURL() + "/v1";
  if (auto r = toolconfig::InjectCredentials(key, key, base, "", "", keepSnapshot); !r) {
    res.message = "credential injection failed: " + r.error().message();
    return res;
  }
  res.success = true;
  res.message = "Aider credentials injected successfully";
  return res;
}

Result<void> RegisterToolConfigV2Bindings(bind::BindingTable& table) {
  if (auto r = table.Register("GetGeminiDeprecationStatus",
                              []() -> Result<toolconfig::GeminiDeprecationStatus> {
                                return GetGeminiDeprecationStatus();
                              });
      !r) {
    return r;
  }
  if (auto r = table.Register("BuildGeminiMigrationPlan", [] { return BuildGeminiMigrationPlan(); }); !r) return r;
  if (auto r = table.Register("ApplyGeminiMigration", [] { return ApplyGeminiMigration(); }); !r) return r;
  if (auto r = table.Register("DetectAider", [] { return DetectAider(); }); !r) return r;
  return table.Register("InjectAiderCredentials", [] { return InjectAiderCredentials(); });
}

}  // namespace deck::app
