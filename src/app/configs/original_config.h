// The tools' configuration from before the program first pointed them at the
// local gateway: kept as "pre-deck-setup" snapshots (once in the tool's own
// folder, once in "<tool>-original", which no pruning touches) and restored
// on request. Also the neighbours the snapshot methods forward to.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "snapshot/snapshot.h"

namespace deck::app {

inline constexpr std::string_view kOriginalSuffix = "-original";
inline constexpr std::string_view kLabelPreDeckSetup = "pre-deck-setup";
inline constexpr std::string_view kLabelPreConnect = "pre-connect";
inline constexpr std::string_view kLabelPreRestore = "pre-restore";
inline constexpr std::string_view kGatewayTokenPrefix = "sk-deck-";
inline constexpr std::string_view kDefaultGatewayBaseURL = "http://localhost:19090";

struct OriginalConfigBackup {
  std::string tool;
  bool available = false;
  std::string createdAt;
  std::string snapshotId;
};

// Shared with the tool connection features.
struct ToolConfigResult {
  std::string tool;
  bool success = false;
  std::string message;
  bool needsInit = false;     // written only when true
  std::string initCommand;    // written only when not empty
};
nlohmann::ordered_json ToJSON(const ToolConfigResult& r);
void to_json(nlohmann::ordered_json& j, const ToolConfigResult& r);
void from_json(const nlohmann::ordered_json& j, ToolConfigResult& r);

// What this group needs of services of other subsystems. Each is set once
// that service exists; an unset hook means it is absent.
struct GatewayGuardHooks {
  // The gateway's base address (running address, else configured port).
  std::function<std::string()> gatewayBaseURL;
  // Whether the tool's configuration already points at the gateway; unset:
  // the tool's file text holds the address (or the address + "/v1").
  std::function<bool(const std::string& tool, const std::string& base)> isToolBoundToGateway;
  // SetConnected of the app registry; unset means no registry.
  std::function<Result<void>(const std::string& tool, bool connected)> setConnected;
  // The disconnects that revert the program's own edits.
  std::function<Result<ToolConfigResult>()> disconnectGemini;
  std::function<Result<ToolConfigResult>()> disconnectCodex;
  std::function<Result<ToolConfigResult>(const std::string& tool)> disconnectClaw;
  std::function<bool(const std::string& tool)> clawHasRestorePoint;
  // Forwarded workspace calls.
  std::function<Result<nlohmann::ordered_json>(const std::string& tool, const std::string& scope,
                                               const std::string& project_dir)>
      getContextFile;
  std::function<Result<nlohmann::ordered_json>(const std::string& dir)> scanProjectDir;
  std::function<Result<int>()> clearAllUserPrompts;
  std::function<Result<nlohmann::ordered_json>(const std::vector<std::string>& tools)> listAllKeys;
  std::function<Result<void>(const std::string& tool, const std::string& key, const std::string& value)> updateKey;
};
GatewayGuardHooks& GuardHooks();

std::string gatewayBaseURL();
bool contentPointsAtGateway(std::string_view content, std::string_view base);
bool contentLooksGatewayBound(std::string_view content, std::string_view base);
bool isOriginalLabel(std::string_view label);
bool isToolBoundToGateway(const std::string& tool, const std::string& base);

struct FoundOriginal {
  snapshot::SnapshotMeta meta;
  std::string content;
};
std::optional<FoundOriginal> findOriginalSnapshot(const snapshot::Store* store, const std::string& tool,
                                                  std::string_view base);

// Called by every feature just before it rewrites a tool's files for the
// gateway, a starter pack or a team pack: whether a copy was written.
Result<bool> snapshotOriginalTaken(const std::string& tool, std::string_view base);
Result<bool> takeOriginalIn(const snapshot::Store& store, const std::string& folder, std::string_view content);

OriginalConfigBackup GetOriginalConfigBackup(const std::string& tool);
Result<ToolConfigResult> RestoreOriginalToolConfig(const std::string& tool);

}  // namespace deck::app

namespace deck::bind {
template <class T>
struct TsRecord;
template <>
struct TsRecord<app::ToolConfigResult> {
  static constexpr std::string_view kName = "ToolConfigResult";
  static std::string Declaration();
};
}  // namespace deck::bind
