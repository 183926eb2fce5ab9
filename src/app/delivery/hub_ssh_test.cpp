#include <unistd.h>

#include <regex>

#include "app/delivery/delivery_test_util.h"
#include "base/json.h"
#include "base/strings.h"
#include "frp/deploy/sshd_test_util.h"
#include "hub/admin/fake_hub_test_util.h"

namespace deck::app {
namespace {

using testing::Json;
using Calls = std::vector<std::tuple<std::string, std::string, std::string>>;

// The deployment against the private sshd (its /opt a tmpfs of its own) and
// the fake hub as the deployed hub's status path.
class HubSSHTest : public testing::ResellerSuite {
 protected:
  static void SetUpTestSuite() {
    hub_ = new hub::admin::testing::FakeHub();
    if (geteuid() == 0) sshd_ = new frp::deploy::testing::TestSSHD(/*privateOpt=*/true);
  }
  static void TearDownTestSuite() {
    delete sshd_;
    delete hub_;
    sshd_ = nullptr;
    hub_ = nullptr;
  }
  void SetUp() override {
    ResellerSuite::SetUp();
    ASSERT_FALSE(hub_->url().empty()) << "the fake hub did not start";
    hub_->Reset();
  }
  bool sshd() {
    if (geteuid() != 0) return false;
    EXPECT_GT(sshd_->port(), 0) << "the test sshd did not start (openssh-server, scripts/deps.sh)";
    return sshd_->port() > 0;
  }
  Json request() const {
    return Json{{"host", "127.0.0.1"},
                {"port", sshd_->port()},
                {"user", "root"},
                {"privateKey", sshd_->file("client_key")},
                {"pinnedHostKey", sshd_->fingerprint()},
                {"publicBaseUrl", hub_->url() + "/"},
                {"tenantSlug", " acme "},
                {"displayName", " Acme Shop "}};
  }
  Result<Json> Deploy(const Json& req) { return Call("HubDeployViaSSH", Json::array({req})); }
  void EndUser() {
    auto s = Settings();
    s.appMode = "enduser";
    Save(s);
  }

