// Devices: the classes, digests and online rule, then minting, enrolment,
// taking a device back, heartbeats and revoking against the store and the
// in-memory engine, with the service's clock moved by hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/strings.h"
#include "team/test_engine.h"

namespace deck::team {
namespace {

using namespace std::chrono_literals;
using testing::TeamFixture;

TEST(DeviceNames, NormDeviceClass) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"phone", "phone"},  {"Mobile", "phone"}, {" android ", "phone"}, {"iOS", "phone"},   {"pad", "pad"},
      {"iPad", "pad"},     {"TABLET", "pad"},   {"esp32", "esp32"},     {"ESP", "esp32"},   {"ESP8266", "esp32"},
      {"watch", "other"},  {"", "other"},       {"  ", "other"},        {"phones", "other"}, {"esp 32", "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(normDeviceClass(c.in), c.want) << c.in;
}

TEST(DeviceNames, DigestsAreTrimmedAndKeptApart) {
  const std::string text = "aa:bb:cc:dd:ee:ff";
  const std::vector<std::string> all = {hashEnrollToken(text), hashFingerprint(text), hashDeviceSecret(text), hashKey(text),
                                        hashClaim(text)};
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_THAT(all[i], ::testing::MatchesRegex("[0-9a-f]{64}"));
    for (size_t j = i + 1; j < all.size(); ++j) EXPECT_NE(all[i], all[j]) << i << " " << j;
  }
  EXPECT_EQ(hashEnrollToken(" \t" + text + "\n"), all[0]);
  EXPECT_EQ(hashFingerprint("  " + text), all[1]);
  EXPECT_EQ(hashDeviceSecret(text + " "), all[2]);
}

TEST(DeviceNames, OnlineWithinTwoMinutesOfTheLastHeartbeat) {
  const Time now = Time::FromUnix(1740816000);
  struct {
    const char* what;
    std::string status;
    Time last;
    bool online;
  } cases[] = {
      {"just now", "active", now, true},
      {"120 s ago", "active", now - 120s, true},
      {"121 s ago", "active", now - 121s, false},
      {"ahead of the clock", "active", now + 1h, true},
      {"never", "active", Time(), false},
      {"revoked", "revoked", now, false},
  };
  for (const auto& c : cases) {
    deviceRow r{"d", 7, "phone", "阿甲", "fp", "s", c.status, now - 1h, c.last};
    const Device d = deviceAPI(now, r);
    EXPECT_EQ(d.Online, c.online) << c.what;
    EXPECT_EQ(d.ID, "d");
    EXPECT_EQ(d.MemberID, 7);
    EXPECT_EQ(d.LastHeartbeatAt, c.last);
  }
}

class Devices : public TeamFixture {
 protected:
  void SetUp() override {
    TeamFixture::SetUp();
    makeTeam(50);
    ASSERT_TRUE(svc_->AckPublicRisk());
    code_ = link();
  }
  std::string link(int64_t maxJoins = 0, int64_t hours = 0, std::vector<std::string> models = {"m-dev"}) {
    auto l = svc_->CreateLink({maxJoins, 0.5, hours, std::move(models)});
    EXPECT_TRUE(l) << l.error().message();
    return l ? l->Code : "";
  }
  std::string mint(const std::string& code) {
    auto t = svc_->MintDeviceEnroll(code);
    EXPECT_TRUE(t) << t.error().message();
    return t ? t->Token : "";
  }
  Result<teamapi::DeviceEnrollResult> enroll(const std::string& token, std::string fingerprint = "aa:bb:cc:dd:ee:ff",
                                             std::string cls = "ESP8266", std::string nick = "") {
    teamapi::DeviceEnrollRequest r;
    r.Token = token;
    r.Class = std::move(cls);
    r.Fingerprint = std::move(fingerprint);
    r.Nickname = std::move(nick);
    r.IP = "192.168.1.30";
    r.BaseURL = " http://127.0.0.1:19290// ";
    return svc_->EnrollDevice(Context(), r);
  }
  Result<void> beat(std::string id, std::string secret) {
    return svc_->HeartbeatDevice(Context(), {std::move(id), std::move(secret), "192.168.1.30"});
  }
  deviceRow device(const std::string& id) { return **svc_->store().getDevice(id); }
  memberRow member(int64_t id) { return **svc_->store().getMember(id); }
  size_t members() { return svc_->store().listMembers()->size(); }
  std::optional<enrollRow> ticket(const std::string& token) { return *svc_->store().getEnrollToken(hashEnrollToken(token)); }

