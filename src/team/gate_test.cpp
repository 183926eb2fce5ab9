// The balance gate: each channel's verdict and reason, the report's worst
// reason, what is stored, the captain's confirmation, the balance history and
// the runway notices.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "team/test_engine.h"

namespace deck::team {
namespace {

using testing::TeamFixture;

teamapi::Balance reading(bool supported, bool ok, double amount, std::string cur, std::string err = "") {
  teamapi::Balance b;
  b.Supported = supported;
  b.OK = ok;
  b.Amount = amount;
  b.Currency = std::move(cur);
  b.Err = std::move(err);
  return b;
}

TEST(ChannelVerdict, CodesAndReasons) {
  struct Case {
    std::string what;
    bool testOK;
    std::string testErr;
    bool engineReady;
    teamapi::Balance bal;
    bool acked;
    int code;
    std::string reason;
    bool needsAck, below;
  };
  const std::vector<Case> cases = {
      {"CNY at the minimum", true, "", true, reading(true, true, 5.00, "CNY"), false, 0, "", false, false},
      {"CNY below", true, "", true, reading(true, true, 4.99, "CNY"), false, 3,
       "余额 ¥4.99 低于分享阈值 ¥5.00。下一步:充值后点「重新检查」。", false, true},
      {"USD below the dollar minimum", true, "", true, reading(true, true, 0.5, "USD"), false, 3,
       "余额 $0.50 低于分享阈值 $1.00。下一步:充值后点「重新检查」。", false, true},
      {"below with the provider's note", true, "", true, reading(true, true, 0, "USD", "欠费"), false, 3,
       "欠费。下一步:充值或处理账号问题后点「重新检查」。", false, true},
      {"another currency never meets", true, "", true, reading(true, true, 100, "EUR"), false, 3,
       "余额 $100.00 低于分享阈值 $1.00。下一步:充值后点「重新检查」。", false, true},
      {"unusable even when confirmed", true, "", true, reading(true, true, 50, "CNY", "账号不可用:已封禁。"), true, 3,
       "账号不可用:已封禁。处理好后点「重新检查」。", false, true},
      {"unlimited not confirmed", true, "", true, reading(true, true, 0, "USD", "额度无上限,无法判断真实余额"), false, 4,
       "中转站显示额度无上限,查不到真实余额。下一步:到中转站控制台确认账户真实余额后,点「我确认有余额」。", true, false},
      {"unlimited confirmed", true, "", true, reading(true, true, 0, "USD", "额度无上限,无法判断真实余额"), true, 0, "", true, false},
      {"not supported", true, "", true, reading(false, false, 0, ""), false, 4,
       "这个厂商不支持查询余额。下一步:确认账号里有余额后点「我确认有余额」。", true, false},
      {"query failed", true, "", true, reading(true, false, 0, "", "超时"), false, 4,
       "余额查询失败:超时。下一步:确认账号里有余额后点「我确认有余额」。", true, false},
      {"confirmed passes", true, "", true, reading(false, false, 0, ""), true, 0, "", true, false},
      {"test failed", false, "渠道测试没通过:401", true, reading(true, true, 9, "CNY"), false, 2,
       "真实调用失败:渠道测试没通过:401。下一步:检查 key 是否有效、账号是否欠费,或换一个渠道。", false, false},
      {"engine down", false, "队伍引擎还没准备好", false, reading(true, true, 9, "CNY"), false, 2,
       "队伍引擎没在运行,无法做真实调用。下一步:先在「队伍引擎」里启动引擎,再点「重新检查」。", false, false},
  };
  for (const auto& c : cases) {
    teamapi::ChannelGate g;
    g.TestOK = c.testOK;
    g.TestErr = c.testErr;
    g.Balance = c.bal;
    EXPECT_EQ(channelVerdict(g, false, c.engineReady, c.acked, 5, 1), c.code) << c.what;
    EXPECT_EQ(g.Reason, c.reason) << c.what;
    EXPECT_EQ(g.Pass, c.code == 0) << c.what;
    EXPECT_EQ(g.NeedsAck, c.needsAck) << c.what;
    EXPECT_EQ(g.BelowThreshold, c.below) << c.what;
  }
  teamapi::ChannelGate gone;
  gone.TestOK = true;
  EXPECT_EQ(channelVerdict(gone, true, true, true, 5, 1), 1);
  EXPECT_EQ(gone.Reason, "在 Deck 里已被删除或改名。下一步:在「共享渠道」里重新勾选。");
  EXPECT_EQ(money("cny", 3), "¥3.00");
  EXPECT_EQ(threshold("USD", 5, 2), "$2.00");
}

class Gate : public TeamFixture {
 protected:
  void SetUp() override {
    TeamFixture::SetUp();
    candidates_ = {cand("custom:a", "http://127.0.0.1:9", "ka", {"m1"}, "A"), cand("custom:b", "http://127.0.0.1:8", "kb", {"m2"}, "B"),
                   cand("custom:c", "http://127.0.0.1:7", "kc", {"m3"}, "C")};
  }
};

TEST_F(Gate, NoSharedChannelFailsAndIsSaved) {
  auto none = svc_->RunGate(Context());
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNoTeam()));
  makeTeam();
  auto r = svc_->RunGate(Context());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->Pass);
  EXPECT_EQ(r->Reason, "还没有共享任何渠道。下一步:在「共享渠道」里勾选至少一个可共享的渠道。");
  EXPECT_EQ(Json(*r)["channels"].dump(), "[]");
  ASSERT_TRUE(svc_->teamSnapshot()->LastGate);
  EXPECT_EQ(svc_->teamSnapshot()->LastGate->Reason, r->Reason);
}

