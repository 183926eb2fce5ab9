/*
 * Checks the hub client, the container's choice of client and the local balance route against a
 * loopback peer that records what it receives. Most hub tests set a reply for one path, call the
 * client, then compare both the decoded result and the request the peer logged. The
 * EnsureClientTest fixture instead installs a services container over a temporary directory and
 * changes proxy settings or the session between calls. Error texts are compared in full where they
 * are fixed, and by prefix where the tail comes from a parser or the network.
 */
#include <gtest/gtest.h>

#include "auth/fake_peer_test_util.h"
#include "app/gateway/billing_client.h"
#include "app/services.h"
#include "auth/oidc.h"
#include "auth/session.h"
#include "base/files.h"
#include "base/testutil.h"
#include "proxy/proxy.h"

namespace deck::app {
namespace {

using auth::testing::FakePeer;
using auth::testing::Reply;
using auth::testing::Seen;

// Twenty seconds bounds a hung call, so a broken client fails the test instead of stalling the
// run.
Context hubCtx() { return Context(std::stop_token{}).WithTimeout(std::chrono::seconds(20)); }

TEST(HubClient, StatusTextsAndEnvelopes) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string want;  // error text; empty for success
  };
  // Three layers can fail here: the HTTP status, the envelope's success flag, and the decoding of
  // envelope or data. The 403 and 418 rows show that an empty or absent message adds no trailing
  // colon, and the 502 row that an HTML body does not hide the status text.
  const std::vector<Case> cases = {
      {"401 with a message", 401, R"({"success":false,"message":"token revoked"})",
       "get user info: 登录已过期或 Token 无效，请重新登录或更换 Token (HTTP 401): token revoked"},
      {"403 without a message", 403, R"({"success":false,"message":""})", "get user info: 无权限或账户受限 (HTTP 403)"},
      {"404", 404, "nope", "get user info: 接口不存在，Hub 版本可能过旧 (HTTP 404)"},
      {"429", 429, "{}", "get user info: 请求过于频繁，请稍后重试 (HTTP 429)"},
      {"418", 418, "{}", "get user info: Hub 返回异常状态 (HTTP 418)"},
      {"502 not JSON", 502, "<html>bad gateway</html>", "get user info: Hub 服务暂时不可用，请稍后重试 (HTTP 502)"},
      {"success false", 200, R"({"success":false,"message":"account frozen"})", "get user info: Hub 返回错误: account frozen"},
      {"not JSON", 200, "oops", ""},
      {"wrong type", 200, R"({"success":true,"data":{"quota":"many"}})", ""},
  };
  for (const auto& c : cases) {
    // A fresh peer for each case, so no route or logged request carries over from the previous
    // one.
    FakePeer hub;
    hub.On("/api/v2/deck/user/info", c.status, c.body);
    auto got = billing::NewClient(hub.URL(), "", "t")->GetUserInfo(hubCtx());
    ASSERT_FALSE(got) << c.name;
    // Each case must fail, even those with an empty want: there the tail of the text comes from
    // the decoder, so only the prefix is checked, chosen by the case name.
    if (!c.want.empty()) {
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    } else if (c.name == "not JSON") {
      EXPECT_TRUE(got.error().message().starts_with("get user info: decode response envelope: ")) << got.error().message();
    } else {
      EXPECT_TRUE(got.error().message().starts_with("get user info: decode response data: ")) << got.error().message();
    }
  }
}

