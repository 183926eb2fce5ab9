#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/topology/register.h"
#include "appconfig/settings.h"
#include "auth/provision.h"
#include "base/testutil.h"
#include "platform/http/client_test_util.h"

namespace deck::app {
namespace {

using Json = nlohmann::ordered_json;
namespace ct = platform::http::clienttest;

const topology::Node* findNode(const topology::Snapshot& s, std::string_view id) {
  for (const auto& n : s.Nodes) {
    if (n.ID == id) return &n;
  }
  return nullptr;
}

TopologyReaders fakeReaders() {
  TopologyReaders r;
  r.tools = [](const Context&) {
    return std::vector<topology::ToolInput>{{.Name = "claude", .Installed = true, .Version = "2.0"}};
  };
  r.gateway = [] { return topology::GatewayInput{.Port = 19090}; };
  r.proxy = [](const Context&) { return topology::ProxyInput{}; };
  r.hub = [](const Context&, const std::string&) {
    return topology::HubInput{.URL = "http://127.0.0.1:9", .Reachable = true};
  };
  r.providers = [](const Context&) {
    return std::vector<topology::ProviderInput>{
        {.ID = "openai", .Label = "OpenAI API", .DirectOK = true},
        {.ID = "anthropic", .Label = "Anthropic API", .DNSOK = true},
    };
  };
  r.auth = [] { return topology::AuthInput{.LoggedIn = true, .HasGatewayToken = true, .UserEmail = "u@x"}; };
  r.currentModel = [] { return std::string("gpt-4o"); };
  r.relay = [] { return topology::RelayInput{.Active = true, .Endpoints = 2}; };
  return r;
}

TEST(TopologyCollect, EveryReadingReachesTheGraphInRenderOrder) {
  auto s = composeTopology(Context().WithTimeout(std::chrono::seconds(5)), "personal", fakeReaders());
  EXPECT_EQ(s.Mode, "personal");
  std::vector<std::string> ids;
  for (const auto& n : s.Nodes) ids.push_back(n.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"tool:claude", "gateway", "proxy", "auth", "hub", "relay",
                                           "provider:anthropic", "provider:openai"}));
  EXPECT_EQ(findNode(s, "auth")->Detail, "u@x");
  EXPECT_TRUE(findNode(s, "provider:openai")->Highlight);
  EXPECT_EQ(findNode(s, "gateway")->FixAction, "start-gateway");
  // The headline follows composition order (the tool is fine, the gateway is the first down node).
  EXPECT_EQ(s.Summary.Headline, "本地网关 / Local Gateway 不可用：点击启动网关");
}

TEST(TopologyCollect, AThrowingTaskLeavesOnlyItsReadingEmpty) {
  auto readers = fakeReaders();
  readers.tools = [](const Context&) -> std::vector<topology::ToolInput> { throw std::runtime_error("detect blew up"); };
  readers.providers = [](const Context&) -> std::vector<topology::ProviderInput> {
    throw std::runtime_error("probe blew up");
  };
  auto s = composeTopology(Context(), "personal", readers);
  EXPECT_EQ(findNode(s, "tool:claude"), nullptr);
  EXPECT_EQ(findNode(s, "provider:openai"), nullptr);
  ASSERT_NE(findNode(s, "gateway"), nullptr);
  ASSERT_NE(findNode(s, "hub"), nullptr);
  EXPECT_EQ(findNode(s, "hub")->Status, "ok");
  EXPECT_EQ(findNode(s, "auth")->Status, "ok");
}

TEST(TopologyCollect, EndUserModeNeverAsksForTheSignIn) {
  auto readers = fakeReaders();
  std::atomic<bool> asked{false};
  readers.auth = [&asked] {
    asked = true;
    return topology::AuthInput{.LoggedIn = true};
  };
  std::string modeSeen;
  readers.hub = [&modeSeen](const Context&, const std::string& mode) {
    modeSeen = mode;
    return topology::HubInput{};
  };
  auto s = composeTopology(Context(), "enduser", readers);
  EXPECT_FALSE(asked);
  EXPECT_EQ(modeSeen, "enduser");
  EXPECT_EQ(findNode(s, "auth"), nullptr);
  EXPECT_EQ(findNode(s, "hub")->Label, "白标 Hub / White-label Hub");
  for (const auto& e : s.Edges) EXPECT_NE(e.To, "auth");
}