TEST_F(Gate, WorstReasonWinsAndEverythingIsStored) {
  makeTeam();
  kinds_["http://127.0.0.1:9"] = "deepseek";
  kinds_["http://127.0.0.1:8"] = "deepseek";
  BalanceResult low;
  low.Supported = low.OK = true;
  low.Balance = 4.99;
  low.Currency = "CNY";
  balances_["http://127.0.0.1:9"] = low;
  BalanceResult rich = low;
  rich.Balance = 80;
  balances_["http://127.0.0.1:8"] = rich;
  ASSERT_TRUE(svc_->SetSharedChannels(Context(), {"custom:a", "custom:b", "custom:c"}));
  engine_->tests[2] = Fail(Error("渠道测试没通过:bad key"));

  auto r = svc_->RunGate(Context());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->Pass);
  // B's failed call (2) beats A's low balance (3) and C's unverifiable balance (4).
  EXPECT_EQ(r->Reason, "「B」真实调用失败:渠道测试没通过:bad key。下一步:检查 key 是否有效、账号是否欠费,或换一个渠道。");
  ASSERT_EQ(r->Channels.size(), 3u);
  EXPECT_TRUE(r->Channels[0].Gate.BelowThreshold);
  EXPECT_EQ(r->Channels[0].Gate.LatencyMs, 100);
  EXPECT_EQ(r->Channels[0].Gate.Balance.Currency, "CNY");
  EXPECT_TRUE(r->Channels[2].Gate.NeedsAck);
  EXPECT_EQ(r->CheckedAt, clock_);
  // The verifiable readings went into the history.
  EXPECT_EQ(hist_->recorded.size(), 2u);
  // Stored per channel and for the team.
  auto stored = *svc_->SharedChannels();
  EXPECT_TRUE(stored[0].Gate.BelowThreshold);
  EXPECT_FALSE(stored[1].Gate.TestOK);
  EXPECT_EQ(svc_->teamSnapshot()->LastGate->Reason, r->Reason);

  // C confirmed and B fixed: A's low balance is what is left.
  ASSERT_TRUE(svc_->AckChannelBalance(stored[2].ID, true));
  engine_->tests.erase(2);
  r = svc_->RunGate(Context());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Reason, "「A」余额 ¥4.99 低于分享阈值 ¥5.00。下一步:充值后点「重新检查」。");
  balances_["http://127.0.0.1:9"] = rich;
  r = svc_->RunGate(Context());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Pass);
  EXPECT_EQ(r->Reason, "");
}