  std::string code_;
};

TEST_F(Devices, MintStoresOnlyTheDigestForFifteenMinutes) {
  auto t = svc_->MintDeviceEnroll("  " + ToUpperASCII(code_) + " ");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_THAT(t->Token, ::testing::MatchesRegex("[A-Za-z0-9_-]{32}"));
  EXPECT_EQ(t->LinkCode, code_);
  EXPECT_EQ(t->ExpiresAt, clock_ + 15min);
  EXPECT_EQ(t->EnrollPath, "/device/enroll");
  auto row = ticket(t->Token);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->LinkCode, code_);
  EXPECT_EQ(row->CreatedAt, clock_);
  EXPECT_TRUE(row->UsedAt.IsZero());
  EXPECT_FALSE(*svc_->store().getEnrollToken(t->Token));
  auto audits = auditsOf("team.device.mint");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].target, code_);
  EXPECT_TRUE(audits[0].before.is_null());
  EXPECT_EQ(audits[0].after.dump(), Json({{"expiresAt", FormatRFC3339Nano(clock_ + 15min)}}).dump());
  EXPECT_NE(mint(code_), t->Token);
  EXPECT_EQ(Json(*t)["enrollPath"], "/device/enroll");
}

TEST_F(Devices, MintRefusesALinkThatCannotTakeAMember) {
  const std::string revoked = link(), expiring = link(0, 1), full = link(1);
  ASSERT_TRUE(svc_->RevokeLink(revoked));
  ASSERT_TRUE(enroll(mint(full)));
  clock_ = clock_ + 2h;
  struct {
    std::string code;
    const Error& want;
  } cases[] = {
      {"nosuchlink", teamapi::ErrLinkNotFound()},
      {revoked, teamapi::ErrLinkNotFound()},
      {expiring, teamapi::ErrLinkExpired()},
      {full, teamapi::ErrLinkFull()},
  };
  for (const auto& c : cases) {
    auto t = svc_->MintDeviceEnroll(c.code);
    ASSERT_FALSE(t) << c.code;
    EXPECT_TRUE(t.error().Is(c.want)) << c.code << ": " << t.error().message();
  }
}

TEST_F(Devices, EnrolmentJoinsAMemberAndUsesTheToken) {
  const std::string token = mint(code_);
  auto r = enroll("  " + token + " ", " aa:bb:cc:dd:ee:ff ");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(r->DeviceID, ::testing::MatchesRegex("[0-9a-f]{24}"));
  EXPECT_THAT(r->DeviceSecret, ::testing::MatchesRegex("[A-Za-z0-9_-]{32}"));
  EXPECT_FALSE(r->Reclaimed);
  EXPECT_EQ(r->TeamName, "测试队");
  EXPECT_EQ(r->BaseURL, "http://127.0.0.1:19290");
  EXPECT_EQ(r->Models, std::vector<std::string>{"m-dev"});
  EXPECT_EQ(r->QuotaUSD, 0.5);
  ASSERT_EQ(engine_->created.size(), 1u);

  const deviceRow d = device(r->DeviceID);
  EXPECT_EQ(d.Class, "esp32");
  EXPECT_EQ(d.Label, "esp32-device");
  EXPECT_EQ(d.Status, "active");
  EXPECT_EQ(d.FingerprintHash, hashFingerprint("aa:bb:cc:dd:ee:ff"));
  EXPECT_EQ(d.SecretHash, hashDeviceSecret(r->DeviceSecret));
  EXPECT_EQ(d.EnrolledAt, clock_);
  EXPECT_EQ(d.LastHeartbeatAt, clock_);
  const memberRow m = member(d.MemberID);
  EXPECT_EQ(m.Nickname, "esp32-device");
  EXPECT_EQ(m.KeyHash, hashKey(r->Key));
  EXPECT_EQ(m.FirstIP, "192.168.1.30");
  EXPECT_EQ(m.LinkCode, code_);
  EXPECT_EQ(r->Key, engine_->keys[m.TokenID]);
  EXPECT_EQ(ticket(token)->UsedAt, clock_);

  auto audits = auditsOf("team.device.enroll");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].target, r->DeviceID);
  EXPECT_EQ(audits[0].after.dump(), Json({{"class", "esp32"}, {"memberId", m.ID}}).dump());

  auto list = svc_->ListDevices();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE((*list)[0].Online);
  EXPECT_EQ((*list)[0].Class, "esp32");

  // The token is spent, whatever the fingerprint.
  for (const char* fp : {"aa:bb:cc:dd:ee:ff", "other"}) {
    auto again = enroll(token, fp);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().Is(teamapi::ErrEnrollCodeInvalid())) << again.error().message();
  }
  EXPECT_EQ(members(), 1u);
}

