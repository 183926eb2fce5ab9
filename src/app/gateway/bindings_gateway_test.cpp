#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/gateway/register.h"
#include "app/services.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "gateway/config.h"
#include "platform/http/server.h"

namespace deck::app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace http = platform::http;

template <class F>
bool Eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// An upstream on loopback that answers /v1/models with a chosen status and
// remembers the paths and keys it saw.
class FakeUpstream {
 public:
  explicit FakeUpstream(int status) : status_(status) {
    http::ServerOptions opt;
    opt.handler = [this](http::Request& req, http::ResponseWriter& w) {
      {
        std::lock_guard lock(mu_);
        paths_.push_back(req.path);
        auth_ = req.header.Get("Authorization");
      }
      w.WriteHeader(status_);
    };
    server_ = std::make_unique<http::Server>(std::move(opt));
    EXPECT_TRUE(server_->Start());
  }
  ~FakeUpstream() { (void)server_->Shutdown(2s); }
  std::string Base() const { return "http://" + server_->Addr(); }
  std::vector<std::string> Paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }
  std::string Auth() {
    std::lock_guard lock(mu_);
    return auth_;
  }

 private:
  int status_;
  std::mutex mu_;
  std::vector<std::string> paths_;
  std::string auth_;
  std::unique_ptr<http::Server> server_;
};

int FreePort() {
  http::ServerOptions o;
  o.handler = [](http::Request&, http::ResponseWriter&) {};
  http::Server probe(o);
  EXPECT_TRUE(probe.Listen());
  int port = probe.Port();
  (void)probe.Shutdown(100ms);
  return port;
}

class GatewayBindingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    Open();
    ASSERT_TRUE(RegisterGatewayBindings(table_));
  }
  void TearDown() override {
    app_.reset();
    SetCore(nullptr);
  }
  void Open() {
    std::FILE* sink = std::fopen("/dev/null", "w");
    app_ = App::NewAppIn(dir_.path(), "1.2.3", sink);
    std::fclose(sink);
    SetCore(&app_->services());
  }
  void SetEndpoint(const std::string& url, const std::string& key) {
    auto s = app_->services().proxyMgr->GetSettings();
    s.APIEndpoint = url;
    s.APIKey = key;
    ASSERT_TRUE(app_->services().proxyMgr->SaveSettings(s));
  }
  Result<Json> Call(std::string_view method, Json args = Json::array()) { return table_.Call(method, args); }

  testutil::TempDir dir_{"gateway-bindings"};
  std::unique_ptr<App> app_;
  bind::BindingTable table_;
  int port_ = FreePort();
};

TEST_F(GatewayBindingsTest, StartSyncsTheUpstreamServesAndStops) {
  ASSERT_TRUE(app_->services().gatewaySrv);
  FakeUpstream up(200);
  SetEndpoint(up.Base(), "sk-up");
  auto cfg = Call("GetGatewayConfig");
  ASSERT_TRUE(cfg);
  EXPECT_EQ((*cfg)["port"], 19090);
  EXPECT_EQ(*Call("GetGatewayURL"), "");
  // A probed free port may be taken by another test before the gateway binds it: probe again.
  for (int attempt = 0;; ++attempt) {
    (*cfg)["port"] = port_;
    ASSERT_TRUE(Call("SaveGatewayConfig", Json::array({*cfg})));
    auto started = Call("StartGateway");
    if (started || attempt == 4 || started.error().message().find("in use") == std::string::npos) {
      ASSERT_TRUE(started) << started.error().message();
      break;
    }
    port_ = FreePort();
  }
  EXPECT_EQ(*Call("GetGatewayURL"), Sprintf("http://localhost:%d", port_));
  auto st = *Call("GetGatewayStatus");
  EXPECT_EQ(st["running"], true);
  EXPECT_EQ(st["port"], port_);
  cfg = Call("GetGatewayConfig");
  EXPECT_EQ((*cfg)["upstreamUrl"], up.Base());
  EXPECT_EQ((*cfg)["userToken"], "sk-up");
  std::string file = ReadFile(JoinPath(dir_.path(), gateway::kConfigFileName)).value_or("");
  EXPECT_EQ(file.find("sk-up"), std::string::npos);
  EXPECT_NE(file.find("\"sbx1:"), std::string::npos);

  auto again = Call("StartGateway");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), Sprintf("gateway is already running on port %d", port_));
  ASSERT_TRUE(Call("StopGateway"));
  EXPECT_EQ(*Call("GetGatewayURL"), "");
}

