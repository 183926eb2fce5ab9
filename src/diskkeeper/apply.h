// Applying a confirmed clean plan: every entry checked again, entries inside
// a planned folder dropped, refused volumes left alone, and the rest moved to
// the Trash in batches of 200 with a time limit each. Nothing is deleted.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "diskkeeper/catalog.h"
#include "diskkeeper/plan.h"

namespace deck::diskkeeper {

inline constexpr int kBatchSize = 200;
inline constexpr int kBatchSeconds = 60;

struct FailedEntry {
  std::string Path;
  std::string Code;
  std::string Err;
};

struct CleanResult {
  std::string PlanID;
  int Moved = 0;
  int64_t Bytes = 0;
  int Missing = 0;
  std::vector<FailedEntry> Failed;
  bool Canceled = false;
  int64_t DurationMs = 0;
};

void to_json(nlohmann::ordered_json& j, const FailedEntry& f);
void to_json(nlohmann::ordered_json& j, const CleanResult& r);

struct recycleItem {
  std::string Path;
  bool IsDir = false;
  int64_t Cap = 0;
  std::string Base;  // the location folder the move walks down from (not sent to the script)
};

struct recycleOutcome {
  std::string Path;
  std::string Status;  // "ok", "missing", "error"
  std::string Err;
};

using ApplyProgress = std::function<void(int done, int total)>;

// Fails only on an empty plan and when the recycle step is "unsupported".
Result<CleanResult> Apply(const Context& ctx, const CleanPlan* plan, const std::vector<Location>& locs,
                          const ApplyProgress& progress = nullptr);

// "in-use: ..." -> {"in-use", "..."}; unknown prefixes keep the whole text.
std::pair<std::string, std::string> splitFailCode(const std::string& text);

// The script's output: JSON lines or one array, a byte-order mark allowed.
Result<std::vector<recycleOutcome>> parseOutcomes(std::string text);

// The outside world of Apply, replaceable in tests.
struct ApplyHooks {
  std::function<std::pair<std::vector<recycleOutcome>, std::optional<deck::Error>>(const Context&,
                                                                                    const std::vector<recycleItem>&)>
      recycle;
  std::function<int64_t(const std::string&)> cap;  // recycle-bin capacity of a path's volume
  std::chrono::milliseconds batchLimit{std::chrono::seconds(kBatchSeconds)};
};
ApplyHooks& applyHooks();
ApplyHooks defaultApplyHooks();

// One batch moved to the freedesktop Trash in process: "missing", then the move.
std::pair<std::vector<recycleOutcome>, std::optional<deck::Error>> platformRecycle(const Context& ctx,
                                                                                   const std::vector<recycleItem>& items);
// The Trash only renames, so nothing is ever deleted for lack of room.
int64_t platformRecycleCap(const std::string& path);

// What is known of the volume mounted at root.
volumeInfo probeVolume(const std::string& root);
// True for the statfs magic numbers of network file systems.
bool remoteFsType(int64_t type);

}  // namespace deck::diskkeeper