TEST_F(Devices, NamedDeviceKeepsItsNickname) {
  auto r = enroll(mint(code_), "fp-1", "iPad", "  客厅平板 ");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(device(r->DeviceID).Class, "pad");
  EXPECT_EQ(device(r->DeviceID).Label, "客厅平板");
  EXPECT_EQ(member(device(r->DeviceID).MemberID).Nickname, "客厅平板");
}

TEST_F(Devices, RefusedTokens) {
  const std::string token = mint(code_);
  struct {
    const char* what;
    std::string token, fingerprint;
    const Error& want;
  } cases[] = {
      {"empty token", "  ", "fp", teamapi::ErrEnrollCodeInvalid()},
      {"empty fingerprint", token, " \t ", teamapi::ErrEnrollCodeInvalid()},
      {"unknown token", "not-a-token", "fp", teamapi::ErrEnrollCodeInvalid()},
  };
  for (const auto& c : cases) {
    auto r = enroll(c.token, c.fingerprint);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().Is(c.want)) << c.what << ": " << r.error().message();
  }
  EXPECT_TRUE(ticket(token)->UsedAt.IsZero());
  EXPECT_EQ(members(), 0u);
}

TEST_F(Devices, TheExpiryInstantIsStillGood) {
  const std::string late = mint(code_), onTime = mint(code_);
  const Time minted = clock_;
  clock_ = minted + 15min + 1ns;
  auto r = enroll(late, "fp-late");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(teamapi::ErrEnrollExpired())) << r.error().message();
  EXPECT_TRUE(ticket(late)->UsedAt.IsZero());
  clock_ = minted + 15min;
  EXPECT_TRUE(enroll(onTime, "fp-on-time"));
}

TEST_F(Devices, AFailedJoinLeavesTheTokenUsed) {
  const std::string token = mint(code_);
  ASSERT_TRUE(svc_->SetPaused(true));
  auto r = enroll(token);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(teamapi::ErrTeamPaused())) << r.error().message();
  EXPECT_FALSE(ticket(token)->UsedAt.IsZero());
  EXPECT_TRUE(svc_->ListDevices()->empty());
}

