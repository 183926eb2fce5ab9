// The machine class in the application: the recommendation from the
// process's profile, saving it with the routing-hook flag, and reading the
// saved record back.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "bind/bind.h"
#include "machineclass/machineclass.h"

namespace deck::bind {
template <>
struct TsRecord<machineclass::Policy> {
  static constexpr std::string_view kName = "MachineClassPolicy";
  static std::string Declaration();
};
template <>
struct TsRecord<machineclass::Recommendation> {
  static constexpr std::string_view kName = "MachineClassRecommendation";
  static std::string Declaration();
};
}  // namespace deck::bind

namespace deck::app {

// Never fails: without a profile the reason says "no profile".
machineclass::Recommendation RecommendMachineClass(const std::string& override);
// Saves the recommendation in machine-class.json and the routing-hook flag.
Result<machineclass::Recommendation> ApplyMachineClass(const std::string& override);
// None (and no error) before anything was applied; a damaged file is an error.
Result<std::optional<machineclass::Recommendation>> GetSavedMachineClass();

// The routing-hook flag the gateway's settings view shows; false when the
// file is missing or damaged.
bool readBifrostPrefEnabled();
Result<void> writeBifrostPref(const machineclass::Policy& p);

Result<void> RegisterMachineClassBindings(bind::BindingTable& table);

}  // namespace deck::app
