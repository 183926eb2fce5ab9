#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "app/providers/register.h"
#include "app/services.h"
#include "audit/audit.h"
#include "base/files.h"
#include "base/testutil.h"
#include "provider/custom.h"

namespace deck::app {
namespace {

using Json = bind::Json;
using ::testing::HasSubstr;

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
    ASSERT_TRUE(RegisterProvidersBindings(table_));
  }
  void TearDown() override {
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

  testutil::TempDir tmp_{"provimport-bindings"};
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
  EXPECT_TRUE(Core().auditJournal->List(0, audit::Filter{.operation = "provider.import"}).empty());
}

}  // namespace
}  // namespace deck::app
