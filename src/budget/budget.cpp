#include "budget/budget.h"

#include <cmath>
#include <future>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "pricing/pricing.h"

namespace deck::budget {

using Json = nlohmann::ordered_json;

nlohmann::ordered_json ToJSON(const Config& c) {
  Json j{{"enabled", c.Enabled}, {"dailyTokens", c.DailyTokens}, {"sessionTokens", c.SessionTokens},
         {"softWarnPct", c.SoftWarnPct}};
  if (c.AmountDaily != 0) j["amountDaily"] = c.AmountDaily;
  if (c.AmountWeekly != 0) j["amountWeekly"] = c.AmountWeekly;
  if (c.AmountMonthly != 0) j["amountMonthly"] = c.AmountMonthly;
  if (!c.AmountCurrency.empty()) j["amountCurrency"] = c.AmountCurrency;
  if (!c.UnpricedPolicy.empty()) j["unpricedPolicy"] = c.UnpricedPolicy;
  return j;
}

namespace {

// A key missing from the file reads as zero; a key of the wrong type makes
// the whole file unusable, as a typed decode would.
Result<void> take(const Json& j, const char* key, bool* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_boolean()) return Fail(Errorf("budget: %s is not a boolean", key));
  *out = it->get<bool>();
  return {};
}
template <class T>
Result<void> takeNum(const Json& j, const char* key, T* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_number()) return Fail(Errorf("budget: %s is not a number", key));
  if constexpr (std::is_integral_v<T>) {
    if (it->is_number_float()) return Fail(Errorf("budget: %s is not an integer", key));
  }
  *out = it->get<T>();
  return {};
}
Result<void> takeStr(const Json& j, const char* key, std::string* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(Errorf("budget: %s is not a string", key));
  *out = it->get<std::string>();
  return {};
}

}  // namespace

Result<Config> ConfigFromJSON(std::string_view data) {
  auto parsed = json::Unmarshal(data);
  if (!parsed) return Fail(parsed.error());
  const Json& j = *parsed;
  if (!j.is_object()) return Fail(Error("budget: not a JSON object"));
  Config c;
  c.SoftWarnPct = 0;
  Result<void> r;
  if (!(r = take(j, "enabled", &c.Enabled))) return Fail(r.error());
  if (!(r = takeNum(j, "dailyTokens", &c.DailyTokens))) return Fail(r.error());
  if (!(r = takeNum(j, "sessionTokens", &c.SessionTokens))) return Fail(r.error());
  if (!(r = takeNum(j, "softWarnPct", &c.SoftWarnPct))) return Fail(r.error());
  if (!(r = takeNum(j, "amountDaily", &c.AmountDaily))) return Fail(r.error());
  if (!(r = takeNum(j, "amountWeekly", &c.AmountWeekly))) return Fail(r.error());
  if (!(r = takeNum(j, "amountMonthly", &c.AmountMonthly))) return Fail(r.error());
  if (!(r = takeStr(j, "amountCurrency", &c.AmountCurrency))) return Fail(r.error());
  if (!(r = takeStr(j, "unpricedPolicy", &c.UnpricedPolicy))) return Fail(r.error());
  return c;
}

nlohmann::ordered_json ToJSON(const Verdict& v) {
  Json j{{"allowed", v.Allowed}};
  if (!v.Reason.empty()) j["reason"] = v.Reason;
  if (!v.LimitKind.empty()) j["limitKind"] = v.LimitKind;
  if (v.Used != 0) j["used"] = v.Used;
  if (v.Limit != 0) j["limit"] = v.Limit;
  if (v.UsedAmount != 0) j["usedAmount"] = v.UsedAmount;
  if (v.LimitAmount != 0) j["limitAmount"] = v.LimitAmount;
  if (!v.Currency.empty()) j["currency"] = v.Currency;
  if (!v.Warning.empty()) j["warning"] = v.Warning;
  return j;
}

