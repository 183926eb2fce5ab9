// Claiming a seat: the digests and names, the snippets and the import link,
// the join against the store and the in-memory engine (reclaims, refusals,
// the last seat), the key table and the buffered last-seen times.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/encoding.h"
#include "base/json.h"
#include "team/test_engine.h"

namespace deck::team {
namespace {

using namespace std::chrono_literals;
using testing::TeamFixture;

TEST(JoinNames, TokenNick) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"张三 (dev)!", "张三dev"},
      {"  alice  ", "alice"},
      {"", "anon"},
      {" !!! ", "anon"},
      {"a-b_c.d", "a-b_cd"},
      {"Ünïcode٣", "Ünïcode٣"},             // letters and digits of any script
      {"abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnopqrst"},  // 20 bytes
      {"一二三四五六七八", "一二三四五六"},  // 18 bytes; a seventh would pass 20
      {"ab\xff" "cd", "abcd"},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenNick(c.in), c.want) << c.in;
}

TEST(JoinNames, DisplayNick) {
  struct {
    std::string in, want;
  } cases[] = {
      {"张三 (dev)!", "张三 (dev)!"},
      {"", "队员"},
      {"  \t ", "队员"},
      {"a\x01" "b\x7f" "c\xc2\x85" "d", "abcd"},
      {std::string(30, 'x'), std::string(24, 'x')},
      {"一二三四五六七八九十一二三四五六七八九十一二三四五六", "一二三四五六七八九十一二三四五六七八九十一二三四"},
  };
  for (const auto& c : cases) EXPECT_EQ(displayNick(c.in), c.want) << c.in;
}

TEST(JoinNames, HashKeyDropsOnePrefixAndBlanks) {
  const std::string abc = Sha256Hex("abc");
  struct {
    const char* in;
    std::string want;
  } cases[] = {
      {"sk-abc", abc},
      {"abc", abc},
      {"  sk-abc \n", abc},
      {"sk-sk-abc", Sha256Hex("sk-abc")},
      {"sk-", Sha256Hex("")},
      {"sk", Sha256Hex("sk")},
  };
  for (const auto& c : cases) EXPECT_EQ(hashKey(c.in), c.want) << c.in;
  EXPECT_EQ(hashClaim(" tok "), hashClaim("tok"));
  EXPECT_NE(hashClaim("abc"), hashKey("abc"));
  EXPECT_EQ(hashClaim("abc").size(), 64u);
}

TEST(JoinSnippets, BodiesInOrder) {
  const auto s = buildSnippets("http://127.0.0.1:19290/", "sk-k", {"m1", "m2"});
  ASSERT_EQ(s.size(), 5u);
  const std::pair<const char*, const char*> want[] = {
      {"Cherry Studio", "API 地址: http://127.0.0.1:19290/v1\nAPI 密钥: sk-k\n模型: m1, m2"},
      {"ChatBox", "API Host: http://127.0.0.1:19290/v1\nAPI Key: sk-k\n模型: m1, m2"},
      {"Cursor", "Override OpenAI Base URL: http://127.0.0.1:19290/v1\nOpenAI API Key: sk-k\n模型: m1, m2"},
      {"Claude Code",
       "# macOS / Linux\nexport ANTHROPIC_BASE_URL=http://127.0.0.1:19290\nexport ANTHROPIC_AUTH_TOKEN=sk-k\n\n"
       "# Windows PowerShell\n$env:ANTHROPIC_BASE_URL=\"http://127.0.0.1:19290\"\n$env:ANTHROPIC_AUTH_TOKEN=\"sk-k\""},
      {"OpenAI 兼容(通用)", "Base URL: http://127.0.0.1:19290/v1\nAPI Key: sk-k\n模型: m1, m2"},
  };
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(s[i].Client, want[i].first);
    EXPECT_EQ(s[i].Body, want[i].second) << s[i].Client;
  }
  const auto bare = buildSnippets("https://team.example.com/v1", "sk-k", {});
  EXPECT_EQ(bare[0].Body, "API 地址: https://team.example.com/v1/v1\nAPI 密钥: sk-k");
  EXPECT_THAT(bare[3].Body, ::testing::HasSubstr("ANTHROPIC_BASE_URL=https://team.example.com\n"));
}

class Join : public TeamFixture {
 protected:
  std::string link(int64_t maxJoins = 0, double quota = 0.5, std::vector<std::string> models = {}) {
    if (svc_->teamSnapshot()->Team.PublicRiskAckAt.IsZero()) {
      EXPECT_TRUE(svc_->AckPublicRisk());
    }
    auto l = svc_->CreateLink({maxJoins, quota, 0, std::move(models)});
    EXPECT_TRUE(l) << l.error().message();
    return l ? l->Code : "";
  }
  Result<teamapi::JoinResult> join(const std::string& code, std::string nick = "张三 (dev)!", std::string claim = "") {
    teamapi::JoinRequest r;
    r.Code = code;
    r.Nickname = std::move(nick);
    r.IP = " 192.168.1.20 ";
    r.ClaimToken = std::move(claim);
    r.BaseURL = " http://127.0.0.1:19290/ ";
    return svc_->Join(Context(), r);
  }
  int64_t joinsOf(const std::string& code) { return (*svc_->store().getLink(code))->Joins; }
};

