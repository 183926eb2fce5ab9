#include "routine/digest.h"

#include <gtest/gtest.h>

#include "base/testutil.h"

namespace deck::routine {
namespace {

using metering::DailySummary;
using metering::ModelSummary;

std::vector<DailySummary> week(int calls_each, double cost_each, int start_day) {
  std::vector<DailySummary> out;
  for (int i = 0; i < 7; ++i) {
    out.push_back({.Date = "2026-03-" + std::string(start_day + i < 10 ? "0" : "") + std::to_string(start_day + i),
                   .TotalCalls = calls_each, .CostUSD = cost_each});
  }
  return out;
}

TEST(Digest, Helpers) {
  struct {
    int64_t n;
    const char* want;
  } tokens[] = {{999, "999"}, {1500, "1.5k"}, {999999, "1000.0k"}, {2500000, "2.5M"}, {0, "0"}};
  for (auto c : tokens) EXPECT_EQ(fmtTokens(c.n), c.want);
  struct {
    double cur, prev;
    const char* want;
  } pct[] = {{100, 80, "↑ 25%"}, {80, 100, "↓ 20%"}, {100, 100, "持平"}, {100.4, 100, "持平"},
             {0, 0, "持平"},     {5, 0, "上期为 0"}};
  for (auto c : pct) EXPECT_EQ(pctChange(c.cur, c.prev), c.want) << c.cur << " " << c.prev;
}

TEST(Digest, QuietWeekAfterABusyOne) {
  testutil::ScopedTZ tz("UTC");
  auto days = week(0, 0, 1);
  days.front().TotalCalls = 12;
  days.front().CostUSD = 0.34;
  auto quiet = week(0, 0, 8);
  days.insert(days.end(), quiet.begin(), quiet.end());
  Digest d = BuildDigest(days, {}, 7, *ParseRFC3339("2026-03-14T20:00:00Z"));
  EXPECT_EQ(d.Title, "近一周用量摘要(03-14)");
  EXPECT_EQ(d.Body, "近一周没有经过网关的请求。上期有 12 次,花费 $0.34。");
  EXPECT_EQ(d.Calls, 0);
  EXPECT_EQ(d.CostUSD, 0);
}

TEST(Digest, FullBody) {
  testutil::ScopedTZ tz("UTC");
  auto days = week(10, 0.5, 1);
  auto cur = week(10, 1.0, 8);
  cur[2].CostUSD = 3.0;  // 03-10 is the busiest
  cur[4].CostUSD = 3.0;  // equal later day loses
  cur[0].TokensIn = 1500;
  cur[1].TokensOut = 2500000;
  cur[3].CacheHits = 4;
  days.insert(days.end(), cur.begin(), cur.end());
  std::vector<ModelSummary> models = {{"m1", 30, 0, 0, 5.0}, {"m2", 20, 0, 0, 3.0}, {"m3", 10, 0, 0, 1.0},
                                      {"m4", 5, 0, 0, 0.5},  {"m5", 5, 0, 0, 0.5}};
  Digest d = BuildDigest(days, models, 7, *ParseRFC3339("2026-03-14T20:00:00Z"));
  EXPECT_EQ(d.Body,
            "请求 70 次(持平),花费 $11.00(↑ 214%)。\n"
            "输入 1.5k tokens,输出 2.5M tokens,缓存命中 4 次。\n"
            "用得最多:m1 30 次 $5.00;m2 20 次 $3.00;m3 10 次 $1.00。\n"
            "最忙的一天是 2026-03-10:10 次,$3.00(占 27%)。");
  EXPECT_EQ(d.Calls, 70);
  EXPECT_DOUBLE_EQ(d.CostUSD, 11.0);
}

// Refused requests are told apart, and a model row without a name is no row.
TEST(Digest, BlockedApartAndNoNamelessModel) {
  testutil::ScopedTZ tz("UTC");
  Time now = *ParseRFC3339("2026-03-01T10:00:00Z");
  std::vector<DailySummary> day = {{.Date = "2026-03-01", .TotalCalls = 3, .Blocked = 2, .CostUSD = 1}};
  std::vector<ModelSummary> models = {{"", 9, 0, 0, 0}, {"m1", 3, 0, 0, 1.0}};
  EXPECT_EQ(BuildDigest(day, models, 1, now).Body,
            "请求 3 次(上期为 0),花费 $1.00(上期为 0)。\n输入 0 tokens,输出 0 tokens。\n"
            "另有 2 次被预算或 DLP 拦截,未发往上游。\n用得最多:m1 3 次 $1.00。");
  std::vector<DailySummary> refused = {{.Date = "2026-03-01", .Blocked = 4}};
  EXPECT_EQ(BuildDigest(refused, {}, 1, now).Body, "今天没有发往上游的请求,4 次被预算或 DLP 拦截。");
}

TEST(Digest, InEnglish) {
  testutil::ScopedTZ tz("UTC");
  Time now = *ParseRFC3339("2026-03-01T10:00:00Z");
  std::vector<DailySummary> day = {{.Date = "2026-03-01", .TotalCalls = 3, .Blocked = 1, .TokensIn = 1500, .CostUSD = 1}};
  Digest d = BuildDigest(day, {{"", 1, 0, 0, 0}, {"m1", 3, 0, 0, 1.0}}, 7, now, "en");
  EXPECT_EQ(d.Title, "Past week usage digest (03-01)");
  EXPECT_EQ(d.Body,
            "3 requests (none before), $1.00 spent (none before).\n1.5k tokens in, 0 tokens out.\n"
            "1 more were blocked by a budget or DLP rule and not sent upstream.\nMost used: m1 3× $1.00.");
  EXPECT_EQ(BuildDigest({}, {}, 1, now, "en").Body, "Today: no requests went through the gateway.");
  std::vector<DailySummary> one = {{.Date = "2026-03-01", .TotalCalls = 1, .CostUSD = 0.5}};
  EXPECT_EQ(BuildDigest(one, {}, 1, now, "en").Body, "1 request (none before), $0.50 spent (none before).\n0 tokens in, 0 tokens out.");
}

TEST(Digest, OneDayAndOddPeriods) {
  testutil::ScopedTZ tz("UTC");
  Time now = *ParseRFC3339("2026-03-01T10:00:00Z");
  std::vector<DailySummary> two = {{.Date = "2026-02-28", .TotalCalls = 2, .CostUSD = 1},
                                   {.Date = "2026-03-01", .TotalCalls = 4, .TokensIn = 10, .CostUSD = 1}};
  Digest d = BuildDigest(two, {}, 0, now);
  EXPECT_EQ(d.Title, "今天用量摘要(03-01)");
  EXPECT_EQ(d.Body, "请求 4 次(↑ 100%),花费 $1.00(持平)。\n输入 10 tokens,输出 0 tokens。");
  EXPECT_EQ(BuildDigest({}, {}, 30, now).Title, "近 30 天用量摘要(03-01)");
  EXPECT_EQ(BuildDigest({}, {}, 3, now).Body, "近 3 天没有经过网关的请求。");
  // A period without cost has no busiest day.
  std::vector<DailySummary> free = {{.Date = "a", .TotalCalls = 1}, {.Date = "b", .TotalCalls = 1}};
  EXPECT_EQ(BuildDigest(free, {}, 2, now).Body, "请求 2 次(上期为 0),花费 $0.00(持平)。\n输入 0 tokens,输出 0 tokens。");
}

}  // namespace
}  // namespace deck::routine
