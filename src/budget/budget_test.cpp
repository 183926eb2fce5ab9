#include "budget/budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/testutil.h"
#include "pricing/pricing.h"

namespace deck::budget {
namespace {

// Wednesday 2026-12-16 10:00 UTC.
const Time kWed = Time::FromCivil(CivilTime{2026, 12, 16, 10, 0, 0, 0}, 0);

struct Fixture {
  Time now = kWed;
  metering::DailySummary today;
  int todayCalls = 0;
  std::vector<metering::Record> records;
  int srcCalls = 0;
  std::function<void(const Time&)> onAsk;
  std::unique_ptr<Guard> g;

  explicit Fixture(const std::string& path = "") {
    g = *New(path, [this] {
      todayCalls++;
      return today;
    });
    g->SetClock([this] { return now; }, [](const Time& t) { return t.UTC(); });
  }
  void withSource() {
    // The records of the day, summed per model and channel as the store's
    // running totals are (the fixture's days are UTC days).
    g->SetSpendSource([this](const Time& dayStart) {
      srcCalls++;
      if (onAsk) onAsk(dayStart);
      std::vector<SpendBucket> out;
      const Time end = dayStart + std::chrono::hours(24);
      for (const auto& r : records) {
        if (r.Timestamp < dayStart || !(r.Timestamp < end)) continue;
        if (r.TokensIn + r.TokensOut + r.CacheCreateTokens + r.CacheReadTokens <= 0) continue;
        auto it = std::find_if(out.begin(), out.end(),
                               [&](const SpendBucket& b) { return b.Model == r.Model && b.Channel == r.ServedBy; });
        if (it == out.end()) it = out.insert(out.end(), SpendBucket{.Model = r.Model, .Channel = r.ServedBy});
        it->Requests++;
        it->TokensIn += r.TokensIn;
        it->TokensOut += r.TokensOut;
        it->CacheCreate += r.CacheCreateTokens;
        it->CacheRead += r.CacheReadTokens;
      }
      return out;
    });
  }
  void enable(Config c) {
    c.Enabled = true;
    ASSERT_TRUE(g->SetConfig(c));
  }
};

metering::Record rec(const Time& at, int64_t in, const std::string& model = "gpt-4o") {
  metering::Record r;
  r.Model = model;
  r.TokensIn = in;
  r.Timestamp = at;
  return r;
}

double costOf(int64_t in) { return pricing::CostPriced("gpt-4o", "", in, 0, 0, 0).first; }

TEST(Guard, DisabledAllowsEverythingButStatusStillCounts) {
  Fixture f;
  f.today.TokensIn = 900;
  f.today.TokensOut = 200;
  Config c = f.g->GetConfig();
  c.Enabled = false;
  c.DailyTokens = 1000;
  ASSERT_TRUE(f.g->SetConfig(c));
  EXPECT_TRUE(f.g->CheckModel("gpt-4o").Allowed);
  auto st = f.g->Status();
  EXPECT_EQ(st.DailyUsed, 1100);
  EXPECT_EQ(st.DailyPct, 100);
  EXPECT_TRUE(st.HitDaily);
}

TEST(Guard, DailyCapAtExactlyTheCapRefuses) {
  Fixture f;
  f.today.TokensIn = 600;
  f.today.TokensOut = 400;
  f.enable(Config{.DailyTokens = 1000});
  auto v = f.g->CheckModel("");
  EXPECT_FALSE(v.Allowed);
  EXPECT_EQ(v.LimitKind, "daily");
  EXPECT_EQ(v.Reason, "daily token cap reached: 1000 / 1000");
  EXPECT_EQ(v.Used, 1000);
  EXPECT_EQ(v.Limit, 1000);
}

TEST(Guard, DailyTotalIsCachedAndRecordedUsageAddsOnTop) {
  Fixture f;
  f.today.TokensIn = 500;
  f.enable(Config{.DailyTokens = 1000});
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(f.g->Check().Allowed);
  EXPECT_EQ(f.todayCalls, 1);  // one read for the burst
  f.g->RecordUsage(300, 200);  // answered since the read
  auto v = f.g->Check();
  EXPECT_FALSE(v.Allowed);
  EXPECT_EQ(v.Reason, "daily token cap reached: 1000 / 1000");
  // After the cache time the store's own total is read afresh.
  f.today.TokensIn = 100;
  f.now = f.now + std::chrono::seconds(3);
  EXPECT_TRUE(f.g->Check().Allowed);
  EXPECT_EQ(f.todayCalls, 2);
}

TEST(Guard, SessionCapAndReset) {
  Fixture f;
  f.enable(Config{.SessionTokens = 100});
  f.g->RecordUsage(60, -5);
  EXPECT_TRUE(f.g->Check().Allowed);
  f.g->RecordUsage(20, 20);
  auto v = f.g->Check();
  EXPECT_EQ(v.LimitKind, "session");
  EXPECT_EQ(v.Reason, "session token cap reached: 100 / 100");
  f.now = f.now + std::chrono::hours(1);
  f.g->ResetSession();
  auto st = f.g->Status();
  EXPECT_EQ(st.SessionUsed, 0);
  EXPECT_EQ(st.SessionStart, f.now);
  EXPECT_TRUE(f.g->Check().Allowed);
}

TEST(Guard, MoneyWallAtLimitRefusesAndOneCentBelowPasses) {
  Fixture f;
  f.withSource();
  f.records.push_back(rec(kWed - std::chrono::hours(1), 1000000));
  const double spent = costOf(1000000);
  ASSERT_GT(spent, 0);
  f.enable(Config{.AmountDaily = spent});
  auto v = f.g->Check();
  EXPECT_FALSE(v.Allowed);
  EXPECT_EQ(v.LimitKind, "amount_daily");
  EXPECT_EQ(v.Currency, "USD");
  EXPECT_EQ(v.Reason, "今日估算花费已达金额预算 $2.50 / $2.50,12-17 0 点后自动恢复;也可在预算面板调高限额");
  f.enable(Config{.AmountDaily = spent + 0.01});
  EXPECT_TRUE(f.g->Check().Allowed);
}

TEST(Guard, WeekWallDecidesWhenDayPasses) {
  Fixture f;
  f.withSource();
  f.records.push_back(rec(kWed - std::chrono::hours(2), 1600000));  // $4 today
  f.enable(Config{.AmountDaily = 5, .AmountWeekly = 3});
  auto v = f.g->Check();
  EXPECT_FALSE(v.Allowed);
  EXPECT_EQ(v.LimitKind, "amount_weekly");
  EXPECT_DOUBLE_EQ(v.UsedAmount, 4);
  EXPECT_EQ(v.Reason, "本周估算花费已达金额预算 $4.00 / $3.00,12-21 0 点后自动恢复;也可在预算面板调高限额");
}

TEST(Guard, EarlierDaysOfWeekAndMonthCount) {
  Fixture f;
  f.withSource();
  // Monday of this week and the 1st of the month (a Tuesday); the Sunday
  // before Monday belongs to last week.
  f.records.push_back(rec(Time::FromCivil(CivilTime{2026, 12, 14, 9, 0, 0, 0}, 0), 400000));
  f.records.push_back(rec(Time::FromCivil(CivilTime{2026, 12, 13, 23, 0, 0, 0}, 0), 400000));
  f.records.push_back(rec(Time::FromCivil(CivilTime{2026, 11, 30, 23, 0, 0, 0}, 0), 400000));
  f.records.push_back(rec(kWed, 0));  // no tokens: neither a request nor spend
  f.enable(Config{.AmountDaily = 100, .AmountWeekly = 100, .AmountMonthly = 100});
  auto st = f.g->Status();
  ASSERT_EQ(st.Amount.Windows.size(), 3u);
  EXPECT_EQ(st.Amount.Windows[0].Requests, 0);
  EXPECT_EQ(st.Amount.Windows[1].Requests, 1);
  EXPECT_DOUBLE_EQ(st.Amount.Windows[1].Used, 1.0);
  EXPECT_EQ(st.Amount.Windows[2].Requests, 2);
  EXPECT_EQ(st.Amount.Windows[1].Start, Time::FromCivil(CivilTime{2026, 12, 14}, 0));
  EXPECT_EQ(st.Amount.Windows[2].Reset, Time::FromCivil(CivilTime{2027, 1, 1}, 0));
}

TEST(Guard, SpendCacheHoldsThreeSecondsUnlessPricesChange) {
  Fixture f;
  f.withSource();
  f.enable(Config{.AmountDaily = 100});
  f.g->Check();
  const int first = f.srcCalls;
  f.g->Check();
  EXPECT_EQ(f.srcCalls, first);
  f.now = f.now + std::chrono::seconds(3);
  f.g->Check();
  EXPECT_GT(f.srcCalls, first);
}

// The spend source reads a day from its file the first time it is asked for
// a day up to the one it opened on (the metering store keeps it after, and a
// later day has no file yet). No check reads one itself: the earlier days of
// the windows are read by the guard's own thread as soon as money walls are
// set, and the check waits for that.
TEST(Guard, ChecksReadNoDayFileThemselves) {
  Fixture f;
  f.withSource();
  const auto checker = std::this_thread::get_id();
  const Time opened = Time::FromCivil(CivilTime{2026, 12, 16}, 0);
  std::set<Time> read;
  int readByChecks = 0, readByGuard = 0;
  f.onAsk = [&](const Time& day) {
    if (opened < day || !read.insert(day).second) return;
    ++(std::this_thread::get_id() == checker ? readByChecks : readByGuard);
  };
  f.records.push_back(rec(Time::FromCivil(CivilTime{2026, 12, 1, 9, 0, 0, 0}, 0), 400000));  // $1 this month
  f.records.push_back(rec(Time::FromCivil(CivilTime{2026, 12, 14, 9, 0, 0, 0}, 0), 400000));  // $1 this week
  f.enable(Config{.AmountWeekly = 100, .AmountMonthly = 2});
  auto v = f.g->Check();
  EXPECT_FALSE(v.Allowed);
  EXPECT_EQ(v.LimitKind, "amount_monthly");
  EXPECT_DOUBLE_EQ(v.UsedAmount, 2);
  EXPECT_EQ(readByGuard, 16);  // the 1st to the 16th
  for (auto step : {std::chrono::seconds(3), std::chrono::seconds(300), std::chrono::seconds(24 * 3600)}) {
    f.now = f.now + step;
    EXPECT_FALSE(f.g->Check().Allowed);
  }
  EXPECT_EQ(readByChecks, 0);
}

TEST(Guard, UnpricedPolicy) {
  Fixture f;
  f.withSource();
  const std::string model = "no-such-model-xyz";
  // No money limit: neither walls nor the policy apply.
  f.enable(Config{.UnpricedPolicy = "block"});
  auto v = f.g->CheckModel(model);
  EXPECT_TRUE(v.Allowed);
  EXPECT_EQ(v.Warning, "");
  f.enable(Config{.AmountMonthly = 10, .UnpricedPolicy = " BLOCK "});
  v = f.g->CheckModel(model);
  EXPECT_FALSE(v.Allowed);
  EXPECT_EQ(v.LimitKind, "unpriced");
  EXPECT_EQ(v.Reason, "模型 \"no-such-model-xyz\" 还没有单价,金额预算无法计入它的花费;请在「计价」里为它设置单价,或把未定价策略改为仅提醒");
  f.enable(Config{.AmountMonthly = 10});
  v = f.g->CheckModel(model);
  EXPECT_TRUE(v.Allowed);
  EXPECT_EQ(v.Warning, "模型 \"no-such-model-xyz\" 还没有单价,它的花费未计入金额预算;请在「计价」里补上单价");
  EXPECT_TRUE(f.g->CheckModel("gpt-4o").Warning.empty());
}

TEST(Guard, SetConfigClamps) {
  struct Case {
    int pct;
    int want;
  };
  for (auto c : {Case{150, 80}, Case{-5, 80}, Case{0, 0}, Case{55, 55}}) {
    Fixture f;
    ASSERT_TRUE(f.g->SetConfig(Config{.SoftWarnPct = c.pct}));
    EXPECT_EQ(f.g->GetConfig().SoftWarnPct, c.want) << c.pct;
  }
  struct Cur {
    const char* in;
    const char* want;
  };
  for (auto c : {Cur{" usd ", ""}, Cur{"USD", ""}, Cur{" cny", "CNY"}, Cur{"eur", ""}}) {
    Fixture f;
    ASSERT_TRUE(f.g->SetConfig(Config{.AmountCurrency = c.in}));
    EXPECT_EQ(f.g->GetConfig().AmountCurrency, c.want) << c.in;
  }
  Fixture f;
  ASSERT_TRUE(f.g->SetConfig(Config{.DailyTokens = -3, .AmountDaily = -1, .AmountWeekly = NAN}));
  EXPECT_EQ(f.g->GetConfig().DailyTokens, 0);
  EXPECT_EQ(f.g->GetConfig().AmountDaily, 0);
  EXPECT_EQ(f.g->GetConfig().AmountWeekly, 0);
}

TEST(Guard, SoftWarnZeroNeverWarns) {
  Fixture f;
  f.today.TokensIn = 990;
  f.enable(Config{.DailyTokens = 1000, .SoftWarnPct = 0});
  EXPECT_FALSE(f.g->Status().WarnDaily);
  f.enable(Config{.DailyTokens = 1000, .SoftWarnPct = 80});
  EXPECT_TRUE(f.g->Status().WarnDaily);
}

TEST(WindowBounds, WeekBeginsMonday) {
  auto sun = windowBounds(Time::FromCivil(CivilTime{2026, 12, 20, 15, 0, 0, 0}, 0));
  EXPECT_EQ(sun.weekStart, Time::FromCivil(CivilTime{2026, 12, 14}, 0));
  auto mon = windowBounds(Time::FromCivil(CivilTime{2026, 12, 21, 0, 0, 1, 0}, 0));
  EXPECT_EQ(mon.weekStart, Time::FromCivil(CivilTime{2026, 12, 21}, 0));
  EXPECT_EQ(mon.weekReset, Time::FromCivil(CivilTime{2026, 12, 28}, 0));
  auto shifted = windowBounds(Time::FromCivil(CivilTime{2026, 12, 31, 23, 30, 0, 0}, 8 * 3600));
  EXPECT_EQ(shifted.dayStart, Time::FromCivil(CivilTime{2026, 12, 31}, 8 * 3600));
  EXPECT_EQ(shifted.monthReset, Time::FromCivil(CivilTime{2027, 1, 1}, 8 * 3600));
}

TEST(File, SavedAndReadBackWithBak) {
  testutil::TempDir dir;
  const std::string path = dir.path() + "/budget.json";
  {
    Fixture f(path);
    ASSERT_TRUE(f.g->SetConfig(Config{.Enabled = true, .DailyTokens = 7, .AmountDaily = 2.5}));
    ASSERT_TRUE(f.g->SetConfig(Config{.Enabled = true, .DailyTokens = 9, .AmountDaily = 2.5}));
  }
  EXPECT_EQ(*ReadFile(path),
            "{\n  \"enabled\": true,\n  \"dailyTokens\": 9,\n  \"sessionTokens\": 0,\n  \"softWarnPct\": 80,\n"
            "  \"amountDaily\": 2.5\n}");
  Fixture again(path);
  EXPECT_EQ(again.g->GetConfig().DailyTokens, 9);
}

TEST(File, MissingSoftWarnReadsZero) {
  testutil::TempDir dir;
  const std::string path = dir.path() + "/budget.json";
  ASSERT_TRUE(atomicfile::WriteFile(path, R"({"enabled":true,"dailyTokens":5})", 0644));
  Fixture f(path);
  EXPECT_EQ(f.g->GetConfig().SoftWarnPct, 0);
  EXPECT_TRUE(f.g->GetConfig().Enabled);
}

TEST(File, DamagedFileUsesLastGoodCopyWithWarning) {
  testutil::TempDir dir;
  const std::string path = dir.path() + "/budget.json";
  {
    Fixture f(path);
    ASSERT_TRUE(f.g->SetConfig(Config{.Enabled = true, .DailyTokens = 7}));
    ASSERT_TRUE(f.g->SetConfig(Config{.Enabled = true, .DailyTokens = 8}));
  }
  ASSERT_TRUE(atomicfile::WriteFile(path, "{\"enabled\": tru", 0644));
  std::vector<std::string> warnings;
  auto g = *New(path, nullptr, [&](const std::string& w) { warnings.push_back(w); });
  EXPECT_TRUE(g->GetConfig().Enabled);
  EXPECT_EQ(g->GetConfig().DailyTokens, 7);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("last good copy"), std::string::npos);

  // Damaged with no copy at all: defaults, and still a warning.
  const std::string lone = dir.path() + "/lone.json";
  ASSERT_TRUE(atomicfile::WriteFile(lone, "not json", 0644));
  warnings.clear();
  auto g2 = *New(lone, nullptr, [&](const std::string& w) { warnings.push_back(w); });
  EXPECT_FALSE(g2->GetConfig().Enabled);
  EXPECT_EQ(warnings.size(), 1u);
}

TEST(Json, VerdictLeavesOutEmpty) {
  EXPECT_EQ(ToJSON(Verdict{.Allowed = true}).dump(), R"({"allowed":true})");
}

}  // namespace
}  // namespace deck::budget
