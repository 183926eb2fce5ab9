#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/providers/register.h"
#include "app/services.h"
#include "audit/audit.h"
#include "base/files.h"
#include "base/testutil.h"
#include "platform/http/server.h"
#include "provider/custom.h"

namespace deck::app {
namespace {

using Json = bind::Json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class ProviderBindingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    env_ = std::make_unique<EnvLookupRestore>(SetEnvLookupForTest(EnvFromMap({
        {"HOME", tmp_.path() + "/home"},
        {"XDG_DATA_HOME", tmp_.path() + "/home/share"},
    })));
    auto journal = audit::NewJournal(tmp_.path());
    ASSERT_TRUE(journal);
    Core().auditJournal = std::move(*journal);
    auto store = provider::NewCustomStore(tmp_.path());
    ASSERT_TRUE(store);
    Core().customProviderStore = std::move(*store);
    ASSERT_TRUE(RegisterProvidersBindings(table_));
  }
  void TearDown() override {
    Core().customProviderStore.reset();
    Core().auditJournal.reset();
    env_.reset();
  }

  Result<Json> Call(std::string_view method, Json args) { return table_.Call(method, args); }

  testutil::TempDir tmp_{"provider-bindings"};
  std::unique_ptr<EnvLookupRestore> env_;
  bind::BindingTable table_;
};

TEST_F(ProviderBindingsTest, PresetMethods) {
  auto all = Call("GetProviderPresets", Json::array());
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 40u);
  EXPECT_EQ((*all)[0]["id"], "anthropic");
  EXPECT_EQ((*all)[39]["id"], "spark");
  auto china = Call("GetProviderPresetsByCategory", Json::array({"self-hosted"}));
  ASSERT_EQ(china->size(), 3u);
  EXPECT_EQ((*china)[0]["baseUrl"], "http://localhost:11434/v1");
  EXPECT_EQ(Call("GetProviderPreset", Json::array({"kimi"}))->at("name"), "Kimi (月之暗面)");
  EXPECT_TRUE(Call("GetProviderPreset", Json::array({"Kimi"}))->is_null());

  auto ts = table_.TypeScript();
  ASSERT_TRUE(ts);
  EXPECT_THAT(*ts, HasSubstr("GetProviderPresets(): ProviderPreset[]"));
  EXPECT_THAT(*ts, HasSubstr("GetProviderPreset(id: string): ProviderPreset | null"));
  EXPECT_THAT(*ts, HasSubstr("SaveCustomProvider(provider: CustomProvider): CustomProvider"));
  EXPECT_THAT(*ts, HasSubstr("TestCustomProvider(provider: CustomProvider): CustomProviderTestResult"));
}

TEST_F(ProviderBindingsTest, SaveRefusesPublicHttpAcceptsLanAndSealsTheKey) {
  auto refused = Call("SaveCustomProvider",
                      Json::array({{{"name", "pub"}, {"baseUrl", "http://api.example.com/v1"}, {"apiKey", "sk-1"}}}));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("必须使用 https"));

  auto saved = Call("SaveCustomProvider", Json::array({{{"name", "Home LAN"},
                                                         {"baseUrl", "http://192.168.1.20:8080/v1"},
                                                         {"apiKey", "sk-lan-secret"},
                                                         {"defaultModels", {"qwen"}}}}));
  ASSERT_TRUE(saved) << saved.error().message();
  const std::string id = (*saved)["id"];
  EXPECT_THAT(id, StartsWith("custom-home-lan-"));
  EXPECT_EQ((*saved)["apiKey"], "sk-lan-secret");

  auto text = ReadFile(tmp_.path() + "/custom-providers.json");
  ASSERT_TRUE(text);
  Json file = Json::parse(*text);
  EXPECT_THAT(file[0]["apiKeySealed"].get<std::string>(), StartsWith("sbx1:"));
  EXPECT_EQ(text->find("sk-lan-secret"), std::string::npos);

  auto listed = Call("ListCustomProviders", Json::array());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["apiKey"], "sk-lan-secret");

  // The journal has the refusal's failed save and the successful one, never the key.
  auto entries = Core().auditJournal->List(0, audit::Filter{.operation = "provider.custom.save"});
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].target, id);
  EXPECT_EQ(entries[0].outcome, "ok");
  EXPECT_EQ((*entries[0].after)["apiKey"], "set");
  EXPECT_FALSE(entries[0].before);
  EXPECT_EQ(entries[1].outcome, "error");
  EXPECT_EQ(entries[1].target, "");
  for (const auto& e : entries) EXPECT_EQ(audit::EntryToJSON(e).dump().find("sk-"), std::string::npos);

  // Editing records the stored summary as the before value; deleting journals too.
  Json edit = *saved;
  edit["name"] = "Renamed";
  ASSERT_TRUE(Call("SaveCustomProvider", Json::array({edit})));
  entries = Core().auditJournal->List(1, audit::Filter{.operation = "provider.custom.save"});
  EXPECT_EQ((*entries[0].before)["name"], "Home LAN");
  EXPECT_EQ((*entries[0].after)["name"], "Renamed");

  ASSERT_TRUE(Call("DeleteCustomProvider", Json::array({id})));
  auto deleted = Core().auditJournal->List(1, audit::Filter{.operation = "provider.custom.delete"});
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].target, id);
  EXPECT_EQ((*deleted[0].before)["name"], "Renamed");
  EXPECT_TRUE(Call("ListCustomProviders", Json::array())->empty());
}

