// Members with the engine's usage, removal and quota changes (engine first,
// then the row), and the roster CSV.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "team/test_engine.h"

namespace deck::team {
namespace {

using namespace std::chrono_literals;
using testing::TeamFixture;

class Members : public TeamFixture {
 protected:
  // Three members joined through one link: Ann (token 11), Bob (12, kicked), Cy (13).
  void seed() {
    makeTeam(50);
    teamapi::Link l;
    l.Code = "aaaaaaaaaaaaa";
    l.CreatedAt = clock_;
    ASSERT_TRUE(svc_->store().insertLink(l));
    auto add = [&](int64_t token, std::string nick, std::string status, double quota) {
      memberRow m;
      m.TokenID = token;
      m.Nickname = std::move(nick);
      m.LinkCode = l.Code;
      m.FirstIP = "192.168.1.9";
      m.KeyHash = "hash-" + std::to_string(token);
      m.QuotaUSD = quota;
      m.Status = std::move(status);
      m.JoinedAt = clock_;
      m.LastSeenAt = clock_;
      auto id = svc_->store().insertMemberJoin(m);
      ASSERT_TRUE(id) << id.error().message();
      ids_.push_back(*id);
    };
    add(11, "Ann", "active", 20);
    add(12, "Bob", "kicked", 5);
    add(13, "Cy", "active", 10);
    engine_->token(11, 5'000'000, 5'000'000);  // used 10, left 10
    engine_->token(13, 2'500'000, 2'500'000);  // used 5
    build();
  }
  std::vector<int64_t> ids_;
};

TEST_F(Members, NewestFirstWithUsage) {
  seed();
  EXPECT_EQ(svc_->ActiveMemberCount(), 2);
  auto list = svc_->Members(Context());
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Nickname, "Cy");
  EXPECT_EQ((*list)[0].UsedUSD, 5);
  EXPECT_EQ((*list)[0].RemainUSD, 5);
  EXPECT_FALSE((*list)[0].UsageUnknown);
  EXPECT_EQ((*list)[1].Status, "kicked");
  EXPECT_TRUE((*list)[1].UsageUnknown);  // the engine does not list token 12
  EXPECT_EQ((*list)[2].UsedUSD, 10);
  EXPECT_EQ((*list)[2].LastSeenAt, clock_);
  EXPECT_EQ(Json((*list)[2]).dump(),
            R"({"id":1,"tokenId":11,"nickname":"Ann","linkCode":"aaaaaaaaaaaaa","firstIp":"192.168.1.9","joinedAt":"2025-03-01T08:00:00Z","lastSeenAt":"2025-03-01T08:00:00Z","status":"active","usedUsd":10.0,"remainUsd":10.0,"quotaUsd":20.0,"usageUnknown":false})");

  for (bool down : {true, false}) {
    engine_->ready = !down;
    engine_->listFails = down ? std::nullopt : std::optional<std::string>("boom");
    auto unknown = svc_->Members(Context());
    ASSERT_TRUE(unknown);
    for (const auto& m : *unknown) {
      EXPECT_TRUE(m.UsageUnknown) << m.Nickname;
      EXPECT_EQ(m.UsedUSD, 0);
      EXPECT_EQ(m.RemainUSD, 0);
    }
  }
}

TEST_F(Members, KickDisablesTheKeyFirst) {
  seed();
  const int64_t ann = ids_[0];
  engine_->ready = false;
  auto down = svc_->KickMember(Context(), ann);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(),
            "在队伍引擎里停用该队员的 key 失败:队伍引擎还没准备好。下一步:确认引擎在运行后重试");
  EXPECT_EQ((*svc_->store().getMember(ann))->Status, "active");
  EXPECT_EQ(svc_->ActiveMemberCount(), 2);
  engine_->ready = true;
  ASSERT_TRUE(svc_->KickMember(Context(), ann));
  EXPECT_EQ(engine_->enables, (std::vector<std::pair<int64_t, bool>>{{11, false}}));
  EXPECT_EQ((*svc_->store().getMember(ann))->Status, "kicked");
  EXPECT_EQ(svc_->ActiveMemberCount(), 1);
  ASSERT_TRUE(svc_->KickMember(Context(), ann));  // again: nothing more
  EXPECT_EQ(engine_->enables.size(), 1u);
  auto kicks = auditsOf("team.member.kick");
  ASSERT_EQ(kicks.size(), 2u);
  EXPECT_TRUE(kicks[0].err);
  EXPECT_EQ(kicks[1].target, std::to_string(ann));
  EXPECT_EQ(kicks[1].before.dump(), R"({"status":"active","nickname":"Ann"})");
  EXPECT_EQ(kicks[1].after.dump(), R"({"status":"kicked"})");
  EXPECT_TRUE(svc_->KickMember(Context(), 999).error().Is(ErrMemberNotFound()));
}

