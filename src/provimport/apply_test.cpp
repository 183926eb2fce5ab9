#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "provimport/test_helpers.h"

namespace deck::provimport {
namespace {

using ::testing::HasSubstr;
using testing::FakeCustom;
using testing::FakeRelay;
using testing::MakeEnv;
using testing::WriteText;

entry E(std::string from, Protocol proto, std::string url, std::string key, std::vector<std::string> models = {},
        std::map<std::string, std::string> headers = {}) {
  return entry{"src", std::move(from), "Name", proto, std::move(url), std::move(key), std::move(models),
               std::move(headers)};
}

group G(std::vector<std::string> keys, std::string url = "https://api.example.com/v1",
        Protocol proto = Protocol::kChat) {
  std::vector<entry> es;
  for (const auto& k : keys) es.push_back(E("Codex", proto, url, k));
  if (es.empty()) es.push_back(E("Codex", proto, url, ""));
  return groupEntries(es).front();
}

TEST(Grouping, ByProtocolAndURLIgnoringCase) {
  std::vector<entry> es = {
      E("A", Protocol::kChat, "https://api.example.com/v1", "k1", {"m1", "m2"}),
      E("B", Protocol::kChat, "https://API.example.com/v1", "k2", {"m2", "m3"}, {{"X-A", "1"}}),
      E("B", Protocol::kChat, "https://api.example.com/v1", "k1"),
      E("A", Protocol::kMessages, "https://api.example.com/v1", "k1"),
  };
  auto groups = groupEntries(es);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].keys.size(), 2u);
  EXPECT_EQ(groups[0].keys[1].from, "B");
  EXPECT_EQ(groups[0].froms, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(groups[0].models, (std::vector<std::string>{"m1", "m2", "m3"}));
  EXPECT_EQ(groups[0].headers.size(), 1u);
  EXPECT_EQ(groups[0].id, groupID(Protocol::kChat, "https://api.example.com/v1"));
  EXPECT_THAT(groups[0].id, ::testing::MatchesRegex("pi-[0-9a-f]{12}"));
  EXPECT_NE(groups[0].id, groups[1].id);

  std::vector<entry> many;
  for (int i = 0; i < 25; ++i) many.push_back(E("A", Protocol::kChat, "https://x.example.com", "k" + std::to_string(i)));
  group g = groupEntries(many).front();
  EXPECT_EQ(g.keys.size(), 20u);
  EXPECT_TRUE(g.keysOver);
  EXPECT_THAT(candidateOf(g, {}).Warning, HasSubstr("key 超过 20 个,只取了前 20 个"));
}

TEST(Candidate, MasksKeysAndComparesWithTheTargets) {
  EXPECT_EQ(maskKey(""), "");
  EXPECT_EQ(maskKey("abcdefgh"), "a****");
  EXPECT_EQ(maskKey("abcdefghi"), "abc…hi");
  EXPECT_EQ(maskKey("abcdefghijklmnop"), "abc…op");
  EXPECT_EQ(maskKey("sk-abcdefghijklmnopq"), "sk-a…nopq");
  EXPECT_EQ(maskKey("密钥密钥密钥密钥密钥"), "密钥密…密钥");

  group g = G({"sk-one-1234567890", "sk-two-1234567890"});
  std::vector<existing> held = {{"custom", "c1", "Other", "https://elsewhere.example.com", {}},
                                {"relay", "r1", "Mine", "https://api.example.com/v1", {"sk-one-1234567890"}}};
  Candidate c = candidateOf(g, held);
  EXPECT_EQ(c.Status, "merge");
  EXPECT_EQ(c.Existing, "Mine");
  EXPECT_EQ(c.NewKeys, 1);
  EXPECT_EQ(c.Keys[0].Masked, "sk-o…7890");
  EXPECT_EQ(c.Keys[0].From, "Codex");

  held[1].keys.push_back("sk-two-1234567890");
  c = candidateOf(g, held);
  EXPECT_EQ(c.Status, "same");
  EXPECT_EQ(c.NewKeys, 0);

  held[1].url = "https://other.example.com";
  held[1].name = "name";  // same name as the group, ignoring case, at another address
  c = candidateOf(g, held);
  EXPECT_EQ(c.Status, "new");
  EXPECT_EQ(c.NewKeys, 2);
  EXPECT_EQ(c.Warning, "Deck 里已有同名的条目(地址不同),导入后请注意区分");
}

TEST(Candidate, PlainHTTPWarningOnlyForPublicHosts) {
  struct Case {
    std::string url;
    bool warns;
  };
  const Case cases[] = {{"http://192.168.1.20:8080/v1", false}, {"http://printer.local/v1", false},
                        {"http://10.1.2.3", false},            {"http://[fd00::1]:80", false},
                        {"http://api.example.com/v1", true},   {"http://8.8.8.8", true},
                        {"https://api.example.com", false}};
  for (const Case& c : cases) {
    std::string w = candidateOf(G({"k"}, c.url), {}).Warning;
    EXPECT_EQ(Contains(w, "地址是明文 http,key 会明文传输"), c.warns) << c.url;
  }
}

TEST(Candidate, ResponsesEndpointsWarnThatChannelsSpeakChat) {
  EXPECT_THAT(candidateOf(G({"k"}, "https://r.example.com/v1", Protocol::kResponses), {}).Warning,
              HasSubstr("Responses 协议"));
  EXPECT_EQ(candidateOf(G({"k"}, "https://r.example.com/v1", Protocol::kMessages), {}).Warning, "");
}

class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    newRelayIDSource = [this]() -> deck::Result<std::string> { return "relay-" + std::to_string(++ids_); };
  }
  void TearDown() override { newRelayIDSource = nullptr; }
  ItemResult Apply(const group& g, std::string target, std::string name = "") {
    return applyOne(g, g.id, target, name, &relay_, &custom_);
  }
  FakeRelay relay_;
  FakeCustom custom_;
  int ids_ = 0;
};

