#include "appconfig/mode.h"

#include <gtest/gtest.h>

#include "appconfig/settings.h"

namespace deck::appconfig {
namespace {

TEST(NormalizeMode, LegacyNamesMapAndOnlyExactModesAreValid) {
  struct Case {
    std::string in;
    std::string want;
    bool ok;
  };
  const Case cases[] = {
      {"", "", true},
      {"personal", "personal", true},
      {"reseller", "reseller", true},
      {"enduser", "enduser", true},
      {"enterprise", "enterprise", true},
      {"PROMOTER", "reseller", true},
      {" user ", "personal", true},
      {"\tUser\n", "personal", true},
      // Only legacy names are trimmed and folded.
      {"Reseller", "personal", false},
      {" enduser ", "personal", false},
      {"admin", "personal", false},
  };
  for (const auto& c : cases) {
    auto [mode, ok] = NormalizeMode(c.in);
    EXPECT_EQ(mode.String(), c.want) << "input " << c.in;
    EXPECT_EQ(ok, c.ok) << "input " << c.in;
  }
  EXPECT_EQ(MigrateLegacyMode(" Other "), " Other ");
  EXPECT_FALSE(AppMode("").Valid());
  EXPECT_FALSE(AppMode("Personal").Valid());
}

TEST(CanTransition, FollowsTheLockTable) {
  const std::string from_modes[] = {"", "personal", "reseller", "enterprise", "enduser"};
  const std::string targets[] = {"personal", "reseller", "enduser", "enterprise"};
  for (const auto& from : from_modes) {
    for (const auto& to : targets) {
      EXPECT_TRUE(CanTransition(from, to, false)) << from << " -> " << to;
    }
    for (const std::string bad : {"", "user", "Personal"}) {
      auto r = CanTransition(from, bad, false);
      ASSERT_FALSE(r) << from << " -> " << bad;
      EXPECT_EQ(r.error().message(), "invalid target mode: \"" + bad + "\"");
    }
  }
  EXPECT_TRUE(CanTransition("enduser", "enduser", true));
  for (const std::string to : {"personal", "reseller", "enterprise"}) {
    auto r = CanTransition("enduser", to, true);
    ASSERT_FALSE(r) << to;
    EXPECT_TRUE(r.error().Is(ErrModeLocked()));
    EXPECT_EQ(r.error().message(), "app mode is locked by the white-label package: cannot change to \"" + to + "\"");
  }
  // Validity is checked before the lock.
  EXPECT_EQ(CanTransition("enduser", "x", true).error().message(), "invalid target mode: \"x\"");
}

TEST(IsModeLocked, NeedsExactEndUserAndAHubAddress) {
  EXPECT_FALSE(IsModeLocked(nullptr));
  struct Case {
    std::string mode;
    std::string hub;
    bool want;
  };
  const Case cases[] = {
      {"enduser", "https://hub.example.test", true},
      {"enduser", " \t ", false},
      {"enduser", "", false},
      {"EndUser", "https://hub.example.test", false},
      {"personal", "https://hub.example.test", false},
  };
  for (const auto& c : cases) {
    AppSettings s;
    s.appMode = c.mode;
    s.lockedHubUrl = c.hub;
    EXPECT_EQ(IsModeLocked(&s), c.want) << c.mode << " / " << c.hub;
  }
}

TEST(DeliveryLane, ParseFoldsValidIsExact) {
  EXPECT_EQ(ParseDeliveryLane(" NewAPI ").String(), "newapi");
  EXPECT_EQ(ParseDeliveryLane("Kavra_Hub").String(), "kavra_hub");
  EXPECT_EQ(ParseDeliveryLane("hosted_hub").String(), "hosted_hub");
  EXPECT_EQ(ParseDeliveryLane("hosted-hub").String(), "");
  EXPECT_EQ(ParseDeliveryLane("").String(), "");
  EXPECT_TRUE(DeliveryLane("newapi").Valid());
  EXPECT_FALSE(DeliveryLane("NewAPI").Valid());
  EXPECT_FALSE(DeliveryLane("").Valid());
}

TEST(EffectiveDeliveryLane, FirstMatchingRuleWins) {
  struct Case {
    const char* name;
    std::string lane, mode, locked_hub, hub, token;
    std::string want;
  };
  const Case cases[] = {
      {"chosen lane, folded", "  NewApi ", "enduser", "https://h", "", "", "newapi"},
      {"invalid lane is derived", "bogus", "enterprise", "", "", "", "kavra_hub"},
      {"personal with a reseller hub", "", "personal", "", "https://hub", "tok", "hosted_hub"},
      {"enterprise", "", "enterprise", "", "", "", "kavra_hub"},
      {"nothing chosen", "", "", "", "", "", ""},
      {"reseller without hub", "", "reseller", "", "", "", "hosted_hub"},
      {"hub lock wins over a mode", "", "reseller", "https://locked", "https://hub", "tok", "kavra_hub"},
      {"enduser", "", "enduser", "", "https://hub", "tok", "kavra_hub"},
      {"blank token is no hub", "", "", "", "https://hub", "  ", ""},
      {"unknown mode counts as personal", "", "boss", "", "", "", "kavra_hub"},
      {"legacy promoter", "", "promoter", "", "", "", "hosted_hub"},
  };
  for (const auto& c : cases) {
    AppSettings s;
    s.deliveryLane = c.lane;
    s.appMode = c.mode;
    s.lockedHubUrl = c.locked_hub;
    s.reseller.hubUrl = c.hub;
    s.reseller.adminToken = c.token;
    EXPECT_EQ(s.EffectiveDeliveryLane().String(), c.want) << c.name;
  }
}

TEST(HasHubAdmin, NeedsBothAddressAndTokenAfterTrimming) {
  AppSettings s;
  EXPECT_FALSE(s.HasHubAdmin());
  s.reseller.hubUrl = "https://hub";
  EXPECT_FALSE(s.HasHubAdmin());
  s.reseller.adminToken = " \n";
  EXPECT_FALSE(s.HasHubAdmin());
  s.reseller.adminToken = "tok";
  EXPECT_TRUE(s.HasHubAdmin());
  s.reseller.hubUrl = "   ";
  EXPECT_FALSE(s.HasHubAdmin());
}

}  // namespace
}  // namespace deck::appconfig
