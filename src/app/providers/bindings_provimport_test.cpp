#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "app/providers/register.h"
#include "app/services.h"
#include "audit/audit.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/testutil.h"
#include "modelcatalog/fakeapi_test.h"
#include "provider/custom.h"
#include "provider/preset.h"
#include "provimport/provimport.h"

namespace deck::app {
namespace {

using Json = bind::Json;
using ::testing::HasSubstr;
using ::testing::Not;

// The channel store as the import sees it, in memory.
class MemoryRelaySink final : public provimport::RelaySink {
 public:
  deck::Result<std::vector<provimport::RelayChannel>> ListEndpoints() override { return channels; }
  deck::Result<void> SaveEndpoint(const provimport::RelayChannel& c) override {
    for (auto& held : channels) {
      if (held.ID == c.ID) {
        held = c;
        return {};
      }
    }
    channels.push_back(c);
    return {};
  }
  std::vector<provimport::RelayChannel> channels;
};

std::string LinkOf(const Json& data, std::string_view type = "provider") {
  return "deck://import?type=" + std::string(type) + "&data=" + RawURLEncoding.Encode(data.dump());
}

constexpr std::string_view kRefusal =
    "当前是白标客户端模式,供应商由经销商统一配置,不能导入本机的其它供应商。如需调整请联系你的经销商";

void Write(const std::string& path, const std::string& text) {
  ASSERT_TRUE(MkdirAll(ParentDir(path), 0700));
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class ProviderImportBindingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    env_ = std::make_unique<EnvLookupRestore>(SetEnvLookupForTest(EnvFromMap({
        {"HOME", home()},
        {"APPDATA", tmp_.path() + "/appdata"},
        {"XDG_DATA_HOME", home() + "/share"},
    })));
    auto journal = audit::NewJournal(tmp_.path() + "/data");
    ASSERT_TRUE(journal);
    Core().auditJournal = std::move(*journal);
    auto store = provider::NewCustomStore(tmp_.path() + "/data");
    ASSERT_TRUE(store);
    Core().customProviderStore = std::move(*store);
    auto relay = std::make_unique<MemoryRelaySink>();
    relay_ = relay.get();
    Core().importRelaySink = std::move(relay);
    ASSERT_TRUE(provider::InitPresets());
    ASSERT_TRUE(RegisterProvidersBindings(table_));
  }
  void TearDown() override {
    Core().importRelaySink.reset();
    Core().customProviderStore.reset();
    Core().auditJournal.reset();
    SetGatewayBaseURLSource(nullptr);
    env_.reset();
  }
  std::string home() const { return tmp_.path() + "/home"; }
  Result<Json> Call(std::string_view method, Json args) { return table_.Call(method, args); }

  void BuildSwitcherDB() {
    const std::string path = home() + "/.cc-switch/cc-switch.db";
    ASSERT_TRUE(MkdirAll(ParentDir(path), 0700));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const char* sql =
        "CREATE TABLE providers (id TEXT, app_type TEXT, name TEXT, settings_config TEXT, website_url TEXT,"
        " category TEXT, sort_index INTEGER, created_at INTEGER);"
        "INSERT INTO providers VALUES ('p1', 'opencode', 'Open Relay',"
        " '{\"options\":{\"baseURL\":\"https://open.example.com/v1\",\"apiKey\":\"sk-open-1234567890abcdef\"},"
        "\"models\":[\"m-open\"]}', '', '', 1, 1);";
    char* msg = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
    sqlite3_close(db);
  }

  // The audit entries of the link import (the operation filter matches by substring).
  std::vector<audit::Entry> LinkEntries() {
    std::vector<audit::Entry> out;
    for (auto& e : Core().auditJournal->List(0, audit::Filter{.operation = "provider.import.link"})) {
      if (e.operation == "provider.import.link") out.push_back(std::move(e));
    }
    return out;
  }

