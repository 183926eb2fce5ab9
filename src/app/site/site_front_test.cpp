#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <regex>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/auth/register.h"
#include "app/delivery/register.h"
#include "app/services.h"
#include "app/site/register.h"
#include "appconfig/settings.h"
#include "applog/applog.h"
#include "base/files.h"
#include "base/json.h"
#include "base/testutil.h"
#include "datadir/datadir.h"
#include "site/fake_platform_test_util.h"

namespace deck::app {
namespace {

using Json = nlohmann::ordered_json;
using site::testing::LogCapture;
using site::testing::RecordingServer;

class SiteFrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dataDir_ = datadir::AppDataBaseDir();
    for (const char* f : {"site.json", "site-fleet.cred", "app-settings.json"}) {
      std::error_code ec;
      std::filesystem::remove(JoinPath(dataDir_, f), ec);
    }
    std::FILE* sink = std::fopen("/dev/null", "w");
    app_ = App::NewAppIn(dir_.path(), "1.2.3", sink);
    std::fclose(sink);
    SetCore(&app_->services());
    SetActiveApp(app_.get());
    ASSERT_TRUE(RegisterSiteBindings(table_));
  }
  void TearDown() override {
    SetActiveApp(nullptr);
    app_.reset();
    SetCore(nullptr);
  }
  // The settings with this mode and platform address (and the reseller section when given).
  static void Settings(const std::string& mode, const std::string& platform, appconfig::ResellerConfig reseller = {}) {
    appconfig::AppSettings s;
    if (auto loaded = appconfig::LoadAppSettings()) s = *loaded;
    s.appMode = mode;
    s.authPlatformUrl = platform;
    s.reseller = std::move(reseller);
    auto r = appconfig::SaveAppSettings(&s);
    ASSERT_TRUE(r) << r.error().message();
  }
  Json File() {
    auto data = ReadFile(JoinPath(dataDir_, "site.json"));
    EXPECT_TRUE(data);
    auto j = json::Unmarshal(data ? *data : "{}");
    return j ? *j : Json();
  }
  Result<Json> Call(std::string_view method, Json args = Json::array()) { return table_.Call(method, args); }

  testutil::TempDir dir_{"site-front"};
  std::string dataDir_;
  std::unique_ptr<App> app_;
  bind::BindingTable table_;
};

// Runs first: no runner may exist before a site call starts one.
TEST_F(SiteFrontTest, EndUserModeRefusesEveryChangeAndStartsNoRunner) {
  RecordingServer platform;
  Settings("enduser", platform.URL());
  auto st = Call("SiteGetStatus");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ((*st)["blocked_reason"], "site: enduser cannot enroll or mutate L1 site");
  EXPECT_EQ((*st)["can_enroll"], false);
  EXPECT_FALSE(st->contains("mode_role"));
  for (const char* method : {"SiteEnroll", "SiteSyncResellerHub", "SiteFleetLink"}) {
    auto r = Call(method);
    ASSERT_FALSE(r) << method;
    EXPECT_EQ(r.error().message(), "site: enduser cannot enroll or mutate L1 site") << method;
  }
  auto bind = Call("SiteBindHub", Json::array({"acme", "https://hub.example.test"}));
  ASSERT_FALSE(bind);
  EXPECT_EQ(bind.error().message(), "site: enduser cannot enroll or mutate L1 site");
  auto opt = Call("SiteSetFleetOptIn", Json::array({true}));
  ASSERT_TRUE(opt) << opt.error().message();
  EXPECT_EQ((*opt)["fleet_opt_in"], false);
  EXPECT_EQ(File()["fleet_opt_in"], false);
  EXPECT_EQ(fleetLinkRunner(), nullptr);
  // Nothing in this mode: the hooks neither.
  siteEnrollAfterAuth();
  EXPECT_FALSE(File().contains("site_id"));
  EXPECT_EQ(platform.Count(), 0u);
}