TEST_F(Join, NewSeatGivesKeySnippetsAndImportLink) {
  makeTeam(50);
  const std::string code = link(0, 0.5, {"gpt-4o"});
  auto r = join(code);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->Reclaimed);
  EXPECT_EQ(r->BaseURL, "http://127.0.0.1:19290");
  EXPECT_EQ(r->TeamName, "测试队");
  EXPECT_EQ(r->QuotaUSD, 0.5);
  EXPECT_EQ(r->Models, std::vector<std::string>{"gpt-4o"});
  ASSERT_EQ(r->Snippets.size(), 5u);
  EXPECT_EQ(r->ClaimToken.size(), 43u);
  EXPECT_TRUE(r->DownloadURL.starts_with("https://")) << r->DownloadURL;

  ASSERT_EQ(engine_->created.size(), 1u);
  const auto& spec = engine_->created[0];
  EXPECT_THAT(spec.Name, ::testing::MatchesRegex("m-张三dev-[a-z2-7]{6}"));
  EXPECT_EQ(spec.QuotaUSD, 0.5);
  EXPECT_EQ(spec.Models, std::vector<std::string>{"gpt-4o"});
  EXPECT_TRUE(spec.ExpiresAt.IsZero());

  ASSERT_TRUE(r->ImportURL.starts_with("deck://import?type=team&data="));
  auto raw = RawURLEncoding.Decode(r->ImportURL.substr(std::string("deck://import?type=team&data=").size()));
  ASSERT_TRUE(raw);
  auto payload = json::Unmarshal(*raw);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->dump(), Json({{"teamName", "测试队"}, {"baseUrl", "http://127.0.0.1:19290"}, {"key", r->Key},
                                   {"models", {"gpt-4o"}}})
                                 .dump());

  auto members = svc_->store().listMembers();
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 1u);
  const auto& m = (*members)[0];
  EXPECT_EQ(m.Nickname, "张三 (dev)!");
  EXPECT_EQ(m.FirstIP, "192.168.1.20");
  EXPECT_EQ(m.KeyHash, Sha256Hex(r->Key.substr(3)));
  EXPECT_EQ(m.ClaimHash, hashClaim(r->ClaimToken));
  EXPECT_EQ(m.JoinedAt, clock_);
  EXPECT_EQ(joinsOf(code), 1);
  EXPECT_EQ(svc_->LookupKey(r->Key), m.TokenID);
  EXPECT_EQ(svc_->LookupKey("  " + r->Key.substr(3)), m.TokenID);
  EXPECT_FALSE(svc_->LookupKey("  "));

  auto audits = auditsOf("team.member.join");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].target, std::to_string(m.ID));
  EXPECT_EQ(audits[0].after.dump(),
            Json({{"nickname", "张三 (dev)!"}, {"linkCode", code}, {"ip", "192.168.1.20"}, {"tokenId", m.TokenID}}).dump());
  EXPECT_EQ(svc_->funnelStats().Joins, 1);
}

TEST_F(Join, LinkWithoutModelsListsTeamModelsButLimitsNothing) {
  TeamSettings s;
  s.Name = "队";
  s.DefaultModels = {"a", "b"};
  ASSERT_FALSE(svc_->Save(Context(), s).Err);
  teamapi::Link l;
  l.Code = "open";
  l.PerMemberQuotaUSD = 1;
  l.CreatedAt = clock_;
  ASSERT_TRUE(svc_->store().insertLink(l));
  auto r = join("OPEN ");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Models, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(engine_->created.size(), 1u);
  EXPECT_TRUE(engine_->created[0].Models.empty());
  EXPECT_EQ((*svc_->store().listMembers())[0].LinkCode, "open");
}

TEST_F(Join, ReclaimReturnsTheSameKeyEvenOnAFullLink) {
  makeTeam(50);
  const std::string code = link(1);
  auto first = join(code);
  ASSERT_TRUE(first);
  const size_t auditCount = audits_.size();
  auto again = join(code, "别的名字", "  " + first->ClaimToken + " ");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->Reclaimed);
  EXPECT_EQ(again->Key, first->Key);
  EXPECT_EQ(again->ClaimToken, first->ClaimToken);
  EXPECT_EQ(joinsOf(code), 1);
  EXPECT_EQ(engine_->created.size(), 1u);
  EXPECT_EQ(audits_.size(), auditCount);
  EXPECT_EQ(svc_->funnelStats().Joins, 1);

  auto other = join(code, "李四");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(teamapi::ErrLinkFull()));

  engine_->keyFails = "engine gone";
  auto broken = join(code, "x", first->ClaimToken);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "取回你之前领取的 key 失败:engine gone");
}