  testutil::TempDir tmp_{"provimport-bindings"};
  MemoryRelaySink* relay_ = nullptr;
  std::unique_ptr<EnvLookupRestore> env_;
  bind::BindingTable table_;
};

TEST_F(ProviderImportBindingsTest, ScanShowsMaskedKeysAndImportAddsACustomProviderWithAudit) {
  Write(home() + "/.quarn/settings.json",
        R"({"env":{"ANTHROPIC_BASE_URL":"https://quarn-relay.example.com","ANTHROPIC_AUTH_TOKEN":"sk-quarn-abcdefghijklmnop"}})");
  Write(home() + "/.codex/config.toml",
        "model_provider = \"relay\"\nmodel = \"gpt-5\"\n[model_providers.relay]\nname = \"Codex Relay\"\n"
        "base_url = \"https://codex-relay.example.com/v1\"\nexperimental_bearer_token = \"sk-codex-0123456789\"\n");
  BuildSwitcherDB();

  auto preview = Call("ScanProviderImport", Json::array());
  ASSERT_TRUE(preview) << preview.error().message();
  ASSERT_EQ((*preview)["sources"].size(), 3u);
  for (const auto& s : (*preview)["sources"]) {
    EXPECT_TRUE(s["found"].get<bool>()) << s.dump();
    EXPECT_FALSE(s.contains("error")) << s.dump();
    EXPECT_EQ(s["entries"], 1);
  }
  const Json& cands = (*preview)["candidates"];
  ASSERT_EQ(cands.size(), 3u);
  const std::string dump = preview->dump();
  for (const char* key : {"sk-open-1234567890abcdef", "sk-quarn-abcdefghijklmnop", "sk-codex-0123456789"}) {
    EXPECT_THAT(dump, ::testing::Not(HasSubstr(key)));
  }
  EXPECT_EQ(cands[0]["name"], "Open Relay");
  EXPECT_EQ(cands[0]["keys"][0]["masked"], "sk-o…cdef");
  EXPECT_EQ(cands[0]["keys"][0]["from"], "OpenCode");
  EXPECT_EQ(cands[1]["protocol"], "messages");
  EXPECT_EQ(cands[1]["keys"][0]["masked"], "sk-q…mnop");
  EXPECT_EQ(cands[2]["protocol"], "responses");
  EXPECT_EQ(cands[2]["keys"][0]["masked"], "sk-c…6789");
  EXPECT_EQ(cands[2]["models"], Json::array({"gpt-5"}));
  EXPECT_EQ(cands[2]["status"], "new");

  const std::string id = cands[2]["id"];
  auto imported = Call("ImportProviders", Json::array({Json::array({{{"id", id}, {"target", "custom"}}})}));
  ASSERT_TRUE(imported) << imported.error().message();
  EXPECT_EQ((*imported)["added"], 1);
  EXPECT_EQ((*imported)["items"][0]["action"], "added");
  EXPECT_THAT(imported->dump(), ::testing::Not(HasSubstr("sk-codex-0123456789")));

  auto list = Core().customProviderStore->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "Codex Relay");
  EXPECT_EQ(list[0].BaseURL, "https://codex-relay.example.com/v1");
  EXPECT_EQ(list[0].APIKey, "sk-codex-0123456789");
  EXPECT_EQ(list[0].DefaultModels, std::vector<std::string>{"gpt-5"});
  EXPECT_EQ((*imported)["items"][0]["targetId"], list[0].ID);

  auto entries = Core().auditJournal->List(0, audit::Filter{.operation = "provider.import"});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].target, "scan");
  EXPECT_EQ(entries[0].outcome, "ok");
  ASSERT_TRUE(entries[0].after);
  EXPECT_EQ((*entries[0].after)["added"], 1);
  EXPECT_EQ((*entries[0].after)["items"][0]["targetId"], list[0].ID);
  EXPECT_THAT(audit::EntryToJSON(entries[0]).dump(), ::testing::Not(HasSubstr("sk-codex")));

  // The same candidate is now held and reported as such.
  auto again = Call("ScanProviderImport", Json::array());
  EXPECT_EQ((*again)["candidates"][2]["status"], "same");
  EXPECT_EQ((*again)["candidates"][2]["existing"], "Codex Relay");
}

