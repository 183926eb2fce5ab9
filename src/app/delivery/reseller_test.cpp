#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "app/delivery/delivery_test_util.h"
#include "atomicfile/atomicfile.h"
#include "base/json.h"
#include "base/strings.h"
#include "hub/admin/fake_hub_test_util.h"
#include "secretbox/secretbox.h"

namespace deck::app {
namespace {

using testing::Json;
using Calls = std::vector<std::tuple<std::string, std::string, std::string>>;

class ResellerTest : public testing::ResellerSuite {
 protected:
  static void SetUpTestSuite() { hub_ = new hub::admin::testing::FakeHub(); }
  static void TearDownTestSuite() {
    delete hub_;
    hub_ = nullptr;
  }
  void SetUp() override {
    ResellerSuite::SetUp();
    ASSERT_FALSE(hub_->url().empty()) << "the fake hub did not start";
    hub_->Reset();
    hub_->ClearLog();
  }
  Result<Json> Provision(const std::string& kind, const std::string& url, const std::string& token,
                         const std::string& slug = "acme", const std::string& name = "Acme") {
    return Call("ProvisionResellerHub", Json::array({kind, name, url, token, slug, "", ""}));
  }
  static inline hub::admin::testing::FakeHub* hub_ = nullptr;
};

TEST_F(ResellerTest, DeployKindsAreTheFixedTable) {
  auto kinds = Call("ListResellerDeployKinds");
  ASSERT_TRUE(kinds);
  ASSERT_EQ(kinds->size(), 3u);
  EXPECT_EQ((*kinds)[0], (Json{{"kind", "manual"}, {"implemented", true}, {"labelZh", "手动接入"}, {"labelEn", "Manual"},
                               {"descriptionZh", "我已自行部署 kavra-gantry，只需告诉 Deck 它在哪里。"},
                               {"descriptionEn", "I've already deployed kavra-gantry somewhere — just record the URL."}}));
  EXPECT_EQ((*kinds)[1]["kind"], "sealos");
  EXPECT_EQ((*kinds)[2]["labelEn"], "Aliyun ECS (guided)");
}

TEST_F(ResellerTest, TestHubConnectionAnswersForEachKindOfHub) {
  struct Case {
    std::string name, url, token, fail;
    std::string want;                       // the answer or the error ("…" ends a prefix)
    std::vector<std::string> phases;        // of "hub-test"
    std::string lastError;                  // the operation's error text ("…": a prefix)
  };
  const std::vector<Case> cases = {
      {"no URL", "", "tok", "", "HubURL 必填", {}, ""},
      {"no token", hub_->url(), "", "", "管理员 Token 必填", {}, ""},
      {"the fake", hub_->url(), "admin-tok", "", "连接成功 · 当前 Hub 共 3 个 channel", {"start", "done"}, ""},
      {"refused token", hub_->url(), "old-tok", "401", "Token 无权限或已过期：…", {"start", "error"},
       "token unauthorized or expired"},
      {"no hub there", "http://127.0.0.1:1", "tok", "", "无法连接到 Hub：…", {"start", "error"}, "…"},
      {"blank URL", "  ", "tok", "", "Hub URL 校验失败：…", {"start", "error"}, "…"},
  };
  auto matches = [](const std::string& got, const std::string& want) {
    return HasSuffix(want, "…") ? HasPrefix(got, want.substr(0, want.size() - 3)) : got == want;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hub_->Mode({{"fail", c.fail}});
    ClearEvents();
    auto r = Call("TestHubConnection", Json::array({c.url, c.token}));
    const std::string got = r ? r->get<std::string>() : r.error().message();
    EXPECT_TRUE(matches(got, c.want)) << got;
    const auto events = Events("hub-test");
    EXPECT_EQ(Phases(events), c.phases);
    if (!events.empty()) {
      EXPECT_EQ(events[0]["titleZh"], "测试 Hub 连接");
      EXPECT_EQ(events[0]["titleEn"], "Testing Hub connection");
      if (!c.lastError.empty()) {
        EXPECT_TRUE(matches(events.back()["error"], c.lastError)) << events.back().dump();
      }
    }
  }
  // One page of one channel, with the admin token.
  hub_->ClearLog();
  hub_->Mode({{"fail", ""}});
  ASSERT_TRUE(Call("TestHubConnection", Json::array({hub_->url(), "admin-tok"})));
  const auto reqs = hub_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/api/channel/");
  EXPECT_EQ(reqs[0]["query"], "p=1&page_size=1");
  EXPECT_EQ(reqs[0]["authorization"], "admin-tok");  // the hub admin client's own header
  const auto done = Events("hub-test").back();
  EXPECT_EQ(done["detailZh"], "当前 Hub 共 3 个 channel");
  EXPECT_EQ(done["detailEn"], "3 channels on hub");
}

TEST_F(ResellerTest, AGuidedKindRendersFilesAndSavesNothing) {
  const std::string settingsBefore = SettingsText();
  auto r = Provision(" Aliyun ", "", "hub_tok", "acme", "Acme");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["Kind"], "aliyun");
  EXPECT_EQ((*r)["HubURL"], "");
  ASSERT_EQ((*r)["Instructions"].size(), 6u);
  const std::string compose = (*r)["Artifacts"]["DockerCompose"];
  EXPECT_TRUE(Contains(compose, "container_name: gantry-acme")) << compose;
  EXPECT_TRUE((*r)["Artifacts"]["K8sManifest"].get<std::string>().starts_with("# kavra-gantry k8s manifest for tenant: acme (Acme)"));
  EXPECT_EQ(SettingsText(), settingsBefore) << "a guided provisioning writes no settings";
  EXPECT_TRUE(SiteCalls().empty());
  EXPECT_EQ(Phases(Events("provision-hub")), (std::vector<std::string>{"start", "progress", "done"}));
  EXPECT_EQ(Events("provision-hub").back()["detailZh"], "已生成部署文件，请按指引部署后验证");

