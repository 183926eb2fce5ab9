// The checks before sharing, the sharing switch with its one patrol task, and
// what a patrol pass decides.
#include <gtest/gtest.h>

#include <thread>

#include "team/test_engine.h"

namespace deck::team {
namespace {

using namespace std::chrono_literals;
using testing::TeamFixture;

class Sharing : public TeamFixture {
 protected:
  // A shared channel whose balance the captain confirmed: the gate passes.
  void shareConfirmed() {
    candidates_ = {cand("custom:a", "http://127.0.0.1:9", "ka", {"m1"}, "A")};
    ASSERT_TRUE(svc_->SetSharedChannels(Context(), {"custom:a"}));
    ASSERT_TRUE(svc_->AckChannelBalance((*svc_->SharedChannels())[0].ID, true));
  }
  std::string pauseReason() { return svc_->Team()->Paused ? svc_->Team()->PauseReason : std::string(); }
  template <class F>
  bool eventually(F f) {
    for (int i = 0; i < 4000; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return f();
  }
};

TEST_F(Sharing, PrepareRefusesInOrder) {
  EXPECT_TRUE(svc_->PrepareSharing(Context()).Err->Is(ErrNoTeam()));

  // The reach is checked before the engine is asked anything.
  makeTeam();
  engine_->ready = false;
  struct Case {
    std::string reach, msg;
  } cases[] = {
      {"kavra", "官方中转(Kavra)还没开放。下一步:在队伍设置里改选「局域网」「自备隧道」或「Tailscale 组网」"},
      {"byo", "自备隧道模式还没填公网地址。下一步:在队伍设置里填写隧道地址"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(svc_->mutate([&](teamRow& t) -> Result<void> {
      t.Team.Reach = c.reach;
      t.Team.PublicURL = "";
      return {};
    }));
    auto r = svc_->PrepareSharing(Context());
    ASSERT_TRUE(r.Err) << c.reach;
    EXPECT_EQ(r.Err->message(), c.msg);
    EXPECT_FALSE(r.Report);
  }
  ASSERT_TRUE(svc_->mutate([](teamRow& t) -> Result<void> {
    t.Team.Reach = "tailscale";
    t.Team.PublicURL = "";
    return {};
  }));
  EXPECT_EQ(svc_->PrepareSharing(Context()).Err->message(),
            "Tailscale 组网还没有本机地址。下一步:确认 Tailscale 已登录后重新保存可达方式");
  ASSERT_TRUE(svc_->mutate([](teamRow& t) -> Result<void> {
    t.Team.Reach = "lan";
    return {};
  }));
  EXPECT_NE(svc_->PrepareSharing(Context()).Err->message().find("开始分享"), std::string::npos);
}

TEST_F(Sharing, RiskNoticeBeforeTheGateOnlyWithAUsableLink) {
  makeTeam(10);
  shareConfirmed();
  ASSERT_TRUE(svc_->AckPublicRisk());
  ASSERT_TRUE(svc_->CreateLink({}));
  ASSERT_TRUE(svc_->mutate([](teamRow& t) -> Result<void> {
    t.Team.PublicRiskAckAt = Time();
    t.LastGate.reset();
    return {};
  }));
  auto r = svc_->PrepareSharing(Context());
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Err->Is(ErrPublicRiskUnacked()));
  EXPECT_FALSE(svc_->teamSnapshot()->LastGate);  // the gate did not run

  ASSERT_TRUE(svc_->RevokeLink((*svc_->Links())[0].Code));
  auto ok = svc_->PrepareSharing(Context());
  EXPECT_FALSE(ok.Err) << ok.Err->message();
  ASSERT_TRUE(ok.Report);
  EXPECT_TRUE(ok.Report->Pass);
}

TEST_F(Sharing, GateAndBudgetRefusalsCarryTheReport) {
  makeTeam(0);
  auto noChannel = svc_->PrepareSharing(Context());
  ASSERT_TRUE(noChannel.Err);
  EXPECT_EQ(noChannel.Err->message(), "余额门未通过,不能开始分享:还没有共享任何渠道。下一步:在「共享渠道」里勾选至少一个可共享的渠道。");
  ASSERT_TRUE(noChannel.Report);
  EXPECT_FALSE(noChannel.Report->Pass);

  shareConfirmed();
  auto broke = svc_->PrepareSharing(Context());
  ASSERT_TRUE(broke.Err);
  EXPECT_EQ(broke.Err->message(), "全队预算为 0(还没设预算或已用完)。下一步:在队伍设置里设定或追加预算");
  ASSERT_TRUE(broke.Report);
  EXPECT_TRUE(broke.Report->Pass);

  // Funded: an automatic pause is lifted, a manual one stays.
  TeamSettings s;
  s.Name = "测试队";
  s.BudgetUSD = 5;
  ASSERT_FALSE(svc_->Save(Context(), s).Err);
  svc_->applyAutoPause("gate_failed", "x");
  EXPECT_FALSE(svc_->PrepareSharing(Context()).Err);
  EXPECT_EQ(pauseReason(), "");
  ASSERT_TRUE(svc_->SetPaused(true));
  EXPECT_FALSE(svc_->PrepareSharing(Context()).Err);
  EXPECT_EQ(pauseReason(), "manual");
}

TEST_F(Sharing, PatrolPassPausesAndResumes) {
  makeTeam(5);
  svc_->PatrolOnce(Context());
  EXPECT_EQ(pauseReason(), "gate_failed");  // nothing shared
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_TRUE(notes_[0].starts_with("「测试队」已自动暂停分享|")) << notes_[0];
  EXPECT_NE(notes_[0].find("还没有共享任何渠道"), std::string::npos);

  shareConfirmed();
  svc_->PatrolOnce(Context());
  EXPECT_EQ(pauseReason(), "");
  EXPECT_TRUE(notes_.back().starts_with("「测试队」已恢复分享|"));

  // A passing gate over a spent budget, and a budget that cannot be read.
  engine_->remaining = 0;
  svc_->PatrolOnce(Context());
  EXPECT_EQ(pauseReason(), "budget_exhausted");
  engine_->remaining = 3;
  svc_->PatrolOnce(Context());
  EXPECT_EQ(pauseReason(), "");

  // Below the threshold: low balance.
  kinds_["http://127.0.0.1:9"] = "deepseek";
  BalanceResult low;
  low.Supported = low.OK = true;
  low.Balance = 0.1;
  low.Currency = "CNY";
  balances_["http://127.0.0.1:9"] = low;
  ASSERT_TRUE(svc_->AckChannelBalance((*svc_->SharedChannels())[0].ID, false));
  svc_->PatrolOnce(Context());
  EXPECT_EQ(pauseReason(), "low_balance");

  // A manual pause survives every pass; a cancelled pass changes nothing.
  ASSERT_TRUE(svc_->SetPaused(true));
  balances_.clear();
  ASSERT_TRUE(svc_->AckChannelBalance((*svc_->SharedChannels())[0].ID, true));
  svc_->PatrolOnce(Context());
  EXPECT_EQ(pauseReason(), "manual");
  ASSERT_TRUE(svc_->SetPaused(false));
  svc_->applyAutoPause("gate_failed", "");
  std::stop_source cancelled;
  cancelled.request_stop();
  svc_->PatrolOnce(Context(cancelled.get_token()));
  EXPECT_EQ(pauseReason(), "gate_failed");
}

TEST_F(Sharing, OnePatrolThatStopsWithTheSwitch) {
  patrol_ = 20ms;
  build();
  makeTeam(5);
  // Set before the patrol runs: the patrol reads them on its own task.
  candidates_ = {cand("custom:a", "http://127.0.0.1:9", "ka", {"m1"}, "A")};
  svc_->SetSharing(false);  // nothing runs: returns at once
  svc_->SetSharing(true);
  svc_->SetSharing(true);  // one patrol only
  EXPECT_TRUE(svc_->Sharing());
  EXPECT_TRUE(eventually([&] { return pauseReason() == "gate_failed"; }));
  // Changed while no patrol runs (the fixture's engine and records are not shared across tasks),
  // then a new patrol resumes the team.
  svc_->SetSharing(false);
  ASSERT_TRUE(svc_->SetSharedChannels(Context(), {"custom:a"}));
  ASSERT_TRUE(svc_->AckChannelBalance((*svc_->SharedChannels())[0].ID, true));
  svc_->SetSharing(true);
  EXPECT_TRUE(eventually([&] { return pauseReason().empty(); }));
  svc_->SetSharing(false);
  EXPECT_FALSE(svc_->Sharing());
  // No pass runs after the switch is off.
  svc_->applyAutoPause("gate_failed", "");
  const size_t audits = audits_.size();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(pauseReason(), "gate_failed");
  EXPECT_EQ(audits_.size(), audits);
  // Close stops a running patrol too.
  svc_->SetSharing(true);
  svc_->Close();
  EXPECT_FALSE(svc_->Sharing());
}

}  // namespace
}  // namespace deck::team