TEST_F(ProviderImportBindingsTest, EmptyBatchIsRefusedAfterTheCapabilityAndStillAudited) {
  auto r = Call("ImportProviders", Json::array({Json::array()}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "没有勾选任何条目。请先在预览里勾选要导入的供应商");
  auto entries = Core().auditJournal->List(0, audit::Filter{.operation = "provider.import"});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].outcome, "error");
  EXPECT_EQ((*entries[0].after)["items"], Json::array());
}

TEST_F(ProviderImportBindingsTest, GatewayPortFromTheBaseURLIsGuarded) {
  Write(home() + "/.quarn/settings.json",
        R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:28123","ANTHROPIC_AUTH_TOKEN":"sk-loop"}})");
  auto before = Call("ScanProviderImport", Json::array());
  EXPECT_EQ((*before)["candidates"].size(), 1u);
  SetGatewayBaseURLSource([] { return std::string("http://127.0.0.1:28123"); });
  auto after = Call("ScanProviderImport", Json::array());
  EXPECT_EQ((*after)["candidates"].size(), 0u);
  EXPECT_THAT((*after)["sources"][1]["skipped"][0]["reason"].get<std::string>(), HasSubstr("本机网关"));
}

TEST_F(ProviderImportBindingsTest, EndUserModeRefusesBeforeReading) {
  Write(tmp_.path() + "/appdata/kavra-deck/app-settings.json",
        R"({"schemaVersion":1,"appMode":"enduser","lockedHubUrl":"https://hub.example.com"})");
  const std::string refusal =
      "当前是白标客户端模式,供应商由经销商统一配置,不能导入本机的其它供应商。如需调整请联系你的经销商";
  auto scan = Call("ScanProviderImport", Json::array());
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error().message(), refusal);
  auto imp = Call("ImportProviders", Json::array({Json::array({{{"id", "pi-1"}}})}));
  ASSERT_FALSE(imp);
  EXPECT_EQ(imp.error().message(), refusal);
  const std::string link = LinkOf({{"name", "R"}, {"baseUrl", "https://r.example.com"}, {"apiKey", "sk-r-123456789"}});
  const std::pair<std::string_view, Json> linkCalls[] = {
      {"PreviewProviderLink", Json::array({link})},
      {"ImportProviderLink", Json::array({link, "relay", ""})},
      {"FetchVendorModels", Json::array({Json{{"baseUrl", "http://127.0.0.1:1/v1"}}})},
  };
  for (const auto& [method, args] : linkCalls) {
    auto r = Call(method, args);
    ASSERT_FALSE(r) << method;
    EXPECT_EQ(r.error().message(), refusal) << method;
  }
  EXPECT_TRUE(Core().auditJournal->List(0, audit::Filter{.operation = "provider.import"}).empty());
  EXPECT_TRUE(relay_->channels.empty());
}

TEST_F(ProviderImportBindingsTest, UnreadableSettingsAlsoRefuse) {
  // A corrupt file falls back to the defaults; one that cannot be read at all locks.
  ASSERT_TRUE(MkdirAll(tmp_.path() + "/appdata/kavra-deck/app-settings.json", 0700));
  for (std::string_view method : {"PreviewProviderLink", "FetchVendorModels"}) {
    auto r = Call(method, Json::array({method == "FetchVendorModels" ? Json::object() : Json("deck://show")}));
    ASSERT_FALSE(r) << method;
    EXPECT_EQ(r.error().message(), kRefusal) << method;
  }
}