  // The installation's prefix: made once, kept sealed and private, and the same on every render.
  const std::string file = dir_.path() + "/kavra-deck/hub-deploy.json";
  auto stored = json::Unmarshal(*ReadFile(file));
  ASSERT_TRUE(stored);
  const std::string sealed = (*stored)["postgresPasswordPrefix"];
  ASSERT_TRUE(secretbox::IsSealed(sealed));
  const std::string prefix = *secretbox::Open(sealed);
  EXPECT_TRUE(std::regex_match(prefix, std::regex("[A-Za-z0-9]{9}-"))) << prefix;
  EXPECT_TRUE(Contains(compose, "POSTGRES_PASSWORD=" + prefix + "acme\n"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  hub::deploy::SetDefaultPostgresPasswordPrefix("");  // as after a restart
  auto again = Provision("sealos", "", "hub_tok");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["Artifacts"]["DockerCompose"], compose);
}

TEST_F(ResellerTest, ADamagedPrefixFileIsKeptAsideAndReplaced) {
  const std::string file = dir_.path() + "/kavra-deck/hub-deploy.json";
  std::filesystem::create_directories(dir_.path() + "/kavra-deck");
  { std::ofstream(file) << "{not json"; }
  ASSERT_TRUE(ensureHubDeployPrefix());
  EXPECT_FALSE(hub::deploy::DefaultPostgresPasswordPrefix().empty());
  auto copies = atomicfile::CorruptBackups(file);
  ASSERT_TRUE(copies);
  EXPECT_EQ(copies->size(), 1u);
  EXPECT_TRUE(json::Unmarshal(*ReadFile(file)));
}

TEST_F(ResellerTest, AManualHubIsSavedOnceAndTheSiteHookFollows) {
  auto r = Provision("manual", hub_->url() + "//", " admin-tok ", " acme ", " Acme ");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["HubURL"], hub_->url());
  auto s = Settings();
  EXPECT_EQ(s.reseller, (appconfig::ResellerConfig{hub_->url(), "admin-tok", "acme", "Acme"}));
  EXPECT_EQ(s.deliveryLane, "") << "the lane stays as it was";
  EXPECT_FALSE(Contains(SettingsText(), "admin-tok")) << "the token is sealed on disk";
  EXPECT_EQ(SiteCalls(1), (Calls{{hub_->url(), "acme", "Acme"}}));
  const auto events = Events("provision-hub");
  ASSERT_EQ(Phases(events), (std::vector<std::string>{"start", "progress", "progress", "done"}));
  EXPECT_EQ(events[1]["detailZh"], "调用 Provider 部署");
  EXPECT_EQ(events[1]["progress"], 30);
  EXPECT_EQ(events[2]["detailEn"], "Persisting config");
  EXPECT_EQ(events[2]["step"], 2);
  EXPECT_EQ(events[3]["detailZh"], "Hub 已就绪");

