#include "app/configs/change_audit.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "app/services.h"
#include "audit/audit.h"

namespace deck::app {

void RecordSnapshotRestore(const std::string& tool, const std::string& id, const Result<void>& outcome) {
  audit::RecordOutcomeFull(Core().auditJournal.get(), kSnapshotRestoreOp, tool, nullptr,
                           audit::Value(nlohmann::ordered_json{{"snapshot", id}}),
                           outcome ? std::nullopt : std::optional<Error>(outcome.error()));
}

void RecordToolChange(std::string_view op, const ToolConfigResult& result) {
  RecordToolChange(op, result.tool, nlohmann::ordered_json{{"message", result.message}},
                   result.success ? std::nullopt : std::optional<Error>(Error(result.message)));
}

void RecordToolChange(std::string_view op, std::string_view tool, const nlohmann::ordered_json& detail,
                      const std::optional<Error>& err) {
  audit::RecordOutcomeFull(Core().auditJournal.get(), op, tool, nullptr, audit::Value(detail), err);
}

}  // namespace deck::app
