#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/gateway/billing_client.h"
#include "app/promoter/register.h"
#include "app/services.h"
#include "base/files.h"
#include "base/json.h"
#include "base/testutil.h"
#include "platform/http/server.h"

namespace deck::app {
namespace {

using Json = nlohmann::ordered_json;
namespace http = platform::http;

// The hub's user API: the account's aff code and its affiliate figures for
// the token "ut-1"; down answers 503 to everything.
class FakeHub {
 public:
  FakeHub() {
    http::ServerOptions o;
    o.handler = [this](http::Request& req, http::ResponseWriter& w) {
      ++requests;
      auto send = [&](int status, const Json& body) {
        w.WriteHeader(status);
        (void)w.Write(body.dump());
      };
      if (down) return send(503, {{"success", false}, {"message", "maintenance"}});
      if (req.header.Get("Authorization") != "Bearer ut-1") return send(401, {{"success", false}});
      if (req.path == "/api/v2/deck/user/info") {
        return send(200, {{"success", true}, {"data", {{"username", "ana"}, {"aff_code", "ANA7"}}}});
      }
      if (req.path == "/api/v2/user/aff") {
        return send(200, {{"success", true},
                          {"data", {{"total_referrals", 4}, {"total_earned", 12.5}, {"pending_earned", 1.5}}}});
      }
      send(404, {{"success", false}});
    };
    srv_ = std::make_unique<http::Server>(std::move(o));
    EXPECT_TRUE(srv_->Start());
  }
  std::string URL() const { return "http://" + srv_->Addr(); }
  std::atomic<bool> down{false};
  std::atomic<int> requests{0};

 private:
  std::unique_ptr<http::Server> srv_;
};

class PromoterFrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::FILE* sink = std::fopen("/dev/null", "w");
    app_ = App::NewAppIn(dir_.path(), "1.2.3", sink);
    std::fclose(sink);
    SetCore(&app_->services());
    ASSERT_TRUE(RegisterPromoterBindings(table_));
  }
  void TearDown() override {
    resetBillingClient();
    app_.reset();
    SetCore(nullptr);
  }
  void PointAtHub(const std::string& url) {
    ASSERT_NE(Core().proxyMgr, nullptr);
    auto r = Core().proxyMgr->UpdateSettings([&](proxy::ProxySettings& s) {
      s.APIEndpoint = url;
      s.UserToken = "ut-1";
      return true;
    });
    ASSERT_TRUE(r) << r.error().message();
    resetBillingClient();
  }
  Result<Json> Call(std::string_view method, Json args = Json::array()) { return table_.Call(method, args); }

  testutil::TempDir dir_{"promoter-front"};
  std::unique_ptr<App> app_;
  bind::BindingTable table_;
};

TEST_F(PromoterFrontTest, HubFiguresThenTheCachedSnapshotWhenTheHubIsDown) {
  FakeHub hub;
  PointAtHub(hub.URL());
  auto info = Call("PromoterGetInfo");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ((*info)["aff_code"], "ANA7");
  EXPECT_EQ((*info)["share_link"], promoter::GenerateShareLink("ANA7"));
  EXPECT_EQ((*info)["total_referrals"], 4);
  EXPECT_EQ((*info)["total_earned"], 12.5);
  EXPECT_EQ((*info)["pending_earned"], 1.5);
  EXPECT_EQ((*info)["currency"], "USD");
  EXPECT_EQ((*info)["needs_login"], false);
  auto file = ReadFile(JoinPath(dir_.path(), "promoter-cache.json"));
  ASSERT_TRUE(file);
  EXPECT_EQ((*json::Unmarshal(*file))["info"]["aff_code"], "ANA7");

  auto link = Call("PromoterGetShareLink");
  ASSERT_TRUE(link);
  EXPECT_EQ(*link, promoter::GenerateShareLink("ANA7"));

  hub.down = true;
  auto cached = Call("PromoterGetInfo");
  ASSERT_TRUE(cached) << cached.error().message();
  EXPECT_EQ(*cached, *info);
  EXPECT_EQ(Call("PromoterGetHistory").value(), Json::array());
}

TEST_F(PromoterFrontTest, SignedOutWithoutAHubAndTheReferrerBinding) {
  // Nobody signed in and no hub set up: the needs-login marker, nothing recorded.
  auto info = Call("PromoterGetInfo");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ((*info)["needs_login"], true);
  EXPECT_EQ((*info)["stats_unavailable"], true);
  EXPECT_EQ((*info)["currency"], "");
  EXPECT_FALSE(Exists(JoinPath(dir_.path(), "promoter-cache.json")));
  EXPECT_EQ(Call("PromoterGetShareLink").value(), "");

  auto status = Call("PromoterReferrerStatus");
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (Json{{"eligible", false}, {"reason", "signed_out"}, {"days_left", 0}}));
  auto invalid = Call("PromoterBindReferrer", Json::array({"a.b"}));
  ASSERT_TRUE(invalid);
  EXPECT_EQ(*invalid, (Json{{"bound", false}, {"reason", "invalid"}}));
  auto out = Call("PromoterBindReferrer", Json::array({" abc "}));
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)["reason"], "signed_out");
}

TEST_F(PromoterFrontTest, WithoutTheServiceTheMethodsSaySo) {
  Services empty;
  SetCore(&empty);
  for (const char* method : {"PromoterGetInfo", "PromoterGetShareLink"}) {
    auto r = Call(method);
    ASSERT_FALSE(r) << method;
    EXPECT_EQ(r.error().message(), "promoter service not initialized");
  }
  EXPECT_EQ(Call("PromoterBindReferrer", Json::array({"abc"})).error().message(), "promoter service not initialized");
  EXPECT_EQ((*Call("PromoterReferrerStatus"))["reason"], "error");
  SetCore(&app_->services());
}

}  // namespace
}  // namespace deck::app
