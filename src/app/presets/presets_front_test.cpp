#include <gtest/gtest.h>

#include "app/presets/register.h"
#include "app/services.h"
#include "base/files.h"
#include "base/testutil.h"
#include "bind/bind.h"
#include "provider/preset.h"

namespace deck::app {
namespace {

using bind::Json;

class PresetsFront : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(RegisterPresetsBindings(table_));
    ASSERT_FALSE(dir_.path().empty());
  }
  void TearDown() override { Core().userPresets.reset(); }
  Result<Json> Call(std::string_view method, Json args) { return table_.Call(method, args); }

  bind::BindingTable table_;
  testutil::TempDir dir_;
};

TEST_F(PresetsFront, BuiltinDocumentsOverTheTable) {
  auto doc = Call("ApplyCodexPreset", Json::array({"budget"}));
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ((*doc)["security"]["networkAccess"], "off");
  EXPECT_EQ((*doc)["history"]["maxEntries"], 100);
  EXPECT_EQ((*doc)["sandbox"]["type"], "none");
  for (const char* m : {"ApplyClaudePreset", "ApplyCodexPreset", "ApplyGeminiPreset"}) {
    auto bad = Call(m, Json::array({"Quick-Start"}));
    ASSERT_FALSE(bad) << m;
    EXPECT_EQ(bad.error().message().rfind("unknown preset \"Quick-Start\" for tool ", 0), 0u);
  }
  auto list = Call("GetGeminiPresets", Json::array());
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[3]["id"], "budget");
  auto ts = table_.TypeScript();
  ASSERT_TRUE(ts) << ts.error().message();
  EXPECT_NE(ts->find("ApplyCodexPreset(presetId: string): CodexConfig"), std::string::npos) << *ts;
  EXPECT_NE(ts->find("export interface UserPreset {"), std::string::npos);
}

TEST_F(PresetsFront, UserPresetMethodsWithoutTheStore) {
  Core().userPresets.reset();
  const std::pair<const char*, Json> calls[] = {
      {"SaveUserPreset", Json::array({Json{{"id", "a"}, {"name", "A"}, {"toolType", "claude"}}})},
      {"ListUserPresets", Json::array({"claude"})},
      {"ApplyUserPreset", Json::array({"claude", "a"})},
      {"DeleteUserPreset", Json::array({"claude", "a"})},
  };
  for (const auto& [method, args] : calls) {
    auto r = Call(method, args);
    ASSERT_FALSE(r) << method;
    EXPECT_EQ(r.error().message(), kUserPresetsMissing);
  }
}

TEST_F(PresetsFront, SavedPresetsComeBackInClearAndInOrder) {
  Core().userPresets = preset::NewUserPresetStore(dir_.path());
  for (auto [id, name] : {std::pair{"2", "b"}, {"9", "a"}, {"1", "b"}}) {
    Json p = {{"id", id}, {"name", name}, {"toolType", "claude"}, {"config", {{"apiKey", "sk-" + std::string(id)}}}};
    auto r = Call("SaveUserPreset", Json::array({p}));
    ASSERT_TRUE(r) << r.error().message();
  }
  auto raw = ReadFile(dir_.path() + "/presets/claude/9.json");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->find("sk-9"), std::string::npos);

  auto list = Call("ListUserPresets", Json::array({"claude"}));
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 3u);
  std::vector<std::string> order;
  for (const auto& p : *list) order.push_back(p["name"].get<std::string>() + " " + p["id"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"a 9", "b 1", "b 2"}));
  EXPECT_EQ((*list)[0]["config"]["apiKey"], "sk-9");

  auto one = Call("ApplyUserPreset", Json::array({"claude", "1"}));
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)["config"]["apiKey"], "sk-1");
  EXPECT_TRUE(Call("DeleteUserPreset", Json::array({"claude", "1"})));
  EXPECT_TRUE(Call("DeleteUserPreset", Json::array({"claude", "1"})));
  auto gone = Call("ApplyUserPreset", Json::array({"claude", "1"}));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrNotExist()));

  auto bad = Call("SaveUserPreset", Json::array({Json{{"id", "x"}, {"name", "X"}, {"toolType", "claude"}, {"createdAt", 5}}}));
  ASSERT_FALSE(bad) << "a createdAt that is not a time is refused";
}

}  // namespace
}  // namespace deck::app

namespace deck::app {
namespace {

// The feed as the container wires it: a base address that cannot be used
// leaves the carried table, and a malformed feed key is told as such.
TEST(PresetFeedFront, UnusableSettingsKeepTheCarriedTable) {
  testutil::TempDir dir;
  ASSERT_TRUE(provider::InitPresets());
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    std::string load_state, load_message, refresh_state, refresh_message;
  };
  const Case cases[] = {
      {{{"KAVRA_PRESET_FEED_URL", "http://example.com/presets/"}},
       "baseline", "使用内置预设", "baseline", "使用内置预设"},
      {{{"KAVRA_PRESET_FEED_URL", "http://127.0.0.1:1/presets/"}, {"KAVRA_PRESET_FEED_PUBKEY", "abcd"}},
       "baseline", "使用内置预设", "offline-use", "发布公钥配置有误,继续使用现有预设"},
  };
  for (const auto& c : cases) {
    auto vars = c.env;
    vars["HOME"] = dir.path();
    vars["XDG_CONFIG_HOME"] = dir.path() + "/config";
    vars["XDG_DATA_HOME"] = dir.path() + "/data";
    auto restore = SetEnvLookupForTest(EnvFromMap(vars));
    ResetPresetFeedForTest();
    auto loaded = LoadProviderPresetCache();
    EXPECT_EQ(loaded.State, c.load_state);
    EXPECT_EQ(loaded.Message, c.load_message);
    auto refreshed = RefreshProviderPresets(true);
    EXPECT_EQ(refreshed.State, c.refresh_state);
    EXPECT_EQ(refreshed.Message, c.refresh_message);
    EXPECT_EQ(refreshed.Version, provider::PresetVersion());
  }
  ResetPresetFeedForTest();
}

}  // namespace
}  // namespace deck::app
