// Gateway settings changes in the audit journal, with their undo. The
// upstream tokens go into an entry sealed for this user, never in clear.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace deck::audit {
class Journal;
}

namespace deck::app {

inline constexpr std::string_view kGatewaySettingsOp = "gateway.settings.save";

// The settings' front-end form with "userToken" and each fallback's "token"
// sealed (as "userTokenSealed" and "tokenSealed"); and back.
nlohmann::ordered_json GatewaySettingsAuditValue(const nlohmann::ordered_json& cfg);
Result<nlohmann::ordered_json> GatewaySettingsFromAuditValue(const nlohmann::ordered_json& v);

// Journals one save of the settings: before and after as they were in force.
void RecordGatewaySettings(const nlohmann::ordered_json& before, const nlohmann::ordered_json& after,
                           const Result<void>& saved);
// The undo puts the settings from before the save back.
void RegisterGatewaySettingsUndo(audit::Journal* journal);

}  // namespace deck::app
