// The services the front-end methods reach while the full service container
// is not there: built once by the process entry, absent in command-line modes
// and in the binding generator (the methods then answer as without them).
#pragma once

#include <memory>
#include <string>

#include "activity/activity.h"
#include "analytics/analytics.h"
#include "audit/audit.h"

namespace deck::app {

struct CoreServices {
  std::unique_ptr<audit::Journal> journal;
  activity::Bus activity;
  std::unique_ptr<analytics::Tracker> tracker;
};

CoreServices& Core();

// Builds what can be built in the data folder; each failure is printed as
// "Warning: %s" and leaves that service empty.
void BuildCoreServices(const std::string& data_dir);

}  // namespace deck::app