TEST_F(ApplyTest, NewChannelsCarryTheUpstreamProtocolOfTheirEndpoint) {
  ItemResult chat = Apply(G({"k1", "k2"}), "relay");
  EXPECT_EQ(chat.Action, "added");
  EXPECT_EQ(chat.TargetID, "relay-1");
  EXPECT_EQ(chat.AddedKeys, 2);
  EXPECT_EQ(chat.Message, "已新建渠道「Name」,含 2 个 key");
  ASSERT_EQ(relay_.channels.size(), 1u);
  const RelayChannel& c = relay_.channels[0];
  EXPECT_EQ(c.Kind, "custom");
  EXPECT_EQ(c.URL, "https://api.example.com/v1");
  EXPECT_EQ(c.APIKey, "k1");
  EXPECT_EQ(c.ExtraKeys, (std::vector<std::string>{"k2"}));
  EXPECT_EQ(c.Description, "从 Codex 导入 · 主机 api.example.com");
  EXPECT_EQ(c.UpstreamProtocol, "");

  ItemResult msgs = Apply(G({"k1"}, "https://m.example.com", Protocol::kMessages), "relay");
  EXPECT_EQ(msgs.Action, "added");
  EXPECT_EQ(relay_.channels[1].UpstreamProtocol, "anthropic");

  ItemResult resp = Apply(G({"k1"}, "https://r.example.com", Protocol::kResponses), "relay");
  EXPECT_EQ(resp.Action, "added");
  EXPECT_EQ(relay_.channels[2].UpstreamProtocol, "");
  EXPECT_THAT(resp.Message, HasSubstr("Responses 协议"));
}

TEST_F(ApplyTest, MergeIntoAChannelFillsABlankPrimaryKey) {
  relay_.channels.push_back(RelayChannel{"relay-x", "Held", "custom", "https://api.example.com/v1/", " ", {"k1"},
                                         "mine", "anthropic"});
  ItemResult r = Apply(G({"k1", "k2", "k3"}), "relay");
  EXPECT_EQ(r.Action, "merged");
  EXPECT_EQ(r.Name, "Held");
  EXPECT_EQ(r.TargetID, "relay-x");
  EXPECT_EQ(r.AddedKeys, 2);
  EXPECT_EQ(r.Message, "已并入现有渠道「Held」,新增 2 个备用 key");
  const RelayChannel& c = relay_.channels[0];
  EXPECT_EQ(c.APIKey, "k2");
  EXPECT_EQ(c.ExtraKeys, (std::vector<std::string>{"k1", "k3"}));
  EXPECT_EQ(c.Description, "mine");
  EXPECT_EQ(c.UpstreamProtocol, "anthropic");

  ItemResult again = Apply(G({"k1", "k2"}), "relay");
  EXPECT_EQ(again.Action, "skipped");
  EXPECT_EQ(again.Message, "这个渠道里已经有这些 key,无需导入");
  EXPECT_EQ(again.TargetID, "relay-x");
}

