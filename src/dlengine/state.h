// The engine state file: ports, the sealed access key and the resume hint
// remembered across runs.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace deck::dlengine {

struct diskState {
  std::string EngineVersion;
  int64_t AgentPort = 0;
  int64_t BridgePort = 0;
  std::string SealedAccessKey;  // sealed with secretbox, never the key itself
  bool HadActiveTasks = false;

  bool operator==(const diskState&) const = default;
};

// The file's record, or all zero when it is missing, unreadable or not an
// object of this shape. Never fails.
diskState loadDiskState(const std::string& path);
// All five keys, two-space indentation, mode 0600 through the crash-safe writer.
Result<void> saveDiskState(const std::string& path, const diskState& state);

}  // namespace deck::dlengine