TEST_F(SiteFrontTest, AFreshFolderGetsItsRecordAndAnUnchosenModeCountsAsPersonal) {
  RecordingServer platform;
  Settings("", platform.URL());
  auto st = Call("SiteGetStatus");
  ASSERT_TRUE(st) << st.error().message();
  const std::string id = (*st)["install_id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("inst_[0-9a-f]{32}"))) << id;
  EXPECT_EQ(File(), (Json{{"product_id", "deck"}, {"install_id", id}, {"fleet_opt_in", false}}));
  EXPECT_EQ((*st)["enrolled"], false);
  EXPECT_EQ((*st)["can_enroll"], true);
  EXPECT_EQ((*st)["mode_role"], "tenant");
  EXPECT_FALSE(st->contains("blocked_reason"));
  EXPECT_EQ(platform.Count(), 0u);
}

TEST_F(SiteFrontTest, EnrolOfflineThenOnlineAndLinkStartsOneRunner) {
  Settings("personal", site::testing::RefusingURL());
  auto first = SiteEnroll();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->SiteID.starts_with("local_"));
  EXPECT_TRUE(first->PendingRemote);
  const fleetlink::Runner* runner = fleetLinkRunner();
  ASSERT_NE(runner, nullptr) << "an offline enrolment still starts the runner";
  EXPECT_EQ(runner->options().Interval, std::chrono::seconds(60));
  EXPECT_EQ(SiteEnroll()->SiteID, first->SiteID);

  RecordingServer platform;
  Settings("personal", platform.URL());
  platform.Answer(200, R"({"site_id":"site_1","role":"tenant"})");
  auto online = SiteEnroll();
  ASSERT_TRUE(online);
  EXPECT_EQ(online->SiteID, "site_1");
  EXPECT_FALSE(File().contains("pending_remote"));
  EXPECT_EQ(platform.Requests().back().auth, "") << "nobody is signed in";

  platform.Answer(200, R"({"fleet_deployment_id":"dep_1","agent_credential":"cred-1"})");
  auto linked = SiteFleetLink();
  ASSERT_TRUE(linked) << linked.error().message();
  EXPECT_EQ(linked->FleetDeploymentID, "dep_1");
  EXPECT_TRUE(linked->FleetOptIn);
  ensureFleetLinkRunner();
  EXPECT_EQ(fleetLinkRunner(), runner) << "one runner for the process";

  // A refused patch keeps the local binding and goes to the log only.
  LogCapture log;
  platform.Answer(403, "no");
  auto bound = SiteBindHub(" acme ", "https://hub.example.test");
  ASSERT_TRUE(bound) << bound.error().message();
  EXPECT_EQ(bound->HubTenantSlug, "acme");
  EXPECT_EQ(File()["hub_base_url"], "https://hub.example.test");
  EXPECT_NE(log.Text().find("[site] BindHub remote: site: local bind ok, remote patch: site: PATCH /api/v1/sites/site_1: "
                            "HTTP 403: no"),
            std::string::npos)
      << log.Text();
}

TEST_F(SiteFrontTest, SyncResellerHubBindsTheSettingsAndNamesTheSite) {
  RecordingServer platform;
  platform.Answer(200, R"({"site_id":"site_r","role":"reseller"})");
  Settings("reseller", platform.URL(), {"https://hub.example.test", "tok", "acme", "Acme Shop"});
  auto rec = SiteSyncResellerHub();
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_EQ(rec->role, site::RoleReseller);
  EXPECT_EQ(rec->HubTenantSlug, "acme");
  EXPECT_EQ(rec->DisplayName, "Acme Shop");
  auto reqs = platform.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "PATCH");
  EXPECT_EQ(reqs[1].path, "/api/v1/sites/site_r");
  EXPECT_EQ(*json::Unmarshal(reqs[1].body),
            (Json{{"hub_tenant_slug", "acme"}, {"hub_base_url", "https://hub.example.test"}}));
  EXPECT_EQ(File()["display_name"], "Acme Shop");

  // The platform refusing the patch: the bound record, the name not written.
  LogCapture log;
  Settings("reseller", platform.URL(), {"https://hub2.example.test", "tok", "acme", "Other Name"});
  platform.Answer(500, "down");
  auto refused = SiteSyncResellerHub();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->HubBaseURL, "https://hub2.example.test");
  EXPECT_EQ(refused->DisplayName, "Acme Shop");
  EXPECT_NE(log.Text().find("[site] SyncResellerHub remote: "), std::string::npos) << log.Text();
}

TEST_F(SiteFrontTest, HooksAfterSignInAndAfterAResellerHub) {
  // Registration puts both hooks in place.
  EXPECT_TRUE(static_cast<bool>(siteEnrollAfterAuthHook()));
  EXPECT_TRUE(static_cast<bool>(siteAfterResellerProvisionHook()));

  RecordingServer platform;
  platform.Answer(200, R"({"site_id":"site_p","role":"tenant"})");
  // Personal: enrolled as a tenant, no hub bound even with a reseller section.
  Settings("personal", platform.URL(), {"https://hub.example.test", "tok", "acme", ""});
  siteEnrollAfterAuth();
  EXPECT_EQ(File()["site_id"], "site_p");
  EXPECT_EQ(File()["role"], "tenant");
  ASSERT_EQ(platform.Count(), 1u);
  EXPECT_FALSE(File().contains("hub_base_url"));

  // A reseller provisioning in the personal mode does nothing.
  siteAfterResellerProvision("https://hub.example.test", "acme", "Acme");
  EXPECT_EQ(platform.Count(), 1u);

  // In the reseller mode it enrols, binds, names the site and opts it in, even after an opt-out.
  Settings("reseller", platform.URL());
  ASSERT_TRUE(SiteSetFleetOptIn(false));
  platform.Answer(200, R"({"site_id":"site_r","role":"reseller"})");
  siteAfterResellerProvision("https://hub.example.test", "acme", "Acme");
  Json file = File();
  EXPECT_EQ(file["site_id"], "site_r");
  EXPECT_EQ(file["hub_tenant_slug"], "acme");
  EXPECT_EQ(file["display_name"], "Acme");
  EXPECT_EQ(file["fleet_opt_in"], true);
  auto reqs = platform.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].path, "/api/v1/sites/enroll");
  EXPECT_EQ(*json::Unmarshal(reqs[1].body)->find("role"), "reseller");
  EXPECT_EQ(reqs[2].method, "PATCH");
}

}  // namespace
}  // namespace deck::app
