/*
 * Tests the delivery calls against a real App in a temporary folder: choosing the lane, saving and
 * clearing the hub, connecting and probing a newapi endpoint, and the refusals in end-user mode.
 * The fixture removes saved settings, builds the App, points Core() at its services and registers
 * the bindings, in that order. Tests then call either the C++ functions or the binding table with
 * JSON, and check the answer as well as the settings loaded afterwards. The probe tests talk to a
 * small local HTTP server.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/delivery/register.h"
#include "app/services.h"
#include "appconfig/settings.h"
#include "auth/oidc.h"
#include "base/files.h"
#include "base/testutil.h"
#include "platform/http/server.h"

namespace deck::app {
namespace {

using Json = nlohmann::ordered_json;

class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The settings and their backup are removed before the App is built, so nothing saved by an
    // earlier test carries over. The error code overload keeps a missing file from throwing.
    if (auto p = appconfig::SettingsPath()) {
      std::error_code ec;
      std::filesystem::remove(*p, ec);
      std::filesystem::remove(*p + ".bak", ec);
    }
    std::FILE* sink = std::fopen("/dev/null", "w");
    app_ = App::NewAppIn(dir_.path(), "1.2.3", sink);
    std::fclose(sink);
    SetCore(&app_->services());
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a half-filled
    // table.
    ASSERT_TRUE(RegisterDeliveryBindings(table_));
  }
  // The order matters: the session is reached through the App's services, so it is cleared while
  // app_ still exists. SetCore(nullptr) then drops the pointer to services that went with it.
  void TearDown() override {
    if (auto* s = Core().authSession.get()) (void)s->Clear();
    app_.reset();
    SetCore(nullptr);
  }
  // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value. A
  // failed load is recorded and the test goes on with default settings.
  static appconfig::AppSettings Settings() {
    auto s = appconfig::LoadAppSettings();
    EXPECT_TRUE(s);
    return s ? *s : appconfig::AppSettings{};
  }
  // A failed ASSERT here leaves only this helper; the calling test is marked as failed but
  // continues.
  static void Save(appconfig::AppSettings s) {
    auto r = appconfig::SaveAppSettings(&s);
    ASSERT_TRUE(r) << r.error().message();
  }
  // Goes through the binding table, so the JSON conversion of arguments and results is tested too.
  Result<Json> Call(std::string_view method, Json args = Json::array()) { return table_.Call(method, args); }

  // Declared before app_, so the folder is destroyed after the App that uses it.
  testutil::TempDir dir_{"delivery-front"};
  std::unique_ptr<App> app_;
  bind::BindingTable table_;
};

TEST_F(DeliveryTest, SetDeliveryLaneNormalisesClearsAndRefusesUnknownWords) {
  auto st = Call("SetDeliveryLane", Json::array({" NewAPI "}));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ((*st)["lane"], "newapi");
  EXPECT_EQ(Settings().deliveryLane, "newapi");

  // An empty lane falls back to the one the mode implies.
  auto s = Settings();
  // In reseller mode a blank lane is stored as blank, and only effectiveLane reports "hosted_hub".
  s.appMode = "reseller";
  Save(s);
  st = Call("SetDeliveryLane", Json::array({""}));
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["lane"], "");
  EXPECT_EQ((*st)["effectiveLane"], "hosted_hub");
  EXPECT_EQ(Settings().deliveryLane, "");

  auto bad = SetDeliveryLane(" Teleport ");
  ASSERT_FALSE(bad);
  // The message quotes the word as it was given, with its spaces and capitals.
  EXPECT_EQ(bad.error().message(), "unknown delivery lane \" Teleport \"");
}

// Each row gives the lane before and after the save: blank and "kavra_hub" move to "hosted_hub",
// while "newapi" stays because the user chose another lane.
TEST_F(DeliveryTest, SaveHubEndpointStoresTrimmedValuesAndMovesOnlyAnEmptyOrMakerLane) {
  struct Case {
    std::string before, after;
  } cases[] = {{"", "hosted_hub"}, {"kavra_hub", "hosted_hub"}, {"newapi", "newapi"}, {"hosted_hub", "hosted_hub"}};
  for (const auto& c : cases) {
    auto s = Settings();
    s.deliveryLane = c.before;
    Save(s);
    auto st = SaveHubEndpoint(" https://hub.example.com// ", " adm-tok ", " acme ", " Acme ");
    ASSERT_TRUE(st) << st.error().message();
    auto got = Settings();
    EXPECT_EQ(got.deliveryLane, c.after) << c.before;
    EXPECT_EQ(got.reseller.hubUrl, "https://hub.example.com");
    EXPECT_EQ(got.reseller.adminToken, "adm-tok");
    EXPECT_EQ(got.reseller.tenantSlug, "acme");
    EXPECT_EQ(got.reseller.displayName, "Acme");
    Json j = *st;
    EXPECT_EQ(j["hubUrl"], "https://hub.example.com");
    EXPECT_EQ(j["hasAdminToken"], true);
    // Searches the whole answer, so the token would be found under whatever key it appeared.
    EXPECT_FALSE(j.dump().find("adm-tok") != std::string::npos) << "the token never leaves the back-end";
  }
}

TEST_F(DeliveryTest, SaveHubEndpointWithABlankTokenWritesNothing) {
  auto path = *appconfig::SettingsPath();
  auto r = SaveHubEndpoint("https://hub.example.com", "   ", "acme", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Hub URL 与 Admin Token 均为必填");
  // Works only because SetUp removed the file: a refused call must not create it.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(DeliveryTest, ClearHubEndpointDropsTheWholeBlockAndKeepsTheLane) {
  ASSERT_TRUE(SaveHubEndpoint("https://hub.example.com", "tok", "acme", "Acme"));
  auto st = Call("ClearHubEndpoint");
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["hasHubAdmin"], false);
  EXPECT_EQ((*st)["hasAdminToken"], false);
  for (const char* key : {"hubUrl", "tenantSlug", "displayName"}) EXPECT_FALSE(st->contains(key)) << key;
  EXPECT_EQ((*st)["lane"], "hosted_hub");
  // Comparing with a default section catches a field that the clear forgot, including one added
  // later.
  EXPECT_EQ(Settings().reseller, appconfig::ResellerConfig{});
  EXPECT_EQ(*HasHubAdmin(), false);
}

TEST_F(DeliveryTest, IslandHintFollowsTheSession) {
  ASSERT_TRUE(SaveHubEndpoint("https://hub.example.com", "tok", "", ""));
  auto s = Settings();
  // SaveHubEndpoint has just set the lane, so it is blanked again to show that the effective lane
  // can still be "hosted_hub" without a stored one.
  s.deliveryLane = "";
  Save(s);
  auto st = GetDeliveryStatus();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->effectiveLane, "hosted_hub");
  EXPECT_TRUE(st->islandHint);

  auth::Session* session = Core().authSession.get();
  ASSERT_NE(session, nullptr);
  auth::TokenResponse tok;
  tok.AccessToken = "at";
  // An hour of life, so the token is still valid when the status is read again.
  tok.ExpiresIn = 3600;
  ASSERT_TRUE(session->StoreTokens(tok));
  st = GetDeliveryStatus();
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->islandHint);
}

TEST_F(DeliveryTest, ConnectNewAPILaneSavesEndpointThenLane) {
  auto missing = ConnectNewAPILane("https://n.example.com", " ");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "newapi Base URL 与 API Key 均为必填");

  // An endpoint the endpoint settings refuse changes nothing.
  auto refused = ConnectNewAPILane("ftp://n.example.com", "sk-1");
  ASSERT_FALSE(refused);
  // The lane is still blank after the refusal, which shows the endpoint is checked before the lane
  // is stored.
  EXPECT_EQ(Settings().deliveryLane, "");

  auto st = ConnectNewAPILane(" https://n.example.com/ ", " sk-123456 ");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->lane, "newapi");
  EXPECT_EQ(st->newApiEndpoint, "https://n.example.com");
  EXPECT_TRUE(st->hasNewApiKey);
  EXPECT_EQ(Core().proxyMgr->GetSettings().APIKey, "sk-123456");
  Json j = *st;
  EXPECT_EQ(j.dump().find("sk-123456"), std::string::npos);
}

TEST_F(DeliveryTest, EndUserModeRefusesEveryChangeAndStillAnswersReads) {
  // The hub is saved before the mode changes, since the same call is refused afterwards.
  ASSERT_TRUE(SaveHubEndpoint("https://hub.example.com", "tok", "acme", ""));
  auto s = Settings();
  s.appMode = "enduser";
  s.lockedHubUrl = "https://hub.example.com";
  Save(s);
  const std::string before = *ReadFile(*appconfig::SettingsPath());

  struct Case {
    std::string method;
    Json args;
    std::string refusal;
  } cases[] = {
      {"SetDeliveryLane", Json::array({"newapi"}), "白标模式下不能更改交付车道"},
      {"SaveHubEndpoint", Json::array({"https://x.example.com", "t", "", ""}), "白标模式下不能更改 Hub 连接"},
      {"ClearHubEndpoint", Json::array(), "白标模式下不能清除 Hub 连接"},
      {"ConnectNewAPILane", Json::array({"https://n.example.com", "sk"}), "白标模式下不能切换到独立 newapi"},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.args);
    ASSERT_FALSE(r) << c.method;
    EXPECT_EQ(r.error().message(), c.refusal);
  }
  // Comparing the whole file shows that no refused call changed any setting. The proxy endpoint is
  // checked separately, through its own manager.
  EXPECT_EQ(*ReadFile(*appconfig::SettingsPath()), before);
  EXPECT_EQ(Core().proxyMgr->GetSettings().APIEndpoint, "");
  EXPECT_TRUE(Call("GetDeliveryStatus"));
  EXPECT_TRUE(Call("HasHubAdmin"));
  EXPECT_TRUE(Call("DefaultNewAPIPreset"));
}

// Runs a real HTTP server around one handler for as long as the object lives.
class ProbeServer {
 public:
  explicit ProbeServer(platform::http::Handler h) {
    platform::http::ServerOptions opt;
    opt.handler = std::move(h);
    server_ = std::make_unique<platform::http::Server>(std::move(opt));
    EXPECT_TRUE(server_->Start());
  }
  std::string URL() const { return "http://" + server_->Addr(); }

 private:
  std::unique_ptr<platform::http::Server> server_;
};

// An empty error body is reported as the status line, other error text is trimmed, and a 200
// counts as ok even when its body is not JSON; only a JSON body is passed on.
TEST_F(DeliveryTest, ProbeNewAPIReportsStatusBodyAndStatusLine) {
  std::string seen_auth, seen_path;
  struct Case {
    int status;
    std::string body;
    bool ok;
    Json error;  // null: absent
    Json body_field;
  } cases[] = {
      {401, "", false, "401 Unauthorized", nullptr},
      {403, "  no key here \n", false, "no key here", nullptr},
      {200, "not json", true, nullptr, nullptr},
      {200, R"({"data":[{"id":"m1"}]})", true, nullptr, Json::parse(R"({"data":[{"id":"m1"}]})")},
  };
  for (const auto& c : cases) {
    ProbeServer srv([&](platform::http::Request& r, platform::http::ResponseWriter& w) {
      seen_auth = r.header.Get("Authorization");
      seen_path = r.path;
      w.WriteHeader(c.status);
      (void)w.Write(c.body);
    });
    // The address carries spaces and two slashes, yet the path seen must be exactly "/v1/models".
    auto got = Call("ProbeNewAPI", Json::array({" " + srv.URL() + "// ", " sk-k "}));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(seen_path, "/v1/models");
    EXPECT_EQ(seen_auth, "Bearer sk-k");
    EXPECT_EQ((*got)["ok"], c.ok) << c.status;
    EXPECT_EQ((*got)["statusCode"], c.status);
    if (c.error.is_null()) {
      EXPECT_FALSE(got->contains("error"));
    } else {
      EXPECT_EQ((*got)["error"], c.error);
    }
    if (c.body_field.is_null()) {
      EXPECT_FALSE(got->contains("body")) << c.body;
    } else {
      EXPECT_EQ((*got)["body"], c.body_field);
    }
  }
  ProbeServer noKey([&](platform::http::Request& r, platform::http::ResponseWriter& w) {
    seen_auth = r.header.Get("Authorization");
    w.WriteHeader(200);
  });
  ASSERT_TRUE(ProbeNewAPI(noKey.URL(), "  "));
  // The variable still held "Bearer sk-k" from the loop, so an empty value proves the handler ran
  // and that a blank key sends no Authorization value.
  EXPECT_EQ(seen_auth, "");

  auto empty = ProbeNewAPI("  / ", "k");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "empty base URL");
}

}  // namespace
}  // namespace deck::app
