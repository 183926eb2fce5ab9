// What a task is likely to cost: median and 90th percentile of money, turns
// and tokens over comparable past work, and a suggested spending cap.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace deck::assist {

struct Sample {
  double CostUSD = 0;
  bool HasCost = false;  // a cost of 0 still counts when set
  int64_t Turns = 0;
  int64_t Tokens = 0;
};

struct Range {
  int N = 0;
  double P50 = 0;
  double P90 = 0;
  bool Insufficient = false;  // fewer than 3 values; the percentiles are then 0
  bool operator==(const Range&) const = default;
};

struct Estimate {
  Range Cost;
  Range Turns;
  Range Tokens;
  std::string Scope;  // project or all
  double SuggestedBudgetUSD = 0;
  std::string BudgetBasis;  // p90 or default
};

inline constexpr double kDefaultBudgetUSD = 2.0;
inline constexpr double kMinBudgetUSD = 0.5;

// The folder's samples, else all samples when the folder has too few.
Estimate Estimator(const std::vector<Sample>& project, const std::vector<Sample>& all);
Range rangeOf(std::vector<double> values);

}  // namespace deck::assist