nlohmann::ordered_json ToJSON(const Status& s) {
  Json windows = Json::array();
  for (const auto& w : s.Amount.Windows) {
    windows.push_back(Json{{"kind", w.Kind},
                           {"limit", w.Limit},
                           {"used", w.Used},
                           {"pct", w.Pct},
                           {"hit", w.Hit},
                           {"warn", w.Warn},
                           {"start", FormatRFC3339Nano(w.Start)},
                           {"reset", FormatRFC3339Nano(w.Reset)},
                           {"requests", w.Requests},
                           {"unpricedRequests", w.UnpricedRequests}});
  }
  Json amount{{"available", s.Amount.Available},       {"hasLimit", s.Amount.HasLimit},
              {"currency", s.Amount.Currency},         {"policy", s.Amount.Policy},
              {"windows", windows},                    {"unpricedRequests", s.Amount.UnpricedRequests},
              {"unpricedTokens", s.Amount.UnpricedTokens}};
  return Json{{"enabled", s.Enabled},
              {"dailyTokens", s.DailyTokens},
              {"sessionTokens", s.SessionTokens},
              {"dailyUsed", s.DailyUsed},
              {"sessionUsed", s.SessionUsed},
              {"dailyPct", s.DailyPct},
              {"sessionPct", s.SessionPct},
              {"sessionStart", FormatRFC3339Nano(s.SessionStart)},
              {"softWarnPct", s.SoftWarnPct},
              {"hitDaily", s.HitDaily},
              {"hitSession", s.HitSession},
              {"warnDaily", s.WarnDaily},
              {"warnSession", s.WarnSession},
              {"amount", amount}};
}

namespace {

// Midnight of the civil date c in the zone of `like` (re-read at the
// result's own instant so a daylight-saving change between the two moments
// still lands on 00:00).
Time midnight(CivilTime c, const Time& like) {
  c.hour = c.minute = c.second = 0;
  c.nanosecond = 0;
  Time t = Time::FromCivil(c, like.Offset());
  if (like.Local().Offset() == like.Offset()) {
    // `like` is shown in the machine's zone: follow its offset at t.
    const int32_t off = t.Local().Offset();
    if (off != like.Offset()) t = Time::FromCivil(c, off);
    return t.Local();
  }
  return t.WithOffset(like.Offset());
}

int weekdayOf(const CivilTime& c) {
  const int64_t days = Time::FromCivil(CivilTime{c.year, c.month, c.day, 12, 0, 0, 0}, 0).Unix() / 86400;
  return static_cast<int>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
}

bool usableConfig(std::string_view data) { return ConfigFromJSON(data).has_value(); }

std::string symbolOf(const std::string& currency) { return currency == "CNY" ? "¥" : "$"; }

}  // namespace

windowBoundsT windowBounds(const Time& now) {
  const CivilTime c = now.Civil();
  windowBoundsT b;
  b.dayStart = midnight(c, now);
  b.dayReset = midnight(CivilTime{c.year, c.month, c.day + 1}, now);
  const int back = (weekdayOf(c) + 6) % 7;
  b.weekStart = midnight(CivilTime{c.year, c.month, c.day - back}, now);
  b.weekReset = midnight(CivilTime{c.year, c.month, c.day - back + 7}, now);
  b.monthStart = midnight(CivilTime{c.year, c.month, 1}, now);
  b.monthReset = midnight(CivilTime{c.year, c.month + 1, 1}, now);
  return b;
}

void foldBuckets(const std::vector<SpendBucket>& buckets, const Time& day, const Time& dayStart, const Time& weekStart,
                 const Time& monthStart, windowSpend* today, windowSpend* week, windowSpend* month) {
  for (const auto& k : buckets) {
    if (k.Requests <= 0) continue;
    double cost = 0;
    bool priced = false;
    if (!k.Model.empty()) {
      std::tie(cost, priced) =
          pricing::CostPriced(k.Model, k.Channel, k.TokensIn, k.TokensOut, k.CacheCreate, k.CacheRead);
    }
    const int64_t total = k.TokensIn + k.TokensOut + k.CacheCreate + k.CacheRead;
    auto add = [&](windowSpend* w, const Time& start) {
      if (w == nullptr || day < start) return;
      w->Requests += k.Requests;
      if (priced) {
        w->CostUSD += cost;
      } else {
        w->UnpricedRequests += k.Requests;
        w->UnpricedTokens += total;
      }
    };
    add(month, monthStart);
    add(week, weekStart);
    add(today, dayStart);
  }
}