TEST(HubClient, UserInfoSendsTheTokenAndTenantAndReadsTheFigures) {
  FakePeer hub;
  hub.On("/api/v2/deck/user/info", 200,
         R"({"success":true,"data":{"quota":500,"used_quota":120,"remaining_quota":380,"daily_quota":50,)"
         R"("daily_used":7,"username":"ana","aff_code":"X1","subscription":{"id":3,"plan_code":"pro"}}})");
  // The three extra slashes must be trimmed. The peer matches raw paths exactly, so a leftover
  // slash before /api would end in a 404.
  auto client = billing::NewClient(hub.URL() + "///", "acme", "tok-9");
  EXPECT_EQ(client->baseURL, hub.URL());
  auto sum = client->GetQuotaSummary(hubCtx());
  ASSERT_TRUE(sum) << sum.error().message();
  EXPECT_EQ(sum->quota, 500);
  EXPECT_EQ(sum->used_quota, 120);
  EXPECT_EQ(sum->remaining_quota, 380);
  EXPECT_EQ(sum->daily_quota, 50);
  EXPECT_EQ(sum->daily_used, 7);
  EXPECT_EQ(sum->username, "ana");
  auto seen = hub.Requests("/api/v2/deck/user/info");
  // Counted before GetUserInfo() below hits the same path again, so this proves that one summary
  // costs one request.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header.Get("Authorization"), "Bearer tok-9");
  EXPECT_EQ(seen[0].header.Get("X-Tenant-Slug"), "acme");

  auto info = client->GetUserInfo(hubCtx());
  ASSERT_TRUE(info);
  ASSERT_TRUE(info->subscription);
  EXPECT_EQ(info->subscription->plan_code, "pro");

  // No data at all leaves every figure at zero; no tenant sends no header.
  hub.On("/api/v2/deck/user/info", 200, R"({"success":true})");
  auto bare = billing::NewClient(hub.URL(), "", "tok-9")->GetUserInfo(hubCtx());
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->quota, 0);
  EXPECT_FALSE(bare->subscription);
  // The log is in arrival order, so back() is the request just made by the client without a
  // tenant; the earlier ones for this path did carry the header.
  EXPECT_FALSE(hub.Requests("/api/v2/deck/user/info").back().header.Has("X-Tenant-Slug"));
}

TEST(HubClient, RedeemPostsTheCodeAndReturnsTheCredit) {
  FakePeer hub;
  hub.On("/api/v2/deck/user/topup", 200, R"({"success":true,"data":{"quota":2500}})");
  auto got = billing::NewClient(hub.URL(), "", "t")->RedeemCode(hubCtx(), "CODE-1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, 2500);
  auto seen = hub.Requests("/api/v2/deck/user/topup");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  // The whole body is compared as text, so an extra field or added whitespace would fail here too.
  EXPECT_EQ(seen[0].body, R"({"key":"CODE-1"})");
  EXPECT_EQ(seen[0].header.Get("Content-Type"), "application/json");

  // The refusal comes with HTTP 200, so it is the success flag and not the status that turns it
  // into an error.
  hub.On("/api/v2/deck/user/topup", 200, R"({"success":false,"message":"used"})");
  auto used = billing::NewClient(hub.URL(), "", "t")->RedeemCode(hubCtx(), "CODE-1");
  ASSERT_FALSE(used);
  EXPECT_EQ(used.error().message(), "redeem code: Hub 返回错误: used");
}

TEST(HubClient, PresetsGoWithoutCredentials) {
  FakePeer hub;
  hub.On("/api/v2/deck/presets", 200,
         R"({"success":true,"data":[{"id":"p1","tool":"claude","name":"Fast","config_json":{"model":"x"},"is_official":true}]})");
  // The client is given both a tenant and a token on purpose: the header checks below prove that
  // it holds them back for presets, not that it had none to send.
  auto got = billing::NewClient(hub.URL(), "acme", "secret-token")->FetchPresets(hubCtx(), "claude code");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].config_json.at("model"), "x");
  EXPECT_TRUE((*got)[0].is_official);
  auto seen = hub.Requests("/api/v2/deck/presets");
  ASSERT_EQ(seen.size(), 1u);
  // The space in "claude code" becomes a plus sign, as in form encoding. An empty tool, used
  // further down, leaves the query out altogether.
  EXPECT_EQ(seen[0].query, "tool=claude+code");
  EXPECT_FALSE(seen[0].header.Has("Authorization"));
  EXPECT_FALSE(seen[0].header.Has("X-Tenant-Slug"));

  // A data list is present, yet success false still wins. The texts of both failures below carry
  // no operation prefix, unlike those of the user info and redeem calls.
  hub.On("/api/v2/deck/presets", 200, R"({"success":false,"data":[]})");
  auto refused = billing::NewClient(hub.URL(), "", "")->FetchPresets(hubCtx(), "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "api returned unsuccessful response");
  EXPECT_EQ(hub.Requests("/api/v2/deck/presets").back().query, "");

  hub.On("/api/v2/deck/presets", 500, R"({"message":"down"})");
  auto down = billing::NewClient(hub.URL(), "", "")->FetchPresets(hubCtx(), "");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "Hub 服务暂时不可用，请稍后重试 (HTTP 500)");
}

