// The team service over a temporary deck.db and an in-memory engine: the
// settings checks, the budget kept in step (also across an engine set up
// anew), pausing by hand and by itself, and the door's gate.
#include "team/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/testutil.h"

namespace deck::team {
namespace {

// An engine that keeps the team budget in memory.
class MemoryEngine final : public teamapi::Engine {
 public:
  bool ready = true;
  std::string instance = "gen-1";
  double remaining = 0;
  std::vector<double> sets;

  std::string BaseURL() const override { return "http://127.0.0.1:19190"; }
  Result<double> BudgetRemainingUSD(const Context&) override {
    if (!ready) return Fail(teamapi::ErrEngineNotReady());
    return remaining;
  }
  Result<CreatedToken> CreateToken(const Context&, const teamapi::TokenSpec&) override { return Fail(Error("unused")); }
  Result<void> DeleteChannel(const Context&, int64_t) override { return {}; }
  Result<void> DeleteToken(const Context&, int64_t) override { return {}; }
  Result<teamapi::ModelPriceSync> EnsureModelPrices(const Context&, const std::map<std::string, teamapi::ModelPrice>&,
                                                    const std::map<std::string, teamapi::ModelPrice>&) override {
    return teamapi::ModelPriceSync{};
  }
  Result<std::string> InstanceID() override { return instance; }
  Result<std::vector<teamapi::ChannelInfo>> ListChannels(const Context&) override { return std::vector<teamapi::ChannelInfo>{}; }
  Result<std::vector<teamapi::MemberToken>> ListTokens(const Context&) override { return std::vector<teamapi::MemberToken>{}; }
  bool Ready() const override { return ready; }
  Result<void> SetBudgetUSD(const Context&, double usd) override {
    if (!ready) return Fail(teamapi::ErrEngineNotReady());
    sets.push_back(usd);
    remaining = usd;
    return {};
  }
  Result<void> SetTokenEnabled(const Context&, int64_t, bool) override { return {}; }
  Result<void> SetTokenQuotaUSD(const Context&, int64_t, double) override { return {}; }
  Result<int64_t> TestChannel(const Context&, int64_t, std::string_view) override { return 1; }
  Result<std::string> TokenKey(const Context&, int64_t) override { return std::string("sk-x"); }
  Result<int64_t> UpsertChannel(const Context&, const teamapi::ChannelSpec&, int64_t) override { return 1; }
};

struct Audited {
  std::string action;
  Json before, after;
  std::optional<Error> err;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = db::Open(dir_.path());
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
    build();
  }
  void build() {
    svc_.reset();
    Deps d;
    d.DB = db_;
    d.Engine = engine_;
    d.Candidates = [](const Context&) { return Result<std::vector<teamapi::Candidate>>(std::vector<teamapi::Candidate>{}); };
    d.Audit = [this](const std::string& a, const std::string&, const Json& b, const Json& af, const std::optional<Error>& e) {
      audits_.push_back({a, b, af, e});
    };
    d.Notify = [this](const std::string& title, const std::string& body) { notes_.push_back(title + "|" + body); };
    d.WasJoinedMember = [this] { return joinedMember_; };
    auto s = Service::New(std::move(d));
    ASSERT_TRUE(s) << s.error().message();
    svc_ = std::move(*s);
  }
  TeamSettings settings(double budget = 0) {
    TeamSettings s;
    s.Name = "测试队";
    s.BudgetUSD = budget;
    return s;
  }
  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    for (const auto& a : audits_) out.push_back(a.action);
    return out;
  }

  testutil::TempDir dir_{"team-service"};
  std::shared_ptr<db::DB> db_;
  std::shared_ptr<MemoryEngine> engine_ = std::make_shared<MemoryEngine>();
  std::unique_ptr<Service> svc_;
  std::vector<Audited> audits_;
  std::vector<std::string> notes_;
  bool joinedMember_ = false;
};

TEST(ServiceNew, RefusesMissingDependencies) {
  auto s = Service::New(Deps{});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "team: DB、Engine、Candidates 为必填依赖");
}