TEST_F(Members, QuotaChecksTheAmountFirstAndSetsEngineThenRow) {
  seed();
  const int64_t cy = ids_[2];
  for (double bad : {-1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    auto r = svc_->SetMemberQuota(Context(), 999, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "额度必须是不小于 0 的数字。下一步:重新填写额度");
  }
  EXPECT_TRUE(audits_.empty() || auditsOf("team.member.quota").empty());
  engine_->tokenFails = "refused";
  auto failed = svc_->SetMemberQuota(Context(), cy, 3);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "在队伍引擎里调整额度失败:refused。下一步:确认引擎在运行后重试");
  EXPECT_EQ((*svc_->store().getMember(cy))->QuotaUSD, 10);
  engine_->tokenFails.reset();
  ASSERT_TRUE(svc_->SetMemberQuota(Context(), cy, 3));
  EXPECT_EQ((*svc_->store().getMember(cy))->QuotaUSD, 3);
  EXPECT_EQ(engine_->quotas.back(), std::make_pair(int64_t{13}, 3.0));
  auto q = auditsOf("team.member.quota");
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[1].before.dump(), "10.0");
  EXPECT_EQ(q[1].after.dump(), "3.0");
  // A kicked member's disabled token takes the new quota as well.
  ASSERT_TRUE(svc_->SetMemberQuota(Context(), ids_[1], 1));
  EXPECT_EQ(engine_->quotas.back().first, 12);
}

TEST_F(Members, ATokenRetiredByAnEngineResetChangesOnlyTheRow) {
  seed();
  ASSERT_TRUE(svc_->store().clearMemberTokenIDs());
  engine_->ready = false;
  ASSERT_TRUE(svc_->SetMemberQuota(Context(), ids_[0], 7));
  EXPECT_EQ((*svc_->store().getMember(ids_[0]))->QuotaUSD, 7);
  ASSERT_TRUE(svc_->KickMember(Context(), ids_[0]));
  EXPECT_EQ((*svc_->store().getMember(ids_[0]))->Status, "kicked");
  EXPECT_TRUE(engine_->enables.empty());
  EXPECT_TRUE(engine_->quotas.empty());
}

TEST(RosterCSV, QuotingFormulasAndTimes) {
  RosterExport r;
  r.TeamName = "队\r\n伍";
  r.Note = "note";
  auto member = [](std::string nick, bool unknown, Time joined) {
    RosterMember m;
    m.Nickname = std::move(nick);
    m.Status = "active";
    m.QuotaUSD = 10;
    m.UsedUSD = unknown ? 0 : 2.5;
    m.UsageUnknown = unknown;
    m.JoinedAt = joined;
    m.LinkCode = "c";
    return m;
  };
  const Time joined = Time::FromUnix(1740816000, 123456789).WithOffset(8 * 3600);
  struct Case {
    std::string nick;
    std::string cell;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {" lead", "\" lead\""},
      {"=HYPERLINK(1)", "'=HYPERLINK(1)"},
      {"+1", "'+1"},
      {"-x", "'-x"},
      {"@sum", "'@sum"},
      {"\tt", "'\tt"},
      {"=a,b", "\"'=a,b\""},
      {"", ""},
  };
  for (const auto& c : cases) {
    r.Members = {member(c.nick, false, joined)};
    auto text = formatRosterCSV(r);
    ASSERT_TRUE(text);
    const std::string head = "# team: 队  伍\n# note\nnickname,status,quota_usd,used_usd,usage_unknown,joined_at,link_code\n";
    EXPECT_EQ(*text, head + c.cell + ",active,10.0000,2.5000,false,2025-03-01T08:00:00Z,c\n") << c.nick;
  }
  r.Members = {member("u", true, Time())};
  EXPECT_THAT(*formatRosterCSV(r), ::testing::EndsWith("\nu,active,10.0000,,true,,c\n"));
  EXPECT_EQ(sanitizeCSVComment("a\nb\rc"), "a b c");
}

TEST_F(Members, ExportRosterWithNoteAndCount) {
  EXPECT_TRUE(svc_->ExportRoster(Context()).error().Is(ErrNoTeam()));
  seed();
  auto r = svc_->ExportRoster(Context());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->TeamName, "测试队");
  EXPECT_EQ(r->ActiveCount, 2);
  EXPECT_EQ(r->Members.size(), 3u);
  EXPECT_EQ(r->Note, "不含 API key。升级经销商后,小队引擎密钥不会迁到 Hub;请按名册在 Hub 为在册队员重新发激活码,额度可参考 quota_usd。");
  EXPECT_THAT(r->Text, ::testing::StartsWith("# team: 测试队\n# 不含 API key。"));
  EXPECT_THAT(r->Text, ::testing::HasSubstr("\nAnn,active,20.0000,10.0000,false,2025-03-01T08:00:00Z,aaaaaaaaaaaaa\n"));
  EXPECT_THAT(r->Text, ::testing::HasSubstr("\nBob,kicked,5.0000,,true,"));
  EXPECT_THAT(r->Text, ::testing::Not(::testing::HasSubstr("hash-")));
  auto ex = auditsOf("team.roster.export");
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(ex[0].after.dump(), R"({"active":2,"total":3})");
}

}  // namespace
}  // namespace deck::team
