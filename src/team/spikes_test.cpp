// Usage spikes (thresholds, the baseline, the cool-down across a restart,
// night, the kept alerts) and the join funnel's weekly window.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "team/test_engine.h"

namespace deck::team {
namespace {

using namespace std::chrono_literals;
using testing::TeamFixture;

TEST(SuggestedSpikeQuota, Table) {
  struct Case {
    double quota, delta, want;
  };
  const std::vector<Case> cases = {{10, 4, 6}, {10, 12, 0}, {0, 5, 0}, {-1, 1, 0}, {10, 0, 5}, {10, -2, 5},
                                   {3.333, 1, 2.33}, {0.25, 0.125, 0.13}, {1.005, 0, 0.5}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(suggestedSpikeQuota(c.quota, c.delta), c.want) << c.quota << " " << c.delta;
  EXPECT_EQ(spikeNoticeText("队员#7", 4, 10, true, 6),
            "深夜队员用量突增:「队员#7」本轮约用 $4.00(额度 $10.00)。下一步:可一键降至 $6.00,或暂停分享/移出队伍");
}

TEST(PruneSpikeRecent, NewestFiveOfTwoDays) {
  const Time now = Time::FromUnix(1740816000);
  std::vector<spikeRec> list;
  for (int h : {1, 50, 3, 2, 47, 5, 4, 6}) {
    spikeRec r;
    r.TokenID = h;
    r.At = now - std::chrono::hours(h);
    list.push_back(r);
  }
  list.push_back(spikeRec{});  // no time
  auto kept = pruneSpikeRecent(list, now);
  std::vector<int64_t> ids;
  for (const auto& r : kept) ids.push_back(r.TokenID);
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 3, 4, 5}));
}

class Spikes : public TeamFixture {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    TeamFixture::SetUp();
    makeTeam();
    addMember(7, "", 10);
    addMember(8, "Bea", 1);
    addMember(9, "Zed", 0);
    addMember(10, "Out", 10, "kicked");
    build();
    svc_->setSharingFlag(true);
  }
  void addMember(int64_t token, std::string nick, double quota, std::string status = "active") {
    memberRow m;
    m.TokenID = token;
    m.Nickname = std::move(nick);
    m.KeyHash = "h" + std::to_string(token);
    m.QuotaUSD = quota;
    m.Status = std::move(status);
    m.JoinedAt = clock_;
    m.LinkCode = "l";
    if (!linked_) {
      teamapi::Link l;
      l.Code = "l";
      ASSERT_TRUE(svc_->store().insertLink(l));
      linked_ = true;
    }
    ASSERT_TRUE(svc_->store().insertMemberJoin(m));
  }
  void use(int64_t token, double usd) { engine_->token(token, engine_->tokens[token].UsedQuota + teamapi::USDToUnits(usd)); }
  void pass(std::chrono::minutes later = 10min) {
    clock_ = clock_ + later;
    svc_->maybeCheckUsageSpike(Context());
  }
  bool linked_ = false;
};

TEST_F(Spikes, ThresholdsAgainstTheQuota) {
  for (int64_t t : {7, 8, 9, 10}) engine_->token(t, 0);
  pass();  // the baseline
  EXPECT_TRUE(notes_.empty());
  use(7, 3.99);  // quota 10: threshold 4
  use(8, 0.99);  // quota 1: threshold raised to 1
  use(9, 0.99);  // quota 0: threshold 1
  use(10, 50);   // kicked: tracked, never alerted
  pass();
  EXPECT_TRUE(notes_.empty());
  use(7, 4);
  use(8, 1);
  use(9, 1);
  pass();
  ASSERT_EQ(notes_.size(), 3u);
  EXPECT_EQ(notes_[0], "队员用量突增|「队员#7」本轮约用 $4.00(额度 $10.00)。下一步:在小队长控制台可一键降至 $6.00,或暂停分享/移出队伍");
  EXPECT_THAT(notes_[1], ::testing::HasSubstr("「Bea」本轮约用 $1.00(额度 $1.00)"));
  EXPECT_THAT(notes_[2], ::testing::HasSubstr("可一键降至 $0.00"));
  auto audits = auditsOf("team.usage.spike");
  ASSERT_EQ(audits.size(), 3u);
  EXPECT_EQ(audits[0].target, "7");
  EXPECT_EQ(audits[0].after["nickname"], "队员#7");
  EXPECT_EQ(audits[0].after["suggestedQuotaUsd"], 6.0);
  EXPECT_EQ(audits[0].after["night"], false);
  auto alerts = svc_->spikeAlerts();
  ASSERT_EQ(alerts.size(), 3u);
  EXPECT_EQ(alerts[0].SuggestedQuotaUSD + alerts[1].SuggestedQuotaUSD + alerts[2].SuggestedQuotaUSD, 6.0);
  EXPECT_GT(alerts[0].MemberID, 0);
  auto o = svc_->GetOverview(Context());
  EXPECT_EQ(o->SpikeAlerts.size(), 3u);
}