TEST_F(GatewayBindingsTest, StartOnATakenPortSaysSo) {
  FakeUpstream up(200);
  SetEndpoint(up.Base(), "k");
  http::ServerOptions o;
  o.port = port_;
  o.handler = [](http::Request&, http::ResponseWriter&) {};
  http::Server other(o);
  ASSERT_TRUE(other.Listen());
  auto cfg = *Call("GetGatewayConfig");
  cfg["port"] = port_;
  ASSERT_TRUE(Call("SaveGatewayConfig", Json::array({cfg})));
  auto r = Call("StartGateway");
  ASSERT_FALSE(r);
  EXPECT_TRUE(HasPrefix(r.error().message(), Sprintf("port %d is in use by another process", port_)))
      << r.error().message();
  EXPECT_EQ((*Call("GetGatewayStatus"))["running"], false);
}

TEST_F(GatewayBindingsTest, PingReportsReachabilityByStatus) {
  auto r = *Call("PingGatewayUpstream");
  EXPECT_EQ(r["reachable"], false);
  EXPECT_EQ(r["latencyMs"], -1);
  EXPECT_EQ(r["error"], "no upstream configured");

  FakeUpstream unauthorized(401);
  SetEndpoint(unauthorized.Base(), "sk-ping");
  r = *Call("PingGatewayUpstream");
  EXPECT_EQ(r["reachable"], true);
  EXPECT_EQ(r["statusCode"], 401);
  EXPECT_GE(r["latencyMs"].get<int64_t>(), 0);
  EXPECT_EQ(unauthorized.Auth(), "Bearer sk-ping");

  FakeUpstream down(503);
  SetEndpoint(down.Base() + "/", "");
  r = *Call("PingGatewayUpstream");
  EXPECT_EQ(r["reachable"], false);
  EXPECT_EQ(r["statusCode"], 503);
  EXPECT_EQ(down.Paths(), std::vector<std::string>{"/v1/models"});
  EXPECT_EQ(down.Auth(), "");

  // An address ending in /v1 is probed once at /v1/models; a 404 is a wrong
  // address, not a reachable model API.
  FakeUpstream missing(404);
  SetEndpoint(missing.Base() + "/v1", "");
  r = *Call("PingGatewayUpstream");
  EXPECT_EQ(r["reachable"], false);
  EXPECT_EQ(r["statusCode"], 404);
  EXPECT_EQ(missing.Paths(), std::vector<std::string>{"/v1/models"});

  SetEndpoint(Sprintf("http://127.0.0.1:%d", FreePort()), "");
  r = *Call("PingGatewayUpstream");
  EXPECT_EQ(r["reachable"], false);
  EXPECT_EQ(r["latencyMs"], -1);
  EXPECT_NE(r["error"], "");
}

TEST_F(GatewayBindingsTest, SaveConfigKeepsWhatTheCallDoesNotCarry) {
  FakeUpstream up(200);
  SetEndpoint(up.Base(), "sk-keep");
  ASSERT_TRUE(Call("SaveGatewayConfig", Json::array({Json{{"port", port_}}})));
  ASSERT_TRUE(Call("StartGateway"));  // copies the endpoint settings
  ASSERT_TRUE(Call("StopGateway"));
  ASSERT_TRUE(Call("SaveGatewayConfig", Json::array({Json{{"maxConcurrent", 7}}})));
  auto cfg = *Call("GetGatewayConfig");
  EXPECT_EQ(cfg["port"], port_);
  EXPECT_EQ(cfg["maxConcurrent"], 7);
  EXPECT_EQ(cfg["upstreamUrl"], up.Base());
  EXPECT_EQ(cfg["userToken"], "sk-keep");
  // A field the call does carry is taken, even when empty.
  ASSERT_TRUE(Call("SaveGatewayConfig", Json::array({Json{{"userToken", ""}}})));
  EXPECT_EQ((*Call("GetGatewayConfig"))["userToken"], "");
  EXPECT_EQ((*Call("GetGatewayConfig"))["upstreamUrl"], up.Base());
}

