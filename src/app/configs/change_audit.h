// Audit entries of changes to the tools' files that have no undo of their
// own in the journal (a restore keeps a "pre-restore" snapshot instead; a
// connect or disconnect is undone by its opposite): the snapshot restores and
// the gateway connects and disconnects, one entry per tool.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app/configs/original_config.h"
#include "base/error.h"

namespace deck::app {

inline constexpr std::string_view kSnapshotRestoreOp = "snapshot.restore";
inline constexpr std::string_view kToolConnectOp = "tool.gateway.connect";
inline constexpr std::string_view kToolDisconnectOp = "tool.gateway.disconnect";

// The restore of snapshot id into the tool's file; err when it failed.
void RecordSnapshotRestore(const std::string& tool, const std::string& id, const Result<void>& outcome);
// One tool's connect or disconnect outcome as its result record says it.
void RecordToolChange(std::string_view op, const ToolConfigResult& result);
// The same with what the change did as its after value (names and
// addresses only: a key or token never goes in); err when it failed.
void RecordToolChange(std::string_view op, std::string_view tool, const nlohmann::ordered_json& detail,
                      const std::optional<Error>& err);

}  // namespace deck::app