TEST_F(ServiceTest, SaveChecksInOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::string name33, name32;
  for (int i = 0; i < 33; ++i) name33 += "队";
  name32 = name33.substr(3);
  struct Case {
    std::string what;
    std::function<void(TeamSettings&)> edit;
    std::string want;  // "" passes
  };
  const std::vector<Case> cases = {
      {"blank name", [](TeamSettings& s) { s.Name = "  "; }, "队名不能为空。下一步:给队伍起个名字再保存"},
      {"33 characters", [&](TeamSettings& s) { s.Name = name33; }, "队名最多 32 个字。下一步:缩短队名后再保存"},
      {"32 characters", [&](TeamSettings& s) { s.Name = name32; }, ""},
      {"501-character message", [](TeamSettings& s) { s.Message = std::string(501, 'm'); },
       "队长留言最多 500 个字。下一步:精简留言后再保存"},
      {"negative budget", [](TeamSettings& s) { s.BudgetUSD = -1; }, "金额必须是不小于 0 的数字。下一步:检查预算、每人额度与余额阈值"},
      {"NaN quota", [&](TeamSettings& s) { s.DefaultMemberQuotaUSD = nan; }, "金额必须是不小于 0 的数字。下一步:检查预算、每人额度与余额阈值"},
      {"infinite threshold", [](TeamSettings& s) { s.MinBalanceUSD = INFINITY; },
       "金额必须是不小于 0 的数字。下一步:检查预算、每人额度与余额阈值"},
      {"pack kind Git", [](TeamSettings& s) { s.Pack = teamapi::PackSource{"Git", "https://h/r.git", "", ""}; },
       "团队资料包来源无效:资料包来源类型不认识。下一步:选 git 仓库或 https 快照"},
      {"pack trimmed and key lowered",
       [](TeamSettings& s) { s.Pack = teamapi::PackSource{" http ", " https://h/p.tar.gz ", "", std::string(64, 'A')}; }, ""},
      {"byo with ftp", [](TeamSettings& s) {
         s.Reach = "byo";
         s.PublicURL = "ftp://x";
       },
       "自备隧道模式需要填写队员访问的公网地址(以 http:// 或 https:// 开头)。下一步:填好隧道地址再保存"},
      {"tailscale without an address", [](TeamSettings& s) { s.Reach = "tailscale"; },
       "Tailscale 组网需要本机 Tailscale 地址(以 http:// 开头)。下一步:确认已登录 Tailscale 后再保存"},
      {"kavra", [](TeamSettings& s) { s.Reach = "kavra"; },
       "官方中转(Kavra)还没开放。下一步:先选「局域网」「自备隧道」或「Tailscale 组网」"},
      {"unknown reach", [](TeamSettings& s) { s.Reach = "LAN"; }, "不认识的可达方式。下一步:选「局域网」「自备隧道」或「Tailscale 组网」"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TeamSettings s = settings();
    c.edit(s);
    auto r = svc_->Save(Context(), s);
    if (c.want.empty()) {
      EXPECT_FALSE(r.Err) << r.Err->message();
      EXPECT_TRUE(r.Team);
    } else {
      ASSERT_TRUE(r.Err);
      EXPECT_EQ(r.Err->message(), c.want);
      EXPECT_FALSE(r.Team);
    }
  }
  auto t = svc_->Team();
  ASSERT_TRUE(t && t->Pack);
  EXPECT_EQ(t->Pack->Kind, "http");
  EXPECT_EQ(t->Pack->PubKey, std::string(64, 'a'));
}

TEST_F(ServiceTest, SaveStoresLanWithoutURLAndTheDefaults) {
  TeamSettings s = settings();
  s.Reach = "";
  s.PublicURL = "http://x/";
  s.DefaultModels = {" a ", "a", "", "b"};
  auto r = svc_->Save(Context(), s);
  ASSERT_FALSE(r.Err) << r.Err->message();
  EXPECT_EQ(r.Team->Reach, "lan");
  EXPECT_EQ(r.Team->PublicURL, "");
  EXPECT_EQ(r.Team->MinBalanceCNY, 5);
  EXPECT_EQ(r.Team->MinBalanceUSD, 1);
  EXPECT_EQ(r.Team->DefaultModels, (std::vector<std::string>{"a", "b"}));
  s.Reach = "byo";
  s.PublicURL = " https://t.example/team/// ";
  r = svc_->Save(Context(), s);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Team->PublicURL, "https://t.example/team");
  EXPECT_EQ(actions()[0], "team.save");
  EXPECT_TRUE(audits_[0].before.is_null());
  EXPECT_EQ(audits_[0].after["name"], "测试队");
  // A restart reads the same team back.
  build();
  EXPECT_EQ(svc_->Team()->PublicURL, "https://t.example/team");
}