Result<std::unique_ptr<Guard>> New(const std::string& path, TodayFn today, Guard::WarnFn warn) {
  std::unique_ptr<Guard> g(new Guard());
  g->cfgPath_ = path;
  g->today_ = std::move(today);
  g->sessionStart_ = g->clock();
  if (path.empty()) return g;
  auto raw = ReadFile(path);
  if (!raw) return g;  // missing or unreadable: the defaults, as on a first start
  if (auto c = ConfigFromJSON(*raw)) {
    g->cfg_ = *c;
    return g;
  }
  // A damaged file falls back to its last good copy; the user is told either
  // way rather than finding the budget silently off.
  auto good = atomicfile::FallbackLastGood(path, std::string_view(*raw), usableConfig);
  if (good) {
    if (auto c = ConfigFromJSON(*good)) g->cfg_ = *c;
    if (warn) warn(Sprintf("budget: %s is damaged; using its last good copy", path));
  } else if (warn) {
    warn(Sprintf("budget: %s is damaged and has no usable backup; budget checks are off until it is saved again: %v",
                 path, good.error()));
  }
  return g;
}

void Guard::SetClock(NowFn now, ZoneFn zone) {
  nowFn_ = std::move(now);
  loc_ = std::move(zone);
  std::unique_lock lock(mu_);
  sessionStart_ = clock();
}

Time Guard::clock() const {
  const Time now = nowFn_ ? nowFn_() : Now();
  return loc_ ? loc_(now) : now.Local();
}

Config Guard::GetConfig() const {
  std::shared_lock lock(mu_);
  return cfg_;
}

Result<void> Guard::SetConfig(Config c) {
  if (c.DailyTokens < 0) c.DailyTokens = 0;
  if (c.SessionTokens < 0) c.SessionTokens = 0;
  if (c.SoftWarnPct < 0 || c.SoftWarnPct > 100) c.SoftWarnPct = 80;
  for (double* a : {&c.AmountDaily, &c.AmountWeekly, &c.AmountMonthly}) {
    if (!std::isfinite(*a) || *a < 0) *a = 0;
  }
  c.AmountCurrency = ToUpperASCII(TrimSpace(c.AmountCurrency));
  if (c.AmountCurrency != "CNY") c.AmountCurrency.clear();
  c.UnpricedPolicy = ToLowerASCII(TrimSpace(c.UnpricedPolicy));
  if (c.UnpricedPolicy != "block") c.UnpricedPolicy.clear();
  {
    std::unique_lock lock(mu_);
    cfg_ = c;
  }
  invalidateSpend();
  primeWhenWanted();
  if (cfgPath_.empty()) return {};
  // The last good file is kept as ".bak", so a torn or damaged save never
  // turns the budget off at the next start.
  return atomicfile::WriteWithBak(cfgPath_, json::Marshal(ToJSON(c)), 0600, usableConfig);
}

void Guard::ResetSession() {
  std::unique_lock lock(mu_);
  sessionUsed_.store(0);
  sessionStart_ = clock();
}

void Guard::RecordUsage(int64_t input, int64_t output) {
  const int64_t add = std::max<int64_t>(input, 0) + std::max<int64_t>(output, 0);
  {
    std::unique_lock lock(mu_);
    sessionUsed_.fetch_add(add);
  }
  std::lock_guard lock(todayMu_);
  if (todayValid_) todaySince_ += add;
}

// Today's input plus output tokens: one read of the metering totals per few
// seconds, with the tokens answered since added on top, so a burst of
// requests does not rescan today's records for every check.
int64_t Guard::todayUsed() {
  if (!today_) return 0;
  const Time now = clock();
  const Time day = windowBounds(now).dayStart;
  std::lock_guard lock(todayMu_);
  if (!todayValid_ || todayDay_ != day || now < todayAt_ || now - todayAt_ >= kTodayCacheTTL) {
    const auto s = today_();
    todayBase_ = s.TokensIn + s.TokensOut;
    todaySince_ = 0;
    todayAt_ = now;
    todayDay_ = day;
    todayValid_ = true;
  }
  return todayBase_ + todaySince_;
}

void Guard::SetSpendSource(SpendSource src) {
  {
    std::lock_guard lock(spendMu_);
    spendSrc_ = std::move(src);
    spend_ = {};
    hist_ = {};
  }
  primeWhenWanted();
}

bool Guard::HasSpendSource() const {
  std::lock_guard lock(spendMu_);
  return static_cast<bool>(spendSrc_);
}

void Guard::primeWhenWanted() {
  const Config c = GetConfig();
  if (!c.Enabled || !(c.AmountDaily > 0 || c.AmountWeekly > 0 || c.AmountMonthly > 0) || !HasSpendSource()) return;
  std::lock_guard once(primeMu_);
  if (primer_.joinable()) return;
  // The thread holds the lock before this returns, so a check made right
  // after waits for the read rather than making it itself.
  std::promise<void> locked;
  auto ready = locked.get_future();
  primer_ = std::jthread([this, &locked] {
    std::unique_lock lock(spendMu_);
    locked.set_value();
    spendNowLocked(nullptr);
  });
  ready.wait();
}

