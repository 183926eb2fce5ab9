#include "notify/store/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "base/files.h"
#include "base/testutil.h"
#include "secretbox/secretbox.h"

namespace deck::notify::store {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.emplace(SetEnvLookupForTest(EnvFromMap({{"HOME", tmp_.path()}, {"XDG_DATA_HOME", tmp_.path() + "/data"}})));
    dir_ = tmp_.path() + "/app";
  }
  std::string file() const { return dir_ + "/notify.json"; }
  std::string text() const {
    std::ifstream in(file());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void write(const std::string& s) {
    fs::create_directories(dir_);
    std::ofstream(file()) << s;
  }
  AppConfig filled() {
    AppConfig c = DefaultAppConfig();
    c.Enabled = true;
    c.Telegram = {"123:TOKEN", "42", "http://127.0.0.1:9", true};
    c.Feishu = {"https://open.feishu.cn/hook/FEISHU-ID", "FEISHU-SECRET"};
    c.Slack = {"https://hooks.slack.com/services/SLACK-ID"};
    return c;
  }
  testutil::TempDir tmp_;
  std::optional<EnvLookupRestore> env_;
  std::string dir_;
};

TEST_F(StoreTest, MissingFileGivesDefaults) {
  auto c = Load(dir_);
  ASSERT_TRUE(c.has_value());
  EXPECT_FALSE(c->Enabled);
  EXPECT_FALSE(c->Desktop.Enabled);
  EXPECT_EQ(c->Rules.StuckAfterSec, 60);
  EXPECT_TRUE(c->Rules.NotifyDone);
}

TEST_F(StoreTest, SavedFileIsSealedOrderedPrivateAndReadsBack) {
  ASSERT_TRUE(Save(dir_, filled()).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  std::string t = text();
  for (const char* secret : {"TOKEN", "FEISHU-ID", "FEISHU-SECRET", "SLACK-ID"}) {
    EXPECT_EQ(t.find(secret), std::string::npos) << secret;
  }
  Json j = Json::parse(t);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "feishu", "telegram", "slack", "desktop", "rules"}));
  EXPECT_TRUE(secretbox::IsSealed(j["telegram"]["botToken"].get<std::string>()));
  EXPECT_EQ(j["telegram"]["chatId"], "42");
  EXPECT_EQ(j["telegram"]["enableApproval"], true);
  EXPECT_EQ(t.find("\n  \"feishu\": {\n    \"webhookUrl\""), t.find("\n  \"feishu\""));
  auto back = Load(dir_);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Telegram.BotToken, "123:TOKEN");
  EXPECT_EQ(back->Feishu.Secret, "FEISHU-SECRET");
  EXPECT_EQ(back->Slack.WebhookURL, "https://hooks.slack.com/services/SLACK-ID");
  EXPECT_FALSE(fs::exists(file() + ".tmp"));
}

TEST_F(StoreTest, OptionalKeysLeftOut) {
  ASSERT_TRUE(Save(dir_, DefaultAppConfig()).has_value());
  Json j = Json::parse(text());
  EXPECT_FALSE(j["feishu"].contains("secret"));
  EXPECT_FALSE(j["telegram"].contains("apiBaseUrl"));
  EXPECT_FALSE(j["telegram"].contains("enableApproval"));
}

TEST_F(StoreTest, PlainOlderValuesAndRuleDefaults) {
  write(R"({"enabled":true,"telegram":{"botToken":"plain:tok","chatId":"1"},
            "rules":{"stuckAfterSec":0,"idleAfterSec":-5}})");
  auto c = Load(dir_);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Telegram.BotToken, "plain:tok");
  EXPECT_EQ(c->Rules.StuckAfterSec, 60);
  EXPECT_EQ(c->Rules.IdleAfterSec, -5);
  EXPECT_TRUE(c->Rules.NotifyStuck);  // absent means on
  EXPECT_TRUE(c->Rules.NotifyDone);
  auto rc = c->Rules.ToRulesConfig();
  EXPECT_EQ(rc.StuckAfter, std::chrono::seconds(60));
  EXPECT_EQ(rc.IdleAfter, std::chrono::seconds(300));
  ASSERT_TRUE(Save(dir_, *c).has_value());
  EXPECT_EQ(text().find("plain:tok"), std::string::npos);
}

TEST_F(StoreTest, UnopenableCredentialIsCleared) {
  write(R"({"slack":{"webhookUrl":"sbx1:AAAA"}})");
  auto c = Load(dir_);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Slack.WebhookURL, "");
}

TEST_F(StoreTest, DamagedFileKeptAsideBeforeSave) {
  write("{ not json");
  auto c = Load(dir_);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message().rfind("corrupt notify config: ", 0), 0u);
  write(R"({"enabled":"yes"})");
  EXPECT_FALSE(Load(dir_).has_value());
  write("{ not json");
  ASSERT_TRUE(Save(dir_, DefaultAppConfig()).has_value());
  int aside = 0;
  for (auto& e : fs::directory_iterator(dir_)) {
    std::string name = e.path().filename().string();
    if (name.rfind("notify.json.corrupt-", 0) == 0) {
      ++aside;
      std::ifstream in(e.path());
      std::stringstream ss;
      ss << in.rdbuf();
      EXPECT_EQ(ss.str(), "{ not json");
    }
  }
  EXPECT_EQ(aside, 1);
  EXPECT_TRUE(Load(dir_).has_value());
}

TEST_F(StoreTest, MaskAndKeep) {
  AppConfig stored = filled();
  AppConfig m = Masked(stored);
  EXPECT_EQ(m.Telegram.BotToken, kKeepMarker);
  EXPECT_EQ(m.Feishu.WebhookURL, kKeepMarker);
  EXPECT_EQ(m.Feishu.Secret, kKeepMarker);
  EXPECT_EQ(m.Slack.WebhookURL, kKeepMarker);
  EXPECT_EQ(m.Telegram.ChatID, "42");
  EXPECT_EQ(Masked(DefaultAppConfig()).Slack.WebhookURL, "");
  m.Slack.WebhookURL = "https://hooks.slack.com/services/NEW";
  m.Feishu.Secret = "";
  AppConfig back = Unmasked(m, stored);
  EXPECT_EQ(back.Telegram.BotToken, "123:TOKEN");
  EXPECT_EQ(back.Feishu.WebhookURL, stored.Feishu.WebhookURL);
  EXPECT_EQ(back.Feishu.Secret, "");
  EXPECT_EQ(back.Slack.WebhookURL, "https://hooks.slack.com/services/NEW");
}

}  // namespace
}  // namespace deck::notify::store
