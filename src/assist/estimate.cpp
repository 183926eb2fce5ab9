/*
 * Sums up past samples as median and 90th percentile ranges and derives a suggested budget from
 * the cost range when it holds enough values.
 */
#include "assist/estimate.h"

#include <algorithm>
#include <cmath>

namespace deck::assist {

namespace {

// Interpolates between neighbours in a sorted, non-empty list; on an empty one size() - 1 would
// wrap. For {1, 2, 4} and q 0.9, x is 1.8 and the result 2 + 0.8 * 2 = 3.6.
double percentile(const std::vector<double>& sorted, double q) {
  double x = static_cast<double>(sorted.size() - 1) * q;
  auto f = static_cast<std::size_t>(std::floor(x));
  auto c = static_cast<std::size_t>(std::ceil(x));
  return sorted[f] + (x - static_cast<double>(f)) * (sorted[c] - sorted[f]);
}

}  // namespace

Range rangeOf(std::vector<double> values) {
  Range r;
  r.N = static_cast<int>(values.size());
  if (values.size() < 3) {
    r.Insufficient = true;
    return r;
  }
  std::sort(values.begin(), values.end());
  r.P50 = percentile(values, 0.5);
  r.P90 = percentile(values, 0.9);
  return r;
}

Estimate Estimator(const std::vector<Sample>& project, const std::vector<Sample>& all) {
  Estimate e;
  const std::vector<Sample>* chosen = &project;
  e.Scope = "project";
  // Falls back only when that adds samples; with equal sizes the scope stays "project".
  if (project.size() < 3 && project.size() < all.size()) {
    chosen = &all;
    e.Scope = "all";
  }
  std::vector<double> cost, turns, tokens;
  for (const auto& s : *chosen) {
    if (s.HasCost) cost.push_back(s.CostUSD);
    if (s.Turns > 0) turns.push_back(static_cast<double>(s.Turns));
    if (s.Tokens > 0) tokens.push_back(static_cast<double>(s.Tokens));
  }
  e.Cost = rangeOf(std::move(cost));
  e.Turns = rangeOf(std::move(turns));
  e.Tokens = rangeOf(std::move(tokens));
  e.SuggestedBudgetUSD = kDefaultBudgetUSD;
  e.BudgetBasis = "default";
  if (!e.Cost.Insufficient && e.Cost.P90 > 0) {
    // Whole cents, rounded up; the small offset keeps a product that is a
    // whole cent already (up to float error) from gaining one.
    double cents = std::ceil(e.Cost.P90 * 1.5 * 100 - 0.000001) / 100;
    // A P90 of 0.1 gives 0.15, which is raised to the minimum of 0.5.
    e.SuggestedBudgetUSD = std::max(cents, kMinBudgetUSD);
    e.BudgetBasis = "p90";
  }
  return e;
}

}  // namespace deck::assist
