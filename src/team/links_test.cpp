// Invite links (usable or not, created after the risk notice with their
// defaults, revoked, shown on the join page) and the door's addresses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <regex>

#include "base/strings.h"
#include "team/test_engine.h"

namespace deck::team {
namespace {

using namespace std::chrono_literals;
using testing::TeamFixture;

TEST(LinkUsable, RevokedExpiredFull) {
  const Time now = Time::FromUnix(1740816000);
  auto link = [&](int64_t max, int64_t joins, Time expires, bool revoked = false) {
    teamapi::Link l;
    l.MaxJoins = max;
    l.Joins = joins;
    l.ExpiresAt = expires;
    l.Revoked = revoked;
    return std::optional<teamapi::Link>(l);
  };
  struct Case {
    std::string what;
    std::optional<teamapi::Link> l;
    const Error* want;
  };
  const std::vector<Case> cases = {
      {"no link", std::nullopt, &teamapi::ErrLinkNotFound()},
      {"revoked", link(0, 0, Time(), true), &teamapi::ErrLinkNotFound()},
      {"never expires", link(0, 99, Time()), nullptr},
      {"a moment before expiry", link(0, 0, now + 1ns), nullptr},
      {"at the exact instant", link(0, 0, now), &teamapi::ErrLinkExpired()},
      {"full", link(3, 3, Time()), &teamapi::ErrLinkFull()},
      {"one seat left", link(3, 2, now + 1h), nullptr},
      {"expiry before fullness", link(1, 1, now - 1s), &teamapi::ErrLinkExpired()},
  };
  for (const auto& c : cases) {
    auto got = linkUsable(c.l, now);
    if (!c.want) {
      EXPECT_FALSE(got) << c.what << ": " << got->message();
    } else {
      ASSERT_TRUE(got) << c.what;
      EXPECT_TRUE(got->Is(*c.want)) << c.what << ": " << got->message();
    }
  }
}

TEST(LanIPs, RealAdaptersFirstPrivateV4Once) {
  using I = teamapi::NetIface;
  struct Case {
    std::string what;
    std::vector<I> ifaces;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"virtual listed first", {I{"vEthernet (WSL)", true, false, {"172.20.0.1"}}, I{"Ethernet", true, false, {"192.168.1.5"}}},
       {"192.168.1.5", "172.20.0.1"}},
      {"public, carrier-grade, v6 and link-local left out",
       {I{"eth0", true, false, {"8.8.8.8", "100.64.0.1", "fe80::1", "169.254.1.1", "fd00::5", "10.0.0.2"}}},
       {"10.0.0.2"}},
      {"down and loopback adapters", {I{"eth1", false, false, {"10.1.1.1"}}, I{"lo", true, true, {"127.0.0.1", "10.2.2.2"}}}, {}},
      {"first occurrence wins", {I{"docker0", true, false, {"172.17.0.1"}}, I{"eth0", true, false, {"172.17.0.1", "192.168.0.9"}}},
       {"192.168.0.9", "172.17.0.1"}},
      {"mapped v4 and the edges of 172.16/12",
       {I{"wlan0", true, false, {"::ffff:192.168.2.3", "172.15.0.1", "172.16.0.1", "172.31.255.1", "172.32.0.1"}}},
       {"192.168.2.3", "172.16.0.1", "172.31.255.1"}},
      {"Linux virtual adapters after real ones",
       {I{"virbr0", true, false, {"192.168.122.1"}}, I{"br-1a2b", true, false, {"172.18.0.1"}}, I{"veth9", true, false, {"10.9.0.1"}},
        I{"enp3s0", true, false, {"192.168.1.20"}}, I{"tailscale0", true, false, {"10.99.0.1"}}},
       {"192.168.1.20", "192.168.122.1", "172.18.0.1", "10.9.0.1", "10.99.0.1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(lanIPs(c.ifaces), c.want) << c.what;
  EXPECT_TRUE(isVirtualIface("VMware Network Adapter VMnet8"));
  EXPECT_FALSE(isVirtualIface("eth0"));
  EXPECT_FALSE(isPrivateV4("not an ip"));
}

TEST(LinkInput, FromJSON) {
  auto in = LinkInputFromJSON(Json::parse(R"({"maxJoins":3,"perMemberQuotaUsd":1.5,"expiresInHours":24,"models":["a"]})"));
  ASSERT_TRUE(in);
  EXPECT_EQ(in->MaxJoins, 3);
  EXPECT_EQ(in->ExpiresInHours, 24);
  EXPECT_EQ(in->PerMemberQuotaUSD, 1.5);
  EXPECT_EQ(in->Models, std::vector<std::string>{"a"});
  EXPECT_FALSE(LinkInputFromJSON(Json::parse(R"({"maxJoins":"3"})")));
  EXPECT_FALSE(LinkInputFromJSON(Json::parse(R"({"expiresInHours":1.5})")));
}

class Links : public TeamFixture {};

TEST_F(Links, CreateChecksInOrder) {
  EXPECT_TRUE(svc_->CreateLink({}).error().Is(ErrNoTeam()));
  makeTeam();
  auto unacked = svc_->CreateLink({});
  ASSERT_FALSE(unacked);
  EXPECT_TRUE(unacked.error().Is(ErrPublicRiskUnacked()));
  EXPECT_EQ(unacked.error().message(), "还没确认公开链接的风险告知。下一步:阅读并确认风险告知后再生成链接");
  ASSERT_TRUE(svc_->AckPublicRisk());
  EXPECT_EQ(svc_->Team()->PublicRiskAckAt, clock_);
  struct Case {
    LinkInput in;
    std::string want;
  };
  const std::string expiry = "有效期需在 0~8760 小时之间。下一步:调整有效期(0 = 不过期)";
  const std::vector<Case> cases = {
      {{-1, 0, 0, {}}, "人数上限不能是负数。下一步:填 0 表示不限,或填一个正整数"},
      {{0, 0, -1, {}}, expiry},
      {{0, 0, 8761, {}}, expiry},
      {{0, -0.1, 1, {}}, "每人额度必须是不小于 0 的数字。下一步:重新填写每人额度"},
      {{0, std::numeric_limits<double>::quiet_NaN(), 1, {}}, "每人额度必须是不小于 0 的数字。下一步:重新填写每人额度"},
      {{-1, -1, 9000, {}}, "人数上限不能是负数。下一步:填 0 表示不限,或填一个正整数"},
  };
  for (const auto& c : cases) {
    auto r = svc_->CreateLink(c.in);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_TRUE(svc_->Links()->empty());
  auto ok = svc_->CreateLink({0, 0, 8760, {}});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->ExpiresAt, clock_ + 8760h);
}

TEST_F(Links, DefaultsCodeAndAudit) {
  TeamSettings s;
  s.Name = "测试队";
  s.DefaultMemberQuotaUSD = 2;
  s.DefaultModels = {"t1", "t2"};
  ASSERT_FALSE(svc_->Save(Context(), s).Err);
  ASSERT_TRUE(svc_->AckPublicRisk());
  auto team = svc_->CreateLink({5, 0, 0, {" ", ""}});
  ASSERT_TRUE(team);
  EXPECT_EQ(team->PerMemberQuotaUSD, 2);
  EXPECT_EQ(team->Models, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_TRUE(team->ExpiresAt.IsZero());
  EXPECT_TRUE(std::regex_match(team->Code, std::regex("^[a-z2-7]{13}$"))) << team->Code;
  EXPECT_EQ(team->Code, "aebagbafaydqq");  // bytes 1..8, base32
  auto own = svc_->CreateLink({0, 1.25, 1, {"x", " x "}});
  ASSERT_TRUE(own);
  EXPECT_EQ(own->PerMemberQuotaUSD, 1.25);
  EXPECT_EQ(own->Models, std::vector<std::string>{"x"});
  s.DefaultMemberQuotaUSD = 0;
  ASSERT_FALSE(svc_->Save(Context(), s).Err);
  EXPECT_EQ(svc_->CreateLink({})->PerMemberQuotaUSD, 0.5);
  auto created = auditsOf("team.link.create");
  ASSERT_EQ(created.size(), 3u);
  EXPECT_EQ(created[0].target, team->Code);
  EXPECT_EQ(created[0].after["perMemberQuotaUsd"], 2);
  EXPECT_EQ(auditsOf("team.link.public.ack").size(), 1u);
  // A code taken already is the store's refusal, audited too.
  randSeed_ = 1;
  auto dup = svc_->CreateLink({});
  ASSERT_FALSE(dup);
  EXPECT_THAT(dup.error().message(), ::testing::StartsWith("保存加入链接失败:"));
  EXPECT_TRUE(auditsOf("team.link.create").back().err);
}

TEST_F(Links, RevokeInfoAndURLs) {
  makeTeam();
  ASSERT_TRUE(svc_->AckPublicRisk());
  auto l = svc_->CreateLink({0, 0, 1, {"lm"}});
  ASSERT_TRUE(l);
  auto info = svc_->LinkInfo("  " + ToUpperASCII(l->Code) + " ");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->TeamName, "测试队");
  EXPECT_EQ(info->Models, std::vector<std::string>{"lm"});
  EXPECT_FALSE(info->Online);
  clock_ = clock_ + 1h;
  EXPECT_TRUE(svc_->LinkInfo(l->Code).error().Is(teamapi::ErrLinkExpired()));

  auto unknown = svc_->RevokeLink("nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "找不到这条链接。下一步:刷新页面后重试");
  ASSERT_TRUE(svc_->RevokeLink(ToUpperASCII(l->Code)));
  ASSERT_TRUE(svc_->RevokeLink(l->Code));  // twice is fine
  EXPECT_TRUE((*svc_->Links())[0].Revoked);
  EXPECT_TRUE(svc_->LinkInfo(l->Code).error().Is(teamapi::ErrLinkNotFound()));
  auto revokes = auditsOf("team.link.revoke");
  ASSERT_EQ(revokes.size(), 3u);
  EXPECT_EQ(revokes[0].target, "nope");
  EXPECT_TRUE(revokes[0].err);
  EXPECT_EQ(revokes[1].target, l->Code);

  // LAN: every private address on the door's port; a revoked link still has its addresses.
  ifaces_ = {{"docker0", true, false, {"172.17.0.1"}}, {"eth0", true, false, {"192.168.1.5"}}, {"lo", true, true, {"127.0.0.1"}}};
  EXPECT_EQ(svc_->URLs(), (std::vector<std::string>{"http://192.168.1.5:19290", "http://172.17.0.1:19290"}));
  EXPECT_EQ(*svc_->LinkURLs(l->Code),
            (std::vector<std::string>{"http://192.168.1.5:19290/join/" + l->Code, "http://172.17.0.1:19290/join/" + l->Code}));
  EXPECT_TRUE(svc_->LinkURLs("nope").error().Is(teamapi::ErrLinkNotFound()));
  auto o = svc_->GetOverview(Context());
  EXPECT_EQ(o->Door.URLs, svc_->URLs());

  makeTeam(0, "byo", "http://127.0.0.1:9/");
  EXPECT_EQ(*svc_->LinkURLs(l->Code), std::vector<std::string>{"http://127.0.0.1:9/join/" + l->Code});
}

TEST_F(Links, NoTeamNoAddresses) {
  ifaces_ = {{"eth0", true, false, {"192.168.1.5"}}};
  EXPECT_TRUE(svc_->URLs().empty());
  auto o = svc_->GetOverview(Context());
  ASSERT_TRUE(o);
  EXPECT_EQ(Json(*o)["door"]["urls"].dump(), "[]");
  EXPECT_EQ(Json(*o)["links"].dump(), "[]");
  EXPECT_TRUE(svc_->LinkInfo("abc").error().Is(teamapi::ErrLinkNotFound()));
}

}  // namespace
}  // namespace deck::team