TEST_F(ServiceTest, TheBudgetFollowsTheSettings) {
  ASSERT_FALSE(svc_->Save(Context(), settings(100)).Err);
  EXPECT_EQ(engine_->sets, std::vector<double>{100});
  engine_->remaining = 70;  // members spent 30
  ASSERT_FALSE(svc_->Save(Context(), settings(150)).Err);
  EXPECT_EQ(engine_->sets.back(), 120);
  ASSERT_FALSE(svc_->Save(Context(), settings(10)).Err);
  EXPECT_EQ(engine_->sets.back(), 0);
  // Unchanged: nothing is written.
  ASSERT_FALSE(svc_->Save(Context(), settings(10)).Err);
  EXPECT_EQ(engine_->sets.size(), 3u);
  Audited sync;
  for (const auto& a : audits_) {
    if (a.action == "team.budget.sync") sync = a;
  }
  EXPECT_EQ(sync.after["grantedUsd"], 10);
  EXPECT_EQ(sync.after["remainingUsd"], 0);
  EXPECT_EQ(sync.after["engineId"], "gen-1");
  EXPECT_EQ(sync.before["grantedUsd"], 150);
  EXPECT_EQ(sync.before["remainingUsd"], 120);

  // The engine stopped: saved without error, synced on the next save.
  engine_->ready = false;
  ASSERT_FALSE(svc_->Save(Context(), settings(20)).Err);
  EXPECT_EQ(engine_->sets.size(), 3u);
  engine_->ready = true;
  ASSERT_FALSE(svc_->Save(Context(), settings(20)).Err);
  EXPECT_EQ(engine_->sets.back(), 10);  // 20 - 10 + 0

  // An engine set up anew: the full budget, and the old engine's ids forgotten.
  teamapi::Link link;
  link.Code = "abcdefghijklm";
  ASSERT_TRUE(svc_->store().insertLink(link));
  memberRow m{0, 3, "a", link.Code, "", "hash", "", 1, "active", Time(), Time()};
  ASSERT_TRUE(svc_->store().insertMemberJoin(m));
  teamapi::SharedChannel ch;
  ch.SourceID = "relay:1";
  ch.EngineChannelID = 5;
  ASSERT_TRUE(svc_->store().upsertChannel(ch, Time::FromUnix(1)));
  build();
  EXPECT_EQ(svc_->memberKeys(), 1u);
  engine_->instance = "gen-2";
  engine_->remaining = 0;
  ASSERT_FALSE(svc_->Save(Context(), settings(10)).Err);
  EXPECT_EQ(engine_->sets.back(), 10);
  EXPECT_EQ(svc_->memberKeys(), 0u);
  EXPECT_EQ((*svc_->store().listMembers())[0].TokenID, 0);
  EXPECT_EQ((*svc_->store().listChannels())[0].EngineChannelID, 0);
  auto a = actions();
  auto reset = std::find(a.begin(), a.end(), "team.engine.reset");
  ASSERT_NE(reset, a.end());
  EXPECT_EQ(audits_[reset - a.begin()].after["membersReset"], 1);
  EXPECT_EQ(audits_.back().after["engineReinstalled"], true);
}