TEST(HubClient, IdentityOverviewIsUnwrappedAndItsProductIdStaysOneParameter) {
  FakePeer hub;
  // This reply has no success/data envelope: the account, vip and wallet objects sit at the top
  // level and are decoded directly.
  hub.On("/api/v2/user/identity-overview", 200,
         R"({"account":{"id":7,"kavra_id":"K7"},"vip":{"level":2,"level_name":"黄金"},"wallet":{"balance":12.5},)"
         R"("subscription":{"product_id":"deck","plan_code":"pro","status":"active"},"topup_url":"https://pay.test/t"})");
  auto client = billing::NewClient(hub.URL(), "", "t");
  // Left unescaped, "a&b=c" would reach the hub as two parameters, product_id=a and b=c. Escaped,
  // it arrives as the single value a%26b%3Dc.
  auto got = client->GetIdentityOverview(hubCtx(), "a&b=c");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->account.kavra_id, "K7");
  EXPECT_EQ(got->vip.level, 2);
  EXPECT_DOUBLE_EQ(got->wallet.balance, 12.5);
  ASSERT_TRUE(got->subscription);
  EXPECT_EQ(got->subscription->plan_code, "pro");
  EXPECT_EQ(got->topup_url, "https://pay.test/t");
  EXPECT_EQ(hub.Requests("/api/v2/user/identity-overview")[0].query, "product_id=a%26b%3Dc");

  // The body's message is not used on failure, and an empty body does not decode.
  hub.On("/api/v2/user/identity-overview", 401, R"({"message":"expired"})");
  auto denied = client->GetIdentityOverview(hubCtx(), "");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "get identity overview: 登录已过期或 Token 无效，请重新登录或更换 Token (HTTP 401)");
  hub.On("/api/v2/user/identity-overview", 200, "");
  auto empty = client->GetIdentityOverview(hubCtx(), "");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().message().starts_with("get identity overview: decode response: ")) << empty.error().message();
}

TEST(HubClient, AffiliateStatsAndAnUnreachableHub) {
  FakePeer hub;
  hub.On("/api/v2/user/aff", 200, R"({"success":true,"data":{"total_referrals":4,"total_earned":9.5,"pending_earned":1}})");
  auto got = billing::NewClient(hub.URL(), "", "t")->GetAffiliateStats(hubCtx());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->total_referrals, 4);
  EXPECT_DOUBLE_EQ(got->total_earned, 9.5);

  // The port was bound and released a moment earlier, so the connection is refused at once and no
  // timeout is waited for. What follows the prefix depends on the system, hence starts_with.
  auto refused = billing::NewClient("http://127.0.0.1:" + std::to_string(auth::testing::RefusedPort()), "", "t")
                     ->GetAffiliateStats(hubCtx());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("get affiliate stats: 无法连接到 Hub，请检查网络: "))
      << refused.error().message();
}

