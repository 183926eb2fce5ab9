// The plan runner: walks a plan's runnable routes in order, tries each up to
// a fixed number of times with a pause between network retries, undoes every
// unsuccessful attempt, checks a clean install can really be found, and stops
// at the first route that works. Every step is an event; the outcome is a
// Result, never an error.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "installplan/deps.h"
#include "installplan/errors.h"
#include "installplan/plan.h"
#include "installplan/result.h"
#include "installplan/runtime.h"

namespace deck::installplan {

// How long a rollback may take; the run's cancellation does not end it.
inline constexpr auto kRollbackTimeout = std::chrono::seconds(60);

// The caller's settings for one run.
struct RunOptions {
  std::string RunID;
  // Receives every event; unset means no events (and no counting).
  std::function<void(const Event&)> Emit;
  // Attempts per route; below 1 means 2.
  int MaxAttempts = 0;
  // The pause after attempt k; unset means (3k - 1) seconds.
  std::function<nanoseconds(int attempt)> Backoff;
  StrategyID StartAt;
  std::vector<StrategyID> Exclude;
  std::optional<installplan::Deps> Deps;
};

using Strategies = std::map<StrategyID, std::shared_ptr<Strategy>, std::less<>>;

// Carries the plan out for one tool; blocks until the run ends.
Result Run(const Context& ctx, const ToolSpec& spec, const Plan& plan, const Strategies& strategies,
           RunOptions opts);

// The route's label in both languages; an unknown id is its own label.
Text StrategyName(std::string_view id);

// The plan's steps to attempt, in order.
std::vector<StrategyID> runnable(const Plan& plan, const RunOptions& opts);

// The "办法 1/3：官方安装程序（第 2 次）" title of one attempt.
Text stepTitle(std::string_view id, int index, int total, int attempt);

// Runs the ToolSpec's Verify; an unexplained failure becomes a "verify" error.
deck::Result<Verified> verifyInstalled(const Context& ctx, const ToolSpec& spec);

// The one failure reported when no route worked: the most severe cause with
// its next steps.
Failure buildFailure(const std::vector<StrategyID>& runnable_ids,
                     const std::vector<std::pair<StrategyID, Error>>& failed, const ToolSpec& spec);

}  // namespace deck::installplan
