// Budget guard: token caps (today, this session) and money walls (day, week
// from Monday, month) tested before the gateway forwards a request. Money is
// priced when read, from the usage records of the spend source.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"
#include "metering/metering.h"

namespace deck::budget {

inline constexpr std::string_view kFileName = "budget.json";

struct Config {
  bool Enabled = false;
  int64_t DailyTokens = 0;
  int64_t SessionTokens = 0;
  int SoftWarnPct = 80;
  double AmountDaily = 0;
  double AmountWeekly = 0;
  double AmountMonthly = 0;
  std::string AmountCurrency{};  // "CNY" or empty (US dollars)
  std::string UnpricedPolicy{};  // "block" or empty (warn)
};
nlohmann::ordered_json ToJSON(const Config& c);
Result<Config> ConfigFromJSON(std::string_view data);

struct Verdict {
  bool Allowed = false;
  std::string Reason{};
  std::string LimitKind{};
  int64_t Used = 0;
  int64_t Limit = 0;
  double UsedAmount = 0;
  double LimitAmount = 0;
  std::string Currency{};
  std::string Warning{};
};
nlohmann::ordered_json ToJSON(const Verdict& v);

struct AmountWindow {
  std::string Kind;
  double Limit = 0;
  double Used = 0;
  int Pct = 0;
  bool Hit = false;
  bool Warn = false;
  Time Start;
  Time Reset;
  int64_t Requests = 0;
  int64_t UnpricedRequests = 0;
};

struct AmountStatus {
  bool Available = false;
  bool HasLimit = false;
  std::string Currency;
  std::string Policy;
  std::vector<AmountWindow> Windows;
  int64_t UnpricedRequests = 0;
  int64_t UnpricedTokens = 0;
};

struct Status {
  bool Enabled = false;
  int64_t DailyTokens = 0;
  int64_t SessionTokens = 0;
  int64_t DailyUsed = 0;
  int64_t SessionUsed = 0;
  int64_t DailyPct = 0;
  int64_t SessionPct = 0;
  Time SessionStart;
  int SoftWarnPct = 0;
  bool HitDaily = false;
  bool HitSession = false;
  bool WarnDaily = false;
  bool WarnSession = false;
  AmountStatus Amount;
};
nlohmann::ordered_json ToJSON(const Status& s);

struct windowSpend {
  double CostUSD = 0;
  int64_t Requests = 0;
  int64_t UnpricedRequests = 0;
  int64_t UnpricedTokens = 0;
};

// One day's usage of one model over one channel: the requests that used tokens
// and their token sums. Pricing is per token, so a sum prices as its records do.
struct SpendBucket {
  std::string Model, Channel;
  int64_t Requests = 0, TokensIn = 0, TokensOut = 0, CacheCreate = 0, CacheRead = 0;
};
// The buckets of the day that begins at dayStart (midnight as the guard cuts
// days). Answered from running totals, so a check costs the same however much
// was used that day.
using SpendSource = std::function<std::vector<SpendBucket>(const Time& dayStart)>;
using TodayFn = std::function<metering::DailySummary()>;

struct windowBoundsT {
  Time dayStart, dayReset, weekStart, weekReset, monthStart, monthReset;
};
// Day, week (from Monday) and month of now, cut in now's own offset.
windowBoundsT windowBounds(const Time& now);

// Adds one day's buckets to each window that the day lies in.
void foldBuckets(const std::vector<SpendBucket>& buckets, const Time& day, const Time& dayStart, const Time& weekStart,
                 const Time& monthStart, windowSpend* today, windowSpend* week, windowSpend* month);

class Guard {
 public:
  using NowFn = std::function<Time()>;
  // Shows an instant in the zone where days are cut; the machine's zone by default.
  using ZoneFn = std::function<Time(const Time&)>;

  // Called with a warning when budget.json was damaged and its last good
  // copy (or the defaults, when there is none) was used instead.
  using WarnFn = std::function<void(const std::string&)>;

  Config GetConfig() const;
  Result<void> SetConfig(Config c);
  void ResetSession();
  void RecordUsage(int64_t input, int64_t output);
  Verdict CheckModel(const std::string& model);
  Verdict Check() { return CheckModel(""); }
  budget::Status Status();
  void SetSpendSource(SpendSource src);
  bool HasSpendSource() const;

  // Test seams.
  void SetClock(NowFn now, ZoneFn zone = nullptr);

  // How long a read of today's totals is reused; session usage recorded
  // since is added on top.
  static constexpr std::chrono::seconds kTodayCacheTTL{3};
  static constexpr std::chrono::seconds kSpendCacheTTL{3};
  static constexpr std::chrono::seconds kHistCacheTTL{300};

 private:
  friend Result<std::unique_ptr<Guard>> New(const std::string& path, TodayFn today, WarnFn warn);
  Guard() = default;

  struct spendCache {
    bool valid = false;
    uint64_t gen = 0;
    Time at, dayStart;
    windowSpend day, week, month;
    Time dayRst, weekRst, monthRst;
  };
  struct histCache {
    bool valid = false;
    Time at, dayStart;
    uint64_t gen = 0;
    windowSpend week, month;
  };

  Time clock() const;
  void invalidateSpend();
  // Once enabled money walls and a spend source are both there: the windows
  // read once on a thread of its own. Their earlier days may have to come
  // from day files, which must not happen on the first request that is
  // checked; it waits for this read instead. Later reads are of the source's
  // running totals.
  void primeWhenWanted();
  bool spendNow(spendCache* out);
  bool spendNowLocked(spendCache* out);  // spendMu_ held; out may be null
  Verdict checkAmount(const Config& c, const std::string& model);
  AmountStatus amountStatus(const Config& c);
  int64_t todayUsed();

  mutable std::shared_mutex mu_;
  Config cfg_;
  std::string cfgPath_;
  std::atomic<int64_t> sessionUsed_{0};
  Time sessionStart_;
  TodayFn today_;

  mutable std::mutex spendMu_;
  SpendSource spendSrc_;
  spendCache spend_;
  histCache hist_;

  std::mutex todayMu_;
  bool todayValid_ = false;
  Time todayAt_, todayDay_;
  int64_t todayBase_ = 0;
  int64_t todaySince_ = 0;  // recorded since the cached read

  NowFn nowFn_;
  ZoneFn loc_;

  std::mutex primeMu_;
  std::jthread primer_;  // last: joined before the rest goes
};

// Never fails; a missing file leaves the defaults, a damaged one its last
// good copy (with a warning).
Result<std::unique_ptr<Guard>> New(const std::string& path, TodayFn today, Guard::WarnFn warn = nullptr);

}  // namespace deck::budget