// The container's client: built from the session's gateway token first, then
// from the endpoint settings; a failure is never remembered.
class EnsureClientTest : public ::testing::Test {
 protected:
  // Runs before each test. The environment lookup is replaced before the proxy manager is built,
  // and SetCore() comes last, when the container is filled.
  void SetUp() override {
    std::map<std::string, std::string, std::less<>> vars = {{"APPDATA", dir_.path()},
                                                            {"KAVRA_API_URL", "https://api.default.test"}};
    for (const char* v : {"HOME", "PATH"}) {
      // Copied while the real lookup is still in place; a variable that is unset stays absent from
      // the map and does not become an empty string.
      if (auto value = Getenv(v)) vars[v] = *value;
    }
    restore_.emplace(SetEnvLookupForTest(EnvFromMap(vars)));
    proxy::ProxyManagerOptions opts;
    opts.configPath = dir_.path() + "/proxy.json";
    services_.proxyMgr = std::move(*proxy::NewProxyManager(opts));
    SetCore(&services_);
  }
  // The core is a plain pointer to services_, so it is cleared here, before the fixture's members
  // are destroyed.
  void TearDown() override { SetCore(nullptr); }
  // Sets all three values in one update, so an argument left empty overwrites what an earlier call
  // had set. It returns void because a failing ASSERT leaves its function with a bare return.
  void Settings(const std::string& endpoint, const std::string& tenant, const std::string& token) {
    ASSERT_TRUE(services_.proxyMgr->UpdateSettings([&](proxy::ProxySettings& p) {
      p.APIEndpoint = endpoint;
      p.TenantSlug = tenant;
      p.UserToken = token;
      return true;
    }));
  }
  void SignInWithGatewayToken(const std::string& gw) {
    auto session = auth::Session::NewSessionIn(dir_.path());
    ASSERT_TRUE(session);
    services_.authSession = std::move(*session);
    auth::TokenResponse t;
    // The access token differs from the gateway token, so a client built from the wrong one would
    // show "at" where the tests expect "gw-1".
    t.AccessToken = "at";
    ASSERT_TRUE(services_.authSession->StoreTokens(t));
    ASSERT_TRUE(services_.authSession->SetGatewayToken(gw, 1));
  }

  // Members are destroyed in reverse order: the environment lookup is restored first, then the
  // services go, and the directory they were given outlasts both.
  testutil::TempDir dir_;
  Services services_;
  std::optional<EnvLookupRestore> restore_;
};

TEST_F(EnsureClientTest, SettingsRulesAndTheirTexts) {
  auto none = ensureBillingClient();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "user token not configured: login with your Kavra account or paste a token in Proxy Settings");
  // With a pasted user token an empty endpoint is an error, even though KAVRA_API_URL is set in
  // the fixture; that fallback applies to the gateway token, as the next test shows.
  Settings("", "acme", "ut");
  auto noEndpoint = ensureBillingClient();
  ASSERT_FALSE(noEndpoint);
  EXPECT_EQ(noEndpoint.error().message(), "API endpoint not configured");

  // The failures above were not cached: settings made now are used.
  Settings("https://hub.example.test/", "acme", "ut");
  auto built = ensureBillingClient();
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ((*built)->baseURL, "https://hub.example.test");
  EXPECT_EQ((*built)->tenantSlug, "acme");
  EXPECT_EQ((*built)->token, "ut");

  // Cached until reset.
  Settings("https://other.example.test", "", "ut2");
  // Compares addresses, not contents: the second call must hand back the same object despite the
  // changed settings. Only after the reset does the new token "ut2" appear.
  EXPECT_EQ(ensureBillingClient().value().get(), built->get());
  resetBillingClient();
  EXPECT_EQ(ensureBillingClient().value()->token, "ut2");

  // A container without a proxy manager must give its own error, although a client was built
  // successfully just before.
  Services empty;
  SetCore(&empty);
  auto noManager = ensureBillingClient();
  ASSERT_FALSE(noManager);
  EXPECT_EQ(noManager.error().message(), "proxy manager not initialized");
}

TEST_F(EnsureClientTest, TheGatewayTokenWinsWithoutATenant) {
  SignInWithGatewayToken("gw-1");
  // Both sources are filled in. The expected client takes its token from the session, its address
  // from KAVRA_API_URL since the endpoint is empty, and drops the tenant "acme".
  Settings("", "acme", "ut");
  auto viaDefault = ensureBillingClient();
  ASSERT_TRUE(viaDefault) << viaDefault.error().message();
  EXPECT_EQ((*viaDefault)->baseURL, "https://api.default.test");
  EXPECT_EQ((*viaDefault)->token, "gw-1");
  EXPECT_EQ((*viaDefault)->tenantSlug, "");

  // Without this reset the client cached above would come back and hide the new endpoint. A
  // configured endpoint replaces the default address, but token and tenant still follow the
  // session rule.
  resetBillingClient();
  Settings("https://hub.example.test", "acme", "ut");
  auto viaSettings = ensureBillingClient();
  ASSERT_TRUE(viaSettings);
  EXPECT_EQ((*viaSettings)->baseURL, "https://hub.example.test");
  EXPECT_EQ((*viaSettings)->token, "gw-1");
  EXPECT_EQ((*viaSettings)->tenantSlug, "");
}

