#include "balancehist/history.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/testutil.h"

namespace deck::balancehist {
namespace {

using namespace std::chrono_literals;

const Time kStart = Time::FromUnix(1767225600);  // 2026-01-01T00:00:00Z

std::string slurp(const std::string& path) {
  auto got = ReadFile(path);
  return got ? *got : "<missing>";
}

struct Fixture {
  // Memory-only stores serve the tests that record thousands of readings.
  explicit Fixture(bool on_disk = true) : path(on_disk ? dir.path() + "/balance-history.json" : "") {}
  testutil::TempDir dir;
  std::string path;
  FakeClock clock{kStart};
  std::shared_ptr<Store> store = open();

  std::shared_ptr<Store> open() {
    return Open(path, [this] { return clock.Now(); });
  }
  // Records at the clock's time after moving it to kStart + at.
  Recorded at(std::chrono::nanoseconds offset, double amount, std::string id = "relay:a",
              std::string currency = "CNY") {
    clock.Set(kStart + offset);
    auto got = store->Record(id, currency, amount, Time());
    EXPECT_TRUE(got) << (got ? "" : got.error().message());
    return got ? *got : Recorded{};
  }
  std::vector<double> amounts(std::string key = "relay:a|CNY") {
    std::vector<double> out;
    for (const auto& p : store->pointsOf(key)) out.push_back(p.Amount);
    return out;
  }
};

TEST(Record, FlatStretchesAndSmallFallsCollapse) {
  Fixture f;
  f.at(0min, 100);
  f.at(10min, 100);
  f.at(20min, 100);
  auto pts = f.store->pointsOf("relay:a|CNY");
  ASSERT_EQ(pts.size(), 2u);
  EXPECT_EQ(pts[0], (Point{kStart, 100}));
  EXPECT_EQ(pts[1], (Point{kStart + 20min, 100}));

  Fixture g;
  g.at(0min, 100);
  g.at(1min, 99);
  g.at(2min, 98);
  EXPECT_EQ(g.amounts(), (std::vector<double>{100, 98}));
  g.at(7min, 97);
  EXPECT_EQ(g.amounts(), (std::vector<double>{100, 98, 97}));
  g.at(8min, 99);  // a rise is never merged
  EXPECT_EQ(g.amounts(), (std::vector<double>{100, 98, 97, 99}));
}

TEST(Record, TimesAreNeverOutOfOrder) {
  Fixture f;
  f.at(10min, 100);
  std::string before = slurp(f.path);
  auto same = f.store->Record("relay:a", "CNY", 50, kStart + 10min);
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->stored);
  auto earlier = f.store->Record("relay:a", "CNY", 50, kStart);
  EXPECT_FALSE(earlier->stored);
  EXPECT_EQ(slurp(f.path), before);
  f.clock.Set(kStart + 20min);
  auto future = f.store->Record("relay:a", "CNY", 80, kStart + 48h);
  ASSERT_TRUE(future->stored);
  EXPECT_EQ(f.store->pointsOf("relay:a|CNY").back(), (Point{kStart + 20min, 80}));
  // A given time in the past is kept, truncated to the second.
  f.clock.Set(kStart + 1h);
  f.store->Record("relay:a", "CNY", 70, kStart + 30min + 900ms);
  EXPECT_EQ(f.store->pointsOf("relay:a|CNY").back(), (Point{kStart + 30min, 70}));
}

TEST(Record, RejectsBadInputWithItsMessage) {
  Fixture f;
  struct C {
    std::string id, currency;
    double amount;
    std::string want;
  };
  const std::vector<C> cases = {
      {"relay:a", "ABCDEFGHI", 1, "币种代码非法:请检查取值表达式的币种符号"},
      {"relay:a", "A|B", 1, "币种代码非法:请检查取值表达式的币种符号"},
      {"relay:a", "CNY", NAN, "余额读数不是有效数字,已忽略:请检查取值表达式"},
      {"relay:a", "CNY", INFINITY, "余额读数不是有效数字,已忽略:请检查取值表达式"},
      {"relay:a", "CNY", 1.5e12, "余额读数不是有效数字,已忽略:请检查取值表达式"},
      {"", "CNY", 1, "渠道 ID 为空:请重新选择渠道后重试"},
      {"a|b", "CNY", 1, "渠道 ID 含有非法字符:请重新选择渠道后重试"},
  };
  for (const auto& c : cases) {
    auto got = f.store->Record(c.id, c.currency, c.amount, Time());
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
  EXPECT_EQ(f.store->SeriesCount(), 0u);
  ASSERT_TRUE(f.store->Record("relay:a", " usd ", -1e12, Time()));
  EXPECT_EQ(f.store->pointsOf("relay:a|USD").size(), 1u);
  ASSERT_TRUE(f.store->Record("relay:a", "", 1, Time()));
  EXPECT_EQ(f.store->pointsOf("relay:a|").size(), 1u);
}

TEST(Record, SeriesCapAndAgeLimit) {
  Fixture f(false);
  for (int i = 0; i < 128; ++i) f.at(std::chrono::minutes(i), 1, "relay:" + std::to_string(i));
  EXPECT_EQ(f.store->SeriesCount(), 128u);
  f.at(200min, 1, "relay:new");
  EXPECT_EQ(f.store->SeriesCount(), 128u);
  EXPECT_TRUE(f.store->pointsOf("relay:0|CNY").empty());
  EXPECT_FALSE(f.store->pointsOf("relay:1|CNY").empty());

  Fixture g;
  g.at(0h, 5, "relay:old");
  g.at(24h * 46, 7, "relay:other");
  EXPECT_TRUE(g.store->pointsOf("relay:old|CNY").empty());
  EXPECT_EQ(g.store->SeriesCount(), 1u);
}

TEST(Record, RepeatsWithinAMinuteAreNotWritten) {
  Fixture f;
  f.at(0min, 100);
  f.at(10min, 100);
  std::string before = slurp(f.path);
  auto quick = f.at(10min + 30s, 100);
  EXPECT_TRUE(quick.stored);
  EXPECT_EQ(slurp(f.path), before);
  EXPECT_EQ(f.store->pointsOf("relay:a|CNY").back().At, kStart + 10min + 30s);
  f.at(12min, 100);
  EXPECT_NE(slurp(f.path), before);
}

TEST(File, CompactVersionedAndSetAsideWhenDamaged) {
  Fixture f;
  f.at(0min, 12.5);
  ASSERT_TRUE(f.store->markAlert("relay:a", "low", kStart));
  EXPECT_EQ(slurp(f.path),
            R"({"version":1,"series":{"relay:a|CNY":[{"at":"2026-01-01T00:00:00Z","amount":12.5}]},)"
            R"("alerts":{"relay:a|low":1767225600}})");
  EXPECT_EQ(std::filesystem::status(f.path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto again = f.open();
  EXPECT_EQ(again->pointsOf("relay:a|CNY").size(), 1u);
  EXPECT_EQ(again->alertSentAt("relay:a", "low"), kStart);

  for (std::string bad : {std::string("{"), std::string(R"({"version":2})"),
                          std::string(R"({"series":{"relay:a|CNY":[{"at":"yesterday","amount":1}]}})")}) {
    SCOPED_TRACE(bad);
    std::ofstream(f.path) << bad;
    auto s = f.open();
    EXPECT_EQ(s->LoadErr(), "余额历史文件无法解析,已改名为 balance-history.json.corrupt 保留,曲线从空白重新累积");
    EXPECT_EQ(s->SeriesCount(), 0u);
    EXPECT_EQ(slurp(f.path + ".corrupt"), bad);
    EXPECT_FALSE(std::filesystem::exists(f.path));
  }
}

TEST(File, CleanedOnOpen) {
  Fixture f;
  f.clock.Set(kStart + 24h * 50);
  std::ofstream(f.path) << R"({"series":{"nobar":[{"at":"2026-02-19T00:00:00Z","amount":1}],)"
                           R"("relay:a|CNY":[{"at":"2026-01-01T00:00:00Z","amount":1},)"
                           R"({"at":"2026-02-18T00:00:00Z","amount":2},{"at":"2026-02-18T00:00:00Z","amount":3},)"
                           R"({"at":"2026-02-18T07:00:00+08:00","amount":4},{"at":"2026-02-19T01:00:00Z","amount":2e12}]},)"
                           R"("alerts":{"relay:a|low":1766275200,"relay:a|runway":1771200000}})";
  auto s = f.open();
  EXPECT_EQ(s->LoadErr(), "");
  EXPECT_EQ(s->SeriesCount(), 1u);
  auto pts = s->pointsOf("relay:a|CNY");
  ASSERT_EQ(pts.size(), 1u);  // too old, repeated time, earlier time, too large
  EXPECT_EQ(pts[0].Amount, 2);
  EXPECT_TRUE(s->alertSentAt("relay:a", "low").IsZero());  // older than 60 days
  EXPECT_EQ(s->alertSentAt("relay:a", "runway"), Time::FromUnix(1771200000));
}

TEST(File, UnreadableFileIsNeverReplaced) {
  Fixture f;
  ASSERT_EQ(::symlink(f.path.c_str(), f.path.c_str()), 0);
  auto s = f.open();
  std::string err = s->LoadErr();
  EXPECT_TRUE(err.starts_with("读取余额历史失败:")) << err;
  EXPECT_TRUE(err.ends_with("。曲线暂时从空白开始;检查数据目录权限后重启可恢复"));
  auto got = s->Record("relay:a", "CNY", 5, Time());
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->stored);
  ASSERT_TRUE(got->err);
  EXPECT_EQ(got->err->message(), err);
  EXPECT_EQ(s->pointsOf("relay:a|CNY").size(), 1u);  // kept in memory all the same
  auto marked = s->markAlert("relay:a", "low", kStart);
  ASSERT_FALSE(marked);
  EXPECT_EQ(marked.error().message(), err);
  EXPECT_TRUE(std::filesystem::is_symlink(f.path));
}

TEST(Trend, PicksTheSeriesWithTheNewestPoint) {
  Fixture f;
  f.at(0h, 10, "relay:a", "CNY");
  f.at(1h, 3, "relay:a", "USD");
  auto t = f.store->Trend("relay:a");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Currency, "USD");
  EXPECT_EQ(t->Latest, (Point{kStart + 1h, 3}));
  EXPECT_FALSE(f.store->Trend("relay:b"));
  f.clock.Set(kStart + 24h * 15);
  EXPECT_FALSE(f.store->Trend("relay:a"));  // nothing in the last 14 days
}

TEST(Trend, SpikesAreRemovedButRealDropsKept) {
  Fixture f;
  f.at(0h, 100);
  f.at(1h, 50);
  f.at(2h, 100);
  auto t = f.store->Trend("relay:a");
  ASSERT_TRUE(t);
  ASSERT_EQ(t->Points.size(), 2u);
  EXPECT_EQ(t->Points[1].At, kStart + 2h);

  Fixture g;
  g.at(0h, 100);
  g.at(1h, 50);
  g.at(2h, 52);
  EXPECT_EQ(g.store->Trend("relay:a")->Points.size(), 3u);
}

TEST(Trend, TopUpStartsANewFit) {
  Fixture f;
  f.at(0h, 10);
  f.at(2h, 9);
  f.at(4h, 30);
  f.at(6h, 29);
  f.at(8h, 28);
  auto t = f.store->Trend("relay:a");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->ToppedUpAt, kStart + 4h);
  EXPECT_EQ(t->FitFrom, kStart + 4h);
  EXPECT_DOUBLE_EQ(t->FitStart, 30);
  EXPECT_DOUBLE_EQ(t->PerDay, 12);
}

TEST(Trend, LinearFitAndRunOut) {
  Fixture f;
  for (int d = 0; d < 4; ++d) f.at(24h * d, 10 - d);
  f.clock.Set(kStart + 24h * 4);
  auto t = f.store->Trend("relay:a");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->FitFrom, kStart);
  EXPECT_DOUBLE_EQ(t->FitStart, 10);
  EXPECT_DOUBLE_EQ(t->PerDay, 1);
  EXPECT_DOUBLE_EQ(t->FitNow, 6);
  ASSERT_TRUE(t->DaysLeft);
  EXPECT_DOUBLE_EQ(*t->DaysLeft, 6);
  EXPECT_EQ(t->RunsOut, kStart + 24h * 10);
  auto j = ToJSON(*t);
  EXPECT_EQ(j["daysLeft"], 6);
  EXPECT_EQ(j["runsOut"], "2026-01-11T00:00:00Z");

