#include "auth/provision.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/fake_peer_test_util.h"
#include "auth/platform.h"
#include "base/strings.h"

namespace deck::auth {
namespace {

using testing::FakePeer;
using testing::Reply;
using testing::Seen;

TEST(PlatformAccountRead, AccountAndWalletWithTheirFailures) {
  FakePeer peer;
  peer.On("/api/v1/account/me", [](const Seen& s) {
    if (s.authorization != "Bearer at") return Reply{401, R"({"error":"unauthorized"})"};
    return Reply{200, R"({"account":{"id":42,"kavra_id":"K42","email":"a@b.test"},"vip":{"level":3}})"};
  });
  peer.On("/api/v1/wallet", [](const Seen&) { return Reply{200, R"({"balance":12.5,"frozen":1.25})"}; });
  auto a = FetchPlatformAccount(Context(), peer.URL() + "///", "at");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->AccountID, 42);
  EXPECT_EQ(a->KavraID, "K42");
  EXPECT_EQ(a->VIPLevel, 3);
  EXPECT_DOUBLE_EQ(a->WalletBalance, 12.5);
  EXPECT_DOUBLE_EQ(a->WalletFrozen, 1.25);
  EXPECT_EQ(peer.Requests("/api/v1/wallet").size(), 1u);

  peer.On("/api/v1/wallet", [](const Seen&) { return Reply{500, "boom"}; });
  peer.On("/api/v1/account/me", [](const Seen&) { return Reply{200, R"({"account":{"id":1,"kavra_id":"K1"}})"}; });
  a = FetchPlatformAccount(Context(), peer.URL(), "at");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->VIPLevel, 0);
  EXPECT_EQ(a->WalletBalance, 0);

  peer.On("/api/v1/account/me", [](const Seen&) { return Reply{200, "{}"}; });
  EXPECT_EQ(FetchPlatformAccount(Context(), peer.URL(), "at").error().message(),
            "platform: /api/v1/account/me returned empty account");
  peer.On("/api/v1/account/me", [](const Seen&) { return Reply{401, "token expired"}; });
  EXPECT_EQ(FetchPlatformAccount(Context(), peer.URL(), "at").error().message(),
            "获取平台账户信息失败: 平台接口返回错误 (HTTP 401): token expired");
  EXPECT_EQ(FetchPlatformAccount(Context(), peer.URL(), "").error().message(), "platform: empty access_token");

  peer.On("/empty", [](const Seen&) { return Reply{204, ""}; });
  nlohmann::ordered_json out = "untouched";
  EXPECT_TRUE(platformGetJSON(Context(), peer.URL() + "/empty", "at", &out));
  EXPECT_EQ(out, "untouched");
}

TEST(Eligibility, OnlyPlanCodesStartingWithCc) {
  struct Case {
    std::optional<std::map<std::string, std::string>> ents;
    bool eligible;
  };
  const Case cases[] = {
      {std::map<std::string, std::string>{{"plan_code", "cc_"}}, true},
      {std::map<std::string, std::string>{{"plan_code", "cc_pro"}}, true},
      {std::map<std::string, std::string>{{"plan_code", "CC_pro"}}, false},
      {std::map<std::string, std::string>{{"plan_code", "x_cc_pro"}}, false},
      {std::map<std::string, std::string>{{"plan_code", ""}}, false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    Entitlement e;
    e.Entitlements = c.ents;
    EXPECT_EQ(e.Eligible(), c.eligible) << e.PlanCode();
  }
}

// Platform and hub in one fake; the hub answers from a script of replies.
struct Road {
  FakePeer peer;
  std::mutex mu;
  std::vector<Reply> provisionReplies;
  std::string planCode = "cc_pro";
  std::chrono::milliseconds previousDelay = SetRetryDelayForTest(std::chrono::milliseconds(20));

  Road() {
    peer.On("/api/v1/entitlements/llm-api", [this](const Seen&) {
      return Reply{200, R"({"entitlement_token":"ent-1","entitlements":{"plan_code":")" + planCode + R"("}})"};
    });
    peer.On("/api/v2/deck/provision", [this](const Seen&) {
      std::lock_guard lock(mu);
      Reply r = provisionReplies.front();
      if (provisionReplies.size() > 1) provisionReplies.erase(provisionReplies.begin());
      return r;
    });
    peer.On("/api/v2/deck/plan-grant", [](const Seen&) {
      return Reply{200, R"({"success":true,"data":{"granted":true,"amount":500,"grant_key":"g1"}})"};
    });
  }
  ~Road() { SetRetryDelayForTest(previousDelay); }
  ProvisionOutcome run() { return ProvisionGateway(Context(), peer.URL(), peer.URL(), "", "at", "fp-1"); }
};

constexpr const char* kGranted = R"({"success":true,"data":{"user_id":5,"token":"gw-tok","base_url":"","plan_code":"cc_pro"}})";

TEST(ProvisionGateway, AServerErrorIsRetriedOnceAndAClientErrorIsNot) {
  {
    Road road;
    road.provisionReplies = {{502, "<html>bad gateway</html>"}, {200, kGranted}};
    auto out = road.run();
    ASSERT_FALSE(out.err) << out.err->message();
    EXPECT_EQ(out.result.token, "gw-tok");
    ASSERT_TRUE(out.result.Grant);
    EXPECT_EQ(out.result.Grant->amount, 500);
    auto sent = road.peer.Requests("/api/v2/deck/provision");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].body, R"({"entitlement_token":"ent-1","fingerprint":"fp-1"})");
  }
  {
    Road road;
    road.provisionReplies = {{409, R"({"success":false,"error_code":"PLAN_NOT_ELIGIBLE","message":"no plan"})"}};
    auto out = road.run();
    ASSERT_TRUE(out.err);
    EXPECT_EQ(out.err->message(), "网关开通失败 (HTTP 409 PLAN_NOT_ELIGIBLE): no plan");
    EXPECT_EQ(ReasonFor(out.err), "no-subscription");
    EXPECT_EQ(road.peer.Requests("/api/v2/deck/provision").size(), 1u);
  }
  {
    Road road;
    road.provisionReplies = {{503, "down"}, {503, "still down"}};
    auto out = road.run();
    ASSERT_TRUE(out.err);
    EXPECT_EQ(out.err->message(), "网关开通失败 (HTTP 503): still down");
    EXPECT_EQ(ReasonFor(out.err), "provision-failed");
    EXPECT_EQ(road.peer.Requests("/api/v2/deck/provision").size(), 2u);
  }
}

