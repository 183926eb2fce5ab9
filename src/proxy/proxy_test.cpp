#include "proxy/proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/testutil.h"
#include "secretbox/secretbox.h"

namespace deck::proxy {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class ProxyManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    UseUser("alice");
  }
  void TearDown() override { restore_.reset(); }

  void UseUser(const std::string& user) {
    restore_.reset();
    restore_ = std::make_unique<EnvLookupRestore>(SetEnvLookupForTest(EnvFromMap({
        {"HOME", tmp_.path() + "/" + user},
        {"XDG_DATA_HOME", tmp_.path() + "/" + user + "/share"},
        {"APPDATA", tmp_.path() + "/roaming"},
    })));
  }

  std::string Path() const { return tmp_.path() + "/roaming/kavra-deck/configs/proxy.json"; }
  std::string Text() const { return ReadFile(Path()).value_or(""); }

  std::unique_ptr<ProxyManager> Open(ProxyManagerOptions opts = {}) {
    if (!opts.clock) opts.clock = &clock_;
    if (!opts.warn) opts.warn = [this](std::string_view line) { stderr_.emplace_back(line); };
    auto m = NewProxyManager(std::move(opts));
    EXPECT_TRUE(m) << m.error().message();
    return m ? std::move(*m) : nullptr;
  }

  testutil::TempDir tmp_{"proxy-settings"};
  FakeClock clock_{Time::FromUnix(1760000000)};
  std::vector<std::string> stderr_;
  std::unique_ptr<EnvLookupRestore> restore_;
};

TEST_F(ProxyManagerTest, NoFileGivesEmptySettingsAndWritesNothing) {
  auto m = Open();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->configPath(), Path());
  EXPECT_EQ(m->GetSettings(), ProxySettings{});
  EXPECT_THAT(m->LoadWarnings(), IsEmpty());
  EXPECT_THAT(stderr_, IsEmpty());
  EXPECT_FALSE(Exists(ParentDir(Path())));
}

TEST_F(ProxyManagerTest, SecretsAreSealedOnDiskAndPlainInMemory) {
  auto m = Open();
  ASSERT_TRUE(m);
  ProxySettings s;
  s.APIEndpoint = "https://api.example.com";
  s.APIKey = "sk-key";
  s.UserToken = "tok-user";
  s.TenantSlug = "acme";
  s.ToolModels = {{"codex", "gpt-5"}};
  s.UpstreamProxy = netproxy::Settings{true, "http://user:pw@127.0.0.1:7890", "localhost", ""};
  ASSERT_TRUE(m->SaveSettings(s));
  EXPECT_EQ(m->GetSettings(), s);

  const std::string raw = Text();
  for (const char* secret : {"sk-key", "tok-user", "user:pw"}) EXPECT_EQ(raw.find(secret), std::string::npos) << secret;
  const Json file = Json::parse(raw);
  std::vector<std::string> keys;
  for (auto it = file.begin(); it != file.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("apiEndpoint", "apiKey", "tenantSlug", "userToken", "toolModels", "upstreamProxy"));
  EXPECT_THAT(file["apiKey"].get<std::string>(), StartsWith("sbx1:"));
  EXPECT_THAT(file["upstreamProxy"]["url"].get<std::string>(), StartsWith("sbx1:"));
  EXPECT_EQ(file["upstreamProxy"]["noProxy"], "localhost");
  struct stat st{};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = Open();
  EXPECT_EQ(again->GetSettings(), s);
  EXPECT_THAT(stderr_, IsEmpty());
}

TEST_F(ProxyManagerTest, EmptyOptionalValuesAreLeftOut) {
  auto m = Open();
  ProxySettings s;
  s.APIEndpoint = "https://api.example.com";
  ASSERT_TRUE(m->SaveSettings(s));
  EXPECT_EQ(Text(), "{\n  \"apiEndpoint\": \"https://api.example.com\",\n  \"apiKey\": \"\"\n}");
}