TEST_F(ProviderImportBindingsTest, PreviewKeepsTheKeyInTheProgram) {
  const std::string key = "sk-link-0123456789abcdef";
  auto r = Call("PreviewProviderLink",
                Json::array({"  " + LinkOf({{"name", "Relay"}, {"baseUrl", "https://Relay.Example.com/v1/"}, {"apiKey", key}}) +
                             "\n"}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->value("apiKey", ""), "");
  EXPECT_EQ((*r)["hasKey"], true);
  EXPECT_EQ((*r)["keyMasked"], "sk-l…cdef");
  EXPECT_THAT((*r)["keyNotice"].get<std::string>(), HasSubstr("API key"));
  EXPECT_EQ((*r)["baseUrl"], "https://relay.example.com/v1");
  EXPECT_EQ((*r)["hosts"], Json::array({"relay.example.com"}));
  EXPECT_THAT(r->dump(), Not(HasSubstr(key)));

  // A Messages-only link keeps its dialect through the link grammar.
  auto m = Call("PreviewProviderLink", Json::array({LinkOf({{"name", "M"}, {"anthropicUrl", "https://m.example.com"}})}));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ((*m)["primaryProtocol"], "messages");
  EXPECT_EQ((*m)["hasKey"], false);
  EXPECT_TRUE(LinkEntries().empty());
}

TEST_F(ProviderImportBindingsTest, LinkErrorsComeBeforeTheAudit) {
  SetGatewayBaseURLSource([] { return std::string("http://127.0.0.1:28123/v1"); });
  struct Case {
    std::string link, want;
  };
  const Case cases[] = {
      {LinkOf({{"command", "npx"}}, "mcp"), "这不是供应商导入链接(类型是 mcp)"},
      {"deck://import?type=provider&data=!!", "deeplink: "},
      {LinkOf({{"name", "P"}, {"baseUrl", "http://api.example.com/v1"}}),
       "供应商链接无效:baseUrl 必须使用 https(只有本机或局域网地址允许 http)"},
      {LinkOf({{"name", "Loop"}, {"baseUrl", "http://127.0.0.1:19090/v1"}, {"apiKey", "sk-loop-1"}}),
       "这条链接指向 Deck 自己的本机网关(http://127.0.0.1:19090/v1)"},
      {LinkOf({{"name", "Loop"}, {"baseUrl", "https://ok.example.com"}, {"anthropicUrl", "http://localhost:28123"},
               {"apiKey", "sk-loop-1"}}),
       "这条链接指向 Deck 自己的本机网关(http://localhost:28123)"},
  };
  for (const auto& c : cases) {
    auto preview = Call("PreviewProviderLink", Json::array({c.link}));
    auto imported = Call("ImportProviderLink", Json::array({c.link, "relay", ""}));
    for (const auto* r : {&preview, &imported}) {
      ASSERT_FALSE(*r) << c.link;
      const std::string msg = r->error().message();
      if (c.want == "deeplink: ") {
        EXPECT_FALSE(msg.starts_with("deeplink: ")) << msg;
        EXPECT_FALSE(msg.empty());
      } else {
        EXPECT_THAT(msg, HasSubstr(c.want));
        EXPECT_FALSE(msg.starts_with("deeplink: ")) << msg;
      }
    }
  }
  EXPECT_EQ(Call("PreviewProviderLink", Json::array({cases[0].link})).error().message(), cases[0].want);
  EXPECT_TRUE(LinkEntries().empty());
  EXPECT_TRUE(relay_->channels.empty());
}

TEST_F(ProviderImportBindingsTest, LinkWithTwoEndpointsBecomesTwoChannelsOrOneCustomProvider) {
  const std::string key = "sk-share-0123456789abcdef";
  const std::string link = LinkOf({{"name", "Share Relay"},
                                   {"baseUrl", "https://a.example.com/v1"},
                                   {"anthropicUrl", "https://b.example.com"},
                                   {"apiKey", key},
                                   {"models", "m1, m2,m1"}});
  auto r = Call("ImportProviderLink", Json::array({link, "relay", ""}));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ((*r)["items"].size(), 2u);
  EXPECT_EQ((*r)["added"], 2);
  EXPECT_EQ((*r)["items"][0]["name"], "Share Relay");
  EXPECT_EQ((*r)["items"][1]["name"], "Share Relay · Messages");
  ASSERT_EQ(relay_->channels.size(), 2u);
  EXPECT_EQ(relay_->channels[0].URL, "https://a.example.com/v1");
  EXPECT_EQ(relay_->channels[0].UpstreamProtocol, "");
  EXPECT_EQ(relay_->channels[1].URL, "https://b.example.com");
  EXPECT_EQ(relay_->channels[1].UpstreamProtocol, "anthropic");
  EXPECT_EQ(relay_->channels[1].APIKey, key);
  EXPECT_THAT(r->dump(), Not(HasSubstr(key)));

  auto entries = LinkEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].target, "a.example.com,b.example.com");
  EXPECT_EQ(entries[0].outcome, "ok");
  const Json entry = audit::EntryToJSON(entries[0]);
  EXPECT_THAT(entry.dump(), Not(HasSubstr(key)));
  EXPECT_THAT(entry.dump(), Not(HasSubstr("sk-s")));
  EXPECT_EQ((*entries[0].after)["added"], 2);

  // The same link again finds its channels.
  auto again = Call("ImportProviderLink", Json::array({link, "relay", ""}));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)["items"][0]["action"], "skipped");
  EXPECT_EQ(relay_->channels.size(), 2u);

  // As a custom provider only the primary endpoint is taken, under the typed name.
  auto custom = Call("ImportProviderLink", Json::array({link, "custom", " Mine "}));
  ASSERT_TRUE(custom) << custom.error().message();
  ASSERT_EQ((*custom)["items"].size(), 1u);
  auto list = Core().customProviderStore->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "Mine");
  EXPECT_EQ(list[0].BaseURL, "https://a.example.com/v1");
  EXPECT_EQ(list[0].APIKey, key);
  EXPECT_EQ(list[0].DefaultModels, (std::vector<std::string>{"m1", "m2"}));
}

