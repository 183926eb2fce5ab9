// The balance history: every reading of a channel kept as a point of a per-currency series in
// `balance-history.json`, small by construction (flat stretches and small falls collapse, old
// points age out), with the trend (spikes removed, top-ups found, a least-squares line over the
// recent spending, the run-out forecast) and the record of which alerts were sent.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"

namespace deck::balancehist {

inline constexpr size_t kMaxPoints = 4000;
inline constexpr size_t kMaxSeries = 128;
inline constexpr size_t kMaxAlertsPerClass = 256;
inline constexpr size_t kCurvePoints = 240;

struct Point {
  Time At;
  double Amount = 0;
  bool operator==(const Point&) const = default;
};

struct Trend {
  std::string Currency;
  std::vector<Point> Points;
  std::optional<Point> Latest;
  std::optional<Time> ToppedUpAt;
  std::optional<Time> FitFrom;
  double FitStart = 0;
  double FitNow = 0;
  double PerDay = 0;
  std::optional<Time> RunsOut;
  std::optional<double> DaysLeft;
};

nlohmann::ordered_json ToJSON(const Trend& t);

// Whether a reading was stored, and the error of writing it (the reading stays in memory).
struct Recorded {
  bool stored = false;
  std::optional<Error> err;
};

// How many channels a prune forgot, and the error of writing that (the memory stays pruned).
struct Pruned {
  int removed = 0;
  std::optional<Error> err;
};

class Store {
 public:
  using ClockFn = std::function<Time()>;

  explicit Store(std::string path) : path_(std::move(path)) {}

  std::string LoadErr() const;
  void SetClock(ClockFn clock);
  // Fails on a bad channel id, currency code or amount, changing nothing.
  Result<Recorded> Record(std::string_view channel_id, std::string_view currency, double amount, Time at);
  std::optional<balancehist::Trend> Trend(std::string_view channel_id) const;
  Result<void> Forget(std::string_view channel_id);
  Pruned Prune(const std::set<std::string, std::less<>>& keep);
  size_t SeriesCount() const;

  // The alerter's records of sent warnings, kept in the same file.
  Time alertSentAt(std::string_view channel_id, std::string_view kind) const;
  Result<void> markAlert(std::string_view channel_id, std::string_view kind, Time t);
  Result<void> clearAlert(std::string_view channel_id, std::string_view kind);

  // The points of one series key, oldest first (for tests and the curve).
  std::vector<Point> pointsOf(std::string_view key) const;

 private:
  friend std::shared_ptr<Store> Open(const std::string& path, ClockFn clock);
  Time now() const;
  Result<void> flushLocked();
  void evictOldestLocked();
  void trimAlertsLocked();
  bool forgetLocked(std::string_view channel_id);

  mutable std::mutex mu_;
  std::string path_;
  ClockFn clock_;
  std::map<std::string, std::vector<Point>, std::less<>> series_;
  std::map<std::string, int64_t, std::less<>> alerts_;
  std::string load_err_;
  bool unreadable_ = false;  // the file exists but could not be read: nothing may replace it
};

// Reads and cleans the file once, ageing points and alert entries by `clock` (the system clock
// when null), which the store keeps; problems are kept as the load error. Never null.
std::shared_ptr<Store> Open(const std::string& path, Store::ClockFn clock = nullptr);

}  // namespace deck::balancehist
