// The one record the Local models page is drawn from: the machine and the
// recommendation, the engine, the chosen model's weights, import,
// connection and self-test, and the five-step checklist over them. Read
// only: it starts nothing and writes nothing, and it has no failure of its
// own (what cannot be read counts as not there).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "localstack/checklist.h"
#include "localstack/fit.h"
#include "localstack/service.h"

namespace deck::localstack {

struct LocalStackRuntimeState {
  std::string ID;
  std::string DisplayName;
  bool Installed = false;
  bool Running = false;
  std::string Version;
  std::string Endpoint;
  bool AutoInstall = false;
  std::string ManualURL;
  int64_t InstallerBytesHint = 0;
};

struct LocalStackModelState {
  LocalModelSpec Spec;
  localstack::Fit Fit;
  std::string WeightsDir;
  bool WeightsDone = false;
  std::string WeightsExternalPath;
  int64_t WeightsOnDisk = 0;
  bool Present = false;
  bool CreatedByUs = false;
};

// What the download engine's weights download takes.
struct WeightsRequest {
  std::string RuntimeID;
  std::vector<std::string> URLs;
  std::string SHA256;
};

struct LocalStackStatusView {
  bool Locked = false;
  localstack::Machine Machine;
  localstack::Recommendation Recommendation;
  LocalStackRuntimeState Runtime;
  std::optional<LocalStackModelState> Model;
  localstack::Checklist Checklist;
  bool Connected = false;
  bool Verified = false;
  std::string ConnectBackupID;
  std::optional<localstack::WeightsRequest> WeightsRequest;
  std::string ToolModelName;
};

void to_json(nlohmann::ordered_json& j, const WeightsRequest& w);
void to_json(nlohmann::ordered_json& j, const LocalStackStatusView& v);

// Whether the engine's program is on this machine.
using ExeFinder = std::function<bool(const LocalRuntimeSpec&)>;

// The status for a catalogue model ID (blank: the recommended one); ctx
// bounds the profile collection and the engine detection.
LocalStackStatusView BuildStatus(const Context& ctx, const localStackEnv& env, std::string_view model_id,
                                 const ExeFinder& find_exe);

}  // namespace deck::localstack