TEST_F(ProviderImportBindingsTest, OneAddressGivenTwiceIsOneChannel) {
  auto r = Call("ImportProviderLink",
                Json::array({LinkOf({{"name", "Twice"},
                                     {"baseUrl", "https://t.example.com/v1"},
                                     {"responsesUrl", "https://T.example.com/v1/"},
                                     {"apiKey", "sk-twice-1234"}}),
                             "relay", ""}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["items"].size(), 1u);
  EXPECT_EQ(relay_->channels.size(), 1u);
}

TEST_F(ProviderImportBindingsTest, KeylessLinkNeedsACustomProvider) {
  const std::string link = LinkOf({{"name", "Open"}, {"baseUrl", "https://open.example.com/v1"}});
  auto relay = Call("ImportProviderLink", Json::array({link, "relay", ""}));
  ASSERT_FALSE(relay);
  EXPECT_THAT(relay.error().message(), HasSubstr("这条链接里没有 key。渠道必须带 key"));
  EXPECT_TRUE(relay_->channels.empty());
  auto entries = LinkEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].outcome, "error");
  EXPECT_EQ(entries[0].target, "open.example.com");

  auto custom = Call("ImportProviderLink", Json::array({link, "custom", ""}));
  ASSERT_TRUE(custom) << custom.error().message();
  EXPECT_EQ((*custom)["items"][0]["action"], "added");
  EXPECT_THAT((*custom)["items"][0]["message"].get<std::string>(), HasSubstr("还没有 key"));
  ASSERT_EQ(Core().customProviderStore->List().size(), 1u);
  EXPECT_EQ(Core().customProviderStore->List()[0].APIKey, "");
}

TEST_F(ProviderImportBindingsTest, VendorModelsFromAFakeVendor) {
  modelcatalog::testing::FakeAPI vendor([](const modelcatalog::testing::Seen& s, platform::http::ResponseWriter& w) {
    if (s.path != "/v1/models") return modelcatalog::testing::Reply(w, 404, "{}");
    if (s.header.Get("Authorization") != "Bearer sk-vendor-123456") return modelcatalog::testing::Reply(w, 401, "{}");
    modelcatalog::testing::Reply(w, 200, R"({"data":[{"id":"v-large"},{"id":"v-small"}]})");
  });
  auto r = Call("FetchVendorModels", Json::array({Json{{"baseUrl", vendor.Base() + "/v1"}, {"apiKey", "sk-vendor-123456"}}}));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ((*r)["models"].size(), 2u);
  EXPECT_EQ((*r)["models"][0]["id"], "v-large");
  EXPECT_EQ((*r)["listUrl"], vendor.Base() + "/v1/models");

  auto bad = Call("FetchVendorModels", Json::array({Json{{"baseUrl", vendor.Base() + "/v1"}, {"apiKey", "sk-wrong-999999"}}}));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), Not(HasSubstr("sk-wrong-999999")));
}

}  // namespace
}  // namespace deck::app
