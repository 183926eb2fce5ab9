/*
 * Holds balance readings and alert times in two maps, writes both to one JSON file and turns a
 * series into a spending forecast. Series keys are "channel|currency" and alert keys
 * "channel|kind", so one prefix finds everything a channel owns. Open fills the maps from cleaned
 * data; Record adds, thins and ages points; Trend only reads. Public methods take the mutex, and
 * the helpers ending in Locked rely on the caller for it, except in Open, where the store is not
 * shared yet. A failed write is reported but does not undo the change in memory.
 */
#include "balancehist/history.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <nlohmann/json.hpp>

#include "balancehist/channel.h"
#include "balancehist/statefile.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"

namespace deck::balancehist {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

constexpr auto kDay = std::chrono::hours(24);
constexpr auto kMaxAge = 45 * kDay;
// Applied only when the file is loaded; while running, alerts are limited by number alone.
constexpr auto kAlertAge = 60 * kDay;
constexpr auto kTrendWindow = 14 * kDay;
// The fitted line uses less history than the 14-day curve, so it follows the recent rate of
// spending.
constexpr auto kFitReach = 7 * kDay;
constexpr double kMaxAmount = 1e12;

// Negative balances pass. NaN and infinity must be kept out because JSON has no number for them.
bool usableAmount(double v) { return std::isfinite(v) && std::fabs(v) <= kMaxAmount; }

// Readings within one second get equal times, and Record then refuses the later one.
Time toSecond(Time t) { return Time::FromUnix(t.UTC().Unix()); }

// Half away from zero, as std::round does.
double round4(double v) { return std::round(v * 1e4) / 1e4; }

double days(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count() / 86400.0; }

// A rise counts only if it is above 0.1% of the larger magnitude, so rounding noise is no top-up:
// 100 to 100.05 is not one, 100 to 101 is. The fixed 1e-6 covers amounts near zero.
bool isTopUp(double before, double after) {
  double rise = after - before;
  return rise > 1e-6 && rise > 0.001 * std::max(std::fabs(before), std::fabs(after));
}

std::string channelOf(std::string_view key) { return std::string(key.substr(0, key.find('|'))); }

// Channel ids hold no bar, so the first bar ends the id and the rest is the alert kind.
bool isWasteKey(std::string_view key) {
  size_t bar = key.find('|');
  return bar != std::string_view::npos && HasPrefix(key.substr(bar + 1), "waste:");
}

// A point of the file; a field of the wrong type makes the whole file undecodable.
std::optional<Point> decodePoint(const Json& p) {
  if (!p.is_object()) return std::nullopt;
  Point pt;
  // A missing or null time is not an error here; the point keeps the default time, and Open drops
  // points whose time is zero.
  if (auto at = p.find("at"); at != p.end() && !at->is_null()) {
    if (!at->is_string()) return std::nullopt;
    auto t = ParseRFC3339(at->get<std::string>());
    if (!t) return std::nullopt;
    pt.At = *t;
  }
  if (auto amount = p.find("amount"); amount != p.end() && !amount->is_null()) {
    if (!amount->is_number()) return std::nullopt;
    pt.Amount = amount->get<double>();
  }
  return pt;
}

Json pointJSON(const Point& p) { return Json{{"at", FormatRFC3339Nano(p.At)}, {"amount", p.Amount}}; }

// Expects points oldest first with rising times. The early returns are normal results: the trend
// then has its curve but no fit or forecast.
Trend computeTrend(const std::vector<Point>& all, Time now) {
  Trend t;
  auto from = std::lower_bound(all.begin(), all.end(), now - kTrendWindow,
                               [](const Point& p, const Time& at) { return p.At < at; });
  std::vector<Point> window(from, all.end());
  std::vector<Point> pts;
  if (window.size() >= 3) {
    pts.push_back(window.front());
    for (size_t i = 1; i + 1 < window.size(); ++i) {
      // Compares with the last point kept, so a removed spike never becomes the reference for the
      // next one.
      double ref = pts.back().Amount;
      double m = std::max(std::fabs(ref), 1e-6);
      // A spike leaves the reference by more than 20% and the next point is back within 2%. In
      // 100, 50, 99 the 50 is dropped; in 100, 50, 49 it stays, as the fall lasted. The newest
      // point is always kept, since nothing after it can prove it a spike.
      bool spike = std::fabs(window[i].Amount - ref) > 0.2 * m && std::fabs(window[i + 1].Amount - ref) <= 0.02 * m;
      if (!spike) pts.push_back(window[i]);
    }
    pts.push_back(window.back());
  } else {
    pts = window;
  }
  if (pts.empty()) return t;
  t.Latest = pts.back();
  if (pts.size() > kCurvePoints) {
    for (size_t j = 0; j < kCurvePoints; ++j) {
      // Spreads the picks evenly and always includes both ends: with 479 points the index is 2j,
      // from 0 to 478.
      size_t idx = static_cast<size_t>(std::round(static_cast<double>(j) * static_cast<double>(pts.size() - 1) /
                                                  static_cast<double>(kCurvePoints - 1)));
      t.Points.push_back(pts[idx]);
    }
  } else {
    t.Points = pts;
  }
  // Runs from the last index down to 1, so `i - 1` cannot wrap below zero and the first hit is the
  // latest top-up.
  for (size_t i = pts.size(); i-- > 1;) {
    if (isTopUp(pts[i - 1].Amount, pts[i].Amount)) {
      t.ToppedUpAt = pts[i].At;
      break;
    }
  }
  if (pts.size() == 1) return t;
  // Walks back from the newest point and stops at a top-up or at points over 7 days old. A line
  // across a top-up would hide the spending on both sides of it.
  size_t first = pts.size() - 1;
  while (first > 0 && !isTopUp(pts[first - 1].Amount, pts[first].Amount) && now - pts[first - 1].At <= kFitReach) {
    --first;
  }
  size_t n = pts.size() - first;
  // Fewer than three points, or less than an hour between the ends, is too little to project days
  // ahead.
  if (n < 3 || pts.back().At - pts[first].At < 1h) return t;
  // Least squares with x in days since the first fitted point. Amounts 10, 8, 6 on days 0, 1, 2
  // give sx 3, sy 24, sxx 5, sxy 20, so d is 6, the slope (60 - 72) / 6 = -2 and the intercept (24
  // + 6) / 3 = 10.
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t i = first; i < pts.size(); ++i) {
    double x = days(pts[i].At - pts[first].At);
    double y = pts[i].Amount;
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  double dn = static_cast<double>(n);
  double d = dn * sxx - sx * sx;
  if (d <= 0) return t;
  double slope = (dn * sxy - sx * sy) / d;
  double intercept = (sy - slope * sx) / dn;
  double tnow = days(now - pts[first].At);
  t.FitFrom = pts[first].At;
  t.FitStart = round4(intercept);
  t.FitNow = round4(slope * tnow + intercept);
  // The sign is turned so that spending reads as a positive amount per day.
  t.PerDay = round4(-slope);
  if (slope < 0) {
    // The line reaches zero at `-intercept / slope`. With slope -2, intercept 10 and now at day 2,
    // that is 5 - 2 = 3 days left. A line already below zero gives 0, and more than a year ahead
    // gives no forecast.
    double u = std::max(0.0, -intercept / slope - tnow);
    if (u <= 365) {
      t.RunsOut = toSecond(now + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::duration<double>(u * 86400.0)));
      t.DaysLeft = std::round(u * 10) / 10;
    }
  }
  return t;
}

}  // namespace

