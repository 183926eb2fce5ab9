// The verification of one tool's route: the tool starts, the key is
// accepted, a model answers, the answer has content. At most a tiny, capped
// amount of money is spent on real requests; every outcome, cancellation
// included, is inside the returned Result.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "platform/http/client.h"
#include "toolreg/catalog.h"
#include "toolreg/detect.h"
#include "verify/route.h"
#include "verify/types.h"

namespace deck::verify {

struct Options {
  toolreg::Tool tool{};
  std::shared_ptr<const toolreg::Runner> runner{};  // unset: the system runner of this OS
  std::optional<Target> target{};
  std::optional<RouteError> routeErr{};
  // Unset: the process-wide transport, which carries the upstream proxy.
  std::shared_ptr<platform::http::Transport> transport{};
  Budget budget{};
  std::vector<Advisory> advisories{};
  std::function<Time()> now;                     // unset: the system clock
  std::function<void(const Step&)> onProgress;  // called on the run's thread
  std::chrono::milliseconds requestTimeout{25000};
};

inline constexpr std::size_t kMaxBody = 262144;

Result Run(const Context& ctx, Options opts);

// Preferred names, then listed ones; chat-like only, active before retired,
// cheapest first, at most limit.
std::vector<std::string> RankModels(const std::vector<std::string>& listed, const std::vector<std::string>& preferred,
                                    int limit);

// A run refused before it started.
Result Rejected(const std::string& toolId, const std::string& toolName, const std::string& code,
                const Category& category, std::optional<Action> action, const std::string& title,
                const std::string& reason);

// The money of one run, in US dollars, rounded to 8 decimal places.
double roundUSD(double usd);

}  // namespace deck::verify
