#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/configs/register.h"
#include "app/services.h"
#include "base/files.h"
#include "base/json.h"
#include "base/testutil.h"

namespace deck::app {
namespace {

using ::testing::HasSubstr;
using Json = bind::Json;

const char* const kTools[] = {"Claude", "Codex", "Gemini", "PicoClaw", "NullClaw", "ZeroClaw", "OpenClaw"};

class TypedConfigBindingsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(RegisterTypedConfigBindings(table_)); }
  void TearDown() override { SetCore(nullptr); }

  Result<Json> Call(const std::string& method, Json args = Json::array()) { return table_.Call(method, args); }

  bind::BindingTable table_;
};

TEST_F(TypedConfigBindingsTest, WithoutTheStoreOnlyTheStoreMethodsFail) {
  SetCore(nullptr);  // the empty container: the store failed to build
  for (const std::string tool : kTools) {
    auto doc = Call("GetDefault" + tool + "Config");
    ASSERT_TRUE(doc) << tool;
    const std::pair<std::string, Json> needing_store[] = {
        {"Save" + tool + "Config", Json::array({"work", *doc})},
        {"Load" + tool + "Config", Json::array({"work"})},
        {"List" + tool + "Configs", Json::array()},
        {"Delete" + tool + "Config", Json::array({"work"})},
    };
    for (const auto& [method, args] : needing_store) {
      auto r = Call(method, args);
      ASSERT_FALSE(r) << method;
      EXPECT_EQ(r.error().message(), "config store not initialized") << method;
    }
    EXPECT_TRUE(Call("Validate" + tool + "Config", Json::array({*doc}))) << tool;
    EXPECT_TRUE(Call("Generate" + tool + "Config", Json::array({*doc}))) << tool;
    // No window: the folder picker's own error.
    auto exported = Call("Export" + tool + "Config", Json::array({*doc}));
    ASSERT_FALSE(exported) << tool;
    EXPECT_EQ(exported.error().message(), "no application window is available");
  }
}

TEST_F(TypedConfigBindingsTest, StoreRoundTripThroughTheTable) {
  testutil::TempDir dir;
  auto store = config::NewStoreAt(JoinPath(dir.path(), "configs"));
  ASSERT_TRUE(store);
  Services services;
  services.store = std::move(*store);
  SetCore(&services);

  EXPECT_EQ(json::Marshal(*Call("ListNullClawConfigs"), {.indent = ""}), "[]");
  auto doc = *Call("GetDefaultNullClawConfig");
  doc["model_list"][0]["api_key"] = "k-1";
  ASSERT_TRUE(Call("SaveNullClawConfig", Json::array({"gw", doc})));
  EXPECT_THAT(*ReadFile(JoinPath(dir.path(), "configs/nullclaw/gw.json")), HasSubstr("\"api_key\": \"sbx1:"));
  EXPECT_EQ(*Call("LoadNullClawConfig", Json::array({"gw"})), doc);
  EXPECT_EQ(json::Marshal(*Call("ListNullClawConfigs"), {.indent = ""}), R"(["gw"])");
  ASSERT_TRUE(Call("DeleteNullClawConfig", Json::array({"gw"})));
  // The folder is there but holds no document now.
  EXPECT_EQ(json::Marshal(*Call("ListNullClawConfigs"), {.indent = ""}), "null");

  // A null document is saved as null and loads as an empty one.
  ASSERT_TRUE(Call("SaveOpenClawConfig", Json::array({"n", nullptr})));
  EXPECT_EQ(json::Marshal(*Call("LoadOpenClawConfig", Json::array({"n"})), {.indent = ""}),
            R"({"gateway":{"port":0,"auth_token":""},"provider":{"type":"","api_key":"","model":""},)"
            R"("channels":{"dm_policy":""},"skills":{"enabled":null}})");
  // A value of the wrong kind is refused before the store sees it.
  auto bad = Call("SaveClaudeConfig", Json::array({"x", Json{{"model", 7}}}));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("ClaudeConfig.model of type string"));
}

TEST_F(TypedConfigBindingsTest, GeminiPreviewIsItsInstructionsAndNullDocumentsStillAnswer) {
  auto gemini = *Call("GetDefaultGeminiConfig");
  gemini["instructions"]["fileStructure"] = "src/";
  EXPECT_EQ(Call("GenerateGeminiConfig", Json::array({gemini}))->get<std::string>(),
            "# GEMINI.md\n\nThis file provides guidance to Gemini CLI when working with this repository.\n\n"
            "## File Structure\n\n```\nsrc/\n```\n\n");
  EXPECT_EQ(Call("GenerateGeminiConfig", Json::array({nullptr}))->get<std::string>(), "");
  EXPECT_EQ(Call("GenerateClaudeConfig", Json::array({nullptr}))->get<std::string>(), "null");
  auto v = Call("ValidateClaudeConfig", Json::array({nullptr}));
  ASSERT_TRUE(v);
  EXPECT_EQ(json::Marshal(*v, {.indent = ""}),
            R"({"valid":false,"errors":[{"field":"config","message":"Claude config must not be nil"}]})");
}

TEST_F(TypedConfigBindingsTest, TypeScriptDeclaresTheDocuments) {
  auto ts = table_.TypeScript();
  ASSERT_TRUE(ts) << ts.error().message();
  EXPECT_THAT(*ts, HasSubstr("export interface CodexConfig {\n  model: string\n  apiKey: string\n"));
  EXPECT_THAT(*ts, HasSubstr("  baseUrl?: string\n"));
  EXPECT_THAT(*ts, HasSubstr("  servers?: CodexMCPServer[] | null\n"));
  EXPECT_THAT(*ts, HasSubstr("  mcpServers?: Record<string, MCPServer> | null\n"));
  EXPECT_THAT(*ts, HasSubstr("export interface ValidationResult {\n  valid: boolean\n  errors: ValidationError[] | null\n}"));
  EXPECT_THAT(*ts, HasSubstr("ExportGeminiConfig(config: GeminiConfig | null): string[]"));
  EXPECT_THAT(*ts, HasSubstr("ListCodexConfigs(): string[] | null"));
}

}  // namespace
}  // namespace deck::app
