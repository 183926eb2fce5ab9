#include "app/gateway/gateway_audit.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "app/services.h"
#include "audit/audit.h"
#include "base/fmt.h"
#include "gateway/config.h"
#include "gateway/server.h"
#include "secretbox/secretbox.h"

namespace deck::app {

namespace {

using Json = nlohmann::ordered_json;

// Moves the clear text at key to sealed_key; a value that cannot be sealed
// is left out rather than kept in clear.
void sealMember(Json& obj, const char* key, const char* sealed_key) {
  auto it = obj.find(key);
  if (it == obj.end()) return;
  const std::string clear = it->is_string() ? it->get<std::string>() : "";
  obj.erase(it);
  if (clear.empty()) return;
  if (auto sealed = secretbox::Seal(clear)) obj[sealed_key] = *sealed;
}

Result<void> openMember(Json& obj, const char* sealed_key, const char* key) {
  auto it = obj.find(sealed_key);
  if (it == obj.end()) {
    if (!obj.contains(key)) obj[key] = "";
    return {};
  }
  auto clear = secretbox::Open(it->is_string() ? it->get<std::string>() : "");
  if (!clear) return Fail(Errorf("open the gateway's token: %w", clear.error()));
  obj.erase(it);
  obj[key] = *clear;
  return {};
}

}  // namespace

Json GatewaySettingsAuditValue(const Json& cfg) {
  Json out = cfg;
  if (!out.is_object()) return out;
  sealMember(out, "userToken", "userTokenSealed");
  if (auto f = out.find("fallbacks"); f != out.end() && f->is_array()) {
    for (auto& item : *f) {
      if (item.is_object()) sealMember(item, "token", "tokenSealed");
    }
  }
  return out;
}

Result<Json> GatewaySettingsFromAuditValue(const Json& v) {
  if (!v.is_object()) return Fail(Error("gateway settings record is not an object"));
  Json out = v;
  if (auto r = openMember(out, "userTokenSealed", "userToken"); !r) return Fail(r.error());
  if (auto f = out.find("fallbacks"); f != out.end() && f->is_array()) {
    for (auto& item : *f) {
      if (!item.is_object()) continue;
      if (auto r = openMember(item, "tokenSealed", "token"); !r) return Fail(r.error());
    }
  }
  return out;
}

void RecordGatewaySettings(const Json& before, const Json& after, const Result<void>& saved) {
  audit::RecordOutcomeFull(Core().auditJournal.get(), kGatewaySettingsOp, "gateway",
                           audit::Value(GatewaySettingsAuditValue(before)), audit::Value(GatewaySettingsAuditValue(after)),
                           saved ? std::nullopt : std::optional<Error>(saved.error()));
}

void RegisterGatewaySettingsUndo(audit::Journal* journal) {
  if (journal == nullptr) return;
  journal->Register(std::string(kGatewaySettingsOp), [](const audit::Entry& e) -> Result<void> {
    gateway::Server* gw = Core().gatewaySrv.get();
    if (!gw) return Fail(Error("gateway not initialized"));
    if (!e.before || !e.before->is_object()) return Fail(Errorf("undo %s: missing Before snapshot", e.operation));
    auto before = GatewaySettingsFromAuditValue(*e.before);
    if (!before) return Fail(before.error());
    auto cfg = gateway::ConfigFromJSON(*before);
    if (!cfg) return Fail(cfg.error());
    return gw->SaveConfig(std::move(*cfg));
  });
}

}  // namespace deck::app