  static inline hub::admin::testing::FakeHub* hub_ = nullptr;
  static inline frp::deploy::testing::TestSSHD* sshd_ = nullptr;
};

TEST_F(HubSSHTest, ProbeShowsTheServerKey) {
  if (!sshd()) GTEST_SKIP() << "the SSH cases run a private sshd as root";
  auto key = Call("HubProbeSSHHostKey", Json::array({"127.0.0.1", sshd_->port()}));
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(*key, (Json{{"fingerprint", sshd_->fingerprint()}, {"type", "ssh-ed25519"}}));
  EndUser();
  auto refused = Call("HubProbeSSHHostKey", Json::array({"127.0.0.1", sshd_->port()}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "白标模式下不能部署 Hub");
}

TEST_F(HubSSHTest, DeploysSavesTheHubAndMovesTheLane) {
  if (!sshd()) GTEST_SKIP() << "the SSH cases run a private sshd as root";
  auto st = Deploy(request());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ((*st)["lane"], "hosted_hub");
  EXPECT_EQ((*st)["hubUrl"], hub_->url());
  EXPECT_EQ((*st)["tenantSlug"], "acme");
  EXPECT_EQ((*st)["displayName"], "Acme Shop");
  EXPECT_EQ((*st)["hasAdminToken"], true);

  // A generated token, sealed in the settings and in clear in the server's compose file.
  const std::string token = Settings().reseller.adminToken;
  EXPECT_TRUE(std::regex_match(token, std::regex("hub_[0-9a-f]{48}"))) << token;
  EXPECT_FALSE(Contains(SettingsText(), token));
  const std::string compose = sshd_->serverFile("/opt/kavra-gantry-acme/docker-compose.yml");
  EXPECT_TRUE(Contains(compose, "INITIAL_ROOT_TOKEN=" + token)) << compose;
  EXPECT_TRUE(Contains(compose, "tenant: acme (Acme Shop)"));
  EXPECT_EQ(SiteCalls(1), (Calls{{hub_->url(), "acme", "Acme Shop"}}));
  const auto events = Events("hub-ssh-deploy");
  EXPECT_EQ(Phases(events), (std::vector<std::string>{"start", "progress", "progress", "progress", "done"}));
  EXPECT_TRUE(HasPrefix(events.back()["detailEn"].get<std::string>(), "Hub healthy (HTTP 200) after 1 attempt(s) in "))
      << events.back().dump();

  // A token of one's own is used as given.
  Json mine = request();
  mine["adminToken"] = " hub_mine ";
  ASSERT_TRUE(Deploy(mine));
  EXPECT_EQ(Settings().reseller.adminToken, "hub_mine");
}

TEST_F(HubSSHTest, AHubThatDoesNotAnswerKeepsItsTokenButNotTheLane) {
  if (!sshd()) GTEST_SKIP() << "the SSH cases run a private sshd as root";
  auto s = Settings();
  s.deliveryLane = "newapi";
  Save(s);
  SetEnv("KAVRA_HUB_VERIFY_TIMEOUT_MS", "300");
  hub_->Mode({{"status_codes", {503}}});
  auto r = Deploy(request());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "hub deployed at " + hub_->url() +
                " but not healthy: Hub did not become healthy within 300ms (1 attempt(s), last HTTP 503); its URL "
                "and admin token are saved, the delivery lane is unchanged");
  const auto after = Settings();
  EXPECT_EQ(after.deliveryLane, "newapi");
  EXPECT_EQ(after.reseller.hubUrl, hub_->url());
  EXPECT_TRUE(HasPrefix(after.reseller.adminToken, "hub_"));
  EXPECT_TRUE(SiteCalls().empty());
  EXPECT_EQ(Phases(Events("hub-ssh-deploy")).back(), "error");
}

TEST_F(HubSSHTest, RefusesBeforeConnecting) {
  if (!sshd()) GTEST_SKIP() << "the SSH cases run a private sshd as root";
  struct Case {
    std::string name;
    std::function<void(Json&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no slug", [](Json& j) { j["tenantSlug"] = "  "; }, "TenantSlug 必填"},
      {"a quote in the slug", [](Json& j) { j["tenantSlug"] = "acme'; touch x; '"; },
       R"(invalid tenant slug "acme'; touch x; '": use lower-case letters, digits and hyphens)"},
      {"a slug leaving /opt", [](Json& j) { j["tenantSlug"] = "a/../../etc"; },
       R"(invalid tenant slug "a/../../etc": use lower-case letters, digits and hyphens)"},
      {"a line feed in the name", [](Json& j) { j["displayName"] = "Acme\nEOF_COMPOSE"; },
       R"(invalid display name "Acme\nEOF_COMPOSE")"},
      {"no pin", [](Json& j) { j.erase("pinnedHostKey"); }, "host key not confirmed"},
  };
  const std::string settings = SettingsText();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json req = request();
    c.change(req);
    const int before = sshd_->connections();
    auto r = Deploy(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(sshd_->connections(), before);
  }
  EXPECT_EQ(SettingsText(), settings);
  EndUser();
  auto refused = Deploy(request());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "白标模式下不能部署 Hub");
}

TEST_F(HubSSHTest, OneClickHint) {
  struct Case {
    std::string slug, dir;
  };
  for (const Case& c : std::vector<Case>{{" acme ", "/opt/kavra-gantry-acme"},
                                          {"", "/opt/kavra-gantry-deck"},
                                          {"a'; rm -rf /; '", "/opt/kavra-gantry-deck"},
                                          {"../../etc", "/opt/kavra-gantry-deck"}}) {
    SCOPED_TRACE(c.slug);
    auto hint = Call("HubComposeOneClickHint", Json::array({c.slug}));
    ASSERT_TRUE(hint);
    EXPECT_EQ(*hint, (Json{{"command", "mkdir -p '" + c.dir + "' && cd '" + c.dir + "' && docker compose up -d"},
                           {"dir", c.dir},
                           {"image", "ghcr.io/kavra-ai/kavra-gantry:main"},
                           {"note", "将 Deck 生成的 docker-compose.yml 放到该目录后执行 command"}}));
  }
}

TEST(AdminToken, IsFreshHex) {
  auto a = randomAdminToken();
  auto b = randomAdminToken();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, std::regex("hub_[0-9a-f]{48}"))) << *a;
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace deck::app