TEST_F(Devices, ReclaimKeepsTheDeviceAndUsesUpTheToken) {
  auto first = enroll(mint(code_));
  ASSERT_TRUE(first) << first.error().message();
  const int64_t memberID = device(first->DeviceID).MemberID;
  clock_ = clock_ + 10min;
  const std::string token = mint(code_);
  auto again = enroll(token, "aa:bb:cc:dd:ee:ff", "phone", "新名字");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->Reclaimed);
  EXPECT_EQ(again->DeviceID, first->DeviceID);
  EXPECT_EQ(again->Key, first->Key);
  EXPECT_NE(again->DeviceSecret, first->DeviceSecret);
  EXPECT_EQ(again->BaseURL, "http://127.0.0.1:19290");
  EXPECT_EQ(again->TeamName, "测试队");
  EXPECT_EQ(again->Models, std::vector<std::string>{"m-dev"});
  EXPECT_EQ(again->QuotaUSD, 0.5);
  const deviceRow d = device(first->DeviceID);
  EXPECT_EQ(d.MemberID, memberID);
  EXPECT_EQ(d.Class, "esp32");
  EXPECT_EQ(d.LastHeartbeatAt, clock_);
  EXPECT_EQ(members(), 1u);
  EXPECT_EQ(engine_->created.size(), 1u);
  EXPECT_EQ(svc_->ListDevices()->size(), 1u);

  auto old = beat(first->DeviceID, first->DeviceSecret);
  ASSERT_FALSE(old);
  EXPECT_TRUE(old.error().Is(teamapi::ErrDeviceAuth()));
  EXPECT_TRUE(beat(first->DeviceID, again->DeviceSecret));

  // The token that took the device back is spent: neither the same device
  // nor another one enrols with it.
  EXPECT_FALSE(ticket(token)->UsedAt.IsZero());
  for (const char* fp : {"aa:bb:cc:dd:ee:ff", "another-device"}) {
    auto r = enroll(token, fp);
    ASSERT_FALSE(r) << fp;
    EXPECT_TRUE(r.error().Is(teamapi::ErrEnrollCodeInvalid())) << fp;
  }
  EXPECT_EQ(members(), 1u);
}

TEST_F(Devices, OnlyATokenOfTheMembersLinkTakesTheDeviceBack) {
  auto first = enroll(mint(code_));
  ASSERT_TRUE(first);
  const std::string other = link();
  auto r = enroll(mint(other));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->Reclaimed);
  EXPECT_NE(r->DeviceID, first->DeviceID);
  EXPECT_NE(r->Key, first->Key);
  EXPECT_EQ(member(device(r->DeviceID).MemberID).LinkCode, other);
  EXPECT_EQ(members(), 2u);
  // The first device keeps working with its own secret.
  EXPECT_TRUE(beat(first->DeviceID, first->DeviceSecret));
}

TEST_F(Devices, AMemberWithARetiredEngineTokenEnrolsAnew) {
  auto first = enroll(mint(code_));
  ASSERT_TRUE(first);
  ASSERT_EQ(svc_->store().clearMemberTokenIDs().value_or(0), 1);
  auto r = enroll(mint(code_));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->Reclaimed);
  EXPECT_NE(r->DeviceID, first->DeviceID);
  EXPECT_EQ(members(), 2u);
  EXPECT_EQ(engine_->created.size(), 2u);
}

TEST_F(Devices, ReclaimRefusals) {
  auto first = enroll(mint(code_));
  ASSERT_TRUE(first);
  const int64_t memberID = device(first->DeviceID).MemberID;

  engine_->keyFails = "engine down";
  auto noKey = enroll(mint(code_));
  ASSERT_FALSE(noKey);
  EXPECT_THAT(noKey.error().message(), ::testing::StartsWith("取回终端 key 失败:engine down"));
  EXPECT_EQ(device(first->DeviceID).SecretHash, hashDeviceSecret(first->DeviceSecret));
  engine_->keyFails.reset();

  ASSERT_TRUE(svc_->KickMember(Context(), memberID));
  auto kicked = enroll(mint(code_));
  ASSERT_FALSE(kicked);
  EXPECT_TRUE(kicked.error().Is(teamapi::ErrDeviceRevoked())) << kicked.error().message();
}

