/*
 * Runs the billing bindings and the platform client against a fake HTTP peer, and checks both the
 * results and the requests the peer recorded. The BillingTest fixture publishes a service
 * container with a temporary folder, a signed-in session and the peer as platform; each test then
 * scripts replies with On and reads them back with Requests. A test that needs the hub points the
 * settings at the same peer through HubSettings. The plain tests at the end and for the
 * recommended models need no fixture, as they cover functions that work on their arguments.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "auth/fake_peer_test_util.h"
#include "app/billing/platform_client.h"
#include "app/billing/register.h"
#include "app/services.h"
#include "auth/issuer.h"
#include "auth/session.h"
#include "base/files.h"
#include "base/testutil.h"
#include "proxy/proxy.h"

namespace deck::app {
namespace {

using billing::PlatformClient;
using billing::PlatformHTTPError;
using auth::testing::FakePeer;
using auth::testing::Reply;
using auth::testing::Seen;
using Json = nlohmann::ordered_json;

// For calls made directly on PlatformClient, which take a context from the caller. The bindings
// make their own.
Context ctx() { return Context(std::stop_token{}).WithTimeout(std::chrono::seconds(20)); }

// A private data folder and home, the fake peer as the sign-in issuer (and so
// the platform), endpoint settings, and a session signed in with "at".
class BillingTest : public ::testing::Test {
 protected:
  // The environment comes first, then the services, and the container is published last, once both
  // are in place. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    std::map<std::string, std::string, std::less<>> vars = {
        {"APPDATA", dir_.path()}, {"HOME", dir_.path()}, {"KAVRA_AUTH_ISSUER", peer_.URL()}};
    // PATH is read before the lookup is replaced. Afterwards Getenv would see only the map.
    if (auto value = Getenv("PATH")) vars["PATH"] = *value;
    // From here on lookups are answered from the map, and the issuer entry is what leads the
    // platform bindings to the fake peer.
    restore_.emplace(SetEnvLookupForTest(EnvFromMap(vars)));
    proxy::ProxyManagerOptions opts;
    opts.configPath = dir_.path() + "/proxy.json";
    services_.proxyMgr = std::move(*proxy::NewProxyManager(opts));
    auto session = auth::Session::NewSessionIn(dir_.path());
    ASSERT_TRUE(session);
    services_.authSession = std::move(*session);
    auth::TokenResponse t;
    t.AccessToken = "at";
    t.RefreshToken = "rt";
    ASSERT_TRUE(services_.authSession->StoreTokens(t));
    SetCore(&services_);
  }
  // Withdraws the container while services_ still exists, since the fixture's members are
  // destroyed only after this.
  void TearDown() override { SetCore(nullptr); }
  // Points the hub at an endpoint. A failed ASSERT in a helper ends only the helper, so the test
  // itself would go on.
  void HubSettings(const std::string& endpoint, const std::string& tenant, const std::string& token) {
    ASSERT_TRUE(services_.proxyMgr->UpdateSettings([&](proxy::ProxySettings& p) {
      p.APIEndpoint = endpoint;
      p.TenantSlug = tenant;
      p.UserToken = token;
      return true;
    }));
  }
  // Bypasses the session by passing the token directly. The trailing slash makes every test that
  // uses this client also depend on the base address being trimmed.
  PlatformClient Platform() { return PlatformClient(peer_.URL() + "/", "at"); }

  testutil::TempDir dir_;
  FakePeer peer_;
  Services services_;
  // Optional because it can be filled only in SetUp, when the folder and the peer's address are
  // known.
  std::optional<EnvLookupRestore> restore_;
};

TEST_F(BillingTest, PlatformRequestsCarryTheirHeaders) {
  peer_.On("/api/v1/wallet", 200, R"({"balance":3.5,"credits_cents":120,"discount_tier":"gold"})");
  peer_.On("/api/v1/subscriptions/checkout", 200, R"({"order_no":"o1","pay_url":"https://pay.test/o1"})");
  auto wallet = Platform().GetWallet(ctx());
  ASSERT_TRUE(wallet) << wallet.error().message();
  EXPECT_DOUBLE_EQ(wallet->balance, 3.5);
  EXPECT_EQ(wallet->credits_cents, 120);
  EXPECT_EQ(wallet->discount_tier, "gold");
  auto get = peer_.Requests("/api/v1/wallet").at(0);
  EXPECT_EQ(get.header.Get("Authorization"), "Bearer at");
  EXPECT_EQ(get.header.Get("Accept"), "application/json");
  // A GET has no body and changes nothing, so it carries neither a content type nor a key.
  EXPECT_FALSE(get.header.Has("Content-Type"));
  EXPECT_FALSE(get.header.Has("Idempotency-Key"));

  // The last field is left blank and must be missing from the body, not sent as an empty string.
  billing::CheckoutRequest req{"deck", "plan-1", "alipay", ""};
  ASSERT_TRUE(Platform().Checkout(ctx(), req, "key-1"));
  // A blank key means no header at all, which the last check of this test confirms.
  ASSERT_TRUE(Platform().Checkout(ctx(), req, ""));
  auto posts = peer_.Requests("/api/v1/subscriptions/checkout");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].header.Get("Content-Type"), "application/json");
  EXPECT_EQ(posts[0].header.Get("Idempotency-Key"), "key-1");
  EXPECT_EQ(Json::parse(posts[0].body), Json::parse(R"({"product_id":"deck","plan_id":"plan-1","payment_method":"alipay"})"));
  EXPECT_FALSE(posts[1].header.Has("Idempotency-Key"));
}

TEST_F(BillingTest, PlatformRefusalsKeepStatusCodeAndMessage) {
  struct Case {
    int status;
    std::string body, code, message;
  };
  // The three rows are an error that is an object, which gives no code but keeps the message; an
  // error that is a string, which becomes the code; and a body that isn't JSON, which leaves both
  // blank.
  const std::vector<Case> cases = {
      {400, R"({"error":{"kind":"bad"},"message":"plan retired"})", "", "plan retired"},
      {409, R"({"error":"duplicate_order","message":"already paid"})", "duplicate_order", "already paid"},
      {503, "down for maintenance", "", ""},
  };
  for (const auto& c : cases) {
    peer_.On("/api/v1/wallet", c.status, c.body);
    auto got = Platform().GetWallet(ctx());
    ASSERT_FALSE(got);
    // The visible message depends on the status alone. What the server wrote is kept only in the
    // typed error, so callers that want "already paid" must ask for it with As.
    EXPECT_EQ(got.error().message(), "get wallet: " + billing::classifyHTTPStatus(c.status));
    const PlatformHTTPError* e = got.error().As<PlatformHTTPError>();
    ASSERT_NE(e, nullptr) << c.status;
    EXPECT_EQ(e->Status, c.status);
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(e->Message, c.message);
  }
  // An empty success body is a record of zeros.
  peer_.On("/api/v1/wallet", 204, "");
  auto zero = Platform().GetWallet(ctx());
  ASSERT_TRUE(zero) << zero.error().message();
  EXPECT_EQ(zero->balance, 0);
}

TEST_F(BillingTest, ReferrerStateAndReferral) {
  struct Case {
    std::string body;
    bool ok, has;
  };
  // A null referrer means none, a number means there is one, and a missing account is an error
  // rather than "no referrer".
  for (const Case& c : std::vector<Case>{
           {R"({"account":{"referrer_id":null,"created_at":"2025-03-01T10:00:00Z"}})", true, false},
           {R"({"account":{"referrer_id":42,"created_at":"2025-03-01T10:00:00Z"}})", true, true},
           {R"({"account":null})", false, false},
       }) {
    peer_.On("/api/v1/account/me", 200, c.body);
    auto got = Platform().GetReferrerState(ctx());
    ASSERT_EQ(got.has_value(), c.ok) << c.body;
    if (!c.ok) {
      EXPECT_EQ(got.error().message(), "get account: response has no account");
      // A failed result has no value to look at, so the checks below are skipped.
      continue;
    }
    EXPECT_EQ(got->HasReferrer, c.has) << c.body;
    ASSERT_TRUE(got->CreatedAt);
    // 2025-03-01 is day 20148 since 1970: 20148 * 86400 + 10 * 3600 = 1740823200.
    EXPECT_EQ(got->CreatedAt->Unix(), 1740823200);
  }
  peer_.On("/api/v1/account/me/referral", 200, R"({"aff_code":"AF1","stats":{"total_referrals":2,"total_rewarded_qx":1.5}})");
  auto ref = Platform().GetReferral(ctx());
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->aff_code, "AF1");
  EXPECT_EQ(ref->stats.total_referrals, 2);
  peer_.On("/api/v1/account/me/referrer", 200, "{}");
  ASSERT_TRUE(Platform().BindReferrer(ctx(), "AF9"));
  // Compared as raw text, so extra fields or spaces in the body would fail here.
  EXPECT_EQ(peer_.Requests("/api/v1/account/me/referrer").at(0).body, R"({"aff_code":"AF9"})");
}

TEST_F(BillingTest, PlatformBaseRules) {
  // A bare "/" means the built-in platform (here the issuer the test names).
  EXPECT_EQ(PlatformClient("/", "at").baseURL(), peer_.URL());
  // All trailing slashes go, not just one.
  EXPECT_EQ(PlatformClient("https://p.test//", "at").baseURL(), "https://p.test");
  // The bearer token is not sent in clear text to a remote host.
  auto cleartext = PlatformClient("http://platform.example.test", "at").GetWallet(ctx());
  ASSERT_FALSE(cleartext);
  EXPECT_TRUE(cleartext.error().message().starts_with("get wallet: refusing cleartext http base URL"))
      << cleartext.error().message();
}

// An id is encoded so that it can't add segments or a query. In "a/../wallet?x=1" the slashes
// become %2F, the '?' %3F and the '=' %3D.
TEST_F(BillingTest, ProductIdsStayOnePathSegment) {
  peer_.On("/api/v1/products/a%2F..%2Fwallet%3Fx%3D1/plans", 200, R"({"plans":[{"id":"p"}]})");
  auto plans = Platform().GetPlans(ctx(), "a/../wallet?x=1");
  ASSERT_TRUE(plans) << plans.error().message();
  EXPECT_EQ(plans->size(), 1u);
  // An id that is nothing but dots has to have them encoded too, because a plain ".." segment
  // would mean the parent path.
  peer_.On("/api/v1/subscriptions/%2E%2E/cancel", 200, "");
  ASSERT_TRUE(Platform().CancelSubscription(ctx(), ".."));
  // Neither id was resolved into the wallet path.
  EXPECT_TRUE(peer_.Requests("/api/v1/wallet").empty());
}

// Covers the three ways to have no access token: a cleared session, a session with only a refresh
// token, and a container without a session. Only the second counts as expired.
TEST_F(BillingTest, SignInIsNeededForPlatformMethods) {
  ASSERT_TRUE(services_.authSession->Clear());
  auto none = BillingGetWallet();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "未登录:请先用 Kavra 账户登录");

  // The access token is left blank, which is how a lapsed sign-in looks to platformBilling.
  auth::TokenResponse t;
  t.RefreshToken = "rt";
  ASSERT_TRUE(services_.authSession->StoreTokens(t));
  auto expired = BillingGetPlans();
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message(), "会话已过期,请重新登录 Kavra 账户");

  Services empty;
  SetCore(&empty);
  auto noService = BillingGetSubscriptions();
  ASSERT_FALSE(noService);
  EXPECT_EQ(noService.error().message(), "未登录:请先用 Kavra 账户登录");
  // All three refusals came before any request was made.
  EXPECT_TRUE(peer_.All().empty());
}

// Two equal subscribe calls must differ in their key, and a top-up must carry one as well.
TEST_F(BillingTest, SubscribeSendsAFreshKeyEachTime) {
  peer_.On("/api/v1/subscriptions/checkout", 200, R"({"order_no":"o7","pay_url":"https://pay.test/7"})");
  auto a = BillingSubscribe("plan-pro", "wechat");
  auto b = BillingSubscribe("plan-pro", "wechat");
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b);
  EXPECT_EQ(a->trade_no, "o7");
  EXPECT_EQ(a->payment_url, "https://pay.test/7");
  EXPECT_EQ(a->message, "");
  auto seen = peer_.Requests("/api/v1/subscriptions/checkout");
  ASSERT_EQ(seen.size(), 2u);
  // The shape of a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
  const std::regex v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> keys;
  for (const auto& s : seen) {
    std::string key = s.header.Get("Idempotency-Key");
    EXPECT_TRUE(std::regex_match(key, v4)) << key;
    keys.insert(key);
    Json body = Json::parse(s.body);
    EXPECT_EQ(body["product_id"], "deck");
    EXPECT_EQ(body["plan_id"], "plan-pro");
    EXPECT_EQ(body["payment_method"], "wechat");
    // The binding passes a blank return address, so the field is left out.
    EXPECT_FALSE(body.contains("return_url"));
  }
  // A set drops duplicates, so a size of 2 proves the keys differ.
  EXPECT_EQ(keys.size(), 2u);

  peer_.On("/api/v1/wallet/topup", 200, R"({"order_no":"t1","pay_url":"https://pay.test/t1"})");
  auto top = BillingCreateTopUp(50, "alipay");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->trade_no, "t1");
  auto t = peer_.Requests("/api/v1/wallet/topup").at(0);
  // The whole number 50 given to the binding arrives as a JSON number under amount_cny.
  EXPECT_EQ(Json::parse(t.body)["amount_cny"], 50.0);
  EXPECT_TRUE(std::regex_match(t.header.Get("Idempotency-Key"), v4));
}

// Checks the fields that change shape between the platform's records and those of the account
// page, and the ones that stay at their defaults.
TEST_F(BillingTest, PlansSubscriptionsAndTopUpInfoAreReshaped) {
  peer_.On("/api/v1/products/deck/plans", 200,
           R"({"plans":[{"id":"p1","name":"Pro","plan_code":"pro","price_cny":29.9,"duration_days":30},)"
           R"({"id":"p2","name":"Max","plan_code":"max","price_cny":99,"duration_days":365}]})");
  auto plans = BillingGetPlans();
  ASSERT_TRUE(plans) << plans.error().message();
  ASSERT_EQ(plans->size(), 2u);
  EXPECT_EQ((*plans)[0].code, "pro");
  EXPECT_EQ((*plans)[0].duration, "30 天");
  EXPECT_DOUBLE_EQ((*plans)[0].price, 29.9);
  EXPECT_EQ((*plans)[1].name, "Max");
  // The binding doesn't fill features, so it must stay unset.
  EXPECT_FALSE((*plans)[1].features);

  peer_.On("/api/v1/subscriptions", 200,
           R"({"subscriptions":[{"id":11,"product_id":"other","plan_code":"x","status":"active","auto_renew":true}]})");
  auto subs = BillingGetSubscriptions();
  ASSERT_TRUE(subs);
  // The one subscription belongs to product "other" and is still listed, which shows that there is
  // no filter by product.
  ASSERT_EQ(subs->size(), 1u);
  EXPECT_EQ((*subs)[0].id, 11);
  EXPECT_TRUE((*subs)[0].auto_renew);
  // The binding copies the plan code but sets no name.
  EXPECT_EQ((*subs)[0].plan_name, "");

  peer_.On("/api/v1/wallet/topup/info", 200,
           R"({"payment_methods":[{"id":"alipay","name":"支付宝"},{"id":"wechat","name":"微信"}],"min_topup":10,"discount":0.9})");
  auto info = BillingGetTopUpInfo();
  ASSERT_TRUE(info);
  ASSERT_EQ(info->pay_methods.size(), 2u);
  // One map for each method, with the id as key and the name as value.
  EXPECT_EQ(info->pay_methods[0], (std::map<std::string, std::string>{{"alipay", "支付宝"}}));
  EXPECT_EQ(info->pay_methods[1], (std::map<std::string, std::string>{{"wechat", "微信"}}));
  // The reply leaves out amount_options, and that gives an empty list, not an error.
  EXPECT_TRUE(info->amount_options.empty());
  EXPECT_EQ(info->min_topup, 10);
}

TEST_F(BillingTest, CancelFindsTheSubscriptionsProduct) {
  peer_.On("/api/v1/subscriptions", 200, R"({"subscriptions":[{"id":5,"product_id":"deck"}]})");
  peer_.On("/api/v1/subscriptions/deck/cancel", 200, "");
  // The list holds only id 5, so 6 must fail, and the next check makes sure no cancel request was
  // sent for it.
  auto missing = BillingCancelSubscription(6);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "未找到 ID 为 6 的订阅，无法取消");
  EXPECT_TRUE(peer_.Requests("/api/v1/subscriptions/deck/cancel").empty());
  // Id 5 leads to product "deck", which is the segment in the cancel path.
  ASSERT_TRUE(BillingCancelSubscription(5));
  auto cancel = peer_.Requests("/api/v1/subscriptions/deck/cancel");
  ASSERT_EQ(cancel.size(), 1u);
  EXPECT_EQ(cancel[0].method, "POST");
  EXPECT_EQ(cancel[0].body, "");
}

TEST(RecommendedConfig, PlanAndToolChooseTheModel) {
  struct Case {
    std::string tool, plan;
    std::optional<std::string> model;
  };
  // The rows with "Pro" and with an empty plan show that anything but the exact premium codes gets
  // the basic model. The last row is a tool without a table entry, which gives no value on any
  // plan.
  for (const Case& c : std::vector<Case>{{"quarn", "pro", "glm-4.6"},
                                         {"quarn", "free", "glm-4-flash"},
                                         {"codex", "enterprise", "gpt-4o"},
                                         {"codex", "free", "gpt-4o-mini"},
                                         {"claude", "Pro", "claude-haiku-4-5"},
                                         {"claude", "pro", "claude-sonnet-4-5"},
                                         {"gemini", "pro", "gemini-2.5-pro"},
                                         {"gemini", "", "gemini-2.0-flash"},
                                         {"opencode", "pro", std::nullopt}}) {
    auto got = recommendedConfigForPlan(c.tool, c.plan);
    ASSERT_EQ(got.has_value(), c.model.has_value()) << c.tool << " " << c.plan;
    if (got) {
      EXPECT_EQ(got->model, *c.model) << c.tool << " " << c.plan;
    }
  }
}

TEST_F(BillingTest, RecommendedConfigFollowsTheHubPlan) {
  // Without a hub client the basic model.
  auto basic = GetRecommendedConfig("claude");
  ASSERT_TRUE(basic);
  EXPECT_EQ(basic->model, "claude-haiku-4-5");

  peer_.On("/api/v2/user/identity-overview", 200, R"({"subscription":{"plan_code":"pro"}})");
  // The settings change after the first lookup has already run, so this also shows that the hub
  // client follows new settings.
  HubSettings(peer_.URL(), "", "ut");
  auto premium = GetRecommendedConfig("claude");
  ASSERT_TRUE(premium);
  EXPECT_EQ(premium->model, "claude-sonnet-4-5");
  // The product is passed as blank, and a blank product adds no query parameter.
  EXPECT_EQ(peer_.Requests("/api/v2/user/identity-overview").at(0).query, "");
}

TEST_F(BillingTest, CloudPresetsNeedAnEndpointAndNeverFail) {
  // Without an endpoint there is no value and, as the next check shows, no request.
  EXPECT_FALSE(FetchCloudPresets("claude"));
  EXPECT_TRUE(peer_.All().empty());

  HubSettings(peer_.URL(), "acme", "ut");
  peer_.On("/api/v2/deck/presets", 200, R"({"success":true,"data":[{"id":"a","tool":"claude"}]})");
  auto list = FetchCloudPresets("claude");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);
  // The settings hold the token "ut", but fetching presets must not send it.
  EXPECT_FALSE(peer_.Requests("/api/v2/deck/presets").at(0).header.Has("Authorization"));
  // A server error ends up as no value, just like a missing endpoint.
  peer_.On("/api/v2/deck/presets", 500, "");
  EXPECT_FALSE(FetchCloudPresets("claude"));
}

TEST_F(BillingTest, ValidateTokenAsksTheGivenHub) {
  // Both blank arguments are refused before a client is built. The endpoint is checked first.
  EXPECT_EQ(BillingValidateToken("", "t").error().message(), "endpoint is required");
  EXPECT_EQ(BillingValidateToken(peer_.URL(), "").error().message(), "token is required");
  peer_.On("/api/v2/user/identity-overview", 200, R"({"account":{"kavra_id":"K1"}})");
  // The settings have no endpoint here, so the answer can only come through the one passed in. Its
  // trailing slash must not double up in the path.
  auto got = BillingValidateToken(peer_.URL() + "/", "try-me");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->account.kavra_id, "K1");
  auto seen = peer_.Requests("/api/v2/user/identity-overview").at(0);
  EXPECT_EQ(seen.header.Get("Authorization"), "Bearer try-me");
  EXPECT_FALSE(seen.header.Has("X-Tenant-Slug"));
  // Trying a token must not save it.
  EXPECT_EQ(services_.proxyMgr->GetSettings().UserToken, "");
}

TEST(ExternalURL, OnlyPlainWebAddresses) {
  struct Case {
    std::string text, kind, err;
  };
  // A blank err marks an address that must be accepted. The relative path does parse, but with an
  // empty scheme, so it fails on that check before the one for the host.
  for (const Case& c : std::vector<Case>{
           {"javascript:alert(1)", "topup", R"(unsupported URL scheme "javascript": only http and https are allowed)"},
           {"file:///etc/passwd", "payment", R"(unsupported URL scheme "file": only http and https are allowed)"},
           {"/relative/path", "topup", R"(unsupported URL scheme "": only http and https are allowed)"},
           {"https:///no-host", "topup", "topup URL must contain a host"},
           {"http:///x", "payment", "payment URL must contain a host"},
           {"HTTPS://pay.example.test/x", "topup", ""},
           {"http://pay.example.test", "payment", ""},
       }) {
    auto got = safeExternalURL(c.text, c.kind);
    if (c.err.empty()) {
      EXPECT_TRUE(got) << c.text << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
  // The bracket of the IPv6 host is never closed, so parsing itself fails. Only the prefix is
  // compared, since the rest is the parser's wording.
  auto bad = safeExternalURL("http://[::1", "topup");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("invalid topup URL: ")) << bad.error().message();
  EXPECT_EQ(BillingOpenTopup("javascript:alert(1)").error().message(),
            R"(unsupported URL scheme "javascript": only http and https are allowed)");
  // Succeeds because the address is acceptable. Opening it is a separate step that has no say in
  // the result.
  EXPECT_TRUE(BillingOpenPaymentURL("https://pay.example.test/o/1"));
}

TEST(ExternalURL, TopUpAddressCarriesOneFromAndSortedKeys) {
  struct Case {
    std::string in, out;
  };
  // The rows cover an address without a query, two "from" values replaced by one with the keys
  // sorted, a fragment kept after the query with the scheme lowered, and an escaped '&' that must
  // stay inside its value.
  for (const Case& c : std::vector<Case>{
           {"https://pay.test/top", "https://pay.test/top?from=kavra-deck"},
           {"https://pay.test/top?z=1&from=evil&a=x%20y&from=again",
            "https://pay.test/top?a=x+y&from=kavra-deck&z=1"},
           {"HTTPS://pay.test/top?b=2#sec", "https://pay.test/top?b=2&from=kavra-deck#sec"},
           {"https://pay.test/?k=a%26b", "https://pay.test/?from=kavra-deck&k=a%26b"},
       }) {
    EXPECT_EQ(topupBrowserURL(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace deck::app
