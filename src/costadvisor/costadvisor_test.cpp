#include "costadvisor/costadvisor.h"

#include <gtest/gtest.h>

namespace deck::costadvisor {
namespace {

metering::Record R(std::string model, int status, int64_t in, int64_t out, int64_t read = 0, int64_t write = 0) {
  metering::Record r;
  r.Model = std::move(model);
  r.StatusCode = status;
  r.TokensIn = in;
  r.TokensOut = out;
  r.CacheReadTokens = read;
  r.CacheCreateTokens = write;
  return r;
}

std::vector<metering::Record> N(int n, const metering::Record& r) { return std::vector<metering::Record>(n, r); }

const Time kNow = Time::FromUnix(1'800'000'000);

TEST(CostAdvisorTest, NoRecordsIsFineWithTheNoTrafficText) {
  auto rep = Analyze({}, 0, kNow);
  EXPECT_EQ(rep.Days, 30);
  ASSERT_EQ(rep.Findings.size(), 1u);
  EXPECT_EQ(rep.Findings[0].Kind, "fine");
  EXPECT_EQ(rep.Findings[0].Detail, "这段时间没有经过网关的请求,接入网关后这里才有数据。");
  EXPECT_EQ(rep.Findings[0].DetailEn, "No requests went through the gateway in this period; the advice starts once they do.");
  EXPECT_EQ(rep.TotalUSD, 0);
}

TEST(CostAdvisorTest, SmallTasksOnAPremiumModel) {
  auto rep = Analyze(N(30, R("claude-opus-4-5", 200, 3000, 800)), 7, kNow);
  ASSERT_FALSE(rep.Findings.empty());
  const auto& f = rep.Findings[0];
  EXPECT_EQ(f.Kind, "small_on_premium");
  EXPECT_EQ(f.Alternative, "claude-sonnet-5-5");
  EXPECT_NEAR(f.SavingsUSD, 0.63, 1e-9);
  EXPECT_NEAR(rep.TotalUSD, 1.05, 1e-9);
  EXPECT_EQ(f.Title, "30 次小任务用了 claude-opus-4-5");
  EXPECT_EQ(f.TitleEn, "30 small tasks ran on claude-opus-4-5");

  EXPECT_EQ(Analyze(N(20, R("claude-opus-4-5", 200, 3000, 800)), 7, kNow).Findings[0].Kind, "fine");
  EXPECT_EQ(Analyze(N(30, R("claude-opus-4-5", 200, 3000, 1501)), 7, kNow).Findings[0].Kind, "fine");
}

TEST(CostAdvisorTest, LowCacheUseOnlyWhereCachingIsActive) {
  auto rep = Analyze(N(25, R("claude-sonnet-4-5", 200, 36000, 10, 4000)), 7, kNow);
  ASSERT_EQ(rep.Findings[0].Kind, "low_cache");
  EXPECT_NEAR(rep.Findings[0].SavingsUSD, 1.215, 1e-9);
  EXPECT_EQ(rep.Findings[0].Title, "claude-sonnet-4-5 的缓存命中只有 10%");
  EXPECT_EQ(Analyze(N(25, R("claude-sonnet-4-5", 200, 40000, 10)), 7, kNow).Findings[0].Kind, "fine");
}

TEST(CostAdvisorTest, ErrorsAndHugeContexts) {
  auto errs = N(4, R("m", 429, 0, 0));
  auto five = N(4, R("m", 502, 0, 0));
  errs.insert(errs.end(), five.begin(), five.end());
  EXPECT_EQ(Analyze(errs, 1, kNow).Findings[0].Kind, "fine");
  errs.push_back(R("m", 429, 0, 0));
  auto rep = Analyze(errs, 1, kNow);
  EXPECT_EQ(rep.Findings[0].Kind, "rate_limits");
  EXPECT_EQ(rep.Findings[0].Title, "9 次被限流或上游出错");
  EXPECT_EQ(rep.Findings[0].TitleEn, "9 requests were rate-limited or hit upstream errors");
  EXPECT_EQ(rep.Requests, 0);

  auto big = Analyze({R("claude-sonnet-4-5", 200, 150000, 1), R("claude-sonnet-4-5", 200, 149999, 1),
                      R("claude-sonnet-4-5", 404, 999999, 1)},
                     1, kNow);
  EXPECT_EQ(big.Requests, 2);
  ASSERT_EQ(big.Findings[0].Kind, "huge_context");
  EXPECT_EQ(big.Findings[0].Count, 1);
}

}  // namespace
}  // namespace deck::costadvisor
