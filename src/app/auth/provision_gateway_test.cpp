#include <gtest/gtest.h>

#include "app/auth/register.h"
#include "app/services.h"
#include "auth/fake_peer_test_util.h"
#include "auth/provision.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/testutil.h"

namespace deck::app {
namespace {

using auth::testing::FakePeer;
using auth::testing::Reply;
using auth::testing::Seen;

std::string idToken(const std::string& sub) {
  return RawURLEncoding.Encode("{}") + "." + RawURLEncoding.Encode(R"({"sub":")" + sub + R"(","email":"a@b.test"})") +
         ".s";
}

// A container with a session signed in as sub-1 and endpoint settings, over a
// fake platform and hub that name the gateway token "gw-tok".
class ProvisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_.On("/api/v1/entitlements/llm-api", [](const Seen&) {
      return Reply{200, R"({"entitlement_token":"ent","entitlements":{"plan_code":"cc_pro"}})"};
    });
    peer_.On("/api/v2/deck/provision", [](const Seen&) {
      return Reply{200, R"({"success":true,"data":{"user_id":9,"token":"gw-tok","base_url":"","plan_code":"cc_pro"}})"};
    });
    peer_.On("/api/v2/deck/plan-grant", [](const Seen&) { return Reply{500, "{}"}; });
    std::map<std::string, std::string, std::less<>> vars = {
        {"KAVRA_AUTH_ISSUER", peer_.URL()}, {"KAVRA_HUB_URL", peer_.URL()}, {"APPDATA", dir_.path()}};
    for (const char* v : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "PATH"}) {
      if (auto value = Getenv(v)) vars[v] = *value;
    }
    restore_.emplace(SetEnvLookupForTest(EnvFromMap(vars)));
    auto session = auth::Session::NewSessionIn(dir_.path());
    ASSERT_TRUE(session);
    services_.authSession = std::move(*session);
    auth::TokenResponse t;
    t.AccessToken = "at";
    t.IDToken = idToken("sub-1");
    ASSERT_TRUE(services_.authSession->StoreTokens(t));
    proxy::ProxyManagerOptions opts;
    opts.configPath = dir_.path() + "/proxy.json";
    services_.proxyMgr = std::move(*proxy::NewProxyManager(opts));
    SetCore(&services_);
  }
  void TearDown() override { SetCore(nullptr); }

  testutil::TempDir dir_;
  FakePeer peer_;
  Services services_;
  std::optional<EnvLookupRestore> restore_;
};

TEST_F(ProvisionTest, TheTokenGoesToTheSessionAndOnlyIntoEmptyEndpointFields) {
  provisionGateway();
  EXPECT_EQ(services_.authSession->GetGatewayToken(), "gw-tok");
  EXPECT_EQ(services_.authSession->GetGatewayUserID(), 9);
  auto s = services_.proxyMgr->GetSettings();
  EXPECT_EQ(s.UserToken, "gw-tok");
  EXPECT_EQ(s.APIEndpoint, peer_.URL());

  // A user's own key and endpoint stay as they are.
  ASSERT_TRUE(services_.proxyMgr->UpdateSettings([](proxy::ProxySettings& p) {
    p.UserToken.clear();
    p.APIKey = "sk-own";
    p.APIEndpoint = "https://own.example.test";
    return true;
  }));
  provisionGateway();
  s = services_.proxyMgr->GetSettings();
  EXPECT_EQ(s.UserToken, "");
  EXPECT_EQ(s.APIKey, "sk-own");
  EXPECT_EQ(s.APIEndpoint, "https://own.example.test");
}

TEST_F(ProvisionTest, AResultForAUserWhoSignedOutMeanwhileIsDiscarded) {
  peer_.On("/api/v2/deck/provision", [this](const Seen&) {
    (void)services_.authSession->Clear();
    return Reply{200, R"({"success":true,"data":{"user_id":9,"token":"gw-tok"}})"};
  });
  provisionGateway();
  EXPECT_FALSE(services_.authSession->HasGatewayToken());
  EXPECT_EQ(services_.proxyMgr->GetSettings().UserToken, "");
}

TEST_F(ProvisionTest, RetryNeedsASignedInUser) {
  ASSERT_TRUE(services_.authSession->Clear());
  EXPECT_EQ(RetryGatewayProvision().error().message(), "not-logged-in: 请先登录账号");
}

}  // namespace
}  // namespace deck::app

namespace deck::app {
namespace {

TEST_F(ProvisionTest, ASignInAsAnotherOrUnnamedUserDropsThePreviousUsersGatewayAndBilling) {
  struct Case {
    std::string idToken;  // "" names nobody
    bool keeps;
  };
  const Case cases[] = {{idToken("sub-1"), true}, {idToken("sub-2"), false}, {"", false}};
  for (const auto& c : cases) {
    auth::TokenResponse first;
    first.AccessToken = "at";
    first.IDToken = idToken("sub-1");
    ASSERT_TRUE(storeSignIn(*services_.authSession, first));
    ASSERT_TRUE(services_.authSession->SetGatewayTokenFor("sub-1", "gw-old", 3));
    ASSERT_TRUE(services_.authSession->SetPlatformAccount(auth::PlatformAccount{.AccountID = 1, .KavraID = "K1"}));
    services_.billing.Set(billing::NewClient("https://hub.example.test", "deck", "gw-old"));

    auth::TokenResponse next;
    next.AccessToken = "at-2";
    next.IDToken = c.idToken;
    ASSERT_TRUE(storeSignIn(*services_.authSession, next));
    auth::AuthState st = services_.authSession->GetAuthState();
    EXPECT_TRUE(st.IsLoggedIn);
    EXPECT_EQ(st.HasGatewayToken, c.keeps) << c.idToken;
    EXPECT_EQ(st.Platform.has_value(), c.keeps) << c.idToken;
    EXPECT_EQ(services_.billing.Get() != nullptr, c.keeps) << c.idToken;
    if (!c.keeps) {
      // What was dropped stays dropped after a restart.
      auto reopened = auth::Session::NewSessionIn(dir_.path());
      EXPECT_FALSE((*reopened)->HasGatewayToken());
    }
  }
}

}  // namespace
}  // namespace deck::app