TEST_F(Spikes, CoolDownSurvivesARestartAndTheFirstPassIsABaseline) {
  engine_->token(7, 0);
  pass();
  use(7, 5);
  pass();
  ASSERT_EQ(notes_.size(), 1u);
  use(7, 5);
  pass(5h);
  EXPECT_EQ(notes_.size(), 1u) << "within six hours";
  build();  // restart: the alert time comes back, the usage baseline does not
  svc_->setSharingFlag(true);
  use(7, 5);
  pass(10min);
  EXPECT_EQ(notes_.size(), 1u) << "a restart only records a baseline";
  use(7, 5);
  pass(10min);
  EXPECT_EQ(notes_.size(), 1u) << "still within six hours of the alert";
  use(7, 5);
  pass(40min);  // six hours after the first alert
  EXPECT_EQ(notes_.size(), 2u);
}

TEST_F(Spikes, NightTitleAndSharingOff) {
  clock_ = Time::FromUnix(1740787200 + 2 * 3600);  // 02:00 UTC
  engine_->token(7, 0);
  pass(0min);
  use(7, 9);
  pass(0min);
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_THAT(notes_[0], ::testing::StartsWith("深夜队员用量突增|"));
  EXPECT_TRUE(svc_->spikeAlerts()[0].Night);
  svc_->setSharingFlag(false);
  use(7, 9);
  pass(7h);
  EXPECT_EQ(notes_.size(), 1u);
}

TEST_F(Spikes, KeptAlertsArePrunedForTheOverview) {
  for (int64_t t : {7, 8}) engine_->token(t, 0);
  pass();
  for (int i = 0; i < 4; ++i) {
    use(7, 5);
    use(8, 5);
    pass(6h);
  }
  EXPECT_EQ(svc_->spikeAlerts().size(), 5u);
  clock_ = clock_ + 49h;
  EXPECT_TRUE(svc_->spikeAlerts().empty());
  EXPECT_TRUE(svc_->teamSnapshot()->SpikeState.Recent.empty());
}

TEST_F(Spikes, FunnelWindow) {
  svc_->RecordFunnel("join", "l");            // not a door event
  svc_->RecordFunnel("download_click", "");   // no code
  svc_->RecordFunnel("bogus", "l");
  EXPECT_EQ(svc_->funnelStats().Downloads, 0);
  EXPECT_TRUE(svc_->funnelStats().Since.IsZero());
  svc_->RecordFunnel("download_click", "l");
  svc_->RecordFunnel("join_view", "l");
  svc_->RecordFunnel("import_click", "l");
  svc_->bumpFunnel("join");
  auto f = svc_->funnelStats();
  EXPECT_EQ(f.Since, clock_);
  EXPECT_EQ(f.Downloads, 1);
  EXPECT_EQ(f.JoinViews, 1);
  EXPECT_EQ(f.Imports, 1);
  EXPECT_EQ(f.Joins, 1);
  EXPECT_EQ(auditsOf("team.funnel.download_click").size(), 1u);
  EXPECT_EQ(auditsOf("team.funnel.download_click")[0].target, "l");
  clock_ = clock_ + std::chrono::hours(24 * 7) - 1s;
  svc_->bumpFunnel("join");
  EXPECT_EQ(svc_->funnelStats().Joins, 2);
  clock_ = clock_ + 1s;  // seven days after the window began
  EXPECT_EQ(svc_->funnelStats().Joins, 0);
  EXPECT_EQ(svc_->teamSnapshot()->Funnel.Joins, 2) << "the old counts stay stored until the next event";
  clock_ = clock_ + std::chrono::hours(24);
  svc_->bumpFunnel("join_view");
  f = svc_->funnelStats();
  EXPECT_EQ(f.Since, clock_);
  EXPECT_EQ(f.JoinViews, 1);
  EXPECT_EQ(f.Joins, 0);
  EXPECT_EQ(Json(f).dump(), R"({"since":"2025-03-09T08:00:00Z","joinViews":1,"downloads":0,"imports":0,"joins":0,"captainCreates":0})");
}

}  // namespace
}  // namespace deck::team
