/*
 * Drives the gateway methods through a binding table, as the front end does, against a real App in
 * a temporary directory, and calls the mapping and migration functions directly. The fixture
 * builds the app, publishes its services through SetCore and registers the methods before each
 * test. Handlers look up services when called, so a test can swap or remove one after registration
 * and see the answer change. State outside the fixture, such as the Installers() hooks, has to be
 * put back by the test that sets it.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/gateway/register.h"
#include "app/gateway/quick_setup.h"
#include "app/services.h"
#include "app/tools/toolconfig_access.h"
#include "appconfig/settings.h"
#include "base/testutil.h"
#include "platform/http/server.h"

namespace deck::app {

// Declared by hand, so a changed signature in bindings_relay.cpp has to be repeated here.
std::map<std::string, std::string> applyToolRelays();
Result<bool> migrateProxyToRelay();

namespace {

using Json = nlohmann::ordered_json;

class RelayBindingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::FILE* sink = std::fopen("/dev/null", "w");
    app_ = App::NewAppIn(dir_.path(), "1.2.3", sink);
    std::fclose(sink);
    SetCore(&app_->services());
    ASSERT_TRUE(RegisterGatewayBindings(table_));
  }
  void TearDown() override {
    // The mode is reset while the app still exists, so a test that locks the rules does not pass
    // the lock on to the next one.
    SetMode("");
    app_.reset();
    // The core pointer refers to services owned by app_, so it must not outlive the reset above.
    SetCore(nullptr);
  }
  // Returns void because the ASSERT macros need that. A failure in here ends this helper but not
  // the test that called it.
  static void SetMode(const std::string& mode) {
    auto s = appconfig::LoadAppSettings();
    ASSERT_TRUE(s);
    s->appMode = mode;
    auto r = appconfig::SaveAppSettings(&*s);
    ASSERT_TRUE(r) << r.error().message();
  }
  Result<Json> Call(std::string_view method, Json args = Json::array()) { return table_.Call(method, args); }

  // Members are destroyed in reverse order, so with dir_ declared first the directory outlives the
  // app that works in it.
  testutil::TempDir dir_{"relay-bindings"};
  std::unique_ptr<App> app_;
  bind::BindingTable table_;
};

TEST_F(RelayBindingsTest, PicksAndDryRunsCarryNoKeys) {
  ASSERT_TRUE(app_->services().relayRouter);
  Json ch = {{"id", "up-a"},          {"name", "A"},     {"kind", "custom"}, {"url", "http://127.0.0.1:9"},
             {"apiKey", "sk-secret-a"}, {"extraKeys", {"sk-extra-a"}}, {"latencyMs", 5}, {"healthy", true}};
  auto saved = Call("SaveRelayEndpoint", Json::array({ch}));
  ASSERT_TRUE(saved) << saved.error().message();
  auto list = Call("GetRelayEndpoints");
  ASSERT_TRUE(list);
  EXPECT_NE(list->dump().find("sk-secret-a"), std::string::npos);  // the edit form gets the whole record

  // These three methods share one path in the bindings, yet each is called, so one that stopped
  // using it would be noticed.
  for (auto [method, args] : {std::pair{"DryRunRouter", Json::array({"claude-code", "claude-x", 50000, true})},
                              std::pair{"PickRelayForTool", Json::array({"claude-code"})},
                              std::pair{"PreviewRelayRoute", Json::array({"codex", "gpt-x", 10, false})}}) {
    auto r = Call(method, args);
    ASSERT_TRUE(r) << method << ": " << r.error().message();
    std::string text = r->dump();
    // The main key and the extra key have different prefixes, so the failing line tells which
    // field got out.
    EXPECT_EQ(text.find("sk-secret"), std::string::npos) << method << ": " << text;
    EXPECT_EQ(text.find("sk-extra"), std::string::npos) << method << ": " << text;
    // Guards the two searches above: an empty answer would pass them without showing anything.
    EXPECT_NE(text.find("up-a"), std::string::npos) << method << ": " << text;
  }
}

TEST_F(RelayBindingsTest, EndUserModeLocksRulesButNotReading) {
  SetMode("enduser");
  const std::string locked = "当前是白标终端用户模式，路由规则已锁定：如需调整请联系你的服务商";
  // The lock is tested before the arguments are used, so the made-up team id "x" gets the locked
  // text and not a lookup error.
  for (auto [method, args] : {std::pair{"SaveRelayRules", Json::array({"rules: []\n"})},
                              std::pair{"SaveRoutingRules", Json::array({Json::array()})},
                              std::pair{"ListJoinedTeams", Json::array()},
                              std::pair{"LeaveJoinedTeam", Json::array({"x"})}}) {
    auto r = Call(method, args);
    ASSERT_FALSE(r) << method;
    EXPECT_EQ(r.error().message(), locked) << method;
  }
  // Kept out of the loop because this method has a locked text of its own.
  auto settings = Call("SaveRoutingSettings", Json::array({Json::object()}));
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().message(), "当前是白标终端用户模式，路由设置已锁定：如需调整请联系你的服务商");
  EXPECT_TRUE(Call("GetRelayRules"));
  EXPECT_TRUE(Call("GetRoutingSettings"));
}

TEST_F(RelayBindingsTest, RulesFileRoundTripsByteForByte) {
  // The comment line and the spacing would be lost if the rules were written anew from their
  // parsed form, so this shows that the text itself is kept.
  const std::string text = "# mine\nrules:\n  - name: first\n    prefer_endpoint_id: kavra-api\n";
  auto r = Call("SaveRelayRules", Json::array({text}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*Call("GetRelayRules"), text);
}

TEST_F(RelayBindingsTest, MissingServicesAnswerTheirFixedTexts) {
  Services empty;
  // Replaces the whole set of services after the methods were registered, which works because the
  // handlers ask Core() on each call. The texts below are compared exactly, spelling differences
  // included.
  SetCore(&empty);
  struct Case {
    const char* method;
    Json args;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{
           {"GetRelayEndpoints", Json::array(), "relay store not initialized"},
           {"DeleteRelayEndpoint", Json::array({"x"}), "relay store not initialized"},
           {"SaveRelayEndpoint", Json::array({nullptr}), "endpoint is nil"},
           {"DryRunRouter", Json::array({"t", "m", 1, false}), "relay router not initialised"},
           {"ResetRelayCircuit", Json::array({"x"}), "relay router not initialised"},
           {"GetRoutingSettings", Json::array(), "路由器尚未初始化：请重启 Deck 后再试"},
           {"GetRoutingRules", Json::array(), "路由器尚未初始化：请重启 Deck 后再试"},
           {"SaveProxySettings", Json::array({Json::object()}), "proxy manager not initialized"},
           {"GetChargebackReport", Json::array({0, 0}), "metering store unavailable"},
           {"BudgetSetConfig", Json::array({Json::object()}), "budget guard not initialised — gateway disabled?"},
       }) {
    auto r = Call(c.method, c.args);
    ASSERT_FALSE(r) << c.method;
    EXPECT_EQ(r.error().message(), c.want) << c.method;
  }
  // These methods treat a missing service as nothing to show and answer with an empty or default
  // value instead of an error.
  EXPECT_EQ(*Call("GetRelayCircuitState"), Json::array());
  EXPECT_EQ(*Call("GetRelayRules"), "");
  EXPECT_EQ((*Call("BudgetGetConfig"))["softWarnPct"], 80);
}

TEST_F(RelayBindingsTest, ChargebackRejectsAnEmptyRangeAndFillsToWithNow) {
  // A range whose ends are equal is refused, not just one that runs backwards.
  auto equal = Call("GetChargebackReport", Json::array({1000, 1000}));
  ASSERT_FALSE(equal);
  EXPECT_EQ(equal.error().message(), "invalid range: from must be before to");
  // An end of 0 stands for the present moment, so the answer must carry a real time later than the
  // start.
  auto open = Call("GetChargebackReport", Json::array({1000, 0}));
  ASSERT_TRUE(open) << open.error().message();
  EXPECT_GT((*open)["toMs"].get<int64_t>(), 1000);
  EXPECT_EQ((*open)["fromMs"], 1000);
}

TEST_F(RelayBindingsTest, ApplyingTheMappingWritesInstalledToolsOnly) {
  std::vector<std::string> written;
  // Two hooks stand in for the installer. Of the five mapped tools, claude and codex get written,
  // gemini points at a channel that does not exist, qwen is not in this list, and opencode has an
  // empty channel id. Of the three left out, only gemini earns an entry in the result.
  Installers().installedToolIDs = [] { return std::vector<std::string>{"claude", "codex", "gemini"}; };
  Installers().configureTool = [&](const std::string& tool, const std::string& base, const std::string& key) {
    written.push_back(tool + " " + base + " " + key);
    return Result<void>{};
  };
  auto s = app_->services().proxyMgr->GetSettings();
  // The channel is saved without a key, so this token from the proxy settings is what should reach
  // the tools.
  s.UserToken = "tok-user";
  ASSERT_TRUE(app_->services().proxyMgr->SaveSettings(s));
  ASSERT_TRUE(Call("SaveRelayEndpoint", Json::array({Json{{"id", "keyless"}, {"name", "K"}, {"kind", "custom"},
                                                           {"url", "https://k.example/v1/"}}})));
  ASSERT_TRUE(Call("SaveToolRelayMapping",
                   Json::array({Json{{"claude", "keyless"}, {"codex", "keyless"}, {"gemini", "gone"}, {"qwen", "keyless"},
                                     {"opencode", ""}}})));
  auto out = applyToolRelays();
  EXPECT_EQ(out, (std::map<std::string, std::string>{{"gemini", "relay endpoint \"gone\" not found"}}));
  // One channel address ends up in two forms, without /v1 for claude and with it for codex. The
  // order of the entries follows the tool names in the map.
  EXPECT_EQ(written, (std::vector<std::string>{"claude https://k.example tok-user", "codex https://k.example/v1 tok-user"}));

  // With the snapshot service gone no backup can be made, so the run must report the skip and
  // write nothing.
  app_->services().snapshotStr.reset();
  written.clear();
  out = applyToolRelays();
  EXPECT_EQ(out["claude"], "已跳过:无法备份现有配置,未覆盖 / skipped: snapshot failed: 快照服务不可用,为安全起见未改配置");
  EXPECT_TRUE(written.empty());
  // The hooks are shared by the whole program and one of them refers to the local vector, so they
  // must be cleared before this test returns.
  Installers() = {};
}

TEST_F(RelayBindingsTest, TheBuiltInChannelCannotBeDeleted) {
  auto r = Call("DeleteRelayEndpoint", Json::array({"kavra-api"}));
  ASSERT_FALSE(r);
  // Looks for the words for a built-in channel and leaves the rest of the message free to change.
  EXPECT_NE(r.error().message().find("内置渠道"), std::string::npos) << r.error().message();
  auto list = *Call("GetRelayEndpoints");
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0]["id"], "kavra-api");
  // The user's own channels still go.
  ASSERT_TRUE(Call("SaveRelayEndpoint", Json::array({Json{{"id", "mine"}, {"name", "M"}, {"url", "https://m.example"}}})));
  EXPECT_TRUE(Call("DeleteRelayEndpoint", Json::array({"mine"})));
  // The built-in channel is the single one left.
  EXPECT_EQ(Call("GetRelayEndpoints")->size(), 1u);
}

TEST_F(RelayBindingsTest, SaveRefusesAnAddressWithoutSchemeOrAnUnknownProtocol) {
  // Refused are an address without a scheme, with a foreign scheme or with nothing after it, and
  // an unknown protocol. Letter case does not matter, spaces around the protocol are ignored, and
  // an empty address is accepted.
  struct Case {
    Json fields;
    std::string field;  // the field the refusal names; empty: saved
  } cases[] = {
      {{{"url", "api.example.com/v1"}}, "url"},
      {{{"url", "ftp://api.example.com"}}, "url"},
      {{{"url", "https://"}}, "url"},
      {{{"url", "https://api.example.com/v1"}, {"upstreamProtocol", "gemini-ish"}}, "upstreamProtocol"},
      {{{"url", "HTTPS://api.example.com/v1"}, {"upstreamProtocol", " Anthropic "}}, ""},
      {{{"url", "http://127.0.0.1:9"}, {"upstreamProtocol", "openai"}}, ""},
      {{{"url", ""}}, ""},
  };
  for (const auto& c : cases) {
    Json ch = {{"id", "form"}, {"name", "F"}, {"kind", "custom"}};
    // Lays the case's fields over a record that is otherwise complete, so a refusal can be put
    // down to the field under test.
    ch.update(c.fields);
    SCOPED_TRACE(ch.dump());
    auto r = Call("SaveRelayEndpoint", Json::array({ch}));
    if (c.field.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      // rfind with position 0 is a test for a prefix: the message has to begin with the field
      // name, and a mention further on does not count.
      EXPECT_EQ(r.error().message().rfind(c.field + ": ", 0), 0u) << r.error().message();
    }
  }
}

TEST_F(RelayBindingsTest, LegacySettingsMigrateOnce) {
  // value_or(true) turns an error into the wrong answer, so this passes just for a real false. The
  // check that expects true uses value_or(false) for the same reason.
  EXPECT_EQ(migrateProxyToRelay().value_or(true), false);  // no endpoint yet
  auto s = app_->services().proxyMgr->GetSettings();
  s.APIEndpoint = "https://legacy.example";
  s.APIKey = "sk-legacy";
  ASSERT_TRUE(app_->services().proxyMgr->SaveSettings(s));
  // Beside a gateway the settings are its primary upstream: nothing is copied.
  ASSERT_TRUE(app_->services().gatewaySrv);
  EXPECT_EQ(migrateProxyToRelay().value_or(true), false);
  auto before = *app_->services().relayStore->ListEndpoints();
  EXPECT_TRUE(std::none_of(before.begin(), before.end(), [](const auto& e) { return e.ID == "migrated-legacy"; }));
  // Without one they are moved into a channel, once.
  auto gateway = std::move(app_->services().gatewaySrv);
  EXPECT_EQ(migrateProxyToRelay().value_or(false), true);
  app_->services().gatewaySrv = std::move(gateway);
  EXPECT_EQ(migrateProxyToRelay().value_or(true), false);
  auto list = *app_->services().relayStore->ListEndpoints();
  auto it = std::find_if(list.begin(), list.end(), [](const auto& e) { return e.ID == "migrated-legacy"; });
  ASSERT_NE(it, list.end());
  EXPECT_EQ(it->Name, "已迁移的代理设置");
  // The channel key comes from BuildToolAPIKey, which here yields the API key saved in the
  // settings.
  EXPECT_EQ(it->APIKey, "sk-legacy");
}

TEST_F(RelayBindingsTest, PingCountsRedirectsAndErrorStatusesAsAnswers) {
  namespace http = platform::http;
  http::ServerOptions opt;
  opt.handler = [](http::Request&, http::ResponseWriter& w) {
    // Points to another address, so a ping that followed the redirect would no longer be timing
    // this server.
    w.header().Set("Location", "http://127.0.0.1:1/");
    w.WriteHeader(302);
  };
  http::Server server(std::move(opt));
  ASSERT_TRUE(server.Start());
  // The spaces around the address show that it is trimmed before it is checked.
  auto ms = Call("PingEndpoint", Json::array({" http://" + server.Addr() + "/ "}));
  ASSERT_TRUE(ms) << ms.error().message();
  EXPECT_GE(ms->get<int64_t>(), 0);
  (void)server.Shutdown(std::chrono::seconds(2));

  // The second address has a separator but the wrong scheme, and the third has no separator at
  // all; both end in the same text.
  for (auto [url, want] : {std::pair{"", "endpoint is empty"}, std::pair{"ftp://h", "invalid endpoint URL"},
                           std::pair{"h.example", "invalid endpoint URL"}}) {
    auto r = Call("PingEndpoint", Json::array({url}));
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().message(), want);
  }
}

TEST_F(RelayBindingsTest, ProxySettingsEndpointMustBeHTTP) {
  // Starts from the current settings and changes one field, so a refusal can come from the
  // endpoint alone.
  auto s = *Call("GetProxySettings");
  for (const char* bad : {"ftp://h", "api.example.com"}) {
    s["apiEndpoint"] = bad;
    auto r = Call("SaveProxySettings", Json::array({s}));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid API endpoint URL: must start with http:// or https://");
  }
  // An empty endpoint is allowed and means that none is set. The scheme is matched without regard
  // to letter case.
  for (const char* good : {"", "HTTPS://h.example"}) {
    s["apiEndpoint"] = good;
    EXPECT_TRUE(Call("SaveProxySettings", Json::array({s}))) << good;
  }
}

}  // namespace
}  // namespace deck::app