TEST(TopologyCollect, SnapshotIsTheMethodsJSON) {
  auto s = composeTopology(Context(), "personal", fakeReaders());
  Json j = s;
  EXPECT_EQ(j["nodes"][0]["id"], "tool:claude");
  EXPECT_EQ(j["edges"][0]["from"], "gateway");  // the relay edge comes with the relay node
  EXPECT_EQ(j["summary"]["down"], 2);  // the stopped gateway and the unreachable provider
  EXPECT_FALSE(j["nodes"][0].contains("fixAction"));
}

TEST(ProbeHTTPS, StatusesAndFailures) {
  ct::TestServer notFound([](int fd, const ct::Request&) {
    return ct::WriteAll(fd, ct::Response(404, "Not Found", {}, "", true));
  });
  ct::TestServer unavailable([](int fd, const ct::Request&) {
    return ct::WriteAll(fd, ct::Response(503, "Service Unavailable", {}, "", true));
  });
  const Context ctx = Context().WithTimeout(std::chrono::seconds(20));

  auto [ok, ms, err] = probeHTTPS(ctx, notFound.Url("/"), std::nullopt);
  EXPECT_TRUE(ok);
  EXPECT_GE(ms, 0);
  EXPECT_EQ(err, "");
  auto reqs = notFound.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "HEAD");
  EXPECT_EQ(reqs[0].header.Get("User-Agent"), "kavra-deck-topology/1.0");
  EXPECT_FALSE(reqs[0].header.Has("Authorization"));

  auto down = probeHTTPS(ctx, unavailable.Url("/"), std::nullopt);
  EXPECT_FALSE(std::get<0>(down));
  EXPECT_EQ(std::get<2>(down), "HTTP 503 Service Unavailable");

  // A disabled proxy record is not used: the probe goes straight to the server.
  auto direct = probeHTTPS(ctx, notFound.Url("/"), netproxy::Settings{.enabled = false, .url = "http://127.0.0.1:1"});
  EXPECT_TRUE(std::get<0>(direct)) << std::get<2>(direct);

  int refusedPort = 0;
  {
    ct::Listener gone([](int) {});
    refusedPort = gone.port();
  }
  auto refused = probeHTTPS(ctx, "http://127.0.0.1:" + std::to_string(refusedPort) + "/", std::nullopt);
  EXPECT_FALSE(std::get<0>(refused));
  EXPECT_NE(std::get<2>(refused), "");

  auto bad = probeHTTPS(ctx, "http://[::1", std::nullopt);
  EXPECT_FALSE(std::get<0>(bad));
  EXPECT_EQ(std::get<1>(bad), 0);
  EXPECT_NE(std::get<2>(bad), "");
}

class TopologyServices : public ::testing::Test {
 protected:
  void SetUp() override {
    std::FILE* sink = std::fopen("/dev/null", "w");
    app_ = App::NewAppIn(dir_.path(), "1.2.3", sink);
    std::fclose(sink);
    SetCore(&app_->services());
  }
  void TearDown() override {
    Save([](appconfig::AppSettings& s) { s = appconfig::DefaultAppSettings(); });
    app_.reset();
    SetCore(nullptr);
  }
  static void Save(const std::function<void(appconfig::AppSettings&)>& edit) {
    auto s = appconfig::LoadAppSettings();
    ASSERT_TRUE(s);
    edit(*s);
    auto r = appconfig::SaveAppSettings(&*s);
    ASSERT_TRUE(r) << r.error().message();
  }
  testutil::TempDir dir_{"topology-front"};
  std::unique_ptr<App> app_;
};

