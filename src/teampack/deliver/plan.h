// Planning a delivery against the tools' files and the ledger. A slot is
// overwritten or removed only while it still holds a version the same source
// delivered; anything else belongs to the user or to another source and is
// left alone with a reason. The result is one whole-file change per file,
// one outcome per slot and one preview row per delivered thing.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "configapply/plan.h"
#include "teampack/deliver/deliver.h"
#include "teampack/deliver/ledger.h"
#include "teampack/deliver/render.h"

namespace deck::teampack::deliver {

// The verdict on one slot.
struct Outcome {
  std::optional<deliver::Item> Item{};    // an item slot: the planner's copy, with this status and reason
  std::optional<deliver::Entry> Entry{};  // a removal: the ledger entry
  deliver::Status Status{};
  std::string Reason{};
  bool HadEntry = false;    // the ledger holds the slot
  bool SameSource = false;  // ...for the item's source
  // A removal left alone because its file could not be read or parsed: what
  // it holds is unknown, so the ledger should keep tracking it.
  bool Unverified = false;
};

// One preview row per delivered thing.
struct PlanItemView {
  std::string Kind;
  std::string Name;
  std::string Namespace;
  std::string Tool;
  deliver::Status Status;
  std::string Reason;
  std::vector<std::string> Paths;
  std::string Replaces;
};
void to_json(nlohmann::ordered_json& j, const PlanItemView& v);

// The preview the front-end receives.
struct PlanView {
  std::string Token;
  std::string SourceID;
  std::string PackName;
  std::string PackVersion;
  std::string Rev;
  std::vector<PlanItemView> Items;
  configapply::ChangePlan Plan;
  std::vector<std::string> Warnings;
  std::vector<std::string> MissingSecrets;
  std::vector<std::string> Conflicts;
  bool CanApply = false;
};
void to_json(nlohmann::ordered_json& j, const PlanView& v);

struct planResult {
  std::shared_ptr<configapply::ChangePlan> Plan;
  std::vector<PlanItemView> Views;
  std::vector<std::string> Warnings;
  std::vector<Outcome> Outcomes;
};

// Lower ranks matter more in a preview row; an unknown status ranks 0.
int statusRank(std::string_view status);

// Removals first, then items. No ledger: no slot has an entry. No reader:
// DefaultReader. No clock: the system clock.
planResult buildPlan(const std::vector<Item>& items, const std::vector<Entry>& removals, Ledger* ledger,
                     const Reader& reader, std::string_view lang, std::string_view intent,
                     const std::function<Time()>& now);

// Valid UTF-8 without a NUL byte.
bool textual(std::string_view text);
std::vector<PlanItemView> viewsOf(const std::vector<Outcome>& outcomes);

// One buildPlan call's state.
class planner {
 public:
  planner(Ledger* ledger, Reader read, std::string lang)
      : ledger_(ledger), read_(std::move(read)), lang_(std::move(lang)) {}

  fileState& state(const std::string& path);
  void upsert(const Item& item);
  void remove(const Entry& entry);

  const std::vector<std::string>& order() const { return order_; }
  const std::map<std::string, fileState>& files() const { return files_; }
  std::vector<Outcome>& outcomes() { return outcomes_; }

 private:
  std::string t(std::string_view zh, std::string_view en) const { return std::string(lang_ == "en" ? en : zh); }
  void itemOutcome(const Item& item, std::string_view status, std::string reason, bool had, bool same);
  void entryOutcome(const Entry& entry, std::string_view status, std::string reason, bool unverified = false);

  Ledger* ledger_;
  Reader read_;
  std::string lang_;
  std::map<std::string, fileState> files_;
  std::vector<std::string> order_;
  std::vector<Outcome> outcomes_;
};

}  // namespace deck::teampack::deliver
