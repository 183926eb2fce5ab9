#include "appfiles/claude_settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "appfiles/appfiles.h"
#include "base/files.h"
#include "base/testutil.h"
#include "cfgedit/jsonedit.h"
#include "cfgedit/toolfile.h"

namespace deck::appfiles {
namespace {

class ClaudeSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = JoinPath(tmp_.path(), "claude-config");
    ASSERT_TRUE(MkdirAll(dir_));
    env_.emplace(SetEnvLookupForTest(EnvFromMap({{"CLAUDE_CONFIG_DIR", dir_}, {"HOME", tmp_.path()}})));
  }
  std::string path() const { return JoinPath(dir_, "settings.json"); }
  void put(const std::string& text) { ASSERT_TRUE(cfgedit::WriteAtomic(path(), text, 0600)); }
  std::string read() const { return ReadFile(path()).value_or("<missing>"); }
  std::string env(std::string_view key) const {
    return cfgedit::GetJSONString(read(), {"env", std::string(key)}).value_or("<absent>");
  }
  testutil::TempDir tmp_{"claude-settings"};
  std::string dir_;
  std::optional<EnvLookupRestore> env_;
};

TEST_F(ClaudeSettingsTest, WhereTheFileIs) {
  auto d = ClaudeConfigDir();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->dir, dir_);
  EXPECT_EQ(d->var, "CLAUDE_CONFIG_DIR");
  // A symbolic link: reported, and writes land in its target.
  const std::string real = JoinPath(tmp_.path(), "dotfiles-settings.json");
  ASSERT_TRUE(cfgedit::WriteAtomic(real, "{}", 0600));
  ASSERT_EQ(::symlink(real.c_str(), path().c_str()), 0);
  auto t = ClaudeSettingsTarget();
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->isLink);
  EXPECT_EQ(t->target, real);
  ASSERT_TRUE(ClaudeSettings{}.ConfigureModel("opus"));
  EXPECT_TRUE(cfgedit::IsLink(path()));
  EXPECT_EQ(cfgedit::GetJSONString(ReadFile(real).value_or(""), {"model"}), "opus");

  auto home_env = SetEnvLookupForTest(EnvFromMap({{"HOME", tmp_.path()}}));
  EXPECT_EQ(ClaudeSettingsPath().value_or(""), JoinPath(tmp_.path(), ".claude/settings.json"));
}

TEST(IsOfficialAnthropicURL, Cases) {
  EXPECT_TRUE(IsOfficialAnthropicURL("https://api.anthropic.com:443/v1"));
  EXPECT_TRUE(IsOfficialAnthropicURL("HTTPS://API.ANTHROPIC.COM"));
  EXPECT_TRUE(IsOfficialAnthropicURL("  "));
  EXPECT_FALSE(IsOfficialAnthropicURL("api.anthropic.com"));
  EXPECT_FALSE(IsOfficialAnthropicURL("http://[::1"));
  EXPECT_FALSE(IsOfficialAnthropicURL("http://127.0.0.1:19090"));
}