TEST_F(ProxyManagerTest, PlainValuesFromOlderFilesLoadAndAreSealedAtOnce) {
  ASSERT_TRUE(atomicfile::WriteFile(Path(), R"({"apiEndpoint":"https://e","apiKey":"sk-plain","model":"m"})", 0600));
  auto m = Open();
  EXPECT_EQ(m->GetSettings().APIKey, "sk-plain");
  EXPECT_THAT(stderr_, IsEmpty());
  // Loading alone seals what an older version kept in clear.
  EXPECT_EQ(Text().find("sk-plain"), std::string::npos);
  EXPECT_EQ(secretbox::Open(Json::parse(Text())["apiKey"].get<std::string>()).value_or(""), "sk-plain");
  EXPECT_EQ(Json::parse(Text())["model"], "m");
  EXPECT_EQ(Open()->GetSettings().APIKey, "sk-plain");
  ASSERT_TRUE(m->UpdateSettings([](ProxySettings& s) {
    s.Model = "m2";
    return true;
  }));
  EXPECT_EQ(Text().find("sk-plain"), std::string::npos);
  EXPECT_EQ(secretbox::Open(Json::parse(Text())["apiKey"].get<std::string>()).value_or(""), "sk-plain");
}

TEST_F(ProxyManagerTest, AValueSealedByAnotherUserIsClearedWithOneWarningLine) {
  UseUser("bob");
  {
    auto m = Open();
    ProxySettings s;
    s.APIKey = "sk-bob";
    s.UserToken = "tok-bob";
    ASSERT_TRUE(m->SaveSettings(s));
  }
  UseUser("alice");
  // Only the token is foreign: the key is rewritten as plain text, as an older version kept it.
  Json file = Json::parse(Text());
  file["apiKey"] = "sk-plain";
  ASSERT_TRUE(atomicfile::WriteFile(Path(), file.dump(), 0600));
  auto m = Open();
  EXPECT_EQ(m->GetSettings().APIKey, "sk-plain");
  EXPECT_EQ(m->GetSettings().UserToken, "");
  EXPECT_THAT(stderr_, ElementsAre("warning: failed to decrypt proxy user token, clearing: "
                                   "Key not valid for use in specified state.\n"));
}

TEST_F(ProxyManagerTest, ADamagedFileIsSetAsideAndNotSilentlyReplaced) {
  const std::string damaged = "{\"apiEndpoint\": \"https://e\", \"apiKey\": ";
  ASSERT_TRUE(atomicfile::WriteFile(Path(), damaged, 0600));
  auto m = Open();
  EXPECT_EQ(m->GetSettings(), ProxySettings{});
  EXPECT_THAT(stderr_, IsEmpty());
  ASSERT_EQ(m->LoadWarnings().size(), 1u);
  EXPECT_THAT(m->LoadWarnings()[0], HasSubstr("已损坏"));
  auto copies = atomicfile::CorruptBackups(Path());
  ASSERT_TRUE(copies);
  ASSERT_EQ(copies->size(), 1u);
  EXPECT_THAT((*copies)[0], HasSubstr("proxy.json.corrupt-"));
  EXPECT_THAT(m->LoadWarnings()[0], HasSubstr((*copies)[0]));
  EXPECT_EQ(ReadFile((*copies)[0]).value_or(""), damaged);
  EXPECT_EQ(Text(), damaged);  // the file itself stays until a save

  ProxySettings fresh;
  fresh.APIEndpoint = "https://new";
  ASSERT_TRUE(m->SaveSettings(fresh));
  EXPECT_EQ(ReadFile((*copies)[0]).value_or(""), damaged);

  // A wrong value type is as damaged as a syntax error.
  ASSERT_TRUE(atomicfile::WriteFile(Path(), R"({"apiEndpoint": 7})", 0600));
  auto typed = Open();
  EXPECT_EQ(typed->GetSettings(), ProxySettings{});
  EXPECT_EQ(atomicfile::CorruptBackups(Path())->size(), 2u);
}

TEST_F(ProxyManagerTest, AFailedSaveLeavesTheCurrentSettingsAlone) {
  auto m = Open();
  ProxySettings first;
  first.APIEndpoint = "https://first";
  ASSERT_TRUE(m->SaveSettings(first));
  auto previous = atomicfile::SetWriteHookForTest([](std::string_view) -> Result<void> { return Fail("disk full"); });
  ProxySettings second;
  second.APIEndpoint = "https://second";
  auto r = m->SaveSettings(second);
  auto r2 = m->UpdateSettings([](ProxySettings& s) {
    s.Model = "x";
    return true;
  });
  atomicfile::SetWriteHookForTest(previous);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("failed to write proxy settings: "));
  ASSERT_FALSE(r2);
  EXPECT_EQ(m->GetSettings(), first);
  EXPECT_EQ(Json::parse(Text())["apiEndpoint"], "https://first");

  ProxyManagerOptions failing;
  failing.seal = [](std::string_view) -> Result<std::string> { return Fail("no key"); };
  auto sealing = Open(failing);
  ProxySettings with_key;
  with_key.APIKey = "k";
  EXPECT_EQ(sealing->SaveSettings(with_key).error().message(), "failed to seal api key: no key");
  with_key.APIKey.clear();
  with_key.UserToken = "t";
  EXPECT_EQ(sealing->SaveSettings(with_key).error().message(), "failed to seal user token: no key");
  with_key.UserToken.clear();
  with_key.UpstreamProxy = netproxy::Settings{true, "http://p:1", "", ""};
  EXPECT_EQ(sealing->SaveSettings(with_key).error().message(), "failed to seal upstream proxy url: no key");
  EXPECT_EQ(sealing->GetSettings(), first);
}

TEST_F(ProxyManagerTest, AnUpdateThatChangesNothingWritesNothing) {
  auto m = Open();
  ASSERT_TRUE(m->UpdateSettings([](ProxySettings& s) {
    s.APIEndpoint = "https://ignored";
    return false;
  }));
  EXPECT_FALSE(Exists(Path()));
  EXPECT_EQ(m->GetSettings().APIEndpoint, "");
}

TEST(ProxySettingsTest, ModelAndKeyForTools) {
  ProxySettings s;
  s.Model = "default";
  s.ToolModels = {{"codex", "gpt-5"}, {"gemini", ""}};
  EXPECT_EQ(s.ModelForTool("codex"), "gpt-5");
  EXPECT_EQ(s.ModelForTool("gemini"), "default");
  EXPECT_EQ(s.ModelForTool("claude"), "default");
  s.UserToken = "tok";
  EXPECT_EQ(s.BuildToolAPIKey(), "tok");
  s.APIKey = "key";
  EXPECT_EQ(s.BuildToolAPIKey(), "key");
}

TEST(ProxySettingsTest, TheJSONFormReadsNamesInAnyCase) {
  auto s = ProxySettingsFromJSON(Json::parse(R"({"APIEndpoint":"https://e","apikey":"k","ToolModels":{"a":"b"},
    "upstreamproxy":{"Enabled":true,"URL":"socks5://h:1"},"extra":1})"));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->APIEndpoint, "https://e");
  EXPECT_EQ(s->APIKey, "k");
  EXPECT_EQ(s->ToolModels.at("a"), "b");
  ASSERT_TRUE(s->UpstreamProxy);
  EXPECT_TRUE(s->UpstreamProxy->enabled);
  EXPECT_EQ(s->UpstreamProxy->url, "socks5://h:1");
  auto back = ProxySettingsFromJSON(ProxySettingsToJSON(*s));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *s);
  EXPECT_FALSE(ProxySettingsFromJSON(Json::parse(R"({"upstreamProxy":{"enabled":"yes"}})")));
}

}  // namespace
}  // namespace deck::proxy