void Guard::invalidateSpend() {
  std::lock_guard lock(spendMu_);
  spend_ = {};
  hist_ = {};
}

bool Guard::spendNow(spendCache* out) {
  std::lock_guard lock(spendMu_);
  return spendNowLocked(out);
}

bool Guard::spendNowLocked(spendCache* out) {
  const Time now = clock();
  if (!spendSrc_) return false;
  const windowBoundsT b = windowBounds(now);
  const uint64_t gen = pricing::Generation();
  if (spend_.valid && spend_.dayStart == b.dayStart && spend_.gen == gen && !(now < spend_.at) &&
      now - spend_.at < kSpendCacheTTL) {
    if (out) *out = spend_;
    return true;
  }
  if (!hist_.valid || hist_.dayStart != b.dayStart || hist_.gen != gen || now < hist_.at ||
      now - hist_.at >= kHistCacheTTL) {
    hist_ = {};
    hist_.valid = true;
    hist_.at = now;
    hist_.dayStart = b.dayStart;
    hist_.gen = gen;
    // The earlier days of the week and the month, one midnight after another.
    const Time histStart = std::min(b.weekStart, b.monthStart);
    const CivilTime first = histStart.Civil();
    for (int k = 0;; ++k) {
      const Time day = midnight(CivilTime{first.year, first.month, first.day + k}, histStart);
      if (!(day < b.dayStart)) break;
      foldBuckets(spendSrc_(day), day, b.dayStart, b.weekStart, b.monthStart, nullptr, &hist_.week, &hist_.month);
    }
  }
  spendCache s;
  foldBuckets(spendSrc_(b.dayStart), b.dayStart, b.dayStart, b.weekStart, b.monthStart, &s.day, &s.week, &s.month);
  auto addInto = [](windowSpend& to, const windowSpend& from) {
    to.CostUSD += from.CostUSD;
    to.Requests += from.Requests;
    to.UnpricedRequests += from.UnpricedRequests;
    to.UnpricedTokens += from.UnpricedTokens;
  };
  addInto(s.week, hist_.week);
  addInto(s.month, hist_.month);
  s.valid = true;
  s.gen = gen;
  s.at = now;
  s.dayStart = b.dayStart;
  s.dayRst = b.dayReset;
  s.weekRst = b.weekReset;
  s.monthRst = b.monthReset;
  spend_ = s;
  if (out) *out = s;
  return true;
}

Verdict Guard::CheckModel(const std::string& model) {
  const Config c = GetConfig();
  if (!c.Enabled) return Verdict{.Allowed = true};
  if (c.DailyTokens > 0 && today_) {
    const int64_t used = todayUsed();
    if (used >= c.DailyTokens) {
      return Verdict{.Allowed = false,
                     .Reason = Sprintf("daily token cap reached: %d / %d", used, c.DailyTokens),
                     .LimitKind = "daily",
                     .Used = used,
                     .Limit = c.DailyTokens};
    }
  }
  if (c.SessionTokens > 0) {
    int64_t used = 0;
    {
      std::unique_lock lock(mu_);
      used = sessionUsed_.load();
    }
    if (used >= c.SessionTokens) {
      return Verdict{.Allowed = false,
                     .Reason = Sprintf("session token cap reached: %d / %d", used, c.SessionTokens),
                     .LimitKind = "session",
                     .Used = used,
                     .Limit = c.SessionTokens};
    }
  }
  return checkAmount(c, model);
}