Json ToJSON(const Trend& t) {
  Json j = Json::object();
  j["currency"] = t.Currency;
  Json pts = Json::array();
  for (const auto& p : t.Points) pts.push_back(pointJSON(p));
  j["points"] = pts;
  if (t.Latest) j["latest"] = pointJSON(*t.Latest);
  if (t.ToppedUpAt) j["toppedUpAt"] = FormatRFC3339Nano(*t.ToppedUpAt);
  if (t.FitFrom) j["fitFrom"] = FormatRFC3339Nano(*t.FitFrom);
  // Zero fit numbers are left out, so a reader has to take a missing one as zero. `daysLeft` is
  // optional instead, so a real 0 is still written.
  if (t.FitStart != 0) j["fitStart"] = t.FitStart;
  if (t.FitNow != 0) j["fitNow"] = t.FitNow;
  if (t.PerDay != 0) j["perDay"] = t.PerDay;
  if (t.RunsOut) j["runsOut"] = FormatRFC3339Nano(*t.RunsOut);
  if (t.DaysLeft) j["daysLeft"] = *t.DaysLeft;
  return j;
}

std::shared_ptr<Store> Open(const std::string& path, Store::ClockFn clock) {
  auto store = std::make_shared<Store>(path);
  store->clock_ = std::move(clock);
  if (path.empty()) return store;
  // Decoding fills these locals first, so a document that fails halfway leaves nothing in the
  // store.
  std::map<std::string, std::vector<Point>, std::less<>> series;
  std::map<std::string, int64_t, std::less<>> alerts;
  // Missing or null sections are accepted as empty; one value of the wrong type rejects the whole
  // document.
  auto decode = [&](const Json& doc) {
    if (auto s = doc.find("series"); s != doc.end() && !s->is_null()) {
      if (!s->is_object()) return false;
      for (const auto& [key, list] : s->items()) {
        std::vector<Point> pts;
        if (!list.is_null()) {
          if (!list.is_array()) return false;
          for (const auto& p : list) {
            auto pt = decodePoint(p);
            if (!pt) return false;
            pts.push_back(*pt);
          }
        }
        series[key] = std::move(pts);
      }
    }
    if (auto a = doc.find("alerts"); a != doc.end() && !a->is_null()) {
      if (!a->is_object()) return false;
      for (const auto& [key, v] : a->items()) {
        if (!v.is_number_integer()) return false;
        alerts[key] = v.get<int64_t>();
      }
    }
    return true;
  };
  stateLoad loaded = loadState(path, "读取余额历史失败:", "。曲线暂时从空白开始;检查数据目录权限后重启可恢复",
                               "余额历史文件无法解析,已改名为 balance-history.json.corrupt 保留,曲线从空白重新累积",
                               decode);
  store->load_err_ = loaded.err;
  store->unreadable_ = loaded.unreadable;
  // After a load problem the store starts empty, with the reason kept for LoadErr.
  if (!loaded.err.empty()) return store;
  Time now = store->now();
  for (auto& [key, pts] : series) {
    if (key.find('|') == std::string::npos) continue;
    std::vector<Point> kept;
    for (const auto& p : pts) {
      if (!usableAmount(p.Amount) || p.At.IsZero()) continue;
      // Times must rise strictly, because the binary searches in Record and computeTrend depend on
      // it. Times 10, 30, 20 keep 10 and 30.
      if (!kept.empty() && !p.At.After(kept.back().At)) continue;
      if (now - p.At > kMaxAge) continue;
      kept.push_back(p);
    }
    // Cuts from the front, so the newest points stay.
    if (kept.size() > kMaxPoints) kept.erase(kept.begin(), kept.end() - kMaxPoints);
    if (!kept.empty()) store->series_[key] = std::move(kept);
  }
  while (store->series_.size() > kMaxSeries) store->evictOldestLocked();
  int64_t oldest = (now - kAlertAge).Unix();
  for (const auto& [key, at] : alerts) {
    if (at >= oldest) store->alerts_[key] = at;
  }
  store->trimAlertsLocked();
  return store;
}