TEST_F(Join, ClaimOfAnotherLinkTakesANewSeat) {
  makeTeam(50);
  const std::string a = link(), b = link();
  auto onA = join(a);
  ASSERT_TRUE(onA);
  auto onB = join(b, "x", onA->ClaimToken);
  ASSERT_TRUE(onB);
  EXPECT_FALSE(onB->Reclaimed);
  EXPECT_NE(onB->Key, onA->Key);
  EXPECT_EQ(joinsOf(b), 1);
}

TEST_F(Join, RetiredTokenIsNoReclaim) {
  makeTeam(50);
  const std::string code = link(2);
  auto first = join(code);
  ASSERT_TRUE(first);
  ASSERT_TRUE(svc_->store().clearMemberTokenIDs());
  auto again = join(code, "x", first->ClaimToken);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(again->Reclaimed);
  EXPECT_NE(again->Key, first->Key);
  EXPECT_EQ(joinsOf(code), 2);
}

TEST_F(Join, Refusals) {
  EXPECT_TRUE(join("nothing").error().Is(teamapi::ErrLinkNotFound()));
  makeTeam(50);
  EXPECT_TRUE(join("nothing").error().Is(teamapi::ErrLinkNotFound()));
  const std::string code = link(3);
  auto first = join(code);
  ASSERT_TRUE(first);

  // Kicked: refused on a paused team and a stopped engine as well.
  ASSERT_TRUE(svc_->KickMember(Context(), (*svc_->store().listMembers())[0].ID));
  ASSERT_TRUE(svc_->SetPaused(true));
  engine_->ready = false;
  EXPECT_TRUE(join(code, "x", first->ClaimToken).error().Is(teamapi::ErrKicked()));
  EXPECT_TRUE(join(code).error().Is(teamapi::ErrTeamPaused()));
  ASSERT_TRUE(svc_->SetPaused(false));
  EXPECT_TRUE(join(code).error().Is(teamapi::ErrEngineNotReady()));
  engine_->ready = true;

  engine_->createFails = "no room";
  auto noKey = join(code);
  ASSERT_FALSE(noKey);
  EXPECT_EQ(noKey.error().message(), "给你发 key 失败:no room");
  engine_->createFails.reset();

  ASSERT_TRUE(svc_->RevokeLink(code));
  EXPECT_TRUE(join(code).error().Is(teamapi::ErrLinkNotFound()));

  auto expiring = svc_->CreateLink({0, 1, 1, {}});
  ASSERT_TRUE(expiring);
  clock_ = clock_ + 2h;
  EXPECT_TRUE(join(expiring->Code).error().Is(teamapi::ErrLinkExpired()));
}

TEST_F(Join, LostSeatDeletesTheOrphanToken) {
  makeTeam(50);
  const std::string code = link(1);
  engine_->onCreate = [&] { ASSERT_TRUE(svc_->store().revokeLink(code)); };
  auto r = join(code);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(teamapi::ErrLinkFull()));
  ASSERT_EQ(engine_->tokenDeletes.size(), 1u);
  EXPECT_TRUE(engine_->tokens.empty());
  EXPECT_TRUE(svc_->store().listMembers()->empty());
  EXPECT_EQ(svc_->memberKeys(), 0u);
  EXPECT_TRUE(auditsOf("team.member.join").empty());
}

TEST_F(Join, TwoThreadsRaceForTheLastSeat) {
  makeTeam(50);
  const std::string code = link(1);
  Result<teamapi::JoinResult> a = Fail(Error("unset")), b = Fail(Error("unset"));
  {
    std::jthread t1([&] { a = join(code, "a"); });
    std::jthread t2([&] { b = join(code, "b"); });
  }
  EXPECT_NE(a.has_value(), b.has_value());
  const auto& lost = a ? b : a;
  EXPECT_TRUE(lost.error().Is(teamapi::ErrLinkFull())) << lost.error().message();
  EXPECT_EQ(joinsOf(code), 1);
  EXPECT_EQ(svc_->store().listMembers()->size(), 1u);
  EXPECT_EQ(engine_->tokens.size(), 1u);
}

TEST_F(Join, TouchesAreWrittenAtMostOnceAMinute) {
  makeTeam(50);
  auto r = join(link());
  ASSERT_TRUE(r);
  const int64_t token = *svc_->LookupKey(r->Key);
  auto stored = [&] { return (*svc_->store().listMembers())[0].LastSeenAt; };
  const Time joined = clock_;

  clock_ = joined + 10s;
  svc_->Touch(token, joined + 10s);
  EXPECT_EQ(stored(), joined);  // under a minute since the service started
  svc_->Touch(token, joined + 5s);  // older: kept out
  EXPECT_EQ(svc_->lastSeen(token, joined), joined + 10s);

  clock_ = joined + 61s;
  svc_->Touch(token, joined + 30s);
  EXPECT_EQ(stored(), joined + 30s);
  EXPECT_EQ(svc_->lastSeen(token, stored()), joined + 30s);

  clock_ = joined + 70s;
  svc_->Touch(token, joined + 70s);
  EXPECT_EQ(stored(), joined + 30s);
  svc_->Close();  // forced
  EXPECT_EQ(stored(), joined + 70s);
}

}  // namespace
}  // namespace deck::team