TEST_F(Gate, GoneSourceBeatsEveryOtherFailureAndEngineDownStillSaves) {
  makeTeam();
  ASSERT_TRUE(svc_->SetSharedChannels(Context(), {"custom:a", "custom:b"}));
  candidates_.erase(candidates_.begin() + 1);
  auto r = svc_->RunGate(Context());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Reason, "「B」在 Deck 里已被删除或改名。下一步:在「共享渠道」里重新勾选。");
  EXPECT_EQ(r->Channels[1].Gate.Balance.Err, "源渠道已不存在");
  EXPECT_TRUE(r->Channels[1].Gate.TestOK);  // the call is still made

  engine_->ready = false;
  candidates_ = {cand("custom:a", "http://127.0.0.1:9", "ka", {"m1"}, "A"), cand("custom:b", "http://127.0.0.1:8", "kb", {"m2"}, "B")};
  r = svc_->RunGate(Context());
  ASSERT_TRUE(r);
  for (const auto& ch : r->Channels) {
    EXPECT_EQ(ch.Gate.TestErr, "队伍引擎还没准备好");
    EXPECT_EQ(ch.Gate.Reason, "队伍引擎没在运行,无法做真实调用。下一步:先在「队伍引擎」里启动引擎,再点「重新检查」。");
  }
  EXPECT_EQ(svc_->teamSnapshot()->LastGate->Channels.size(), 2u);
}

TEST_F(Gate, AckIsAuditedAndRefusesAnUnknownRow) {
  makeTeam();
  ASSERT_TRUE(svc_->SetSharedChannels(Context(), {"custom:a"}));
  const int64_t id = (*svc_->SharedChannels())[0].ID;
  ASSERT_TRUE(svc_->AckChannelBalance(id, true));
  auto bad = svc_->AckChannelBalance(999, true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "找不到这个共享渠道。下一步:刷新页面后重试");
  auto acks = auditsOf("team.channel.balance.ack");
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0].target, std::to_string(id));
  EXPECT_EQ(acks[0].before.dump(), "false");
  EXPECT_EQ(acks[0].after.dump(), "true");
  EXPECT_TRUE(acks[1].err);
}

TEST_F(Gate, UnlimitedRelayNeedsConfirmationAndLeavesNoHistory) {
  makeTeam();
  kinds_["http://127.0.0.1:9"] = "newapi";
  BalanceResult unlimited;
  unlimited.Supported = unlimited.OK = true;
  unlimited.Currency = "USD";
  unlimited.Err = "额度无上限,无法判断真实余额(令牌设置为无限额度)";
  balances_["http://127.0.0.1:9"] = unlimited;
  ASSERT_TRUE(svc_->SetSharedChannels(Context(), {"custom:a"}));
  auto r = svc_->RunGate(Context());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Pass);
  EXPECT_TRUE(r->Channels[0].Gate.NeedsAck);
  ASSERT_TRUE(svc_->AckChannelBalance(r->Channels[0].ID, true));
  r = svc_->RunGate(Context());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Pass);
  EXPECT_TRUE(hist_->recorded.empty());
}

TEST_F(Gate, RunwayNoticesWithinAWeekSoonestFirst) {
  makeTeam();
  ASSERT_TRUE(svc_->SetSharedChannels(Context(), {"custom:a", "custom:b", "custom:c"}));
  auto trend = [&](double days, std::string cur = "CNY") {
    BalanceTrend t;
    t.Currency = std::move(cur);
    t.RunsOut = clock_;
    t.DaysLeft = days;
    return t;
  };
  struct Case {
    double days;
    std::string want;  // "" no line
  };
  const std::vector<Case> cases = {{7.0, "7"}, {7.05, ""}, {0.2, "1"}, {0, "0"}, {-0.1, ""},
                                   {std::numeric_limits<double>::infinity(), ""}};
  for (const auto& c : cases) {
    hist_->trends = {{"custom:a", trend(c.days)}};
    auto lines = svc_->runwayNotices();
    if (c.want.empty()) {
      EXPECT_TRUE(lines.empty()) << c.days;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.days;
    EXPECT_EQ(lines[0], "共享渠道「A」按近期消耗约 " + c.want + " 天内可能触线(CNY)。下一步:充值或暂停分享,避免队员突然断流");
  }
  BalanceTrend noRunOut = trend(2);
  noRunOut.RunsOut.reset();
  hist_->trends = {{"custom:a", trend(5)}, {"custom:b", trend(1.5, "USD")}, {"custom:c", noRunOut}};
  auto lines = svc_->runwayNotices();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("「B」按近期消耗约 2 天内可能触线(USD)"));
  EXPECT_THAT(lines[1], ::testing::HasSubstr("「A」"));
  EXPECT_EQ(svc_->worstRunwayLine(), lines[0]);
  auto o = svc_->GetOverview(Context());
  ASSERT_TRUE(o);
  EXPECT_THAT(o->Notices, ::testing::IsSupersetOf(lines));
}

}  // namespace
}  // namespace deck::team
