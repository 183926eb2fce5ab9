#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "base/strings.h"
#include "provimport/test_helpers.h"

namespace deck::provimport {
namespace {

using ::testing::HasSubstr;
using testing::MakeEnv;
using testing::WriteText;

TEST(CheckBase, CleansOrNamesTheProblem) {
  const Env env = MakeEnv("/nohome", {}, {"19090", "", "19091"});
  struct Case {
    std::string in;
    std::string url;
    std::string problem;
  };
  const Case cases[] = {
      {"api.example.com/v1/", "https://api.example.com/v1", ""},
      {"  HTTPS://API.Example.COM/V1/Chat// ", "https://api.example.com/V1/Chat", ""},
      {"https://api.example.com/a%2Fb", "https://api.example.com/a%2Fb", ""},
      {"http://localhost:8080/v1", "http://localhost:8080/v1", ""},
      {"http://box.localhost", "http://box.localhost", ""},
      {"http://10.0.0.5:1234", "http://10.0.0.5:1234", ""},
      {"http://[::1]:8000", "http://[::1]:8000", ""},
      {"http://127.0.0.1/v1", "http://127.0.0.1/v1", ""},  // no explicit port: not the gateway
      {"", "", "没有 base URL"},
      {"https://api.example.com/a b", "", "base URL 含有空白或控制字符"},
      {"https://api.example.com/\x01", "", "base URL 含有空白或控制字符"},
      {"https://" + std::string(4100, 'a') + ".com", "", "base URL 含有空白或控制字符"},
      {"https:///v1", "", "base URL 格式不对"},
      {"ftp://files.example.com", "", "base URL 必须以 http:// 或 https:// 开头"},
      {"https://me:pw@api.example.com", "", "base URL 里带了用户名或密码,Deck 不导入这种地址"},
      {"https://me@api.example.com", "", "base URL 里带了用户名或密码,Deck 不导入这种地址"},
      {"https://api.example.com/v1?key=1", "", "base URL 里带了查询参数或 # 片段,可能夹带凭据,Deck 不导入"},
      {"https://api.example.com/v1#x", "", "base URL 里带了查询参数或 # 片段,可能夹带凭据,Deck 不导入"},
      {"http://intranet:8080", "", "base URL 的主机名不像一个可访问的地址"},
      {"http://127.0.0.1:19090", "", "它指向 Deck 自己的本机网关,导入会形成回环"},
      {"http://LOCALHOST:19091/v1", "", "它指向 Deck 自己的本机网关,导入会形成回环"},
      {"http://[::1]:19090", "", "它指向 Deck 自己的本机网关,导入会形成回环"},
      {"http://x.localhost:19090", "", "它指向 Deck 自己的本机网关,导入会形成回环"},
  };
  for (const Case& c : cases) {
    BaseCheck got = checkBase(env, c.in);
    EXPECT_EQ(got.url, c.url) << c.in;
    EXPECT_EQ(got.problem, c.problem) << c.in;
  }
}

Found provider(std::string key, std::string chat = "", std::string messages = "") {
  Found f;
  f.from = "test";
  f.name = "P";
  f.key = std::move(key);
  f.chatURL = std::move(chat);
  f.messagesURL = std::move(messages);
  return f;
}

TEST(ReadOutAdd, KeyRulesAndTheKeyNeverInASkip) {
  const Env env = MakeEnv("/nohome");
  struct Case {
    std::string key;
    std::string reasonPart;  // empty: accepted
  };
  const Case cases[] = {
      {"sk-good", ""},
      {std::string(4096, 'k'), ""},
      {std::string(4097, 'k'), "key 过长"},
      {"sk-with space", "key 含有空白或控制字符"},
      {"sk-line\nfeed", "key 含有空白或控制字符"},
      {"sk-nbsp\u00a0x", "key 含有空白或控制字符"},
      {"", "没有 API key"},
      {"sk-ant-oat01-abcdef", "订阅账号的登录令牌"},
  };
  for (const Case& c : cases) {
    readOut out;
    out.add(env, "msgcfg", provider(c.key, "https://api.example.com"));
    if (c.reasonPart.empty()) {
      ASSERT_EQ(out.entries.size(), 1u) << c.key.substr(0, 20);
      EXPECT_TRUE(out.skipped.empty());
    } else {
      ASSERT_EQ(out.skipped.size(), 1u) << c.key.substr(0, 20);
      EXPECT_THAT(out.skipped[0].Reason, HasSubstr(c.reasonPart));
      if (!c.key.empty()) {
        EXPECT_THAT(out.skipped[0].Reason, ::testing::Not(HasSubstr(c.key)));
      }
      EXPECT_TRUE(out.entries.empty());
    }
  }
}

TEST(ReadOutAdd, OneBadURLDropsTheWholeProviderAndNamesFallBack) {
  const Env env = MakeEnv("/nohome");
  readOut out;
  out.add(env, "x", provider("sk-1", "https://api.example.com/v1", "http://127.0.0.1:19090"));
  EXPECT_TRUE(out.entries.empty());
  ASSERT_EQ(out.skipped.size(), 1u);
  EXPECT_EQ(out.skipped[0].Reason, "它指向 Deck 自己的本机网关,导入会形成回环。");

  Found noName = provider("sk-1", "https://a.example.com");
  noName.name = " \x07 ";
  noName.models = {"m1"};
  out.add(env, "x", noName);
  ASSERT_EQ(out.entries.size(), 1u);
  EXPECT_EQ(out.entries[0].name, "test");
  EXPECT_EQ(out.entries[0].source, "x");

  Found noURL = provider("sk-1");
  noURL.name = std::string(100, 'n');
  out.add(env, "x", noURL);
  ASSERT_EQ(out.skipped.size(), 2u);
  EXPECT_EQ(out.skipped[1].Name, std::string(80, 'n'));
  EXPECT_THAT(out.skipped[1].Reason, HasSubstr("没有 base URL"));
}

TEST(ReadOutAdd, StopsAtFiveHundredEntriesWithoutSkipRecords) {
  const Env env = MakeEnv("/nohome");
  readOut out;
  for (int i = 0; i < 250; ++i) {
    Found f = provider("sk-1", "https://a" + std::to_string(i) + ".example.com",
                       "https://m" + std::to_string(i) + ".example.com");
    out.add(env, "x", f);
  }
  EXPECT_EQ(out.entries.size(), 500u);
  EXPECT_FALSE(out.overflow);
  out.add(env, "x", provider(""));  // would be a skip below the limit
  EXPECT_TRUE(out.overflow);
  EXPECT_EQ(out.entries.size(), 500u);
  EXPECT_TRUE(out.skipped.empty());
}

TEST(Helpers, ClampDedupAndFirst) {
  EXPECT_EQ(clampName("  a\x01" "b\u0085c  "), "abc");
  EXPECT_EQ(clampName(std::string(90, 'x') + "\xe4\xb8\xad"), std::string(80, 'x'));
  std::string cjk;
  for (int i = 0; i < 81; ++i) cjk += "中";
  EXPECT_EQ(RuneCount(clampName(cjk)), 80u);
  EXPECT_EQ(dedupStrings({" a ", "", "b", "a", std::string(4097, 'z'), "c"}, 0),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(dedupStrings({"a", "b", "c"}, 2), (std::vector<std::string>{"a", "b"}));
  nlohmann::json obj = {{"a", 5}, {"b", "  "}, {"c", " v "}};
  EXPECT_EQ(firstString(obj, {"a", "b", "c"}), "v");
  EXPECT_EQ(firstNonEmpty({" ", "", " x"}), "x");
}

TEST(ParseTOML, LinesTablesQuotesAndComments) {
  TomlDoc d = parseTOML(
      "model = \"gpt-5\" # the default\n"
      "# a comment\n"
      "model_provider = relay  # trailing\n"
      "[model_providers.relay]\n"
      "\"name\" = 'Relay \"One\"'\n"
      "base_url = \"https://r.example.com/v1\"\n"
      "[[profiles]]\n"
      "x = 1\n"
      "[model_providers.relay]\n"
      "base_url = \"https://replaced.example.com\"\n"
      "no equals sign\n");
  EXPECT_EQ(d.top["model"], "gpt-5");
  EXPECT_EQ(d.top["model_provider"], "relay");
  EXPECT_EQ(d.tables["model_providers.relay"].size(), 1u);  // a later header replaces the table
  EXPECT_EQ(d.tables["model_providers.relay"]["base_url"], "https://replaced.example.com");
  EXPECT_EQ(d.tables["profiles"]["x"], "1");

  EXPECT_EQ(providerTableID("model_providers.relay"), "relay");
  EXPECT_EQ(providerTableID("model_providers.\"a.b\""), "a.b");
  EXPECT_EQ(providerTableID("model_providers.relay.http_headers"), std::nullopt);
  EXPECT_EQ(providerTableID("model_providers.\"\""), std::nullopt);
  EXPECT_EQ(providerTableID("model_providers."), std::nullopt);
  EXPECT_EQ(providerTableID("profiles"), std::nullopt);
}

class HomeTest : public ::testing::Test {
 protected:
  std::string home() const { return tmp_.path(); }
  testutil::TempDir tmp_{"provimport-home"};
};

TEST_F(HomeTest, QuarnSettingsWinOverClaudeCodeAndDefaultToTheOfficialAPI) {
  Env env = MakeEnv(home());
  ReadResult none = readMsgSettings(env);
  EXPECT_FALSE(none.found);
  EXPECT_EQ(none.path, home() + "/.quarn/settings.json");

  WriteText(home() + "/.claude/settings.json",
            R"({"env":{"ANTHROPIC_BASE_URL":"https://claude.example.com","ANTHROPIC_API_KEY":"sk-claude"}})");
  ReadResult claude = readMsgSettings(env);
  ASSERT_TRUE(claude.found);
  ASSERT_EQ(claude.out.entries.size(), 1u);
  EXPECT_EQ(claude.out.entries[0].baseURL, "https://claude.example.com");

  WriteText(home() + "/.quarn/settings.json",
            "\xEF\xBB\xBF" R"({"env":{"ANTHROPIC_AUTH_TOKEN":"sk-quarn","ANTHROPIC_MODEL":"m1",
               "ANTHROPIC_DEFAULT_HAIKU_MODEL":" m2 ","ANTHROPIC_SMALL_FAST_MODEL":""}})");
  ReadResult quarn = readMsgSettings(env);
  EXPECT_EQ(quarn.path, home() + "/.quarn/settings.json");
  ASSERT_EQ(quarn.out.entries.size(), 1u);
  const entry& e = quarn.out.entries[0];
  EXPECT_EQ(e.proto, Protocol::kMessages);
  EXPECT_EQ(e.baseURL, "https://api.anthropic.com");
  EXPECT_EQ(e.name, "api.anthropic.com");
  EXPECT_EQ(e.from, "settings.json");
  EXPECT_EQ(e.key, "sk-quarn");
  EXPECT_EQ(e.models, (std::vector<std::string>{"m1", "m2"}));

  // The variable moves the folder only when it is an absolute path.
  WriteText(home() + "/elsewhere/settings.json", R"({"env":{"ANTHROPIC_API_KEY":"sk-else"}})");
  EXPECT_EQ(readMsgSettings(MakeEnv(home(), {{"QUARN_CONFIG_DIR", home() + "/elsewhere"}})).out.entries[0].key,
            "sk-else");
  EXPECT_EQ(readMsgSettings(MakeEnv(home(), {{"QUARN_CONFIG_DIR", "elsewhere"}})).out.entries[0].key, "sk-quarn");

  WriteText(home() + "/.quarn/settings.json", "[1,2]");
  ReadResult bad = readMsgSettings(env);
  ASSERT_TRUE(bad.err);
  EXPECT_THAT(bad.err->message(), HasSubstr("读取 settings.json 失败(" + home() + "/.quarn/settings.json):不是有效的 JSON("));
}

TEST_F(HomeTest, OversizedSettingsFileFailsTheSource) {
  WriteText(home() + "/.quarn/settings.json", std::string((8 << 20) + 1, ' '));
  ReadResult r = readMsgSettings(MakeEnv(home()));
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err->message(), HasSubstr("文件超过 8 MB,不是预期的配置文件"));
  EXPECT_TRUE(r.out.entries.empty());
}

TEST_F(HomeTest, CodexProvidersWithHeadersEnvKeysAndWireAPI) {
  WriteText(home() + "/.codex/config.toml", R"(model = "gpt-5-codex"
model_provider = "zeta"

[model_providers.zeta]
name = "Zeta"  # shown in the picker
base_url = "https://zeta.example.com/v1/"
wire_api = "chat"
experimental_bearer_token = "sk-zeta"

[model_providers.zeta.http_headers]
"X-Org" = "team-1"

[model_providers.alpha]
base_url = "https://alpha.example.com/v1"
wire_api = "Chat"
experimental_bearer_token = "sk-alpha"

[model_providers.envy]
base_url = "https://envy.example.com"
env_key = "ENVY_API_KEY"

[model_providers.digit]
base_url = "https://digit.example.com"
env_key = "9LIVES"
)");
  Env env = MakeEnv(home(), {{"ENVY_API_KEY", "sk-from-env"}});
  ReadResult r = readRespConfig(env);
  ASSERT_TRUE(r.found);
  EXPECT_FALSE(r.err);
  ASSERT_EQ(r.out.entries.size(), 2u);
  // Sorted by id: alpha, digit, envy, zeta.
  EXPECT_EQ(r.out.entries[0].name, "alpha");
  EXPECT_EQ(r.out.entries[0].proto, Protocol::kResponses);  // "Chat" is not "chat"
  EXPECT_TRUE(r.out.entries[0].models.empty());
  EXPECT_EQ(r.out.entries[1].name, "Zeta");
  EXPECT_EQ(r.out.entries[1].proto, Protocol::kChat);
  EXPECT_EQ(r.out.entries[1].baseURL, "https://zeta.example.com/v1");
  EXPECT_EQ(r.out.entries[1].models, (std::vector<std::string>{"gpt-5-codex"}));
  EXPECT_EQ(r.out.entries[1].headers, (std::map<std::string, std::string>{{"X-Org", "team-1"}}));
  ASSERT_EQ(r.out.skipped.size(), 2u);
  EXPECT_EQ(r.out.skipped[0].Name, "digit");
  EXPECT_THAT(r.out.skipped[0].Reason, HasSubstr("它的 key 放在某个环境变量里"));
  EXPECT_EQ(r.out.skipped[1].Name, "envy");
  EXPECT_THAT(r.out.skipped[1].Reason, HasSubstr("它的 key 放在环境变量 ENVY_API_KEY里,Deck 不读取环境变量中的密钥"));
  for (const auto& e : r.out.entries) EXPECT_NE(e.key, "sk-from-env");
}

TEST(SafeRead, AThrowingReaderBecomesTheSourceError) {
  ReadResult r = safeRead([](const Env&) -> ReadResult { throw std::runtime_error("boom"); }, MakeEnv("/x"));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "读取来源时遇到无法处理的内容(boom)。可忽略该来源,手动添加供应商");
  EXPECT_FALSE(r.found);
  EXPECT_TRUE(r.path.empty());
}

TEST(Gateway, PointsAtGatewayURL) {
  Env env = MakeEnv("/x", {}, {"19090", "28000"});
  EXPECT_TRUE(env.PointsAtGatewayURL("http://127.0.0.1:28000/v1"));
  EXPECT_TRUE(env.PointsAtGatewayURL("http://localhost:19090"));
  EXPECT_FALSE(env.PointsAtGatewayURL("http://localhost"));
  EXPECT_FALSE(env.PointsAtGatewayURL("http://192.168.1.2:19090"));
  EXPECT_FALSE(env.PointsAtGatewayURL("http://[bad"));
}

}  // namespace
}  // namespace deck::provimport