TEST_F(TopologyServices, HubAddressByMode) {
  EXPECT_EQ(topologyMode(), "personal");
  // Personal: the endpoint settings' address, else the default hub.
  EXPECT_EQ(resolveHubURL("personal").first, auth::DefaultHubURL());
  auto ps = app_->services().proxyMgr->GetSettings();
  ps.APIEndpoint = "  http://127.0.0.1:7/v1  ";
  ps.UpstreamProxy = netproxy::Settings{.enabled = true, .url = "http://127.0.0.1:8"};
  ASSERT_TRUE(app_->services().proxyMgr->SaveSettings(ps));
  auto [personal, via] = resolveHubURL("personal");
  EXPECT_EQ(personal, "http://127.0.0.1:7/v1");
  ASSERT_TRUE(via);
  EXPECT_EQ(via->url, "http://127.0.0.1:8");

  // Reseller: its own hub, else the default one (never the endpoint address).
  EXPECT_EQ(resolveHubURL("reseller").first, auth::DefaultHubURL());
  Save([](appconfig::AppSettings& s) { s.reseller.hubUrl = " https://reseller.example "; });
  EXPECT_EQ(resolveHubURL("reseller").first, "https://reseller.example");

  // End user: the locked hub, else the reseller's, else none.
  EXPECT_EQ(resolveHubURL("enduser").first, "https://reseller.example");
  Save([](appconfig::AppSettings& s) { s.reseller.hubUrl = ""; });
  EXPECT_EQ(resolveHubURL("enduser").first, "");

  // A disabled proxy is not used for the probe.
  ps.UpstreamProxy->enabled = false;
  ASSERT_TRUE(app_->services().proxyMgr->SaveSettings(ps));
  EXPECT_FALSE(resolveHubURL("personal").second);
}

TEST_F(TopologyServices, ProxyReadingNeverShowsItsPassword) {
  auto ps = app_->services().proxyMgr->GetSettings();
  ps.UpstreamProxy = netproxy::Settings{.enabled = false, .url = "http://alice:s3cret@127.0.0.1:8"};
  ASSERT_TRUE(app_->services().proxyMgr->SaveSettings(ps));
  auto p = defaultTopologyReaders().proxy(Context());
  EXPECT_TRUE(p.Configured);
  EXPECT_FALSE(p.Enabled);
  EXPECT_FALSE(p.Reachable);  // a disabled proxy is not tested
  EXPECT_EQ(p.URL, "http://alice:xxxxx@127.0.0.1:8");

  ps.UpstreamProxy = netproxy::Settings{.enabled = false, .url = "  "};
  ASSERT_TRUE(app_->services().proxyMgr->SaveSettings(ps));
  EXPECT_FALSE(defaultTopologyReaders().proxy(Context()).Configured);
}

TEST_F(TopologyServices, ModeFromTheSettings) {
  Save([](appconfig::AppSettings& s) { s.appMode = "reseller"; });
  EXPECT_EQ(topologyMode(), "reseller");
}

TEST_F(TopologyServices, InactiveRouterGivesNoRelayReading) {
  auto r = collectRelay();
  EXPECT_FALSE(r.Active);
  EXPECT_EQ(r.Endpoints, 0);
}

TEST(TopologyProviders, FourAIProvidersWithDeepSeekLast) {
  auto env = SetEnvLookupForTest(EnvFromMap({{"KAVRA_DEEPSEEK_API_URL", "http://127.0.0.1:5"},
                                             {"KAVRA_OPENAI_API_URL", "http://127.0.0.1:6"}}));
  auto list = aiProviders();
  ASSERT_EQ(list.size(), 4u);
  std::vector<std::string> ids;
  for (const auto& p : list) ids.push_back(p.ID + "|" + p.Label + "|" + p.Tier);
  EXPECT_EQ(ids, (std::vector<std::string>{"anthropic|Anthropic API|ai", "openai|OpenAI API|ai",
                                           "gemini|Google Gemini|ai", "deepseek|DeepSeek|ai"}));
  EXPECT_EQ(list[1].URL, "http://127.0.0.1:6");
  EXPECT_EQ(list[3].URL, "http://127.0.0.1:5");
}

}  // namespace
}  // namespace deck::app