TEST_F(ClaudeSettingsTest, ConfigureProxyKeepsCommentsAndPicksTheKeyVariable) {
  const std::string commented =
      "{\r\n  // my hooks stay\r\n  \"hooks\": {},\r\n  \"env\": {\r\n    \"ANTHROPIC_API_KEY\": \"old\", // mine\r\n"
      "    \"KEEP\": \"1\"\r\n  }\r\n}\r\n";
  put(commented);
  ASSERT_TRUE(ClaudeSettings{}.ConfigureProxy("http://127.0.0.1:19090", "sk-deck-1"));
  std::string after = read();
  EXPECT_NE(after.find("// my hooks stay\r\n"), std::string::npos) << after;
  EXPECT_NE(after.find("\"KEEP\": \"1\""), std::string::npos) << after;
  EXPECT_EQ(after.find("\n\""), std::string::npos) << "line ends stay CRLF: " << after;
  EXPECT_EQ(env("ANTHROPIC_AUTH_TOKEN"), "sk-deck-1");
  EXPECT_EQ(env("ANTHROPIC_API_KEY"), "<absent>");

  // The stored token moves to the API key when the endpoint becomes the official one.
  ASSERT_TRUE(ClaudeSettings{}.ConfigureProxy("https://api.anthropic.com", ""));
  EXPECT_EQ(env("ANTHROPIC_API_KEY"), "sk-deck-1");
  EXPECT_EQ(env("ANTHROPIC_AUTH_TOKEN"), "<absent>");

  // Nothing given: the stored base decides, the stored key is written back.
  put(R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:19090","ANTHROPIC_AUTH_TOKEN":"t","ANTHROPIC_API_KEY":"k"}})");
  ASSERT_TRUE(ClaudeSettings{}.ConfigureProxy("", ""));
  EXPECT_EQ(env("ANTHROPIC_AUTH_TOKEN"), "t");
  EXPECT_EQ(env("ANTHROPIC_API_KEY"), "<absent>");

  ::unlink(path().c_str());
  ASSERT_TRUE(ClaudeSettings{}.ConfigureProxy("", "k2"));
  EXPECT_EQ(env("ANTHROPIC_API_KEY"), "k2");
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The user's own layout: keys out of byte order, tab indentation. Each writer
// of the agent's settings changes only its own keys, the rest byte for byte.
TEST_F(ClaudeSettingsTest, WritersKeepEveryOtherLineOfTheUsersFile) {
  const std::string before =
      "{\n"
      "\t\"permissions\": {\"allow\": [\"Read\"]},\n"
      "\t\"env\": {\n"
      "\t\t\"KEEP\": \"1\"\n"
      "\t},\n"
      "\t\"alwaysThinkingEnabled\": true\n"
      "}\n";
  struct Case {
    const char* name;
    std::function<Result<void>(const ClaudeSettings&)> write;
    std::string after;
  } cases[] = {
      {"gateway connect",
       [](const ClaudeSettings&) { return ClaudeSettings{}.ConfigureProxy("http://127.0.0.1:19090", "sk-deck-1"); },
       "{\n"
       "\t\"permissions\": {\"allow\": [\"Read\"]},\n"
       "\t\"env\": {\n"
       "\t\t\"KEEP\": \"1\",\n"
       "\t\t\"ANTHROPIC_BASE_URL\": \"http://127.0.0.1:19090\",\n"
       "\t\t\"ANTHROPIC_AUTH_TOKEN\": \"sk-deck-1\"\n"
       "\t},\n"
       "\t\"alwaysThinkingEnabled\": true\n"
       "}\n"},
      {"status line",
       [](const ClaudeSettings& s) {
         return s.WriteStatusLine(nlohmann::ordered_json{{"type", "command"}, {"command", "kavra-deck --statusline"}});
       },
       "{\n"
       "\t\"permissions\": {\"allow\": [\"Read\"]},\n"
       "\t\"env\": {\n"
       "\t\t\"KEEP\": \"1\"\n"
       "\t},\n"
       "\t\"alwaysThinkingEnabled\": true,\n"
       "\t\"statusLine\": {\n"
       "\t\t\"command\": \"kavra-deck --statusline\",\n"
       "\t\t\"type\": \"command\"\n"
       "\t}\n"
       "}\n"},
      {"model tiers",
       [](const ClaudeSettings& s) { return s.WriteModelTiers({{"model", "opus"}}); },
       "{\n"
       "\t\"permissions\": {\"allow\": [\"Read\"]},\n"
       "\t\"env\": {\n"
       "\t\t\"KEEP\": \"1\"\n"
       "\t},\n"
       "\t\"alwaysThinkingEnabled\": true,\n"
       "\t\"model\": \"opus\"\n"
       "}\n"},
  };
  const ClaudeSettings s = ClaudeSettings{}.WithSettingsPath(path());
  for (const auto& c : cases) {
    put(before);
    ASSERT_TRUE(c.write(s)) << c.name;
    EXPECT_EQ(read(), c.after) << c.name;
  }
}

TEST_F(ClaudeSettingsTest, ModelTiers) {
  put(R"({"model":"a","env":{"ANTHROPIC_DEFAULT_OPUS_MODEL":"o","ANTHROPIC_SMALL_FAST_MODEL":3,"CLAUDE_CODE_SUBAGENT_MODEL":"s"}})");
  ClaudeSettings s;
  auto tiers = s.ReadModelTiers();
  ASSERT_TRUE(tiers);
  EXPECT_EQ(*tiers, (std::map<std::string, std::string>{
                        {"model", "a"}, {"ANTHROPIC_DEFAULT_OPUS_MODEL", "o"}, {"CLAUDE_CODE_SUBAGENT_MODEL", "s"}}));
  // Only "model": the other eight go, and with them the empty env.
  ASSERT_TRUE(s.WriteModelTiers({{"model", "m"}, {"NOT_A_TIER", "x"}}));
  EXPECT_EQ(read(), "{\"model\":\"m\"}");
  ASSERT_TRUE(s.WriteModelTiers({{"ANTHROPIC_DEFAULT_OPUS_MODEL", ""}}));
  EXPECT_EQ(env("ANTHROPIC_DEFAULT_OPUS_MODEL"), "");
  EXPECT_EQ(cfgedit::GetJSON(read(), {"model"}), std::nullopt);

  put(R"({"env":{"OTHER":"1","ANTHROPIC_DEFAULT_HAIKU_MODEL":"h"}})");
  ASSERT_TRUE(s.WriteModelTiers({}));
  EXPECT_EQ(env("OTHER"), "1");
  EXPECT_EQ(env("ANTHROPIC_DEFAULT_HAIKU_MODEL"), "<absent>");
}

TEST_F(ClaudeSettingsTest, UpdateModelTiersLeavesValuesOfAnotherKindAlone) {
  using Map = std::map<std::string, std::string>;
  const std::string text =
      "{\n  // mine\n  \"model\": 7,\n  \"env\": {\"ANTHROPIC_SMALL_FAST_MODEL\": null, \"OTHER\": \"1\","
      " \"ANTHROPIC_DEFAULT_OPUS_MODEL\": \"o\", \"CLAUDE_CODE_SUBAGENT_MODEL\": \"s\"}\n}\n";
  put(text);
  ClaudeSettings s;
  ClaudeSettings::TierState seen;
  auto wrote = s.UpdateModelTiers([&](const ClaudeSettings::TierState& now) -> Result<std::optional<Map>> {
    seen = now;
    return std::optional<Map>(Map{{"model", "m"}, {"ANTHROPIC_DEFAULT_OPUS_MODEL", "o2"}});
  });
  ASSERT_TRUE(wrote) << wrote.error().message();
  EXPECT_TRUE(*wrote);
  EXPECT_EQ(seen.tiers, (Map{{"ANTHROPIC_DEFAULT_OPUS_MODEL", "o"}, {"CLAUDE_CODE_SUBAGENT_MODEL", "s"}}));
  EXPECT_EQ(seen.foreign, (std::set<std::string>{"model", "ANTHROPIC_SMALL_FAST_MODEL"}));
  // The number and the null stay, the string tier absent from the map goes.
  const std::string after = read();
  EXPECT_NE(after.find("// mine"), std::string::npos);
  EXPECT_EQ(cfgedit::GetJSON(after, {"model"}), "7");
  EXPECT_EQ(cfgedit::GetJSON(after, {"env", "ANTHROPIC_SMALL_FAST_MODEL"}), "null");
  EXPECT_EQ(env("ANTHROPIC_DEFAULT_OPUS_MODEL"), "o2");
  EXPECT_EQ(env("CLAUDE_CODE_SUBAGENT_MODEL"), "<absent>");
  EXPECT_EQ(env("OTHER"), "1");

  // Nothing to change, or a refusal: the file is not touched.
  put(text);
  auto none = s.UpdateModelTiers([](const ClaudeSettings::TierState&) -> Result<std::optional<Map>> {
    return std::optional<Map>{};
  });
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto refused = s.UpdateModelTiers(
      [](const ClaudeSettings::TierState&) -> Result<std::optional<Map>> { return Fail(Error("denied")); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "denied");
  EXPECT_EQ(read(), text);

  // An env that is not an object is the user's: no env key is set or removed, and it stays.
  put(R"({"model":"a","env":"see-profile"})");
  ASSERT_TRUE(s.UpdateModelTiers([&](const ClaudeSettings::TierState& now) -> Result<std::optional<Map>> {
    seen = now;
    return std::optional<Map>(Map{{"model", "b"}, {"ANTHROPIC_DEFAULT_OPUS_MODEL", "o"}});
  }));
  EXPECT_EQ(seen.foreign.size(), 8u);
  EXPECT_EQ(read(), R"({"model":"b","env":"see-profile"})");
}

TEST_F(ClaudeSettingsTest, BrokenFileIsNeverOverwritten) {
  const std::string broken = "{\"env\": {\"A\": }";
  put(broken);
  ClaudeSettings s;
  for (auto r : {s.ConfigureProxy("http://x", "k"), s.ConfigureModel("m"), s.WriteModelTiers({{"model", "m"}}),
                 s.WriteStatusLine(std::nullopt)}) {
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("拒绝覆盖无法解析的配置文件"), std::string::npos) << r.error().message();
  }
  auto read_env = s.ReadGatewayEnv();
  ASSERT_FALSE(read_env);
  EXPECT_NE(read_env.error().message().find("请先修复该文件"), std::string::npos);
  EXPECT_FALSE(s.ReadModelTiers());
  EXPECT_FALSE(s.ReadStatusLine());
  EXPECT_EQ(read(), broken);
}

TEST_F(ClaudeSettingsTest, StatusLineMergeAndRemove) {
  put("{\n  \"statusLine\": {\"type\": \"command\", \"padding\": 0}\n}\n");
  ClaudeSettings s = ClaudeSettings{}.WithSettingsPath(path());
  ASSERT_TRUE(s.WriteStatusLine(nlohmann::ordered_json{{"command", "kavra-deck --statusline"}}));
  auto got = s.ReadStatusLine();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((**got)["padding"], 0);
  EXPECT_EQ((**got)["command"], "kavra-deck --statusline");
  ASSERT_TRUE(s.WriteStatusLine(std::nullopt));
  got = s.ReadStatusLine();
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  auto gw = s.ReadGatewayEnv();
  ASSERT_TRUE(gw);
  EXPECT_EQ(gw->baseURL, "");
}

TEST_F(ClaudeSettingsTest, ConcurrentWritersLoseNothing) {
  put("{}");
  ClaudeSettings s;
  std::thread a([&] {
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(s.ConfigureProxy("http://127.0.0.1:" + std::to_string(1000 + i), "k"));
  });
  std::thread b([&] {
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(WriteJSONSection(path(), {"hooks", "h" + std::to_string(i)}, cfgedit::Encodable(i)));
    }
  });
  a.join();
  b.join();
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(cfgedit::GetJSON(read(), {"hooks", "h" + std::to_string(i)})) << i;
  EXPECT_EQ(env("ANTHROPIC_BASE_URL"), "http://127.0.0.1:1039");
}

}  // namespace
}  // namespace deck::appfiles