// Takes no lock itself. Record and Trend call it with `mu_` held, so the clock function must not
// call back into the same store or it would deadlock.
Time Store::now() const { return clock_ ? clock_() : Now(); }

std::string Store::LoadErr() const {
  std::lock_guard lock(mu_);
  return load_err_;
}

void Store::SetClock(ClockFn clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
}

size_t Store::SeriesCount() const {
  std::lock_guard lock(mu_);
  return series_.size();
}

std::vector<Point> Store::pointsOf(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = series_.find(key);
  return it == series_.end() ? std::vector<Point>{} : it->second;
}

// The victim is the series whose newest point is oldest, meaning the one longest without a
// reading. An empty series goes first and ends the search, because `back()` must not be called on
// it.
void Store::evictOldestLocked() {
  auto oldest = series_.end();
  for (auto it = series_.begin(); it != series_.end(); ++it) {
    if (it->second.empty()) {
      oldest = it;
      break;
    }
    if (oldest == series_.end() || it->second.back().At < oldest->second.back().At) oldest = it;
  }
  if (oldest != series_.end()) series_.erase(oldest);
}

void Store::trimAlertsLocked() {
  // The two classes are capped separately, so a flood of waste alerts cannot push out the others.
  // Each round recounts one class and drops its oldest entry until the class fits.
  for (bool waste : {true, false}) {
    for (;;) {
      size_t count = 0;
      auto smallest = alerts_.end();
      for (auto it = alerts_.begin(); it != alerts_.end(); ++it) {
        if (isWasteKey(it->first) != waste) continue;
        ++count;
        if (smallest == alerts_.end() || it->second < smallest->second) smallest = it;
      }
      if (count <= kMaxAlertsPerClass) break;
      alerts_.erase(smallest);
    }
  }
}