Verdict Guard::checkAmount(const Config& c, const std::string& model) {
  if (!(c.AmountDaily > 0 || c.AmountWeekly > 0 || c.AmountMonthly > 0)) return Verdict{.Allowed = true};
  const std::string currency = c.AmountCurrency == "CNY" ? "CNY" : "USD";
  spendCache s;
  if (spendNow(&s)) {
    struct W {
      double limit;
      const windowSpend* spend;
      const char* kind;
      const char* label;
      Time reset;
    };
    const W windows[] = {{c.AmountDaily, &s.day, "amount_daily", "今日", s.dayRst},
                         {c.AmountWeekly, &s.week, "amount_weekly", "本周", s.weekRst},
                         {c.AmountMonthly, &s.month, "amount_monthly", "本月", s.monthRst}};
    const std::string sym = symbolOf(currency);
    for (const auto& w : windows) {
      if (!(w.limit > 0)) continue;
      const double used = pricing::FromUSD(currency, w.spend->CostUSD);
      if (used >= w.limit) {
        const CivilTime r = w.reset.Civil();
        return Verdict{
            .Allowed = false,
            .Reason = Sprintf("%s估算花费已达金额预算 %s / %s,%s 0 点后自动恢复;也可在预算面板调高限额", w.label,
                              Sprintf("%s%.2f", sym, used), Sprintf("%s%.2f", sym, w.limit),
                              Sprintf("%02d-%02d", r.month, r.day)),
            .LimitKind = w.kind,
            .UsedAmount = used,
            .LimitAmount = w.limit,
            .Currency = currency};
      }
    }
  }
  if (model.empty() || pricing::ModelPriced(model)) return Verdict{.Allowed = true};
  if (c.UnpricedPolicy == "block") {
    return Verdict{.Allowed = false,
                   .Reason = Sprintf("模型 %q 还没有单价,金额预算无法计入它的花费;请在「计价」里为它设置单价,或把未定价策略改为仅提醒",
                                     model),
                   .LimitKind = "unpriced",
                   .Currency = currency};
  }
  return Verdict{.Allowed = true,
                 .Warning = Sprintf("模型 %q 还没有单价,它的花费未计入金额预算;请在「计价」里补上单价", model)};
}

AmountStatus Guard::amountStatus(const Config& c) {
  AmountStatus a;
  a.Currency = c.AmountCurrency == "CNY" ? "CNY" : "USD";
  a.Policy = c.UnpricedPolicy == "block" ? "block" : "warn";
  a.HasLimit = c.AmountDaily > 0 || c.AmountWeekly > 0 || c.AmountMonthly > 0;
  spendCache s;
  if (!spendNow(&s)) return a;
  a.Available = true;
  const windowBoundsT b = windowBounds(clock());
  struct W {
    const char* kind;
    double limit;
    const windowSpend* spend;
    Time start, reset;
  };
  const W windows[] = {{"daily", c.AmountDaily, &s.day, b.dayStart, s.dayRst},
                       {"weekly", c.AmountWeekly, &s.week, b.weekStart, s.weekRst},
                       {"monthly", c.AmountMonthly, &s.month, b.monthStart, s.monthRst}};
  for (const auto& w : windows) {
    AmountWindow out;
    out.Kind = w.kind;
    out.Limit = w.limit;
    out.Used = pricing::FromUSD(a.Currency, w.spend->CostUSD);
    out.Start = w.start;
    out.Reset = w.reset;
    out.Requests = w.spend->Requests;
    out.UnpricedRequests = w.spend->UnpricedRequests;
    if (w.limit > 0) {
      double pct = 100.0 * out.Used / w.limit;
      pct = std::clamp(pct, 0.0, 100.0);
      out.Pct = static_cast<int>(pct);
      out.Hit = out.Used >= w.limit;
      out.Warn = !out.Hit && c.SoftWarnPct >= 1 && out.Pct >= c.SoftWarnPct;
    }
    a.Windows.push_back(out);
  }
  a.UnpricedRequests = s.month.UnpricedRequests;
  a.UnpricedTokens = s.month.UnpricedTokens;
  return a;
}

budget::Status Guard::Status() {
  const Config c = GetConfig();
  budget::Status st;
  {
    std::shared_lock lock(mu_);
    st.SessionStart = sessionStart_;
  }
  st.SessionUsed = sessionUsed_.load();
  st.Enabled = c.Enabled;
  st.DailyTokens = c.DailyTokens;
  st.SessionTokens = c.SessionTokens;
  st.SoftWarnPct = c.SoftWarnPct;
  st.DailyUsed = today_ ? todayUsed() : 0;
  auto fill = [&](int64_t used, int64_t cap, int64_t* pct, bool* hit, bool* warn) {
    if (cap <= 0) return;
    *pct = std::clamp<int64_t>(used * 100 / cap, 0, 100);
    *hit = used >= cap;
    *warn = !*hit && c.SoftWarnPct > 0 && *pct >= c.SoftWarnPct;
  };
  fill(st.DailyUsed, c.DailyTokens, &st.DailyPct, &st.HitDaily, &st.WarnDaily);
  fill(st.SessionUsed, c.SessionTokens, &st.SessionPct, &st.HitSession, &st.WarnSession);
  st.Amount = amountStatus(c);
  return st;
}

}  // namespace deck::budget
