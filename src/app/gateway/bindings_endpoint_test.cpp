/*
 * Runs the endpoint, relay, tray and chargeback code against an App built in a temporary
 * directory, checking answers as well as their effects on stored settings, the live proxy, the
 * billing client and the audit journal. Some tests go through the binding table and others call
 * the functions directly. Installers and the download host are hooks that record their calls,
 * remote services are small local servers, and the directory returns fixed rows. Hooks, proxy and
 * core pointer outlive a single App, so the fixture resets them after each of its tests.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/gateway/register.h"
#include "app/gateway/endpoint_settings.h"
#include "app/neighbours.h"
#include "app/gateway/orgdir.h"
#include "app/gateway/quick_setup.h"
#include "app/services.h"
#include "app/gateway/tray_relay.h"
#include "appconfig/settings.h"
#include "auth/fake_peer_test_util.h"
#include "base/files.h"
#include "base/testutil.h"
#include "netproxy/netproxy.h"
#include "platform/http/server.h"
#include "runtimepaths/runtimepaths.h"

namespace deck::app {

// Declared outside the unnamed namespace, so that it refers to the deck::app function and not to a
// new file-local one.
std::pair<std::string, int> localZoneLabel(const Time& t);

namespace {

using Json = nlohmann::ordered_json;
using Map = std::map<std::string, std::string>;

class EndpointBindingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::FILE* sink = std::fopen("/dev/null", "w");
    app_ = App::NewAppIn(dir_.path(), "1.2.3", sink);
    std::fclose(sink);
    // The core points into the app's own services, so the app has to exist first and the pointer
    // is cleared once it is gone.
    SetCore(&app_->services());
    ASSERT_TRUE(RegisterGatewayBindings(table_));
  }
  void TearDown() override {
    SetMode("");
    // The recording hooks capture locals of a test body that has already ended, so they are
    // cleared before the app is destroyed.
    Installers() = {};
    DownloadHost() = {};
    orgdir::Store() = nullptr;
    (void)netproxy::Apply({});
    runtimepaths::SetNpmRegistry("");
    app_.reset();
    SetCore(nullptr);
  }
  // Writes through appconfig and not through the binding, so no mirror or installer hook fires. A
  // failed ASSERT here leaves only this helper, not the calling test.
  static void SetMode(const std::string& mode) {
    auto s = appconfig::LoadAppSettings();
    ASSERT_TRUE(s);
    s->appMode = mode;
    auto r = appconfig::SaveAppSettings(&*s);
    ASSERT_TRUE(r) << r.error().message();
  }
  Result<Json> Call(std::string_view method, Json args = Json::array()) { return table_.Call(method, args); }
  // Reads or seeds the proxy settings without passing through the JSON methods.
  proxy::ProxyManager& Proxy() { return *app_->services().proxyMgr; }

  testutil::TempDir dir_{"endpoint-bindings"};
  std::unique_ptr<App> app_;
  bind::BindingTable table_;
};

TEST_F(EndpointBindingsTest, SavingWithATokenMakesTheBillingClientAndWithoutOneDropsIt) {
  Json s = *Call("GetProxySettings");
  s["apiEndpoint"] = "https://acct.example.com//";
  s["tenantSlug"] = "acme";
  s["userToken"] = "tok-1";
  ASSERT_TRUE(Call("SaveProxySettings", Json::array({s})));
  auto client = app_->services().billing.Get();
  ASSERT_TRUE(client);
  // The trailing slashes of the saved address do not reach the client.
  EXPECT_EQ(client->baseURL, "https://acct.example.com");
  EXPECT_EQ(client->tenantSlug, "acme");
  EXPECT_EQ(client->token, "tok-1");
  EXPECT_EQ(client->httpTimeout, std::chrono::seconds(15));

  s["userToken"] = "";
  // An API key alone is enough to save, but not to keep a billing client.
  s["apiKey"] = "sk-only";
  ASSERT_TRUE(Call("SaveProxySettings", Json::array({s})));
  EXPECT_FALSE(app_->services().billing.Get());
  EXPECT_EQ(Proxy().GetSettings().APIKey, "sk-only");
}

TEST_F(EndpointBindingsTest, SavingAppliesTheNetworkProxyAndTellsTheDownloadHost) {
  std::vector<netproxy::Settings> told;
  // Stores a copy of each notification, so the count shows how often the hook ran as well as what
  // it was told.
  DownloadHost().onProxyChanged = [&](const netproxy::Settings& n) { told.push_back(n); };
  Json s = *Call("GetProxySettings");
  s["upstreamProxy"] = {{"enabled", true}, {"url", "http://127.0.0.1:3128"}};
  ASSERT_TRUE(Call("SaveProxySettings", Json::array({s})));
  EXPECT_TRUE(netproxy::Current().enabled);
  EXPECT_EQ(netproxy::Current().url, "http://127.0.0.1:3128");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].url, "http://127.0.0.1:3128");

  // Without a proxy block the process goes direct again.
  s.erase("upstreamProxy");
  ASSERT_TRUE(Call("SaveProxySettings", Json::array({s})));
  EXPECT_FALSE(netproxy::Current().enabled);
  // The hook runs again although the proxy block is gone; it then receives default settings with
  // the proxy off.
  ASSERT_EQ(told.size(), 2u);
  EXPECT_FALSE(told[1].enabled);

  // The white-label end-user mode keeps the download host out of it.
  SetMode("enduser");
  ASSERT_TRUE(Call("SaveProxySettings", Json::array({s})));
  // The third save succeeded, so the unchanged count comes from the mode and not from a refusal.
  EXPECT_EQ(told.size(), 2u);
}

TEST_F(EndpointBindingsTest, AnUnusableUpstreamProxyIsRefusedBeforeSaving) {
  Json s = *Call("GetProxySettings");
  s["apiEndpoint"] = "https://api.example.com";
  // The block is enabled, so the trial build runs and rejects the ftp scheme.
  s["upstreamProxy"] = {{"enabled", true}, {"url", "ftp://127.0.0.1:21"}};
  auto r = Call("SaveProxySettings", Json::array({s}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("upstream proxy config invalid: netproxy: unsupported scheme"))
      << r.error().message();
  // The endpoint in the same request was valid; its absence shows that nothing was written.
  EXPECT_EQ(Proxy().GetSettings().APIEndpoint, "");
  // A disabled block is not checked.
  s["upstreamProxy"]["enabled"] = false;
  EXPECT_TRUE(Call("SaveProxySettings", Json::array({s})));
}

TEST_F(EndpointBindingsTest, AppSettingsKeepMirrorBookkeepingAndTheHiddenAdminToken) {
  {
    // Seeds the stored record directly, because a save through the page method would not take over
    // the mirror bookkeeping.
    auto stored = *appconfig::LoadAppSettings();
    stored.mirrorAuto = appconfig::MirrorAutoState{"auto", "2026-01-01T00:00:00Z", "slow", true, false, false, false};
    stored.mirrorAutoOptOut = false;
    stored.reseller.adminToken = "admin-secret";
    ASSERT_TRUE(appconfig::SaveAppSettings(&stored));
  }
  // One list for all three hooks, so their order is compared along with their arguments.
  std::vector<std::string> applied;
  Installers().setNodeDistBaseURL = [&](const std::string& u) { applied.push_back("node " + u); };
  Installers().setBunDistBaseURL = [&](const std::string& u) { applied.push_back("bun " + u); };
  Installers().setManifestOnly = [&](bool on) { applied.push_back(on ? "manifest on" : "manifest off"); };

  auto got = Call("GetAppSettings");
  ASSERT_TRUE(got) << got.error().message();
  // Searching the whole text catches the token under whatever key it might appear.
  EXPECT_EQ(got->dump().find("admin-secret"), std::string::npos);
  Json page = *got;
  // Both edits touch mirror bookkeeping that the page does not own, so the save has to restore the
  // stored values.
  page.erase("mirrorAuto");
  page["mirrorAutoOptOut"] = true;
  page["theme"] = "light";
  page["npmRegistry"] = "https://npm.example.com";
  page["nodeDistMirror"] = "https://node.example.com/";
  page["manifestOnlyInstalls"] = true;
  auto saved = Call("SaveAppSettings", Json::array({page}));
  ASSERT_TRUE(saved) << saved.error().message();

  auto after = *appconfig::LoadAppSettings();
  EXPECT_EQ(after.theme, "light");
  ASSERT_TRUE(after.mirrorAuto);
  EXPECT_EQ(after.mirrorAuto->reason, "slow");
  EXPECT_FALSE(after.mirrorAutoOptOut);
  // The page sent back the mask it had received, and the save exchanged it for the stored token.
  EXPECT_EQ(after.reseller.adminToken, "admin-secret");
  EXPECT_EQ(runtimepaths::NpmRegistry(), "https://npm.example.com");
  // The unset bun mirror is passed on as an empty string, not skipped, and the mirrors come before
  // the manifest switch.
  EXPECT_EQ(applied, (std::vector<std::string>{"node https://node.example.com/", "bun ", "manifest on"}));

  // A new token typed on the page replaces the stored one.
  page["reseller"]["adminToken"] = "admin-new";
  ASSERT_TRUE(Call("SaveAppSettings", Json::array({page})));
  EXPECT_EQ(appconfig::LoadAppSettings()->reseller.adminToken, "admin-new");
}

TEST_F(EndpointBindingsTest, AppSettingsRefuseWhatTheSettingsWriterRefuses) {
  // The value has the right type but is outside the accepted modes; the next call sends text where
  // a number belongs and checks only that it fails.
  auto r = Call("SaveAppSettings", Json::array({Json{{"appMode", "nonsense"}}}));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("invalid appMode"), std::string::npos) << r.error().message();
  auto typed = Call("SaveAppSettings", Json::array({Json{{"editorFontSize", "big"}}}));
  EXPECT_FALSE(typed);
}

TEST_F(EndpointBindingsTest, SwitchModelWritesEveryToolRecordsTheOutcomeAndUndoes) {
  // Seeds the earlier model, which the journal entry must carry in its before value and the undo
  // must restore, plus one per-tool override that must reach the installer hook.
  auto s = Proxy().GetSettings();
  s.Model = "old-model";
  s.ToolModels = {{"codex", "codex-model"}};
  ASSERT_TRUE(Proxy().SaveSettings(s));
  std::vector<std::string> calls;
  Installers().configureAllModels = [&](const std::string& model, const Map& per_tool) {
    calls.push_back(model + " codex=" + (per_tool.contains("codex") ? per_tool.at("codex") : ""));
    // Reports a failure for one tool; the call still succeeds and passes this map through as its
    // result.
    return Map{{"gemini", "cannot write"}};
  };
  auto r = Call("SwitchModel", Json::array({"new-model"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Json{{"gemini", "cannot write"}}));
  EXPECT_EQ(Proxy().GetSettings().Model, "new-model");
  EXPECT_EQ(calls, (std::vector<std::string>{"new-model codex=codex-model"}));

  audit::Journal* journal = app_->services().auditJournal.get();
  ASSERT_TRUE(journal);
  auto entries = journal->List(0, audit::Filter{.operation = "model.switch"});
  ASSERT_FALSE(entries.empty());
  const auto& e = entries.front();
  EXPECT_EQ(e.target, "new-model");
  EXPECT_EQ(e.outcome, "ok") << e.error;
  ASSERT_TRUE(e.before && e.after);
  EXPECT_EQ((*e.before)["model"], "old-model");
  EXPECT_EQ((*e.after)["result"]["gemini"], "cannot write");  // tool failures are no outcome error

  // Undo calls SwitchModel again with "old-model", so the hook runs a second time, after its calls
  // have been compared.
  ASSERT_TRUE(journal->Undo(e.id));
  EXPECT_EQ(Proxy().GetSettings().Model, "old-model");
}

TEST_F(EndpointBindingsTest, SwitchingToNoModelClearsItWritesNoToolAndStillRecords) {
  int calls = 0;
  Installers().configureAllModels = [&](const std::string&, const Map&) {
    ++calls;
    return Map{};
  };
  auto r = Call("SwitchModel", Json::array({""}));
  ASSERT_TRUE(r);
  // Neither an error nor a tool entry: the empty model skips the installer hook altogether.
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(Proxy().GetSettings().Model, "");
  auto entries = app_->services().auditJournal->List(0, audit::Filter{.operation = "model.switch"});
  ASSERT_FALSE(entries.empty());
  // Undoing a switch away from "no model" has no model to go back to.
  auto undo = app_->services().auditJournal->Undo(entries.front().id);
  ASSERT_FALSE(undo);
  EXPECT_NE(undo.error().message().find("undo model.switch: prior model name is empty"), std::string::npos)
      << undo.error().message();
}

TEST_F(EndpointBindingsTest, FetchModelCatalogAsksTheEndpointAndReportsTheActivity) {
  // The handler may run on a server thread, so the captured strings are guarded by this mutex on
  // both sides.
  std::mutex mu;
  std::string auth, path;
  platform::http::ServerOptions opt;
  opt.handler = [&](platform::http::Request& req, platform::http::ResponseWriter& w) {
    {
      // The inner block releases the lock before the response is written.
      std::lock_guard lock(mu);
      auth = req.header.Get("Authorization");
      path = req.path;
    }
    w.WriteHeader(200);
    (void)w.Write(R"({"data":[{"model_name":"claude-sonnet-x","model_ratio":1.5,"completion_ratio":5},
                              {"model_name":"deepseek-r1","model_ratio":0.5}]})");
  };
  platform::http::Server server(std::move(opt));
  ASSERT_TRUE(server.Start());
  auto s = Proxy().GetSettings();
  // Addr() brings no scheme, so it is added to make a full endpoint URL.
  s.APIEndpoint = "http://" + server.Addr();
  s.UserToken = "tok-cat";
  ASSERT_TRUE(Proxy().SaveSettings(s));

  std::vector<Json> events;
  app_->activityBus().Bind([&](std::string_view name, const Json& data) {
    // Other event names may pass over the same bus, so only the activity events are kept.
    if (name == "activity:event") events.push_back(data);
  });
  // FetchModelCatalog reports activity only for the active app. It is unset and the bus unbound
  // before the first assertion, because a failed ASSERT returns at once and would leave the
  // callback pointing at dead locals.
  SetActiveApp(app_.get());
  auto r = Call("FetchModelCatalog");
  SetActiveApp(nullptr);
  app_->activityBus().Bind(nullptr);
  (void)server.Shutdown(std::chrono::seconds(1));

  ASSERT_TRUE(r) << r.error().message();
  // The built-in fallback also counts as success, so the source is what proves that the server's
  // answer was used.
  EXPECT_EQ((*r)["source"], "api") << r->dump();
  EXPECT_EQ((*r)["models"].size(), 2u) << r->dump();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(path, "/api/pricing");
    EXPECT_EQ(auth, "Bearer tok-cat");  // the tool key: the token when no API key is set
  }
  // One event comes from opening the operation and one from Done, whose text carries the model
  // count of 2.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["id"], "fetch-models");
  EXPECT_EQ(events[0]["phase"], "start");
  EXPECT_EQ(events[0]["titleZh"], "拉取模型目录");
  EXPECT_EQ(events[1]["phase"], "done");
  EXPECT_EQ(events[1]["detailZh"], "收到 2 个模型");
  EXPECT_EQ(events[1]["detailEn"], "Received 2 models");
}

// Every manager pointer is null here. SwitchModel still gets past its permission step with a null
// journal and fails at the missing proxy manager, while the catalogue falls back to the built-in
// one.
TEST(EndpointBareTest, WithoutServicesTheMethodsAnswerTheirFixedResults) {
  Services empty;
  SetCore(&empty);
  auto sw = SwitchModel("m");
  EXPECT_EQ(sw, (Map{{"error", "proxy manager not initialized"}}));
  auto save = SaveProxySettings({});
  ASSERT_FALSE(save);
  EXPECT_EQ(save.error().message(), "proxy manager not initialized");
  auto cat = FetchModelCatalog();
  ASSERT_TRUE(cat);
  EXPECT_EQ((*cat)["source"], "builtin") << cat->dump();
  SetCore(nullptr);
}

TEST_F(EndpointBindingsTest, DetectSystemProxyReportsTheEnvironmentsProxy) {
  Neighbours n = GetNeighbours();
  Neighbours quiet = n;
  // Port probes are sent to one dead address, so proxies running on the test machine cannot show
  // up in the result.
  quiet.proxyPortAddress = [](int) { return std::string("127.0.0.1:1"); };  // nothing listens there
  SetNeighbours(quiet);
  std::map<std::string, std::string, std::less<>> vars{{"HTTPS_PROXY", "http://127.0.0.1:7890"}};
  // The map replaces the whole environment lookup, so the variables for home, configuration and
  // program paths are copied across when they are set.
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "PATH"}) {
    if (auto v = Getenv(name)) vars[name] = *v;
  }
  // Declared outside the block, since the environment lookup is restored at its end, before the
  // result is examined.
  Result<Json> r = Json();
  {
    auto restore = SetEnvLookupForTest(EnvFromMap(vars));
    r = Call("DetectSystemProxy");
  }
  // Restored ahead of the assertions, which may end the test early.
  SetNeighbours(n);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->is_array());
  bool found = false;
  // Any entry may match, since detection can list several proxies in an order the test does not
  // fix.
  for (const auto& p : *r) found = found || (p["source"] == "env" && p["port"] == 7890 && p["host"] == "127.0.0.1");
  EXPECT_TRUE(found) << r->dump();
}

TEST_F(EndpointBindingsTest, RoutingRulesCarryTheLocalZone) {
  testutil::ScopedTZ tz("Asia/Shanghai");
  auto r = Call("GetRoutingRules");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE((*r)["rules"].is_array());
  // Eight hours east of UTC, 8 * 60 = 480 minutes.
  EXPECT_EQ((*r)["utcOffsetMin"], 480);
  EXPECT_EQ((*r)["timezone"], "UTC+08:00 CST");
}

TEST(ZoneLabelTest, LabelsAndOffsets) {
  // A January date matters for St. John's, which keeps standard time then and daylight time in
  // summer.
  const Time winter = Time::FromUnix(1'767'225'600);  // 2026-01-01 00:00 UTC
  // A half-hour zone west of UTC keeps its sign in front: -(3 * 60 + 30) = -210 gives "-03:30".
  // UTC gets no abbreviation after its offset, and neither does a zone whose abbreviation is just
  // a number.
  struct Case {
    const char* tz;
    std::string label;
    int offset;
  } cases[] = {
      {"UTC", "UTC+00:00", 0},
      {"Asia/Shanghai", "UTC+08:00 CST", 480},
      {"America/St_Johns", "UTC-03:30 NST", -210},
      {"Asia/Dubai", "UTC+04:00", 240},  // the zone's abbreviation is "+04"
  };
  for (const auto& c : cases) {
    testutil::ScopedTZ tz(c.tz);
    auto [label, offset] = localZoneLabel(winter);
    EXPECT_EQ(label, c.label) << c.tz;
    EXPECT_EQ(offset, c.offset) << c.tz;
  }
}

// An event bus that keeps every emitted name and payload in order. Subscribing does nothing and
// returns an empty unsubscribe function, so it serves emitting code only.
class RecordingBus : public platform::shell::EventBus {
 public:
  void Emit(const std::string& name, const Json& data) override { got.emplace_back(name, data); }
  std::function<void()> On(const std::string&, platform::shell::EventCallback) override { return [] {}; }
  std::vector<std::pair<std::string, Json>> got;
};

TEST_F(EndpointBindingsTest, TrayEntriesSummaryAndPick) {
  // A provider without an app has to answer with empty results and not touch the null pointer.
  appRelayProvider none(nullptr);
  EXPECT_TRUE(none.ListEntries().empty());
  EXPECT_EQ(none.CurrentPickSummary(), "");

  Json a = {{"id", "up-a"}, {"name", "Alpha"}, {"kind", "custom"}, {"url", "http://127.0.0.1:9"}, {"apiKey", "k"}};
  // Has no name, so its menu title must fall back to the id.
  Json b = {{"id", "up-b"}, {"kind", "custom"}, {"url", "http://127.0.0.1:9"}, {"apiKey", "k"}};
  ASSERT_TRUE(Call("SaveRelayEndpoint", Json::array({a})));
  ASSERT_TRUE(Call("SaveRelayEndpoint", Json::array({b})));
  relay::Router* rt = app_->services().relayRouter.get();
  ASSERT_TRUE(rt && rt->Breaker());
  // Three failures in a row open the breaker for this relay alone; the other one keeps an empty
  // state.
  for (int i = 0; i < 3; ++i) rt->Breaker()->RecordFailure("up-b", "boom");

  appRelayProvider provider(app_.get());
  std::map<std::string, tray::RelayMenuEntry> byID;
  // Indexed by id, so the order of the entries does not matter.
  for (auto& e : provider.ListEntries()) byID[e.ID] = e;
  ASSERT_TRUE(byID.contains("up-a") && byID.contains("up-b"));
  EXPECT_EQ(byID["up-a"].Title, "Alpha");
  EXPECT_EQ(byID["up-a"].State, "");
  EXPECT_EQ(byID["up-b"].Title, "up-b");
  EXPECT_EQ(byID["up-b"].State, "open");
  EXPECT_EQ(tray::EntryTitle(byID["up-a"]), "Alpha");
  // The open state changes the text shown in the menu, while a healthy entry shows its bare title.
  EXPECT_NE(tray::EntryTitle(byID["up-b"]), "up-b");

  std::string summary = provider.CurrentPickSummary();
  EXPECT_TRUE(summary.starts_with("Relay: ")) << summary;
  EXPECT_EQ(summary.find("ms)"), std::string::npos) << summary;  // never probed: no latency part

  auto bus = std::make_shared<RecordingBus>();
  // Only the bus is supplied, because picking an entry is expected to do no more than emit an
  // event.
  platform::shell::WindowContext ctx(nullptr, bus, nullptr);
  tray::EntryPicked(ctx, byID["up-a"]);
  ASSERT_EQ(bus->got.size(), 1u);
  EXPECT_EQ(bus->got[0].first, "tray:apply-relay");
  // The payload is the relay's id, not its title.
  EXPECT_EQ(bus->got[0].second, "up-a");
}

TEST_F(EndpointBindingsTest, TrayQuotaFromTheHubAndGatewayFromTheServer) {
  // No token: no client to ask, so the share is unknown.
  EXPECT_EQ(trayQuotaSnapshot(app_.get()).UsedPercent, -1);
  EXPECT_EQ(trayQuotaSnapshot(app_.get()).BalanceText, "");

  // The share is used / quota * 100: 120 of 500 gives 24, and 150 of 100 gives 150, since it is
  // not capped. A zero quota has no share and answers -1, as a failed request does.
  struct Case {
    std::string name;
    int status;
    std::string body;
    double want;
  };
  for (const auto& c : std::vector<Case>{
           {"used share", 200, R"({"success":true,"data":{"quota":500,"used_quota":120}})", 24},
           {"over the quota", 200, R"({"success":true,"data":{"quota":100,"used_quota":150}})", 150},
           {"zero quota", 200, R"({"success":true,"data":{"quota":0,"used_quota":10}})", -1},
           {"hub error", 500, R"({"success":false,"message":"down"})", -1},
       }) {
    // Each case gets its own server, and saving its address with a token makes SaveProxySettings
    // build a billing client for it.
    auth::testing::FakePeer hub;
    hub.On("/api/v2/deck/user/info", c.status, c.body);
    Json s = *Call("GetProxySettings");
    s["apiEndpoint"] = hub.URL();
    s["userToken"] = "tok-tray";
    ASSERT_TRUE(Call("SaveProxySettings", Json::array({s})));
    EXPECT_DOUBLE_EQ(trayQuotaSnapshot(app_.get()).UsedPercent, c.want) << c.name;
  }

  auto stopped = trayGatewayStatus(app_.get());
  EXPECT_FALSE(stopped.Running);
  // A null app is accepted and gives a status with port 0.
  EXPECT_EQ(trayGatewayStatus(nullptr).Port, 0);
}

// Returns the same rows whatever filter is passed. The cost centre "CC-1" links a metering record
// to the engineering department; the second department has none.
class FakeDirectory : public orgdir::Directory {
 public:
  std::vector<orgdir::Department> ListDepartments() override {
    return {{"d-eng", "Engineering", "CC-1"}, {"d-ops", "Ops", ""}};
  }
  std::vector<orgdir::Employee> ListEmployees(const std::string&, bool) override {
    return {{"e-1", "ann@example.com", "Ann"}};
  }
};

TEST_F(EndpointBindingsTest, ChargebackNamesRowsFromTheDirectory) {
  metering::Store* meter = app_->services().meterStore.get();
  ASSERT_TRUE(meter);
  Time at = Now() - std::chrono::minutes(5);
  // Adds one request with fixed token counts; only the employee and the cost centre vary, as these
  // are what the report groups by.
  auto add = [&](std::string emp, std::string cc) {
    metering::Record r;
    r.AppID = "app";
    r.Model = "m";
    r.TokensIn = 10;
    r.TokensOut = 5;
    r.StatusCode = 200;
    r.Timestamp = at;
    r.EmployeeID = std::move(emp);
    r.CostCenter = std::move(cc);
    meter->Record(std::move(r));
  };
  // Three situations: ids the directory knows, ids it does not know, and a record without either.
  add("e-1", "CC-1");
  add("e-9", "CC-9");
  add("", "");
  // Static because the captureless lambda below hands out its address, which must stay valid for
  // as long as the store function is installed.
  static FakeDirectory dir;
  orgdir::Store() = []() -> Result<orgdir::Directory*> { return &dir; };
  // The range starts an hour before the records, and its end of 0 does not cut them off.
  auto r = Call("GetChargebackReport", Json::array({(at - std::chrono::hours(1)).UnixMilli(), 0}));
  ASSERT_TRUE(r) << r.error().message();
  std::map<std::string, Json> depts, emps;
  // A row without the key is filed under the empty string, which is how the unattributed rows are
  // found below.
  for (const auto& row : (*r)["byDepartment"]) depts[row.value("costCenter", "")] = row;
  for (const auto& row : (*r)["byEmployee"]) emps[row.value("employeeId", "")] = row;
  EXPECT_EQ(depts["CC-1"]["deptId"], "d-eng");
  EXPECT_EQ(depts["CC-1"]["deptName"], "Engineering");
  // An unknown cost centre uses its own code as the name and carries no department id.
  EXPECT_EQ(depts["CC-9"]["deptName"], "CC-9");
  EXPECT_FALSE(depts["CC-9"].contains("deptId"));
  EXPECT_EQ(depts[""]["deptName"], "(unattributed)");
  EXPECT_EQ(emps["e-1"]["displayName"], "Ann");
  EXPECT_EQ(emps["e-1"]["email"], "ann@example.com");
  EXPECT_EQ(emps["e-1"]["deptName"], "Engineering");
  EXPECT_FALSE(emps["e-9"].contains("displayName"));
  EXPECT_EQ(emps[""]["displayName"], "(unattributed)");

  // A directory that cannot be opened leaves the names out.
  orgdir::Store() = []() -> Result<orgdir::Directory*> { return Fail(Error("closed")); };
  // Names are an addition to the report, so failing to open the directory must not make the report
  // itself fail.
  auto bare = Call("GetChargebackReport", Json::array({(at - std::chrono::hours(1)).UnixMilli(), 0}));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->dump().find("Engineering"), std::string::npos);
  EXPECT_EQ(bare->dump().find("Ann"), std::string::npos);
}

}  // namespace
}  // namespace deck::app