Result<void> Store::flushLocked() {
  // An empty path means memory only, and counts as success.
  if (path_.empty()) return {};
  // Replacing a file that could not be read would lose what a restart is promised to recover.
  if (unreadable_) return Fail(load_err_);
  Json series = Json::object();
  for (const auto& [key, pts] : series_) {
    Json list = Json::array();
    for (const auto& p : pts) list.push_back(pointJSON(p));
    series[key] = list;
  }
  Json doc = Json::object();
  doc["version"] = 1;
  doc["series"] = series;
  // Left out when there are none; Open reads a missing section as empty.
  if (!alerts_.empty()) {
    Json alerts = Json::object();
    for (const auto& [key, at] : alerts_) alerts[key] = at;
    doc["alerts"] = alerts;
  }
  return writeCompact(path_, doc, "保存余额历史失败:%w。请检查数据目录是否可写、磁盘是否已满");
}

Result<Recorded> Store::Record(std::string_view channel_id, std::string_view currency_in, double amount, Time at) {
  if (auto ok = ValidChannelID(channel_id); !ok) return Fail(ok.error());
  // " usd " becomes "USD", so spelling does not split a series. An empty code is allowed and gives
  // a key that ends in the bar.
  std::string currency = ToUpperASCII(TrimSpace(currency_in));
  if (currency.size() > 8 || Contains(currency, "|")) return Fail("币种代码非法:请检查取值表达式的币种符号");
  if (!usableAmount(amount)) return Fail("余额读数不是有效数字,已忽略:请检查取值表达式");
  std::lock_guard lock(mu_);
  Time now = this->now();
  // A missing or future time becomes now. A stored future point would make later readings look old
  // and be refused until the clock passed it.
  Time t = toSecond(!at.IsZero() && !at.After(now) ? at : now);
  std::string key = std::string(channel_id) + "|" + currency;
  // Must come before the insert: the new series starts empty, and the eviction would pick it
  // first.
  if (!series_.contains(key) && series_.size() >= kMaxSeries) evictOldestLocked();
  auto& pts = series_[key];
  bool was_empty = pts.empty();
  std::optional<Point> last;
  // A copy, because the merge below overwrites the last point while the write check still needs
  // the old one.
  if (!pts.empty()) last = pts.back();
  if (last && !t.After(last->At)) {
    return Recorded{false, std::nullopt};
  }
  bool merged = false;
  if (pts.size() >= 2) {
    const Point& before = pts[pts.size() - 2];
    // Three equal readings need only their two ends: with 5 at 10:00 and 10:10, a 5 at 10:20 moves
    // the second point to 10:20.
    bool flat = amount == last->Amount && last->Amount == before.Amount;
    // Falls within five minutes of the point before last share one point: after 10 at 10:00 and 9
    // at 10:02, an 8 at 10:04 replaces the 9. A reading at 10:05 starts a new point.
    bool small_fall = t - before.At < 5min && amount <= last->Amount && last->Amount <= before.Amount;
    if (flat || small_fall) {
      pts.back() = Point{t, amount};
      merged = true;
    }
  }
  if (!merged) pts.push_back(Point{t, amount});
  Time cutoff = now - kMaxAge;
  // Covers every series, so channels without new readings age out too. `pts` must not be used
  // after this loop, since a reading older than the cutoff can empty its series and erase it.
  for (auto it = series_.begin(); it != series_.end();) {
    auto& list = it->second;
    list.erase(list.begin(), std::lower_bound(list.begin(), list.end(), cutoff,
                                              [](const Point& p, const Time& c) { return p.At < c; }));
    if (list.size() > kMaxPoints) list.erase(list.begin(), list.end() - kMaxPoints);
    it = list.empty() ? series_.erase(it) : std::next(it);
  }
  // Only the time of the last point moved, by under a minute, so the file is left alone; the next
  // write carries the change.
  if (merged && !was_empty && amount == last->Amount && t - last->At < 60s) return Recorded{true, std::nullopt};
  auto written = flushLocked();
  return Recorded{true, written ? std::nullopt : std::optional<Error>(written.error())};
}