TEST_F(ApplyTest, ChannelFailuresAreItems) {
  EXPECT_THAT(Apply(G({}), "relay").Message, HasSubstr("没有可用的 key,渠道不能无 key 导入"));
  relay_.failSave = true;
  ItemResult save = Apply(G({"k"}), "relay");
  EXPECT_EQ(save.Action, "failed");
  EXPECT_EQ(save.Message, "保存渠道失败:disk full。来源文件未被改动,可稍后重试");
  ItemResult nostore = applyOne(G({"k"}), "id", "relay", "", nullptr, &custom_);
  EXPECT_EQ(nostore.Message, "渠道存储还没有初始化,请重启 Deck 后再试");
  EXPECT_EQ(Apply(G({"k"}), "elsewhere").Message, "未知的导入目标 \"elsewhere\",请选「渠道」或「自定义供应商」");
}

TEST_F(ApplyTest, HeadersAreDroppedByChannelsAndFilteredByCustomProviders) {
  group g = groupEntries({E("Codex", Protocol::kChat, "https://h.example.com", "k1", {"m"},
                            {{"Authorization", "Bearer x"}, {"X-Api-Key", "y"}, {"X-Org", "team"}})})
                .front();
  ItemResult relay = Apply(g, "relay");
  EXPECT_EQ(relay.Message,
            "已新建渠道「Name」,含 1 个 key(该条目的自定义请求头渠道无法保存,未导入;如必需请改用「自定义供应商」)");

  ItemResult custom = Apply(g, "custom");
  EXPECT_EQ(custom.Action, "added");
  ASSERT_EQ(custom_.providers.size(), 1u);
  EXPECT_EQ(custom_.providers[0].Headers, (std::map<std::string, std::string>{{"X-Org", "team"}}));
  EXPECT_EQ(custom_.providers[0].DefaultModels, (std::vector<std::string>{"m"}));
  EXPECT_EQ(custom.Message,
            "已新建自定义供应商「Name」(key 已加密保存)。请求头 Authorization、X-Api-Key 看起来是凭据,Deck "
            "不把它明文落盘,没有导入;如必需,请把凭据作为 key 填写");
}

TEST_F(ApplyTest, CustomProvidersHoldOneKey) {
  ItemResult r = Apply(G({"k1", "k2", "k3"}), "custom");
  EXPECT_EQ(r.Action, "added");
  EXPECT_EQ(r.AddedKeys, 1);
  EXPECT_EQ(r.TargetID, "custom-1");
  EXPECT_EQ(r.Message,
            "已新建自定义供应商「Name」(key 已加密保存)。它只能存一个 key,另外 2 个没有导入;想保留全部请改用「渠道」");
  EXPECT_EQ(custom_.providers[0].APIKey, "k1");

  EXPECT_EQ(Apply(G({"k3", "k1"}), "custom").Message, "自定义供应商里已有这个地址和 key,无需导入");
  ItemResult other = Apply(G({"k9"}), "custom");
  EXPECT_EQ(other.Action, "failed");
  EXPECT_EQ(other.TargetID, "custom-1");
  EXPECT_EQ(Apply(G({}), "custom").Message, "自定义供应商里已有这个地址,无需导入");

  ItemResult keyless = Apply(G({}, "https://nokey.example.com"), "custom");
  EXPECT_EQ(keyless.AddedKeys, 0);
  EXPECT_EQ(keyless.Message, "已新建自定义供应商「Name」,还没有 key,请在「自定义供应商」里补上");
}

