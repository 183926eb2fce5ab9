// The upstream proxy, connectivity, internal-feature and diagnostics methods
// as the page calls them, against loopback servers only.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/system/register.h"
#include "app/system/diagnostics.h"
#include "app/neighbours.h"
#include "base/files.h"
#include "base/json.h"
#include "base/testutil.h"
#include "platform/http/client_test_util.h"

namespace deck::app {
namespace {

namespace ct = platform::http::clienttest;
using Json = bind::Json;

int RefusedPort() {
  ct::Listener gone([](int) {});
  return gone.port();
}

// A fresh binding table, a private data folder and home, and no neighbours.
class NetDiagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(RegisterSystemBindings(table_));
    home_ = tmp_.path() + "/home";
    appdata_ = tmp_.path() + "/appdata";
    ASSERT_TRUE(MkdirAll(home_));
    SetEnv({});
    SetNeighbours({});
  }
  void TearDown() override { SetNeighbours({}); }

  void SetEnv(std::map<std::string, std::string, std::less<>> extra) {
    extra.emplace("HOME", home_);
    extra.emplace("APPDATA", appdata_);
    env_.reset();
    env_.emplace(SetEnvLookupForTest(EnvFromMap(extra)));
  }

  Json Call(const std::string& method, Json args = Json::array()) {
    auto r = table_.Call(method, args);
    EXPECT_TRUE(r) << method << ": " << r.error().message();
    return r ? *r : Json();
  }

  std::string DataDir() const { return appdata_ + "/kavra-deck"; }

  bind::BindingTable table_;
  testutil::TempDir tmp_;
  std::string home_, appdata_;
  std::optional<EnvLookupRestore> env_;
};

TEST_F(NetDiagTest, TestUpstreamProxyThroughLoopbackProxies) {
  ct::TestServer origin([](int fd, const ct::Request&) {
    return ct::WriteAll(fd, ct::Response(204, "No Content", {}, ""));
  });
  ct::HttpProxy httpProxy(origin.port());
  ct::Socks5Proxy socks(origin.port());
  const std::string probe = "http://probe.test:" + std::to_string(origin.port()) + "/generate_204";

  for (const std::string& url : {httpProxy.Url(), socks.Url("socks5")}) {
    Json got = Call("TestUpstreamProxy", Json::array({Json{{"enabled", true}, {"url", url}, {"testUrl", probe}}}));
    EXPECT_EQ(got["ok"], true) << got.dump();
    EXPECT_EQ(got["statusCode"], 204);
    EXPECT_EQ(got["probedUrl"], probe);
    EXPECT_FALSE(got.contains("error"));
  }
  EXPECT_EQ(httpProxy.seen().size(), 1u);
  EXPECT_EQ(socks.seen().size(), 1u);

  const std::string dead = "socks5://127.0.0.1:" + std::to_string(RefusedPort());
  Json failed = Call("TestUpstreamProxy", Json::array({Json{{"enabled", true}, {"url", dead}, {"testUrl", probe}}}));
  EXPECT_EQ(failed["ok"], false);
  EXPECT_FALSE(failed.contains("statusCode"));
  EXPECT_TRUE(failed["error"].is_string() && !failed["error"].get<std::string>().empty()) << failed.dump();

  Json off = Call("TestUpstreamProxy", Json::array({Json{{"enabled", false}, {"url", dead}}}));
  EXPECT_EQ(off["error"], "proxy disabled or URL empty");
}

