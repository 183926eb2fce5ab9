#include "subusage/subusage.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/files.h"
#include "base/fmt.h"
#include "base/testutil.h"

namespace deck::subusage {
namespace {

using namespace std::chrono_literals;

Time At(const char* rfc) { return *ParseRFC3339(rfc); }

std::string Line(const char* ts, int64_t in, int64_t out, const std::string& msg = "", const std::string& req = "",
                 const char* type = "assistant") {
  std::string ids;
  if (!req.empty()) ids += Sprintf(R"("requestId":"%s",)", req);
  std::string msgID = msg.empty() ? "" : Sprintf(R"("id":"%s",)", msg);
  return Sprintf(
      R"({"type":"%s",%s"timestamp":"%s","message":{%s"model":"claude-sonnet-4-5","usage":{"input_tokens":%d,"output_tokens":%d}}})",
      type, ids, ts, msgID, in, out) +
         "\n";
}

class SubUsageTest : public ::testing::Test {
 protected:
  void Write(const std::string& rel, const std::string& text) {
    std::string path = JoinPath(dir_.path(), rel);
    auto slash = path.rfind('/');
    ASSERT_TRUE(MkdirAll(path.substr(0, slash), 0755));
    std::ofstream(path) << text;
  }
  testutil::TempDir dir_{"subusage"};
};

TEST_F(SubUsageTest, FixtureFolderGivesActiveWindowHistoryAndProjection) {
  // One window 09:00-14:00 (09:40, 10:15) and one from 14:00 (14:39 and a
  // subagent line). A lower-case-only extension is read; ".JSONL" is not.
  Write("proj-a/s1.jsonl", Line("2026-03-02T09:40:00Z", 100, 0) + Line("2026-03-02T10:15:00Z", 200, 0) +
                               "not json\n" + Line("2026-03-02T14:39:00Z", 1000, 0, "m1", "r1"));
  Write("proj-a/sess/subagents/agent.jsonl", Line("2026-03-02T14:45:00Z", 0, 500, "m1", "r1") +
                                                 Line("2026-03-02T14:50:00Z", 0, 0) +
                                                 Line("2026-03-02T14:50:00Z", 9, 0, "", "", "user"));
  Write("proj-b/old.JSONL", Line("2026-03-02T14:40:00Z", 77777, 0));
  Write("proj-b/eight-days.jsonl", Line("2026-02-22T08:00:00Z", 5, 0));

  auto r = generateFrom(dir_.path(), 123, At("2026-03-02T14:59:00Z"));
  EXPECT_EQ(r.ScannedFiles, 3);
  EXPECT_EQ(r.ManualLimitTokens, 123);
  ASSERT_TRUE(r.Active);
  EXPECT_EQ(r.Active->Start, At("2026-03-02T14:00:00Z"));
  EXPECT_EQ(r.Active->End, At("2026-03-02T19:00:00Z"));
  // m1|r1 counted once, as the larger line (1000 > 500), at the first time.
  EXPECT_EQ(r.Active->TotalTokens, 1000);
  EXPECT_EQ(r.Active->MessageCount, 1);
  ASSERT_EQ(r.History.size(), 1u);
  EXPECT_EQ(r.History[0].Start, At("2026-03-02T09:00:00Z"));
  EXPECT_EQ(r.History[0].TotalTokens, 300);
  EXPECT_EQ(r.History[0].ByModel.at("claude-sonnet-4-5"), 300);
  EXPECT_EQ(r.BaselineP90Tokens, 300);
  // 1000 tokens in the last 30 minutes (14:29-14:59), 241 minutes left.
  EXPECT_DOUBLE_EQ(r.BurnRateTokensPerMin, 1000.0 / 30);
  EXPECT_EQ(r.ProjectedWindowTotal, static_cast<int64_t>(1000 + 1000.0 / 30 * 241));

  auto json = ToJSON(r);
  EXPECT_EQ(json["active"]["start"], "2026-03-02T14:00:00Z");
  EXPECT_TRUE(ToJSON(generateFrom(JoinPath(dir_.path(), "missing"), 0, At("2026-03-02T14:59:00Z")))["history"].is_null());
}

TEST_F(SubUsageTest, AMessageAtTheWindowEndOpensTheNext) {
  std::vector<usageEntry> es(2);
  es[0].timestamp = At("2026-03-02T09:05:00Z");
  es[0].input = 1;
  es[1].timestamp = At("2026-03-02T14:00:00Z");
  es[1].input = 1;
  auto ws = bucketIntoWindows(es);
  ASSERT_EQ(ws.size(), 2u);
  EXPECT_EQ(ws[1].Start, At("2026-03-02T14:00:00Z"));
}

TEST_F(SubUsageTest, BurnRateEarlyInTheWindowProjectsToItsEnd) {
  Write("p/s.jsonl", Line("2026-03-02T09:00:00Z", 5000, 0));
  auto r = generateFrom(dir_.path(), 0, At("2026-03-02T09:10:00Z"));
  EXPECT_DOUBLE_EQ(r.BurnRateTokensPerMin, 500);
  EXPECT_EQ(r.ProjectedWindowTotal, 150000);
}

TEST_F(SubUsageTest, P90IndexesTheSortedTotals) {
  auto windows = [](int n) {
    std::vector<WindowUsage> ws(n);
    for (int i = 0; i < n; ++i) ws[i].TotalTokens = (i * 7) % n + 1;  // a shuffle of 1..n
    return ws;
  };
  EXPECT_EQ(p90TotalTokens(windows(10)), 10);
  EXPECT_EQ(p90TotalTokens(windows(20)), 19);
  EXPECT_EQ(p90TotalTokens(windows(5)), 5);
  EXPECT_EQ(p90TotalTokens({}), 0);
}

}  // namespace
}  // namespace deck::subusage