  // The line already below zero: run-out is now, and DaysLeft 0 is still reported.
  Fixture steep;
  steep.at(0h, 10);
  steep.at(1h, 8);
  steep.at(2h, 6);
  steep.clock.Set(kStart + 6h);
  t = steep.store->Trend("relay:a");
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->DaysLeft);
  EXPECT_EQ(*t->DaysLeft, 0);
  EXPECT_EQ(t->RunsOut, kStart + 6h);
  EXPECT_EQ(ToJSON(*t)["daysLeft"], 0);
}

TEST(Trend, NoForecastForRisingOrSlowBalances) {
  Fixture rising;
  for (int h = 0; h < 3; ++h) rising.at(std::chrono::hours(h), 10 + 0.001 * h);
  auto t = rising.store->Trend("relay:a");
  ASSERT_TRUE(t);
  EXPECT_LT(t->PerDay, 0);
  EXPECT_FALSE(t->RunsOut);
  EXPECT_FALSE(t->DaysLeft);

  Fixture slow;
  for (int d = 0; d < 3; ++d) slow.at(24h * d, 1000 - 0.5 * d);
  t = slow.store->Trend("relay:a");
  ASSERT_TRUE(t);
  EXPECT_DOUBLE_EQ(t->PerDay, 0.5);
  EXPECT_FALSE(t->RunsOut);  // some 2000 days away
  EXPECT_FALSE(t->DaysLeft);
}

