#include "app/mcp/register.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/services.h"
#include "base/files.h"
#include "base/testutil.h"

namespace deck::app {
namespace {

namespace fs = std::filesystem;
using Json = bind::Json;

class McpBindingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(RegisterMcpBindings(table_));
    home_ = *HomeDir();
    SetCore(&services_);
  }
  void TearDown() override {
    SetCore(nullptr);
    for (const char* p : {"/.cursor", "/.claude.json", "/config/kavra-deck"}) fs::remove_all(home_ + p);
  }
  Json call(std::string_view method, Json args) {
    auto got = table_.Call(method, args);
    return got ? *got : Json{{"error", got.error().message()}};
  }
  void useStore() { services_.mcpStr = std::make_unique<mcp::Store>(tmp_.path() + "/mcp-presets"); }

  bind::BindingTable table_;
  Services services_;
  testutil::TempDir tmp_{"app-mcp"};
  std::string home_;
};

TEST_F(McpBindingsTest, WithoutAStoreTheBuiltInPresetsAreListedAndChangesRefused) {
  Json listed = call("ListMCPPresets", Json::array());
  ASSERT_TRUE(listed.is_array()) << listed.dump();
  EXPECT_EQ(listed.size(), 8u);
  EXPECT_EQ(listed[0]["id"], "builtin-filesystem");
  EXPECT_EQ(call("SaveMCPPreset", Json::array({Json{{"name", "x"}}}))["error"], "mcp store not initialized");
  EXPECT_EQ(call("DeleteMCPPreset", Json::array({"x"}))["error"], "mcp store not initialized");
}

TEST_F(McpBindingsTest, PresetsSaveListAndDeleteThroughTheStore) {
  useStore();
  ASSERT_TRUE(call("SaveMCPPreset", Json::array({Json{{"name", "Mine"}, {"server", {{"name", "m"}, {"type", "stdio"}}}}}))
                  .is_null());
  Json listed = call("ListMCPPresets", Json::array());
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  const std::string id = listed[0]["id"];
  EXPECT_THAT(id, ::testing::MatchesRegex("user-[0-9a-f]{16}"));
  EXPECT_EQ(listed[0]["tags"], nullptr);
  EXPECT_TRUE(call("DeleteMCPPreset", Json::array({id})).is_null());
  EXPECT_EQ(call("DeleteMCPPreset", Json::array({id}))["error"], "preset not found: " + id);
  EXPECT_EQ(call("GetBuiltinMCPPresets", Json::array()).size(), 8u);
}

TEST_F(McpBindingsTest, InstallAnswersPerTargetAndSummarises) {
  struct Case {
    Json args;
    Json want;
  };
  const Case cases[] = {
      {Json::array({"", Json::object(), Json::array({"cursor"})}),
       {{"success", false}, {"message", "serverID required"}}},
      {Json::array({"github", Json::object(), Json::array()}),
       {{"success", false}, {"message", "at least one target tool required"}}},
      {Json::array({"nope", nullptr, Json::array({"cursor"})}),
       {{"success", false}, {"message", "mcpmarket: server not found: nope"}}},
      {Json::array({"memory", nullptr, Json::array({"cursor"})}),
       {{"success", true},
        {"message", "installed"},
        {"statuses", Json::array({{{"tool", "cursor"}, {"ok", true}, {"path", home_ + "/.cursor/mcp.json"}}})}}},
  };
  for (const auto& c : cases) EXPECT_EQ(call("McpMarketInstall", c.args), c.want) << c.args.dump();
  Json partial = call("McpMarketInstall", Json::array({"github", Json::object(), Json::array({"claude_code", "codex"})}));
  EXPECT_EQ(partial["success"], false);
  EXPECT_EQ(partial["message"], "partial install — see statuses");
  EXPECT_EQ(partial["statuses"][0]["path"], home_ + "/.claude.json");
  EXPECT_EQ(partial["statuses"][1]["error"], "mcpmarket: unsupported target tool: codex");
}

TEST_F(McpBindingsTest, SavePresetFallsBackToAStoreOfItsOwn) {
  Json saved = call("McpMarketSavePreset", Json::array({"fetch", Json::object()}));
  ASSERT_EQ(saved["success"], true) << saved.dump();
  EXPECT_EQ(saved["message"], "preset saved");
  EXPECT_TRUE(Exists(home_ + "/config/kavra-deck/mcp-presets/" + saved["presetId"].get<std::string>() + ".json"));
  EXPECT_EQ(call("McpMarketSavePreset", Json::array({"", Json::object()})),
            (Json{{"success", false}, {"message", "serverID required"}}));
}

TEST_F(McpBindingsTest, AFailedRefreshSaysSoAndOfflineCachedWhenThereIsACache) {
  auto env = SetEnvLookupForTest(EnvFromMap({{"HOME", home_},
                                             {"XDG_CONFIG_HOME", home_ + "/config"},
                                             {"KAVRA_MCP_REGISTRY_URL", "http://127.0.0.1:1"}}));
  Json bare = call("McpMarketRefresh", Json::array({"x"}));
  EXPECT_EQ(bare["success"], false);
  EXPECT_THAT(bare["message"].get<std::string>(), ::testing::StartsWith("mcpmarket: registry unreachable: "));
  const std::string cache = home_ + "/config/kavra-deck/mcpmarket/cache.json";
  fs::create_directories(fs::path(cache).parent_path());
  std::ofstream(cache) << R"({"fetched_at": "2020-01-01T00:00:00Z", "query": "", "servers": []})";
  EXPECT_EQ(call("McpMarketRefresh", Json::array({"x"})),
            (Json{{"success", false}, {"message", "offline, cached"}}));
}

TEST_F(McpBindingsTest, HubProbeAllowsWithoutContactingAnything) {
  ASSERT_TRUE(call("MCPHubRegister", Json::array({"web", "http", "", Json::array()})).is_null());
  EXPECT_EQ(call("MCPHubProbe", Json::array({"web", Json::array({"web"})})), "allowed");
  EXPECT_EQ(call("MCPHubProbe", Json::array({"web", Json::array()}))["error"], "server \"web\" not on allowlist");
  EXPECT_EQ(call("MCPHubRegister", Json::array({"", "stdio", "x", Json::array()}))["error"],
            "mcp hub: empty server name");
  Json listed = call("MCPHubList", Json::array());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], (Json{{"name", "web"}, {"transport", "http"}}));
  EXPECT_EQ(call("MCPHubBuiltinTools", Json::array())[1]["name"], "deck.settings_get");
}

}  // namespace
}  // namespace deck::app
