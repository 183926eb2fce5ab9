// The team tables against a temporary deck.db: the team row and its stored
// forms, the seat race of concurrent joins, one-time enrolment tokens,
// forward-only times and the channel upsert.
#include "team/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/testutil.h"

namespace deck::team {
namespace {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = db::Open(dir_.path());
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
    store_ = std::make_unique<Store>(db_);
  }
  std::string text(const std::string& sql) {
    auto r = db_->Conn().QueryRow(sql);
    return r ? r->Text(0) : "<" + r.error().message() + ">";
  }
  testutil::TempDir dir_{"team-store"};
  std::shared_ptr<db::DB> db_;
  std::unique_ptr<Store> store_;
};

TEST(StoreCodecs, TimesListsAndNestedRecords) {
  const Time t = Time::FromUnix(1767323045, 123456789);  // 2026-01-02T03:04:05.123456789Z
  EXPECT_EQ(fmtTime(t), "2026-01-02T03:04:05.123456789Z");
  EXPECT_EQ(fmtTime(Time::FromUnix(1767323045).WithOffset(8 * 3600)), "2026-01-02T03:04:05.000000000Z");
  EXPECT_EQ(fmtTime(Time()), "");
  EXPECT_EQ(parseTime("2026-01-02T11:04:05.123456789+08:00"), t);
  EXPECT_TRUE(parseTime("yesterday").IsZero());
  EXPECT_TRUE(parseTime("").IsZero());
  for (const char* bad : {"", "null", "[", "{}", "[1]"}) EXPECT_TRUE(decStrings(bad).empty()) << bad;
  EXPECT_EQ(decStrings(R"(["a","b"])"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(encStrings({}), "[]");
  EXPECT_EQ(encPack(teamapi::PackSource{"http", "https://x/p.tar.gz?a=1&b=<2>", "", "ab"}),
            R"({"kind":"http","locator":"https://x/p.tar.gz?a=1\u0026b=\u003c2\u003e","pubKey":"ab"})");
  EXPECT_FALSE(decPack(R"({"kind":"","locator":"x"})"));
  EXPECT_FALSE(decPack("{"));
  EXPECT_EQ(encDeckPriced(std::map<std::string, teamapi::ModelPrice>{}), "");
  EXPECT_FALSE(decDeckPriced("{}"));
  EXPECT_EQ(encDeckPriced(std::map<std::string, teamapi::ModelPrice>{{"b", {1, 2}}, {"a", {0.5, 1.5}}}),
            R"({"a":{"inputPerMTokUsd":0.5,"outputPerMTokUsd":1.5},"b":{"inputPerMTokUsd":1,"outputPerMTokUsd":2}})");
  EXPECT_EQ(encSpikeState({}, {}), "");
  EXPECT_EQ(encFunnel(funnelState{}), "");
  funnelState f;
  f.Joins = 2;
  EXPECT_EQ(decFunnel(encFunnel(f)).Joins, 2);
}

TEST_F(StoreTest, TheTeamRow) {
  auto none = store_->loadTeam();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  teamRow t;
  t.Team.Name = "测试队";
  t.Team.Reach = "lan";
  t.Team.DefaultModels = {};
  t.Team.MinBalanceCNY = 5;
  t.Team.MinBalanceUSD = 1;
  t.Team.CreatedAt = Time::FromUnix(1767323045, 123456789);
  t.Team.UpdatedAt = t.Team.CreatedAt;
  t.Team.Pack = teamapi::PackSource{"git", "git@host:org/repo.git", "main", ""};
  t.BudgetEngineID = "gen-1";
  ASSERT_TRUE(store_->saveTeam(t));
  EXPECT_EQ(text("SELECT count(*) FROM team"), "1");
  EXPECT_EQ(text("SELECT created_at FROM team WHERE id = 1"), "2026-01-02T03:04:05.123456789Z");
  EXPECT_EQ(text("SELECT default_models FROM team"), "[]");
  EXPECT_EQ(text("SELECT last_gate || '|' || deck_priced_json || '|' || spike_state_json || '|' || funnel_json FROM team"), "|||");
  // A second save replaces every column, created_at included.
  t.Team.Name = "二队";
  t.Team.CreatedAt = Time::FromUnix(1767400000);
  auto gate = std::make_shared<teamapi::GateReport>();
  gate->Reason = "没有共享渠道";
  t.LastGate = gate;
  ASSERT_TRUE(store_->saveTeam(t));
  auto back = store_->loadTeam();
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->Team.Name, "二队");
  EXPECT_EQ((*back)->Team.CreatedAt, Time::FromUnix(1767400000));
  ASSERT_TRUE((*back)->Team.Pack);
  EXPECT_EQ((*back)->Team.Pack->Ref, "main");
  ASSERT_TRUE((*back)->LastGate);
  EXPECT_EQ((*back)->LastGate->Reason, "没有共享渠道");
  EXPECT_EQ((*back)->BudgetEngineID, "gen-1");
  // Damaged stored texts read as empty values.
  ASSERT_TRUE(db_->ExecWrite("UPDATE team SET last_gate = '{', default_models = 'null', budget_synced_at = 'x'"));
  back = store_->loadTeam();
  ASSERT_TRUE(back && *back);
  EXPECT_FALSE((*back)->LastGate);
  EXPECT_TRUE((*back)->Team.DefaultModels.empty());
  EXPECT_TRUE((*back)->BudgetSyncedAt.IsZero());
  EXPECT_FALSE(db_->ExecWrite("INSERT INTO team (id) VALUES (2)"));
}

TEST_F(StoreTest, ConcurrentJoinsNeverPassTheSeats) {
  teamapi::Link link;
  link.Code = "abcdefghijklm";
  link.MaxJoins = 100;
  link.CreatedAt = Time::FromUnix(1767323045);
  ASSERT_TRUE(store_->insertLink(link));
  std::atomic<int> joined{0}, refused{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 200; ++i) {
    threads.emplace_back([&, i] {
      memberRow m;
      m.TokenID = i + 1;
      m.LinkCode = link.Code;
      m.KeyHash = "h" + std::to_string(i);
      m.Status = "active";
      auto r = store_->insertMemberJoin(m);
      if (r) {
        ++joined;
      } else if (r.error().Is(errLinkNotClaimable())) {
        ++refused;
      } else {
        ++other;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(joined, 100);
  EXPECT_EQ(refused, 100);
  EXPECT_EQ(other, 0);
  EXPECT_EQ(text("SELECT joins FROM team_links"), "100");
  EXPECT_EQ(text("SELECT count(*) FROM team_members"), "100");
  // Revoked and unknown links take no one.
  ASSERT_TRUE(store_->revokeLink(link.Code).value_or(false));
  link.Code = "nnnnnnnnnnnnn";
  link.MaxJoins = 0;
  ASSERT_TRUE(store_->insertLink(link));
  memberRow m{0, 9, "n", "nnnnnnnnnnnnn", "", "k", "c", 1, "active", Time(), Time()};
  EXPECT_TRUE(store_->insertMemberJoin(m));
  EXPECT_TRUE(store_->insertMemberJoin(m));
  EXPECT_EQ(text("SELECT joins FROM team_links WHERE code = 'nnnnnnnnnnnnn'"), "2");
  m.LinkCode = "missing";
  auto missing = store_->insertMemberJoin(m);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(errLinkNotClaimable()));
  EXPECT_FALSE(store_->revokeLink("missing").value_or(true));
}

TEST_F(StoreTest, MembersClaimsAndForwardOnlyTimes) {
  teamapi::Link link;
  link.Code = "linkcodelinkc";
  ASSERT_TRUE(store_->insertLink(link));
  const Time t1 = Time::FromUnix(1767323045), t2 = t1 + std::chrono::hours(1);
  memberRow a{0, 7, "a", link.Code, "", "ka", "claim", 1, "active", t1, Time()};
  auto first = store_->insertMemberJoin(a);
  auto second = store_->insertMemberJoin(a);
  ASSERT_TRUE(first && second);
  auto found = store_->findMemberByClaim(link.Code, "claim");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->ID, *second);  // newest active one
  ASSERT_TRUE(store_->setMemberStatus(*second, "kicked"));
  EXPECT_EQ((*store_->findMemberByClaim(link.Code, "claim"))->ID, *first);
  EXPECT_TRUE(store_->claimKicked("claim").value_or(false));
  EXPECT_FALSE(store_->claimKicked("other").value_or(true));
  ASSERT_TRUE(store_->touchMembers({{7, t2}}));
  ASSERT_TRUE(store_->touchMembers({{7, t1}}));  // older: nothing changes
  EXPECT_EQ((*store_->getMember(*first))->LastSeenAt, t2);
  EXPECT_EQ((*store_->getMember(*second))->LastSeenAt, t2);
  EXPECT_TRUE(store_->touchMembers({}));
  auto all = store_->listMembers();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].ID, *second);
}

TEST_F(StoreTest, EnrolmentTokensAndDevices) {
  const Time t = Time::FromUnix(1767323045);
  ASSERT_TRUE(store_->insertEnrollToken("hash", "code", t + std::chrono::hours(1), t));
  std::atomic<int> won{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { won += store_->consumeEnrollToken("hash", t).value_or(false); });
  for (auto& th : threads) th.join();
  EXPECT_EQ(won, 1);
  EXPECT_FALSE(store_->consumeEnrollToken("nohash", t).value_or(true));
  ASSERT_TRUE(store_->insertDevice({"d1", 1, "phone", "", "fp", "s", "active", t, Time()}));
  ASSERT_TRUE(store_->insertDevice({"d2", 1, "phone", "", "fp", "s", "active", t + std::chrono::seconds(1), Time()}));
  ASSERT_TRUE(store_->insertDevice({"d3", 1, "phone", "", "fp", "s", "revoked", t + std::chrono::seconds(2), Time()}));
  EXPECT_EQ((*store_->findActiveDeviceByFingerprint("fp"))->ID, "d2");
  ASSERT_TRUE(store_->touchDeviceHeartbeat("d1", t + std::chrono::hours(2)));
  ASSERT_TRUE(store_->touchDeviceHeartbeat("d1", t));
  EXPECT_EQ((*store_->getDevice("d1"))->LastHeartbeatAt, t + std::chrono::hours(2));
}

TEST_F(StoreTest, ChannelUpsertKeepsTheCaptainsMarks) {
  const Time t1 = Time::FromUnix(1767323045), t2 = t1 + std::chrono::hours(1);
  teamapi::SharedChannel c;
  c.SourceID = "relay:1";
  c.Name = "one";
  c.Models = {"m"};
  auto id = store_->upsertChannel(c, t1);
  ASSERT_TRUE(id);
  EXPECT_EQ(text("SELECT created_at = updated_at FROM team_channels"), "1");
  ASSERT_TRUE(store_->setChannelAck(*id, true).value_or(false));
  teamapi::ChannelGate g;
  g.Pass = true;
  g.Reason = "ok";
  ASSERT_TRUE(store_->saveChannelGates({{*id, g}}));
  c.Name = "renamed";
  c.EngineChannelID = 4;
  ASSERT_EQ(store_->upsertChannel(c, t2).value_or(0), *id);
  auto list = store_->listChannels();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Name, "renamed");
  EXPECT_TRUE((*list)[0].BalanceAcked);
  EXPECT_TRUE((*list)[0].Gate.Pass);
  EXPECT_EQ(text("SELECT created_at FROM team_channels"), fmtTime(t1));
  EXPECT_EQ(store_->clearChannelEngineIDs().value_or(-1), 1);
  EXPECT_EQ((*store_->listChannels())[0].EngineChannelID, 0);
}

}  // namespace
}  // namespace deck::team