TEST(Trend, TooFewPointsGiveNoFit) {
  Fixture two;
  two.at(0h, 10);
  two.at(5h, 9);
  auto t = two.store->Trend("relay:a");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Points.size(), 2u);
  EXPECT_FALSE(t->FitFrom);
  EXPECT_EQ(t->PerDay, 0);

  Fixture close;
  close.at(0min, 10);
  close.at(30min, 9);
  close.at(59min, 8);
  t = close.store->Trend("relay:a");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Points.size(), 3u);
  EXPECT_FALSE(t->FitFrom);
  EXPECT_FALSE(ToJSON(*t).contains("perDay"));
}

TEST(Trend, CurveIsThinnedTo240Points) {
  Fixture f(false);
  for (int i = 0; i < 300; ++i) f.at(std::chrono::minutes(10 * i), (i % 2) ? 100 : 101);
  auto t = f.store->Trend("relay:a");
  ASSERT_TRUE(t);
  ASSERT_EQ(t->Points.size(), 240u);
  EXPECT_EQ(t->Points.front().At, kStart);
  EXPECT_EQ(t->Points.back().At, kStart + std::chrono::minutes(2990));
}

TEST(Forget, LeavesChannelsWithALongerIDAlone) {
  Fixture f;
  f.at(0min, 1, "relay:a");
  f.at(1min, 1, "relay:ab");
  ASSERT_TRUE(f.store->markAlert("relay:a", "low", kStart));
  ASSERT_TRUE(f.store->markAlert("relay:ab", "low", kStart));
  ASSERT_TRUE(f.store->Forget("relay:a"));
  EXPECT_TRUE(f.store->pointsOf("relay:a|CNY").empty());
  EXPECT_TRUE(f.store->alertSentAt("relay:a", "low").IsZero());
  EXPECT_EQ(f.store->pointsOf("relay:ab|CNY").size(), 1u);
  EXPECT_FALSE(f.store->alertSentAt("relay:ab", "low").IsZero());

  ASSERT_TRUE(f.store->markAlert("custom:z", "waste:5h", kStart));
  auto pruned = f.store->Prune({"relay:keep"});
  EXPECT_FALSE(pruned.err);
  EXPECT_EQ(pruned.removed, 2);
  EXPECT_EQ(f.store->SeriesCount(), 0u);
  EXPECT_EQ(f.store->Prune({}).removed, 0);
  EXPECT_EQ(slurp(f.path), R"({"version":1,"series":{}})");
}

TEST(Alerts, EachClassKeepsItsNewest256) {
  Fixture f(false);
  for (int i = 0; i < 260; ++i) {
    ASSERT_TRUE(f.store->markAlert("relay:" + std::to_string(i), "low", kStart + std::chrono::seconds(i)));
    ASSERT_TRUE(f.store->markAlert("relay:w", "waste:" + std::to_string(i), kStart + std::chrono::seconds(i)));
  }
  EXPECT_TRUE(f.store->alertSentAt("relay:3", "low").IsZero());
  EXPECT_FALSE(f.store->alertSentAt("relay:4", "low").IsZero());
  EXPECT_TRUE(f.store->alertSentAt("relay:w", "waste:3").IsZero());
  EXPECT_FALSE(f.store->alertSentAt("relay:w", "waste:4").IsZero());
  ASSERT_TRUE(f.store->clearAlert("relay:4", "low"));
  EXPECT_TRUE(f.store->alertSentAt("relay:4", "low").IsZero());
}

}  // namespace
}  // namespace deck::balancehist
