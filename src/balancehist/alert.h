// Low-balance, runway and plan-reset warnings: decided from the newest reading, the trend and
// the plan windows, remembered in the history store so none repeats too often (and none repeats
// after a restart), and handed to a notify function as a kind, a title and a body.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "balancehist/history.h"
#include "base/error.h"
#include "base/time.h"

namespace deck::balancehist {

struct PlanWindowInput {
  std::string ID;
  std::string Name;
  double Used = 0;
  Time ResetsAt;  // zero when unknown
  std::chrono::nanoseconds Span{0};
  bool Aside = false;
};

// What an evaluation sent, and the first error met while recording it.
struct Alerted {
  std::vector<std::string> sent;
  std::optional<Error> err;
};

class Alerter {
 public:
  using NotifyFn = std::function<void(std::string_view kind, std::string_view title, std::string_view body)>;
  using ClockFn = std::function<Time()>;

  // A null notify decides and records warnings without sending them; a null clock is the
  // system clock.
  Alerter(std::shared_ptr<Store> store, NotifyFn notify, ClockFn clock = nullptr)
      : store_(std::move(store)), notify_(std::move(notify)), clock_(std::move(clock)) {}

  // The kinds sent ("low" before "runway").
  Alerted Evaluate(std::string_view channel_id, std::string_view channel_name, std::string_view currency,
                   const std::optional<Trend>& trend, double balance, double low_below, double runway_days);
  // The ids of the windows warned about; a zero `now` reads the clock.
  Alerted EvaluatePlan(std::string_view channel_id, std::string_view channel_name,
                       const std::vector<PlanWindowInput>& windows, Time now);

 private:
  bool step(std::string_view channel_id, std::string_view kind, bool condition, bool rearmed, Time now,
            std::optional<Error>& err);
  void notify(std::string_view kind, const std::string& title, const std::string& body) const;

  std::mutex mu_;
  std::shared_ptr<Store> store_;
  NotifyFn notify_;
  ClockFn clock_;
};

bool wasteDue(const PlanWindowInput& w, Time now);
std::string cleanName(std::string_view name);
std::string cleanWindowName(std::string_view name);
std::string formatAmount(std::string_view currency, double v);
std::string formatDays(double days);
std::string formatLeadTime(std::chrono::nanoseconds d);
std::string formatPct(double pct);

}  // namespace deck::balancehist