TEST_F(ServiceTest, PausingByHandAndByItself) {
  EXPECT_TRUE(svc_->SetPaused(true).error().Is(ErrNoTeam()));
  EXPECT_EQ(svc_->Gate(), std::make_pair(true, std::string("队伍还没建好,请联系队长。")));
  ASSERT_FALSE(svc_->Save(Context(), settings()).Err);
  EXPECT_EQ(svc_->Gate(), std::make_pair(false, std::string()));

  struct Case {
    bool paused;
    std::string reason, asked;
    bool wantPaused;
    std::string wantReason, action, note;
  };
  const std::vector<Case> cases = {
      {true, "manual", "gate_failed", true, "manual", "", ""},
      {true, "manual", "", true, "manual", "", ""},
      {false, "", "low_balance", true, "low_balance", "team.pause.auto", "「测试队」已自动暂停分享|上游余额低于分享阈值"},
      {true, "low_balance", "gate_failed", true, "gate_failed", "team.pause.auto", ""},
      {true, "gate_failed", "gate_failed", true, "gate_failed", "", ""},
      {true, "budget_exhausted", "", false, "", "team.resume.auto", "「测试队」已恢复分享|余额门重新通过,队员可以继续使用了。"},
      {true, "odd", "", true, "odd", "", ""},
      {false, "", "", false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason + " <- " + c.asked);
    ASSERT_TRUE(svc_->mutate([&](teamRow& t) -> Result<void> {
      t.Team.Paused = c.paused;
      t.Team.PauseReason = c.reason;
      return {};
    }));
    audits_.clear();
    notes_.clear();
    svc_->applyAutoPause(c.asked, c.asked == "low_balance" ? "渠道 A 余额 0.5" : "");
    const auto t = *svc_->Team();
    EXPECT_EQ(t.Paused, c.wantPaused);
    EXPECT_EQ(t.PauseReason, c.wantReason);
    EXPECT_EQ(audits_.empty() ? "" : audits_[0].action, c.action);
    if (c.note.empty()) {
      EXPECT_TRUE(notes_.empty());
    } else {
      ASSERT_EQ(notes_.size(), 1u);
      EXPECT_THAT(notes_[0], ::testing::StartsWith(c.note));
      if (c.asked == "low_balance") {
        EXPECT_THAT(notes_[0], ::testing::EndsWith("\n渠道 A 余额 0.5"));
      }
    }
  }

  ASSERT_TRUE(svc_->SetPaused(true));
  EXPECT_EQ(svc_->Team()->PauseReason, "manual");
  EXPECT_EQ(svc_->Gate().second, "队长暂停了分享,请稍后再试或联系队长。");
  EXPECT_EQ(audits_.back().action, "team.pause.manual");
  EXPECT_EQ(audits_.back().after["pauseReason"], "manual");
  ASSERT_TRUE(svc_->SetPaused(false));
  EXPECT_FALSE(svc_->Team()->Paused);
  EXPECT_EQ(svc_->Team()->PauseReason, "");

  // A save that funds the budget lifts a budget pause.
  ASSERT_TRUE(svc_->mutate([](teamRow& t) -> Result<void> {
    t.Team.Paused = true;
    t.Team.PauseReason = "budget_exhausted";
    return {};
  }));
  EXPECT_EQ(svc_->Gate().second, "本队预算已经用完,请联系队长追加预算。");
  notes_.clear();
  ASSERT_FALSE(svc_->Save(Context(), settings(5)).Err);
  EXPECT_FALSE(svc_->Team()->Paused);
  EXPECT_EQ(notes_, std::vector<std::string>{"「测试队」已恢复分享|预算已追加,队员可以继续使用了。"});
}

TEST_F(ServiceTest, PublicInfoAndOverview) {
  auto info = svc_->PublicInfo();
  EXPECT_EQ(info.TeamName, "");
  EXPECT_TRUE(info.Models.empty());
  auto o = svc_->GetOverview(Context());
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->Team);
  EXPECT_EQ(Json(*o)["links"], Json::array());
  EXPECT_TRUE(Json(*o)["notices"].is_null());
  TeamSettings s = settings(3);
  s.DefaultModels = {"m1"};
  ASSERT_FALSE(svc_->Save(Context(), s).Err);
  info = svc_->PublicInfo();
  EXPECT_EQ(info.TeamName, "测试队");
  EXPECT_FALSE(info.Online);  // sharing is off
  EXPECT_EQ(info.Models, std::vector<std::string>{"m1"});
  o = svc_->GetOverview(Context());
  ASSERT_TRUE(o && o->Team);
  EXPECT_EQ(o->Budget.GrantedUSD, 3);
  EXPECT_EQ(o->Budget.RemainingUSD, 3);
  EXPECT_FALSE(o->Sharing);
  EXPECT_EQ(svc_->EngineURL(), "http://127.0.0.1:19190");
}

TEST_F(ServiceTest, TheFirstTeamOfAFormerMemberIsCounted) {
  joinedMember_ = true;
  ASSERT_FALSE(svc_->Save(Context(), settings()).Err);
  ASSERT_FALSE(svc_->Save(Context(), settings()).Err);
  EXPECT_EQ(svc_->teamSnapshot()->Funnel.CaptainCreates, 1);
}

}  // namespace
}  // namespace deck::team