TEST(ProvisionGateway, IneligiblePlansAndEmptyTokensHaveTheirReasons) {
  Road road;
  road.planCode = "pro";
  auto out = road.run();
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->message(), "no eligible subscription plan (plan_code=\"pro\")");
  EXPECT_EQ(ReasonFor(out.err), "no-subscription");
  ASSERT_NE(out.err->As<IneligiblePlanError>(), nullptr);
  EXPECT_TRUE(road.peer.Requests("/api/v2/deck/provision").empty());

  road.planCode = "cc_pro";
  road.provisionReplies = {{200, R"({"success":true,"data":{"user_id":5,"token":""}})"}};
  out = road.run();
  EXPECT_EQ(ReasonFor(out.err), "empty-token");
  EXPECT_EQ(out.result.user_id, 5);
  EXPECT_EQ(ReasonFor(std::nullopt), "");
}

TEST(PostHubV2, EnvelopesThatFail) {
  FakePeer hub;
  std::string page = "<html>" + std::string(600, 'e') + "</html>";
  struct Case {
    Reply reply;
    std::string want;
  };
  const Case cases[] = {
      {{200, R"({"success":true,"data":null})"}, "网关开通失败 (HTTP 200): provision response carried no data"},
      {{200, R"({"success":true})"}, "网关开通失败 (HTTP 200): provision response carried no data"},
      {{400, R"({"success":false})"}, "网关开通失败 (HTTP 400): {\"success\":false}"},
      {{502, page, "text/html"}, "网关开通失败 (HTTP 502): " + page.substr(0, 500)},
  };
  for (const auto& c : cases) {
    hub.On("/api/v2/deck/provision", [&c](const Seen&) { return c.reply; });
    nlohmann::ordered_json data;
    auto r = postHubV2(Context(), hub.URL() + "/", " ", "provision", {}, "ent", data);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  nlohmann::ordered_json data;
  EXPECT_EQ(postHubV2(Context(), "http://hub.example.test", "t", "provision", {}, "ent", data).error().message(),
            "provision: refusing cleartext http base URL \"http://hub.example.test\" (https required)");
  EXPECT_EQ(postHubV2(Context(), "  ", "t", "plan-grant", {}, "ent", data).error().message(),
            "plan-grant: empty hub base URL");
  EXPECT_EQ(postHubV2(Context(), hub.URL(), "t", "plan-grant", {}, " ", data).error().message(),
            "plan-grant: empty entitlement token");
}

TEST(FetchEntitlement, RefusesCleartextAndBlankTokensBeforeAnyRequest) {
  EXPECT_EQ(FetchEntitlement(Context(), "https://p.test", " ", "").error().message(), "entitlement: empty access_token");
  EXPECT_EQ(FetchEntitlement(Context(), "http://p.example.test", "at", "").error().message(),
            "entitlement: refusing cleartext http base URL \"http://p.example.test\" (https required)");
}

}  // namespace
}  // namespace deck::auth