TEST_F(NetDiagTest, GetUpstreamProxyReportsTheStoredSettings) {
  EXPECT_EQ(Call("GetUpstreamProxy").dump(), R"({"enabled":false,"url":""})");
  Neighbours n;
  n.endpointSettings = [] {
    EndpointSettingsView e;
    e.UpstreamProxy = netproxy::Settings{true, "http://127.0.0.1:7890", "corp.test", ""};
    return e;
  };
  SetNeighbours(n);
  EXPECT_EQ(Call("GetUpstreamProxy").dump(), R"({"enabled":true,"url":"http://127.0.0.1:7890","noProxy":"corp.test"})");
}

TEST_F(NetDiagTest, DetectLocalProxiesFindsTheClashPort) {
  ct::Listener clash([](int) {});
  int refused = RefusedPort();
  Neighbours n;
  n.proxyPortAddress = [&](int port) { return "127.0.0.1:" + std::to_string(port == 7890 ? clash.port() : refused); };
  SetNeighbours(n);
  EXPECT_EQ(Call("DetectLocalProxies").dump(),
            R"J([{"host":"127.0.0.1","port":7890,"url":"http://127.0.0.1:7890","guessedName":"Clash (mixed)"}])J");

  n.proxyPortAddress = [&](int) { return "127.0.0.1:" + std::to_string(refused); };
  SetNeighbours(n);
  EXPECT_EQ(Call("DetectLocalProxies").dump(), "[]");
}

TEST_F(NetDiagTest, InternalFeatures) {
  EXPECT_EQ(Call("InternalCapabilities").dump(),
            R"({"internalBuild":false,"meshUp":false,"proxyCoreBundle":false,"remoteShell":false,"wardleCapture":false})");
  auto denied = table_.Call("RequireInternal", Json::array({"remoteShell"}));
  ASSERT_FALSE(denied);
  EXPECT_NE(denied.error().message().find("\"remoteShell\""), std::string::npos);
  EXPECT_NE(denied.error().message().find("KAVRA_INTERNAL"), std::string::npos);

  SetEnv({{"KAVRA_INTERNAL", "yes"}});
  EXPECT_EQ(Call("InternalCapabilities")["remoteShell"], true);
  EXPECT_TRUE(table_.Call("RequireInternal", Json::array({"remoteShell"})));

  EXPECT_EQ(Call("RoutingHookConfigView").dump(),
            R"({"routing_hook_enabled":false,"routing_hook_max_retries":2,"routing_hook_semantic_cache_size":0,"routing_hook_request_timeout_sec":300})");
  ASSERT_TRUE(MkdirAll(DataDir()));
  std::ofstream(DataDir() + "/routing-hook-pref.json") << R"({"enabled": true})";
  EXPECT_EQ(Call("RoutingHookGatewayHook")["Cfg"]["routing_hook_enabled"], true);

  // A saved class that does not prefer local models: no probe at all.
  int probes = 0;
  Neighbours n;
  n.savedPrefersLocalModels = []() -> Result<std::optional<bool>> { return std::optional<bool>(false); };
  n.localModelHints = [&](const Context&) {
    ++probes;
    return std::vector<RelayHint>{{"local-ollama", "http://127.0.0.1:11434", true, "detected Ollama at x"}};
  };
  SetNeighbours(n);
  EXPECT_EQ(Call("LocalModelAutoMountHints").dump(), "[]");
  EXPECT_EQ(probes, 0);
  n.savedPrefersLocalModels = []() -> Result<std::optional<bool>> { return Fail(Error("unreadable")); };
  SetNeighbours(n);
  EXPECT_EQ(Call("LocalModelAutoMountHints")[0]["name"], "local-ollama");
  EXPECT_EQ(probes, 1);
}

TEST(Diagnostics, MaskIdentifier) {
  EXPECT_EQ(maskIdentifier("abcd"), "****");
  EXPECT_EQ(maskIdentifier("abcdefgh1234"), "********1234");
  EXPECT_EQ(maskIdentifier(""), "");
}

// Answers HEAD and GET by path: /404, /503, /headless (drops HEAD, answers GET), else 200.
ct::TestServer StatusServer() {
  return ct::TestServer([](int fd, const ct::Request& req) {
    if (req.path.find("headless") != std::string::npos && req.method == "HEAD") {
      ::shutdown(fd, SHUT_RDWR);
      return false;
    }
    int status = req.path.find("503") != std::string::npos   ? 503
                 : req.path.find("502") != std::string::npos ? 502
                 : req.path.find("404") != std::string::npos ? 404
                                                              : 200;
    return ct::WriteAll(fd, ct::Response(status, "S", {}, req.method == "HEAD" ? "" : "x", req.method == "HEAD"));
  });
}

TEST_F(NetDiagTest, RunDiagnosticsChecksInOrder) {
  auto server = StatusServer();
  ct::Listener internet([](int) {});
  SetEnv({{"KAVRA_AUTH_ISSUER", server.Url("/404/")},
          {"KAVRA_API_URL", server.Url("/503")},
          {"KAVRA_INTERNET_PROBE", "127.0.0.1:" + std::to_string(internet.port())}});
  ASSERT_TRUE(MkdirAll(DataDir()));

  Json r = Call("RunDiagnostics");
  ASSERT_EQ(r["checks"].size(), 5u) << r.dump(2);
  EXPECT_EQ(r["os"], "linux");
  EXPECT_EQ(r["configDir"], DataDir());
  auto check = [&](size_t i) { return r["checks"][i]["id"].get<std::string>() + " " + r["checks"][i]["status"].get<std::string>() + " " + r["checks"][i]["detail"].get<std::string>(); };
  EXPECT_EQ(check(0), "oidc-config warn 未配置 — 无法登录 Kavra 账号");
  EXPECT_EQ(check(1), "oidc-issuer warn " + server.Url("/404") + " — HTTP 404");
  EXPECT_EQ(check(2), "upstream warn " + server.Url("/503") + " — HTTP 503");
  EXPECT_EQ(check(3), "internet ok 可访问外网");
  EXPECT_EQ(check(4), "config-dir ok " + DataDir());
  EXPECT_FALSE(Exists(DataDir() + "/.write-test"));

  // With the session and gateway present, a client id, a HEAD-refusing endpoint, no internet, an unusable folder.
  std::ofstream(DataDir() + "/app-settings.json") << R"({"authClientId": "abcdefgh1234"})";
  Neighbours n;
  n.authState = [] { return AuthStateView{true, false}; };
  n.gatewayStatus = [] { return GatewayStatusView{false, 19090, 0}; };
  n.endpointSettings = [&] {
    EndpointSettingsView e;
    e.APIEndpoint = server.Url("/headless");
    return e;
  };
  SetNeighbours(n);
  SetEnv({{"KAVRA_AUTH_ISSUER", server.Url("/404/")}, {"KAVRA_INTERNET_PROBE", "127.0.0.1:" + std::to_string(RefusedPort())}});
  r = Call("RunDiagnostics");
  ASSERT_EQ(r["checks"].size(), 7u) << r.dump(2);
  EXPECT_EQ(check(0), "oidc-config ok 已配置 (********1234)");
  EXPECT_EQ(check(2), "auth-state warn 已登录但 Gateway token 未发放");
  EXPECT_EQ(check(3), "gateway warn 未启动 (port 19090 待用)");
  EXPECT_EQ(check(4), "upstream ok " + server.Url("/headless") + " — HTTP 200");
  EXPECT_EQ(check(5), "internet fail 无法访问外网");
}

TEST_F(NetDiagTest, UnwritableDataFolderFails) {
  std::ofstream(appdata_) << "a file where the folder should be";
  SetEnv({{"KAVRA_AUTH_ISSUER", "http://127.0.0.1:" + std::to_string(RefusedPort())},
          {"KAVRA_API_URL", "http://127.0.0.1:" + std::to_string(RefusedPort())},
          {"KAVRA_INTERNET_PROBE", "127.0.0.1:" + std::to_string(RefusedPort())}});
  Json r = Call("RunDiagnostics");
  const Json& last = r["checks"].back();
  EXPECT_EQ(last["id"], "config-dir");
  EXPECT_EQ(last["status"], "fail");
  EXPECT_TRUE(last["detail"].get<std::string>().starts_with(DataDir() + " 不可写: ")) << last.dump();
  EXPECT_EQ(r["checks"][1]["status"], "fail");
}

TEST_F(NetDiagTest, DebugDumpIsSortedAndHoldsNoSecret) {
  auto server = StatusServer();
  SetEnv({{"KAVRA_AUTH_ISSUER", server.Url("/")},
          {"KAVRA_INTERNET_PROBE", "127.0.0.1:" + std::to_string(RefusedPort())}});
  ASSERT_TRUE(MkdirAll(DataDir()));
  std::ofstream(DataDir() + "/app-settings.json")
      << R"({"authClientId": "client-id-secret-9876", "appMode": "enduser", "lockedHubUrl": "https://hub.test", "brandName": "Acme"})";
  ASSERT_TRUE(MkdirAll(home_ + "/.opcode"));
  std::ofstream(home_ + "/.opcode/state") << "x";
  Neighbours n;
  n.authState = [] { return AuthStateView{true, true}; };
  n.gatewayStatus = [] { return GatewayStatusView{true, 19090, 42}; };
  n.endpointSettings = [&] {
    return EndpointSettingsView{server.Url("/api"), "sk-live-apikey-secret", "user-token-secret", "acme", std::nullopt};
  };
  SetNeighbours(n);

  Json path = Call("WriteDebugDump");
  ASSERT_TRUE(path.is_string());
  std::string p = path.get<std::string>();
  EXPECT_TRUE(p.starts_with(DataDir() + "/dumps/debug-")) << p;
  EXPECT_TRUE(p.ends_with(".json"));
  EXPECT_EQ(p.size(), (DataDir() + "/dumps/debug-YYYYMMDD-HHMMSS.json").size());
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // it may hold prompts and keys

  std::string text = ReadFile(p).value();
  for (const char* secret : {"client-id-secret-9876", "sk-live-apikey-secret", "user-token-secret"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  auto doc = json::Unmarshal(text);
  ASSERT_TRUE(doc) << doc.error().message();
  std::vector<std::string> keys;
  for (auto it = doc->begin(); it != doc->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"appSettings", "appVersion", "auth", "competingInstalls", "configDir",
                                            "diagnostics", "gateway", "generatedAt", "platform", "proxy"}));
  for (const char* object : {"appSettings", "auth", "gateway", "platform", "proxy"}) {
    std::vector<std::string> inner;
    for (auto it = (*doc)[object].begin(); it != (*doc)[object].end(); ++it) inner.push_back(it.key());
    EXPECT_TRUE(std::is_sorted(inner.begin(), inner.end())) << object;
  }
  EXPECT_EQ((*doc)["appSettings"].dump(),
            R"({"appMode":"enduser","authClientIdSet":true,"authIssuer":"","brandName":"Acme","lockedHubUrlSet":true})");
  EXPECT_EQ((*doc)["proxy"].dump(),
            R"({"apiEndpoint":")" + server.Url("/api") + R"(","apiKeySet":true,"tenantSlug":"acme","userTokenSet":true})");
  EXPECT_EQ((*doc)["gateway"].dump(), R"({"port":19090,"running":true,"totalRequests":42})");
  EXPECT_EQ((*doc)["competingInstalls"].dump(), R"([{"id":"opcode","name":"opcode","path":")" + home_ + R"(/.opcode"}])");
  EXPECT_EQ((*doc)["diagnostics"].size(), 7u);
  EXPECT_TRUE(text.find("\n  \"appVersion\"") != std::string::npos);  // two-space indentation

  // Without the optional services their keys are left out.
  SetNeighbours({});
  std::string plain = ReadFile(Call("WriteDebugDump").get<std::string>()).value();
  auto d2 = json::Unmarshal(plain).value();
  EXPECT_FALSE(d2.contains("gateway"));
  EXPECT_FALSE(d2.contains("auth"));
  EXPECT_FALSE(d2.contains("proxy"));
}

TEST_F(NetDiagTest, CompetingInstallsNeedAFolderWithSomethingInIt) {
  ASSERT_TRUE(MkdirAll(home_ + "/.ccr"));             // empty: not listed
  std::ofstream(home_ + "/.hermes") << "a file";      // not a folder
  ASSERT_TRUE(MkdirAll(home_ + "/.cc-switch"));
  std::ofstream(home_ + "/.cc-switch/cc-switch.db") << "x";
  ASSERT_TRUE(MkdirAll(tmp_.path() + "/claw"));
  std::ofstream(tmp_.path() + "/claw/openclaw.json") << "{}";
  Neighbours n;
  n.toolConfigHome = [&](std::string_view id) { return id == "openclaw" ? tmp_.path() + "/claw" : std::string(); };
  SetNeighbours(n);
  Json got = Call("DetectCompetingInstalls");
  ASSERT_EQ(got.size(), 2u) << got.dump();
  EXPECT_EQ(got[0]["id"], "cc-switch");
  EXPECT_EQ(got[1].dump(), R"({"id":"openclaw","name":"OpenClaw","path":")" + tmp_.path() + R"(/claw"})");
}

TEST_F(NetDiagTest, PingKavraAPI) {
  auto none = table_.Call("PingKavraAPI", Json::array());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "proxy manager not initialized");

  auto server = StatusServer();
  std::string endpoint;
  Neighbours n;
  n.endpointSettings = [&] {
    EndpointSettingsView e;
    e.APIEndpoint = endpoint;
    return e;
  };
  SetNeighbours(n);
  auto empty = table_.Call("PingKavraAPI", Json::array());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "API endpoint not configured");

  struct Case {
    std::string endpoint;
    bool want;
  };
  const Case cases[] = {{server.Url("/404"), true},
                        {server.Url("/502"), false},
                        {"http://127.0.0.1:" + std::to_string(RefusedPort()), false}};
  for (const auto& c : cases) {
    endpoint = c.endpoint;
    EXPECT_EQ(Call("PingKavraAPI"), c.want) << c.endpoint;
  }
  auto reqs = server.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.front().path, "/404/api/v1/health");
}

}  // namespace
}  // namespace deck::app
