// The disk keeper in the application: the process's one keeper over the
// catalogue resolved for the data folder, and the front-end methods that
// scan (with "diskkeeper:progress" events), plan and apply a clean-up (with
// "diskkeeper:apply-progress") and open a location's folder.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/bindings.h"
#include "bind/bind.h"
#include "diskkeeper/keeper.h"

namespace deck::bind {
template <>
struct TsRecord<diskkeeper::Report> {
  static constexpr std::string_view kName = "DiskKeeperReport";
  static std::string Declaration();
};
template <>
struct TsRecord<diskkeeper::CleanPlan> {
  static constexpr std::string_view kName = "DiskKeeperPlan";
  static std::string Declaration();
};
template <>
struct TsRecord<diskkeeper::CleanResult> {
  static constexpr std::string_view kName = "DiskKeeperCleanResult";
  static std::string Declaration();
};
}  // namespace deck::bind

namespace deck::app {

// The catalogue as every request sees it: resolved afresh, so changed
// variables and folders count at once. Replaceable in tests.
std::function<std::vector<diskkeeper::Location>()>& diskKeeperLocations();
// The process-wide keeper, made on first use.
diskkeeper::Keeper& diskKeeper();
// Where the scan progress goes; the UI runtime's events by default.
std::function<void(int done, int total, const std::string& current)>& diskKeeperProgressEmitter();
// Where the apply progress goes ("diskkeeper:apply-progress").
std::function<void(int done, int total)>& diskKeeperApplyEmitter();

Result<diskkeeper::Report> DiskKeeperScan(bool force);
Result<void> DiskKeeperOpen(const std::string& id);
// The new plan cut to its first 200 entries; the keeper keeps all of it.
Result<diskkeeper::CleanPlan> DiskKeeperPlan(const std::vector<std::string>& ids, int transcriptDays);
Result<diskkeeper::CleanResult> DiskKeeperApply(const std::string& planId);

Result<void> RegisterDiskKeeperBindings(bind::BindingTable& table);

}  // namespace deck::app
