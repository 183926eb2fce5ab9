// The clean plan: the exact list of files and folders a confirmed clean-up
// would move to the Trash, with every item that was refused and why, and the
// checks each entry passes again just before it moves.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "diskkeeper/catalog.h"
#include "diskkeeper/scan.h"

namespace deck::diskkeeper {

inline constexpr int kMaxPlanEntries = 50000;
// Without a known recycle-bin capacity only plain files up to this size pass.
inline constexpr int64_t kUncappedFileLimit = int64_t{256} * 1024 * 1024;

struct PlanEntry {
  std::string Path;
  int64_t Bytes = 0;
  bool IsDir = false;
  std::string LocationID;
};

struct PlanLocation {
  std::string ID;
  std::string Name;
  std::string NameEn;
  int Count = 0;
  int64_t Bytes = 0;
  int AgeDays = 0;
  bool Partial = false;
};

struct SkippedEntry {
  std::string Path;
  std::string LocationID;
  std::string Code;
  std::string Reason;
};

struct CleanPlan {
  std::string ID;
  Time CreatedAt;
  int TranscriptDays = 90;
  std::vector<PlanEntry> Entries;
  int Count = 0;
  int64_t TotalBytes = 0;
  std::vector<PlanLocation> Locations;
  std::vector<SkippedEntry> Skipped;
  bool Truncated = false;
  bool CanApply = true;

  // A copy holding only the first n entries (all when n <= 0 or n >= the
  // count); the counts and totals keep describing the whole plan.
  CleanPlan View(int n) const;
};

// A refusal of the recycle-bin guard.
struct skipReason {
  std::string Code;
  std::string Text;
};

// What is known of one volume.
struct volumeInfo {
  bool Remote = false;
  bool Removable = false;
  bool Nuke = false;
  int64_t CapBytes = 0;  // 0: unavailable
  bool Unknown = false;
};

void to_json(nlohmann::ordered_json& j, const PlanEntry& e);
void to_json(nlohmann::ordered_json& j, const PlanLocation& l);
void to_json(nlohmann::ordered_json& j, const SkippedEntry& s);
void to_json(nlohmann::ordered_json& j, const CleanPlan& p);

// Fails with "plan-invalid" on an empty selection or an unknown id, and with
// "diskkeeper-failed" when ctx ends; limits only mark the plan truncated.
Result<CleanPlan> BuildPlan(const Context& ctx, const std::vector<Location>& locs, const std::vector<std::string>& ids,
                            int transcriptDays, Options opts);

std::string newPlanID();

struct entryCheck {
  std::string Code;  // empty: valid (or missing)
  std::string Text;
  bool Missing = false;
};
// The entry checked again against the disk and the catalogue, without
// following links anywhere between its location and itself.
entryCheck validateEntry(const PlanEntry& e, const std::map<std::string, Location>& byID);

// The entries without those lying inside one of the folder entries.
std::vector<PlanEntry> dropCovered(const std::vector<PlanEntry>& entries);

// The volume root an entry is judged on (the mount point here).
std::function<std::string(const std::string&)>& volumeRootHook();
// The volume roots of many paths, looked up once per folder (a plan may hold
// tens of thousands of files in a few folders).
class volumeRoots {
 public:
  std::string of(const std::string& path);

 private:
  std::map<std::string, std::string> byFolder_;
};
// The system the guard judges for: on "linux" the Trash only renames, so the
// capacity rules never refuse anything.
std::string& guardPlatform();
// The refused entries by path key.
std::map<std::string, skipReason> guardDecide(const std::vector<PlanEntry>& entries,
                                              const std::map<std::string, volumeInfo>& volumes);

using GuardFunc = std::function<std::map<std::string, skipReason>(const std::vector<PlanEntry>&)>;
// The recycle-bin guard BuildPlan and Apply use: probes each volume once and
// applies guardDecide.
GuardFunc& guardHook();
std::map<std::string, skipReason> platformRecycleGuard(const std::vector<PlanEntry>& entries);

// Skip and refusal texts by code.
std::string skipText(const std::string& code);

}  // namespace deck::diskkeeper