TEST_F(ApplyTest, TypedNamesAreCheckedAndCut) {
  ItemResult bad = Apply(G({"k"}), "relay", "a<b");
  EXPECT_EQ(bad.Action, "failed");
  EXPECT_EQ(bad.Name, "Name");
  EXPECT_EQ(bad.Message, "名称含有不允许的字符。请在预览里改个名称再导入");
  EXPECT_EQ(Apply(G({"k"}), "relay", "bad\xff").Message, "名称含有不允许的字符。请在预览里改个名称再导入");
  ItemResult cut = Apply(G({"k"}), "relay", std::string(100, 'n'));
  EXPECT_EQ(cut.Name, std::string(80, 'n'));
  EXPECT_EQ(relay_.channels.back().Name, std::string(80, 'n'));
}

class ImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteText(home() + "/.cc-switch/config.json", R"({"claude": {"providers": {"p": {"name": "Shared relay",
      "settingsConfig": {"env": {"ANTHROPIC_BASE_URL": "https://relay.example.com/", "ANTHROPIC_AUTH_TOKEN": "sk-switch-key-0001"}}}}}})");
    WriteText(home() + "/.quarn/settings.json",
              R"({"env": {"ANTHROPIC_BASE_URL": "https://RELAY.example.com", "ANTHROPIC_API_KEY": "sk-quarn-key-0002"}})");
  }
  std::string home() const { return tmp_.path(); }
  testutil::TempDir tmp_{"provimport-import"};
  FakeRelay relay_;
  FakeCustom custom_;
};

TEST_F(ImportTest, OneURLFromTwoSourcesIsOneCandidate) {
  Preview p = Scan(MakeEnv(home()), &relay_, &custom_);
  ASSERT_EQ(p.Sources.size(), 3u);
  EXPECT_EQ(p.Sources[0].ID, "ccswitch");
  EXPECT_EQ(p.Sources[0].Entries, 1);
  EXPECT_EQ(p.Sources[1].Name, "Quarn");
  EXPECT_FALSE(p.Sources[2].Found);
  ASSERT_EQ(p.Candidates.size(), 1u);
  const Candidate& c = p.Candidates[0];
  EXPECT_EQ(c.From, (std::vector<std::string>{"Claude Code", "settings.json"}));
  ASSERT_EQ(c.Keys.size(), 2u);
  EXPECT_EQ(c.Keys[0].From, "Claude Code");
  EXPECT_EQ(c.Keys[1].From, "settings.json");
  EXPECT_EQ(c.Name, "Shared relay");
  EXPECT_EQ(c.ProtocolName, "messages");
  EXPECT_EQ(c.Host, "relay.example.com");
  EXPECT_EQ(c.Status, "new");
}

TEST_F(ImportTest, BatchLimitsDuplicatesAndVanishedGroups) {
  const Env env = MakeEnv(home());
  auto empty = Import(env, {}, &relay_, &custom_);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "没有勾选任何条目。请先在预览里勾选要导入的供应商");
  const std::string id = Scan(env, &relay_, &custom_).Candidates[0].ID;
  auto tooMany = Import(env, std::vector<Pick>(201, Pick{id, "relay", ""}), &relay_, &custom_);
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().message(), "一次最多导入 200 条,请分批勾选");
  EXPECT_EQ(relay_.saves, 0);

  auto r = Import(env,
                  {Pick{id, "relay", "bad<name"}, Pick{id, "relay", "Good"}, Pick{id, "custom", ""},
                   Pick{"pi-000000000000", "", ""}},
                  &relay_, &custom_);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Items.size(), 4u);
  EXPECT_EQ(r->Items[0].Action, "failed");
  EXPECT_EQ(r->Items[1].Action, "added");  // a failed pick may be retried in the same batch
  EXPECT_EQ(r->Items[1].ID, id);
  EXPECT_EQ(r->Items[2].Action, "skipped");
  EXPECT_EQ(r->Items[2].Message, "这一条在本次勾选里出现了不止一次,已忽略重复项");
  EXPECT_EQ(r->Items[3].Action, "failed");
  EXPECT_THAT(r->Items[3].Message, HasSubstr("来源里已经找不到这一条"));
  EXPECT_EQ(r->Added, 1);
  EXPECT_EQ(r->Failed, 2);
  EXPECT_EQ(r->Merged, 0);
  ASSERT_EQ(relay_.channels.size(), 1u);
  EXPECT_EQ(relay_.channels[0].Name, "Good");
  EXPECT_EQ(relay_.channels[0].UpstreamProtocol, "anthropic");
  EXPECT_EQ(relay_.channels[0].Keys(), (std::vector<std::string>{"sk-switch-key-0001", "sk-quarn-key-0002"}));
  EXPECT_EQ(relay_.channels[0].Description, "从 Claude Code、settings.json 导入 · 主机 relay.example.com");

  // Seen from the next scan the channel holds everything.
  EXPECT_EQ(Scan(env, &relay_, &custom_).Candidates[0].Status, "same");
  // A channel list that cannot be read counts as empty in a scan.
  relay_.failList = true;
  EXPECT_EQ(Scan(env, &relay_, &custom_).Candidates[0].Status, "new");
}