TEST_F(Devices, Heartbeats) {
  auto r = enroll(mint(code_));
  ASSERT_TRUE(r);
  const std::string id = r->DeviceID, secret = r->DeviceSecret;
  struct {
    const char* what;
    std::string id, secret;
    const Error& want;
  } cases[] = {
      {"empty id", "", secret, teamapi::ErrDeviceAuth()},
      {"empty secret", id, "  ", teamapi::ErrDeviceAuth()},
      {"wrong secret", id, secret + "x", teamapi::ErrDeviceAuth()},
      {"unknown id", "0123456789abcdef01234567", secret, teamapi::ErrDeviceNotFound()},
  };
  for (const auto& c : cases) {
    auto b = beat(c.id, c.secret);
    ASSERT_FALSE(b) << c.what;
    EXPECT_TRUE(b.error().Is(c.want)) << c.what << ": " << b.error().message();
  }
  clock_ = clock_ + 5min;
  EXPECT_FALSE((*svc_->ListDevices())[0].Online);
  ASSERT_TRUE(beat(" " + id + " ", " " + secret + " "));
  EXPECT_EQ(device(id).LastHeartbeatAt, clock_);
  EXPECT_TRUE((*svc_->ListDevices())[0].Online);
  // The member counts as seen once the buffered times are written.
  svc_->flushTouches(true);
  EXPECT_EQ(member(device(id).MemberID).LastSeenAt, clock_);
}

TEST_F(Devices, AHeartbeatOfARemovedMembersDeviceIsRefused) {
  auto r = enroll(mint(code_));
  ASSERT_TRUE(r);
  ASSERT_TRUE(svc_->KickMember(Context(), device(r->DeviceID).MemberID));
  clock_ = clock_ + 1h;
  auto b = beat(r->DeviceID, r->DeviceSecret);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().Is(teamapi::ErrDeviceRevoked())) << b.error().message();
  EXPECT_EQ(device(r->DeviceID).LastHeartbeatAt, clock_ - 1h);
}

TEST_F(Devices, RevokeRemovesTheMemberAndIsFinal) {
  auto r = enroll(mint(code_));
  ASSERT_TRUE(r);
  const deviceRow d = device(r->DeviceID);
  const int64_t tokenID = member(d.MemberID).TokenID;

  ASSERT_TRUE(svc_->RevokeDevice(Context(), " " + r->DeviceID + " "));
  EXPECT_EQ(device(r->DeviceID).Status, "revoked");
  EXPECT_EQ(member(d.MemberID).Status, "kicked");
  EXPECT_EQ(engine_->tokens[tokenID].Status, 2);
  EXPECT_FALSE(svc_->LookupKey(r->Key));
  auto audits = auditsOf("team.device.revoke");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].target, r->DeviceID);
  EXPECT_EQ(audits[0].before, Json("active"));
  EXPECT_EQ(audits[0].after, Json("revoked"));
  EXPECT_FALSE((*svc_->ListDevices())[0].Online);

  auto b = beat(r->DeviceID, r->DeviceSecret);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().Is(teamapi::ErrDeviceRevoked()));

  const size_t auditCount = audits_.size();
  EXPECT_TRUE(svc_->RevokeDevice(Context(), r->DeviceID));
  EXPECT_EQ(audits_.size(), auditCount);

  auto again = enroll(mint(code_));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(again->Reclaimed);
  EXPECT_NE(again->DeviceID, r->DeviceID);
  EXPECT_NE(device(again->DeviceID).MemberID, d.MemberID);
}

TEST_F(Devices, RevokeRefusals) {
  auto unknown = svc_->RevokeDevice(Context(), "nosuchdevice");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(teamapi::ErrDeviceNotFound()));

  // A device whose member row is gone is still revoked.
  ASSERT_TRUE(svc_->store().insertDevice({"orphan", 999, "other", "x", "fp-o", "s", "active", clock_, clock_}));
  ASSERT_TRUE(svc_->RevokeDevice(Context(), "orphan"));
  EXPECT_EQ(device("orphan").Status, "revoked");

  // The engine refusing to disable the key leaves the device active.
  auto r = enroll(mint(code_));
  ASSERT_TRUE(r);
  engine_->tokenFails = "engine down";
  auto failed = svc_->RevokeDevice(Context(), r->DeviceID);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), ::testing::HasSubstr("engine down"));
  EXPECT_EQ(device(r->DeviceID).Status, "active");
  EXPECT_EQ(auditsOf("team.device.revoke").size(), 1u);  // the orphan's alone
}

TEST_F(Devices, AnEmptyListIsAnArray) {
  auto list = svc_->ListDevices();
  ASSERT_TRUE(list);
  EXPECT_EQ(Json(*list).dump(), "[]");
}

}  // namespace
}  // namespace deck::team
