#include "dlengine/state.h"

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/files.h"

namespace deck::dlengine {

diskState loadDiskState(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return {};
  auto j = nlohmann::json::parse(*data, nullptr, false);
  if (!j.is_object()) return {};
  diskState s;
  try {
    if (auto it = j.find("engineVersion"); it != j.end()) s.EngineVersion = it->get<std::string>();
    if (auto it = j.find("agentPort"); it != j.end()) s.AgentPort = it->get<int64_t>();
    if (auto it = j.find("bridgePort"); it != j.end()) s.BridgePort = it->get<int64_t>();
    if (auto it = j.find("sealedAccessKey"); it != j.end()) s.SealedAccessKey = it->get<std::string>();
    if (auto it = j.find("hadActiveTasks"); it != j.end()) s.HadActiveTasks = it->get<bool>();
  } catch (const nlohmann::json::exception&) {
    return {};
  }
  return s;
}

Result<void> saveDiskState(const std::string& path, const diskState& state) {
  nlohmann::ordered_json j;
  j["engineVersion"] = state.EngineVersion;
  j["agentPort"] = state.AgentPort;
  j["bridgePort"] = state.BridgePort;
  j["sealedAccessKey"] = state.SealedAccessKey;
  j["hadActiveTasks"] = state.HadActiveTasks;
  return atomicfile::WriteFile(path, j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace), 0600);
}

}  // namespace deck::dlengine