  // The same URL and token again: nothing runs, nothing is written.
  ClearEvents();
  const std::string before = SettingsText();
  auto same = Provision("manual", hub_->url(), "admin-tok", "other", "Other");
  ASSERT_TRUE(same);
  EXPECT_EQ((*same)["Notes"], "已是当前配置，跳过部署。");
  EXPECT_EQ((*same)["TenantSlug"], "acme");
  EXPECT_EQ(SettingsText(), before);
  EXPECT_EQ(Phases(Events("provision-hub")), (std::vector<std::string>{"start", "done"}));
  EXPECT_EQ(Events("provision-hub").back()["detailEn"], "Already current — skipped redeploy");

  // A new token runs the provider and overwrites the section.
  auto next = Provision("manual", hub_->url(), "new-tok", "acme", "Acme");
  ASSERT_TRUE(next);
  EXPECT_EQ(Settings().reseller.adminToken, "new-tok");
  EXPECT_EQ(SiteCalls(2).size(), 2u);
}

TEST_F(ResellerTest, OnlyAStoredManualHubIsCurrent) {
  // Nothing stored: a guided call with empty values gets the provider's refusal.
  auto guided = Provision("aliyun", "", "", "", "");
  ASSERT_FALSE(guided);
  EXPECT_EQ(guided.error().message(), "aliyun guided deploy: TenantSlug is required to render artifacts");
  auto token = Provision("aliyun", "", "", "acme", "");
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(), "aliyun guided deploy: AdminToken is required to seed the new hub");
  auto manual = Provision("manual", "", "", "", "");
  ASSERT_FALSE(manual);
  EXPECT_EQ(manual.error().message(), "manual deploy: HubURL is required");
  EXPECT_EQ(Phases(Events("provision-hub")).back(), "error");

  // With a stored hub, a guided call is still rendered, not skipped.
  ASSERT_TRUE(Provision("manual", hub_->url(), "admin-tok"));
  auto rendered = Provision("sealos", hub_->url(), "admin-tok");
  ASSERT_TRUE(rendered);
  EXPECT_FALSE((*rendered)["Artifacts"].is_null());

  auto unknown = Provision("gcp", "", "");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), R"(unknown deploy kind "gcp" (allowed: manual, sealos, aliyun))");
  EXPECT_EQ(Events("provision-hub").back()["error"], unknown.error().message());
}

TEST_F(ResellerTest, VerifyStoredAndClearedConfiguration) {
  ClearEvents();
  auto healthy = Call("VerifyResellerHub", Json::array({hub_->url() + "/"}));
  ASSERT_TRUE(healthy) << healthy.error().message();
  EXPECT_EQ((*healthy)["Outcome"], "healthy");
  EXPECT_EQ((*healthy)["HTTPStatus"], 200);
  EXPECT_EQ((*healthy)["Attempts"], 1);
  EXPECT_EQ(Phases(Events("hub-verify")), (std::vector<std::string>{"start", "done"}));
  EXPECT_EQ(Events("hub-verify")[0]["titleZh"], "验证 Hub 部署");

  auto empty = Call("VerifyResellerHub", Json::array({" "}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "verify: hub URL is required");
  EXPECT_EQ(Events("hub-verify").back()["error"], "verify: hub URL is required");

  // A hub that stays down is an outcome, shown as the operation's error.
  SetEnv("KAVRA_HUB_VERIFY_TIMEOUT_MS", "200");
  hub_->Mode({{"status_codes", {503}}});
  auto down = Call("VerifyResellerHub", Json::array({hub_->url()}));
  ASSERT_TRUE(down) << down.error().message();
  EXPECT_EQ((*down)["Outcome"], "timeout");
  EXPECT_EQ((*down)["HTTPStatus"], 503);
  EXPECT_EQ((*down)["Message"], "Hub did not become healthy within 200ms (1 attempt(s), last HTTP 503)");
  EXPECT_EQ(Events("hub-verify").back()["error"], (*down)["Message"]);

  EXPECT_EQ(*Call("HasResellerConfig"), false);
  auto s = Settings();
  s.reseller = {"https://hub.example", "", "acme", ""};
  Save(s);
  EXPECT_EQ(*Call("HasResellerConfig"), false) << "a URL alone is no configuration";
  s.reseller.adminToken = "tok";
  Save(s);
  EXPECT_EQ(*Call("HasResellerConfig"), true);
  ASSERT_TRUE(Call("ClearResellerConfig"));
  EXPECT_EQ(Settings().reseller, appconfig::ResellerConfig{});
  EXPECT_EQ(*Call("HasResellerConfig"), false);

  auto none = persistResellerConfig(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "nil deploy result");
}

}  // namespace
}  // namespace deck::app
