// The feature's two files in the data folder: insight.json (on or off) and
// insight-daily.json (the counts of the last 14 local days, each the largest
// value seen).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "insight/stats.h"

namespace deck::insight {

inline constexpr std::string_view kConfigFileName = "insight.json";
inline constexpr std::string_view kDailyFileName = "insight-daily.json";
inline constexpr int kDailyDays = 14;

struct Config {
  bool Enabled = false;
};

// Any failure (missing, unreadable, invalid) reads as off.
bool LoadConfig(std::string_view dataDir);
Result<void> SaveConfig(std::string_view dataDir, bool enabled);
// A missing file gives no days and no error.
Result<std::vector<DayBucket>> LoadDaily(std::string_view dataDir);
// Keeps only the buckets of now's local day and the 13 before it.
Result<void> SaveDaily(std::string_view dataDir, const std::vector<DayBucket>& buckets, const Time& now);

}  // namespace deck::insight