std::optional<Trend> Store::Trend(std::string_view channel_id) const {
  std::lock_guard lock(mu_);
  // The bar belongs to the prefix, or "relay:1" would also match "relay:10|USD".
  std::string prefix = std::string(channel_id) + "|";
  const std::pair<const std::string, std::vector<Point>>* best = nullptr;
  for (const auto& entry : series_) {
    if (!HasPrefix(entry.first, prefix) || entry.second.empty()) continue;
    // With several currencies the series read most recently wins; on a tie the first key stays.
    if (!best || entry.second.back().At > best->second.back().At) best = &entry;
  }
  if (!best) return std::nullopt;
  balancehist::Trend t = computeTrend(best->second, now());
  // Happens when the channel has no point within the trend window.
  if (!t.Latest) return std::nullopt;
  t.Currency = best->first.substr(prefix.size());
  return t;
}

// Clears both the series and the alerts, and tells the caller whether anything changed so that a
// needless write can be skipped.
bool Store::forgetLocked(std::string_view channel_id) {
  std::string prefix = std::string(channel_id) + "|";
  bool removed = false;
  for (auto it = series_.begin(); it != series_.end();) {
    if (HasPrefix(it->first, prefix)) {
      it = series_.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  for (auto it = alerts_.begin(); it != alerts_.end();) {
    if (HasPrefix(it->first, prefix)) {
      it = alerts_.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  return removed;
}

Result<void> Store::Forget(std::string_view channel_id) {
  std::lock_guard lock(mu_);
  if (!forgetLocked(channel_id)) return {};
  return flushLocked();
}

Pruned Store::Prune(const std::set<std::string, std::less<>>& keep) {
  std::lock_guard lock(mu_);
  // Ids are collected first because forgetLocked erases from the maps being walked. The set also
  // counts a channel once, however many currencies and alerts it has.
  std::set<std::string> gone;
  for (const auto& [key, pts] : series_) {
    if (key.find('|') != std::string::npos && !keep.contains(channelOf(key))) gone.insert(channelOf(key));
  }
  for (const auto& [key, at] : alerts_) {
    if (key.find('|') != std::string::npos && !keep.contains(channelOf(key))) gone.insert(channelOf(key));
  }
  if (gone.empty()) return {};
  for (const auto& id : gone) forgetLocked(id);
  Pruned out{static_cast<int>(gone.size()), std::nullopt};
  if (auto written = flushLocked(); !written) out.err = written.error();
  return out;
}

Time Store::alertSentAt(std::string_view channel_id, std::string_view kind) const {
  std::lock_guard lock(mu_);
  auto it = alerts_.find(std::string(channel_id) + "|" + std::string(kind));
  // A default time stands for "no alert recorded". Stored times are whole Unix seconds.
  return it == alerts_.end() ? Time() : Time::FromUnix(it->second);
}

Result<void> Store::markAlert(std::string_view channel_id, std::string_view kind, Time t) {
  std::lock_guard lock(mu_);
  alerts_[std::string(channel_id) + "|" + std::string(kind)] = t.Unix();
  // Trimming after the insert can drop the new entry itself if its time is the oldest in a full
  // class.
  trimAlertsLocked();
  return flushLocked();
}

Result<void> Store::clearAlert(std::string_view channel_id, std::string_view kind) {
  std::lock_guard lock(mu_);
  auto it = alerts_.find(std::string(channel_id) + "|" + std::string(kind));
  // Nothing to clear is a success and writes nothing.
  if (it == alerts_.end()) return {};
  alerts_.erase(it);
  return flushLocked();
}

}  // namespace deck::balancehist
