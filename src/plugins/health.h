// One finding about an installed plugin or a marketplace, with the remedy
// the page offers for it.
#pragma once

#include <string>

namespace deck::plugins {

struct HealthIssue {
  std::string Code;
  std::string Severity;  // "error", "warn" or "info"
  std::string Message;
  std::string Detail;
  std::string Fix;
  std::string Target;  // the plugin id, marketplace or source the fix applies to
  bool operator==(const HealthIssue&) const = default;
};

}  // namespace deck::plugins