// Builds the full service set and calls the gateway's balance function directly, without going
// through HTTP. The same function object is called before and after the settings are made, so it
// must look up the client on each call and not keep the first failure.
TEST(GatewayBalance, TheLocalBalanceRouteReadsTheHubQuota) {
  testutil::TempDir dir;
  std::map<std::string, std::string, std::less<>> vars = {{"APPDATA", dir.path()}, {"HOME", dir.path()}};
  if (auto value = Getenv("PATH")) vars["PATH"] = *value;
  EnvLookupRestore restore = SetEnvLookupForTest(EnvFromMap(vars));
  BuiltServices built = NewServices(dir.path(), "1.2.3");
  Services& s = *built.services;
  ASSERT_NE(s.gatewaySrv, nullptr);
  SetCore(&s);
  gateway::BalanceFn fn = s.gatewaySrv->balanceFn();
  ASSERT_TRUE(fn);
  gateway::CallContext call{std::stop_token{}, std::chrono::steady_clock::now() + std::chrono::seconds(20)};

  auto unset = fn(call);
  ASSERT_FALSE(unset);
  // No client to ask: the route answers its 503, the cause kept in the message.
  EXPECT_TRUE(Is(unset.error(), gateway::ErrBalanceUnavailable()));
  EXPECT_EQ(unset.error().message(),
            "login required or billing unavailable: user token not configured: login with your Kavra account or "
            "paste a token in Proxy Settings");

  FakePeer hub;
  hub.On("/api/v2/deck/user/info", 200,
         R"({"success":true,"data":{"quota":90,"used_quota":30,"remaining_quota":60,"username":"bo","group":"vip"}})");
  // hub.URL() is known only once the peer is running, so the endpoint is set here and not when the
  // services are built.
  ASSERT_TRUE(s.proxyMgr->UpdateSettings([&](proxy::ProxySettings& p) {
    p.APIEndpoint = hub.URL();
    p.UserToken = "ut";
    return true;
  }));
  auto got = fn(call);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)["remaining_quota"], 60);
  EXPECT_EQ((*got)["username"], "bo");
  // The hub did send a group, so its absence shows that the route passes on chosen fields and not
  // the whole reply.
  EXPECT_FALSE(got->contains("group"));
  // The global pointer is cleared and the database closed while built and the temporary directory
  // are still alive; both go at the end of the scope.
  SetCore(nullptr);
  if (s.database) (void)s.database->Close();
}

TEST(QueryAndPath, ValuesCannotAddParametersOrClimb) {
  // The slash is escaped too, and é becomes its two UTF-8 bytes, C3 and A9.
  EXPECT_EQ(auth::queryEscape("a&b=c d/é"), "a%26b%3Dc+d%2F%C3%A9");
  EXPECT_EQ(billing::pathSegment("deck"), "deck");
  EXPECT_EQ(billing::pathSegment("v1.2"), "v1.2");
  // Here the dots may stay: with the slash escaped, "..%2Fx" is one ordinary segment and no step
  // upwards.
  EXPECT_EQ(billing::pathSegment("../x?y#z"), "..%2Fx%3Fy%23z");
  // A segment that is nothing but ".." would climb one level when the URL is resolved, so its dots
  // are escaped, while those in "v1.2" are kept.
  EXPECT_EQ(billing::pathSegment(".."), "%2E%2E");
  // In a path a space must be %20; the plus sign that queryEscape() gives is a literal plus there.
  EXPECT_EQ(billing::pathSegment("a b"), "a%20b");
}

}  // namespace
}  // namespace deck::app