TEST_F(GatewayBindingsTest, SaveConfigRefusesAPortOutsideTheRange) {
  for (Json port : {Json(0), Json(-1), Json(65536), Json(100000), Json("19090"), Json(1.5)}) {
    SCOPED_TRACE(port.dump());
    auto r = Call("SaveGatewayConfig", Json::array({Json{{"port", port}}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("port: ", 0), 0u) << r.error().message();
  }
  EXPECT_EQ((*Call("GetGatewayConfig"))["port"], 19090);
  for (int port : {1, 65535}) EXPECT_TRUE(Call("SaveGatewayConfig", Json::array({Json{{"port", port}}})));
}

TEST_F(GatewayBindingsTest, SavedEndpointSettingsReachARunningGateway) {
  FakeUpstream first(200), second(200);
  SetEndpoint(first.Base(), "sk-first");
  auto cfg = *Call("GetGatewayConfig");
  cfg["port"] = port_;
  ASSERT_TRUE(Call("SaveGatewayConfig", Json::array({cfg})));
  ASSERT_TRUE(Call("StartGateway"));
  auto saved = Call("SaveProxySettings", Json::array({Json{{"apiEndpoint", second.Base()}, {"apiKey", "sk-second"}}}));
  ASSERT_TRUE(saved) << saved.error().message();
  cfg = *Call("GetGatewayConfig");
  EXPECT_EQ(cfg["upstreamUrl"], second.Base());
  EXPECT_EQ(cfg["userToken"], "sk-second");
  ASSERT_TRUE(Call("StopGateway"));
}

TEST_F(GatewayBindingsTest, AutostartRunsTheGatewayInTheBackground) {
  FakeUpstream up(200);
  SetEndpoint(up.Base(), "k");
  auto cfg = *Call("GetGatewayConfig");
  cfg["port"] = port_;
  cfg["autoStart"] = true;
  ASSERT_TRUE(Call("SaveGatewayConfig", Json::array({cfg})));
  app_.reset();
  Open();
  app_->Startup(platform::shell::WindowContext{});
  EXPECT_TRUE(Eventually([&] { return app_->services().gatewaySrv->Status().Running; }));
  app_->Shutdown(platform::shell::WindowContext{});
  EXPECT_FALSE(app_->services().gatewaySrv->Status().Running);
}

TEST_F(GatewayBindingsTest, UsageViewsClampTheirCountsAndFilterTheLog) {
  auto& meter = *app_->services().meterStore;
  for (int i = 0; i < 120; ++i) {
    metering::Record r;
    r.AppID = i % 2 ? "app-odd" : "app-even";
    r.Model = i % 3 ? "m-a" : "m-b";
    r.TokensIn = i;
    r.StatusCode = 200;
    if (i == 119) r.ErrorMessage = "last failed";
    meter.Record(r);
  }
  EXPECT_EQ(Call("GetDaySummaries", Json::array({0}))->size(), 30u);
  EXPECT_EQ(Call("GetDaySummaries", Json::array({91}))->size(), 30u);
  EXPECT_EQ(Call("GetDaySummaries", Json::array({90}))->size(), 90u);
  EXPECT_EQ(Call("GetRecentActivity", Json::array({0}))->size(), 20u);
  EXPECT_EQ((*Call("GetTodaySummary"))["totalCalls"], 120);

  auto log = *Call("GetRequestLog", Json::array({500, "", ""}));
  ASSERT_EQ(log.size(), 50u);
  EXPECT_EQ(log[0]["tokensIn"], 119);  // newest first
  EXPECT_EQ(log[0]["error"], "last failed");
  EXPECT_FALSE(log[1].contains("error"));
  EXPECT_EQ(log[0]["timestamp"].get<std::string>().size(), 19u);
  // Only twice the count is scanned: 10 newest records hold 5 of app-odd.
  log = *Call("GetRequestLog", Json::array({5, "app-odd", "m-b"}));
  EXPECT_LE(log.size(), 5u);
  for (const auto& e : log) {
    EXPECT_EQ(e["appId"], "app-odd");
    EXPECT_EQ(e["model"], "m-b");
  }
  EXPECT_EQ(log.size(), 2u);  // of records 110..119, app-odd and m-b: 111 and 117
}

TEST(GatewayPeriods, WeekMonthAndToday) {
  testutil::ScopedTZ tz("UTC");
  Time now = *ParseRFC3339("2026-03-31T15:04:05Z");
  auto [wf, wt] = periodToRange("week", now);
  EXPECT_EQ(FormatRFC3339(wf.UTC()), "2026-03-24T15:04:05Z");
  EXPECT_EQ(wt, now);
  EXPECT_EQ(FormatRFC3339(periodToRange("month", now).first.UTC()), "2026-03-03T15:04:05Z");
  EXPECT_EQ(FormatRFC3339(periodToRange("today", now).first.UTC()), "2026-03-31T00:00:00Z");
  EXPECT_EQ(periodToRange("anything", now).first, periodToRange("today", now).first);
}

TEST(GatewayBindingsNoServer, MissingGatewayGivesDefaultsAndRefusals) {
  SetCore(nullptr);
  bind::BindingTable table;
  ASSERT_TRUE(RegisterGatewayBindings(table));
  auto r = table.Call("StartGateway", Json::array());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "gateway not initialized");
  EXPECT_EQ(table.Call("StopGateway", Json::array()).error().message(), "gateway not initialized");
  EXPECT_EQ((*table.Call("GetGatewayConfig", Json::array()))["maxConcurrent"], 64);
  EXPECT_EQ(*table.Call("GetGatewayURL", Json::array()), "");
  EXPECT_EQ((*table.Call("GetGatewayStatus", Json::array()))["running"], false);
}

}  // namespace
}  // namespace deck::app
