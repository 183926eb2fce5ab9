// The user's toast settings: the `desktop` section of notify.json.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/time.h"

namespace deck::notify::desktop {

// The revision of the selectable kinds list written with every config.
inline constexpr int kKindsRev = 4;

// The kinds a user can turn on and off, in the order every list uses.
const std::vector<std::string>& SelectableKinds();
bool isSelectable(std::string_view kind);

struct Config {
  bool Enabled = false;
  // Absent: every kind. Empty: none but "test".
  std::optional<std::vector<std::string>> Kinds;
  std::string QuietFrom;  // "HH:MM", inclusive
  std::string QuietTo;    // "HH:MM", exclusive
  int KindsRev = 0;

  // Lists saved under an older revision gain the kinds added since.
  Config Normalized() const;
  Result<void> Validate() const;
  bool KindEnabled(std::string_view kind) const;
  // Quiet hours follow the clock of the time given (local time here).
  bool InQuietHours(const Time& t) const;
  nlohmann::ordered_json MarshalJSON() const;
};

Config DefaultConfig();
// Reads onto `base` (DefaultConfig for a section of its own): keys that are
// missing keep their value.
Result<Config> ConfigFromJSON(const nlohmann::ordered_json& j, Config base = DefaultConfig());

std::optional<int> parseHHMM(std::string_view s);

}  // namespace deck::notify::desktop
