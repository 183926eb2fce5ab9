// The model-weights screen of the download centre: plan a download, start a
// reviewed plan once (each plan lives 15 minutes in a small in-memory store,
// so the engine downloads exactly what the user saw), abort a start, follow
// the created tasks, cancel one and show the import steps of a finished file.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "bind/bind.h"
#include "dlengine/manager.h"
#include "dlengine/weights.h"

namespace deck::bind {
template <>
struct TsRecord<dlengine::WeightsRequest> {
  static constexpr std::string_view kName = "DlWeightsRequest";
  static std::string Declaration();
};
template <>
struct TsRecord<dlengine::WeightsPlan> {
  static constexpr std::string_view kName = "DlWeightsPlan";
  static std::string Declaration();
};
template <>
struct TsRecord<dlengine::WeightsStartResult> {
  static constexpr std::string_view kName = "DlWeightsStartResult";
  static std::string Declaration();
};
template <>
struct TsRecord<dlengine::WeightsProgress> {
  static constexpr std::string_view kName = "DlWeightsProgress";
  static std::string Declaration();
};
template <>
struct TsRecord<dlengine::ImportGuide> {
  static constexpr std::string_view kName = "DlImportGuide";
  static std::string Declaration();
};
}  // namespace deck::bind

namespace deck::app {

// What these methods need of the engine; the engine manager meets it.
class weightsBackend : public dlengine::WeightsEngine {
 public:
  virtual Result<dlengine::Status> Ensure(const Context& ctx) = 0;
  virtual Result<dlengine::client::TaskDTO> GetTask(const Context& ctx, const std::string& taskId) = 0;
  // Drops a task but keeps its downloaded file.
  virtual Result<void> ForgetTask(const Context& ctx, const std::string& taskId) = 0;
};

// The process-wide pieces the methods use, replaceable in tests.
struct weightsHooks {
  std::function<weightsBackend*()> engine;  // null: this build has no engine
  std::function<dlengine::WeightsDeps()> deps;
  std::function<dlengine::WeightsRegistry*()> registry;
  std::function<Time()> clock;
  std::function<bool(const std::string&)> fileTest;  // an existing file, not a folder
};
weightsHooks& weightsOverrides();
// The defaults: the carried engine's manager, DefaultWeightsDeps, the one
// registry of the process, the local clock and the file test.
void resetWeightsOverrides();

inline constexpr size_t kMaxStoredPlans = 8;
inline constexpr auto kPlanLifetime = std::chrono::minutes(15);

std::string newWeightsPlanID();
// Gives the plan its identifier and expiry and keeps a copy.
void storeWeightsPlan(dlengine::WeightsPlan& plan);
Result<dlengine::WeightsPlan> claimWeightsPlan(const std::string& id, std::function<void()> cancel);
void releaseWeightsPlan(const std::string& id, bool finished);
// Tests: how many plans the store holds, and an empty store.
size_t storedWeightsPlans();
void clearWeightsPlans();

// ^[A-Za-z0-9_.:-]{1,128}$
bool validWeightsTaskID(std::string_view id);

Result<dlengine::WeightsPlan> DlWeightsPlan(dlengine::WeightsRequest req);
Result<dlengine::WeightsStartResult> DlWeightsStart(const std::string& planId);
Result<void> DlWeightsAbort(const std::string& planId);
Result<std::vector<dlengine::WeightsProgress>> DlWeightsProgress(const std::vector<std::string>& ids);
Result<void> DlWeightsCancel(const std::string& taskId);
Result<dlengine::ImportGuide> DlWeightsImportGuide(const std::string& taskId);

Result<void> RegisterDownloadWeightsBindings(bind::BindingTable& table);

}  // namespace deck::app