TEST_F(ProviderBindingsTest, TestCustomProviderListsModelsOfALoopbackProvider) {
  std::string seen_auth;
  std::mutex mu;
  platform::http::ServerOptions opts;
  opts.io_threads = 1;
  opts.handler = [&](platform::http::Request& req, platform::http::ResponseWriter& w) {
    {
      std::lock_guard lock(mu);
      seen_auth = req.header.Get("Authorization");
    }
    if (req.path != "/v1/models") {
      w.WriteHeader(404);
      return;
    }
    (void)w.Write(R"({"data":[{"id":"gpt-4o"},{"id":"deepseek-chat"}]})");
  };
  platform::http::Server server(std::move(opts));
  ASSERT_TRUE(server.Start());
  const std::string base = "http://" + server.Addr() + "/v1";

  auto got = Call("TestCustomProvider", Json::array({{{"baseUrl", base}, {"apiKey", "sk-loop"}}}));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)["ok"], true);
  EXPECT_EQ((*got)["models"], Json::array({"deepseek-chat", "gpt-4o"}));
  EXPECT_TRUE((*got)["latencyMs"].is_number_integer());
  EXPECT_FALSE(got->contains("error"));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen_auth, "Bearer sk-loop");
  }
  auto models = Call("FetchProviderModels", Json::array({base, ""}));
  ASSERT_TRUE(models) << models.error().message();
  EXPECT_EQ(models->size(), 2u);

  (void)server.Shutdown(std::chrono::seconds(2));
  auto down = Call("TestCustomProvider", Json::array({{{"baseUrl", base}, {"apiKey", "sk-loop"}}}));
  ASSERT_TRUE(down);
  EXPECT_EQ((*down)["ok"], false);
  EXPECT_THAT((*down)["error"].get<std::string>(), StartsWith("request " + base + "/models: "));

  // A key is never sent in clear text to a public host.
  auto public_http = Call("TestCustomProvider", Json::array({{{"baseUrl", "http://api.example.com/v1"}, {"apiKey", "k"}}}));
  EXPECT_EQ((*public_http)["ok"], false);
  EXPECT_THAT((*public_http)["error"].get<std::string>(), HasSubstr("必须使用 https"));
}

TEST_F(ProviderBindingsTest, WithoutAStore) {
  Core().customProviderStore.reset();
  EXPECT_TRUE(Call("ListCustomProviders", Json::array())->empty());
  EXPECT_EQ(Call("SaveCustomProvider", Json::array({{{"baseUrl", "https://x.example.com"}}})).error().message(),
            "custom provider store not initialized");
  EXPECT_EQ(Call("DeleteCustomProvider", Json::array({"x"})).error().message(), "custom provider store not initialized");
}

}  // namespace
}  // namespace deck::app