TEST_F(ImportTest, TheBuiltInHostedChannelIsNeverMatched) {
  relay_.channels.push_back(RelayChannel{"kavra", "Hosted", "kavra", "https://relay.example.com", "sk-x", {}, "", ""});
  Candidate c = Scan(MakeEnv(home()), &relay_, &custom_).Candidates[0];
  EXPECT_EQ(c.Status, "new");
  EXPECT_EQ(c.Existing, "");
}

TEST(Link, LoopGuardAndImport) {
  FakeRelay relay;
  FakeCustom custom;
  const Env env = MakeEnv("/x", {}, {"19090", "28000"});
  LinkProvider l{"Acme", "https://acme.example.com/v1", "", "https://acme.example.com/anthropic", "chat", "sk-acme",
                 "m1, m2,m1"};
  EXPECT_TRUE(CheckLinkNotLoopback(env, l));
  LinkProvider loop = l;
  loop.AnthropicURL = "http://127.0.0.1:28000";
  auto refused = CheckLinkNotLoopback(env, loop);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "这条链接指向 Deck 自己的本机网关(http://127.0.0.1:28000),导入会让请求绕回自己。请向发链接的人要一个指向真实服务商的链接");

  LinkProvider keyless = l;
  keyless.APIKey = " ";
  auto noKey = ImportLink(&relay, &custom, "", "", keyless);
  ASSERT_FALSE(noKey);
  EXPECT_THAT(noKey.error().message(), HasSubstr("这条链接里没有 key"));
  auto keylessCustom = ImportLink(&relay, &custom, "custom", "", keyless);
  ASSERT_TRUE(keylessCustom);
  EXPECT_THAT(keylessCustom->Items[0].Message, HasSubstr("还没有 key"));

  auto r = ImportLink(&relay, &custom, "relay", " Typed ", l);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Items.size(), 2u);
  EXPECT_EQ(r->Items[0].Name, "Typed");
  EXPECT_EQ(r->Items[1].Name, "Typed · Messages");
  EXPECT_EQ(r->Added, 2);
  EXPECT_EQ(relay.channels[1].UpstreamProtocol, "anthropic");
  EXPECT_EQ(relay.channels[0].Description, "从 供应商链接 导入 · 主机 acme.example.com");

  auto again = ImportLink(&relay, &custom, "relay", "", l);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Items[0].Action, "skipped");
  l.APIKey = "sk-acme-2";
  auto merged = ImportLink(&relay, &custom, "relay", "", l);
  EXPECT_EQ(merged->Merged, 2);

  LinkProvider twice{"Dup", "https://dup.example.com", "https://dup.example.com", "", "chat", "k", ""};
  EXPECT_EQ(ImportLink(&relay, &custom, "relay", "", twice)->Items.size(), 1u);
  auto oneCustom = ImportLink(&relay, &custom, "custom", "", l);
  ASSERT_EQ(oneCustom->Items.size(), 1u);
  EXPECT_EQ(custom.providers.back().DefaultModels, (std::vector<std::string>{"m1", "m2"}));
}

}  // namespace
}  // namespace deck::provimport
