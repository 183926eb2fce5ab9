// The active power profile of power-profiles-daemon ("power-saver",
// "balanced", "performance"), read over the system bus.
#pragma once

#include <string>

#include "base/error.h"

namespace deck::platform::power {

// The profile name. An error beginning "unsupported:" means there is no bus
// or no power-profiles-daemon on it.
Result<std::string> ActiveProfile(const std::string& bus_address = "");

}  // namespace deck::platform::power
