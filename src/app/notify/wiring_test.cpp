#include "app/notify/wiring.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "app/notify/register.h"
#include "notify/wire/fake_server_test_util.h"

namespace deck::app {
namespace {

namespace fs = std::filesystem;
using notify::store::AppConfig;

class NotifyWiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(notifyDataDir());
    stopNotifySubsystem();
  }
  void TearDown() override { stopNotifySubsystem(); }
  std::string fileText() {
    std::ifstream in(notifyDataDir() + "/notify.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> names() {
    auto bus = currentNotifyBus();
    return bus ? bus->TransportNames() : std::vector<std::string>{};
  }
};

TEST_F(NotifyWiringTest, NothingConfiguredMeansNoBus) {
  ASSERT_TRUE(SaveNotifyConfig(notify::store::DefaultAppConfig()));
  EXPECT_EQ(currentNotifyBus(), nullptr);
  EXPECT_EQ(TestNotify().error().message(), "notify 子系统未启用 — 请先在设置中开启并填写至少一个渠道的凭证");
  EXPECT_TRUE(GetRecentNotifications().empty());
}

TEST_F(NotifyWiringTest, SlackOnlyTestsAndRecords) {
  notify::wire::FakeServer hook;
  AppConfig c = notify::store::DefaultAppConfig();
  c.Enabled = true;
  c.Slack.WebhookURL = hook.base() + "services/SLACKSECRET";
  // Written by hand: saving would ask for https.
  ASSERT_TRUE(notify::store::Save(notifyDataDir(), c));
  {
    std::lock_guard lock(notifyMu());
    rebuildNotifyLocked(nullptr, *notify::store::Load(notifyDataDir()));
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"routine-trigger", "slack"}));
  EXPECT_EQ(userNotifyTransports(*currentNotifyBus()), std::vector<std::string>{"slack"});
  ASSERT_TRUE(TestNotify()) << TestNotify().error().message();
  auto recent = GetRecentNotifications();
  ASSERT_FALSE(recent.empty());
  EXPECT_EQ(recent.back().Kind, "test");
  EXPECT_EQ(recent.back().Title, "Deck 测试通知");

  // Two tests at once each get their own answer.
  auto a = std::async(std::launch::async, [] { return TestNotify(); });
  auto b = std::async(std::launch::async, [] { return TestNotify(); });
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());

  hook.replyWith(404, "no_service");
  EXPECT_EQ(TestNotify().error().message(), "slack webhook returned HTTP 404");

  // The page sees the webhook masked; sending the marker back keeps it.
  AppConfig shown = GetNotifyConfig();
  EXPECT_EQ(shown.Slack.WebhookURL, notify::store::kKeepMarker);
  shown.Enabled = false;
  ASSERT_TRUE(SaveNotifyConfig(shown));
  EXPECT_EQ(notify::store::Load(notifyDataDir())->Slack.WebhookURL, c.Slack.WebhookURL);
  EXPECT_EQ(currentNotifyBus(), nullptr);
  EXPECT_EQ(fileText().find("SLACKSECRET"), std::string::npos);
}

TEST_F(NotifyWiringTest, ValidationOnlyWhenEnabled) {
  AppConfig c = notify::store::DefaultAppConfig();
  c.Enabled = true;
  c.Telegram.BotToken = "1:tok";
  EXPECT_EQ(SaveNotifyConfig(c).error().message(), "Telegram Chat ID 必填");
  EXPECT_FALSE(fs::exists(notifyDataDir() + "/notify.json"));
  c.Enabled = false;
  ASSERT_TRUE(SaveNotifyConfig(c));
  EXPECT_EQ(notify::store::Load(notifyDataDir())->Telegram.BotToken, "1:tok");
  EXPECT_EQ(currentNotifyBus(), nullptr);
  c.Enabled = true;
  c.Telegram = {};
  c.Slack.WebhookURL = "http://hooks.example/x";
  EXPECT_EQ(SaveNotifyConfig(c).error().message(), "Slack Webhook URL 必须是 https://");
}

TEST_F(NotifyWiringTest, PageSaveKeepsDesktopSection) {
  AppConfig stored = notify::store::DefaultAppConfig();
  stored.Desktop.Enabled = false;
  stored.Desktop.QuietFrom = "22:00";
  stored.Desktop.QuietTo = "07:00";
  ASSERT_TRUE(notify::store::Save(notifyDataDir(), stored));
  bind::BindingTable table;
  ASSERT_TRUE(RegisterNotifyBindings(table));
  auto page = bind::Json::parse(R"({"enabled":false,"feishu":{"webhookUrl":""},"telegram":{"botToken":"","chatId":""},
      "slack":{"webhookUrl":""},"rules":{"stuckAfterSec":90,"stuckEscalateSec":300,"idleAfterSec":300,
      "notifyStuck":false,"notifyDone":true}})");
  auto r = table.Call("SaveNotifyConfig", bind::Json::array({page}));
  ASSERT_TRUE(r) << r.error().message();
  auto back = notify::store::Load(notifyDataDir());
  EXPECT_EQ(back->Desktop.QuietFrom, "22:00");
  EXPECT_EQ(back->Rules.StuckAfterSec, 90);
  EXPECT_FALSE(back->Rules.NotifyStuck);
  auto got = table.Call("GetNotifyConfig", bind::Json::array());
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["rules"]["stuckAfterSec"], 90);
  EXPECT_EQ((*got)["desktop"]["quietTo"], "07:00");
}

TEST_F(NotifyWiringTest, ApprovalPollerStartsAndStops) {
  notify::wire::FakeServer api;
  api.replyWith(200, R"({"ok":true,"result":[]})");
  AppConfig c = notify::store::DefaultAppConfig();
  c.Enabled = true;
  c.Telegram = {"1:tok", "42", api.base(), true};
  {
    std::lock_guard lock(notifyMu());
    rebuildNotifyLocked(nullptr, c);
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"routine-trigger", "telegram"}));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto polls = [&] {
    std::lock_guard lock(api.mu);
    return api.paths.size();
  };
  while (polls() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_GE(polls(), 2u);
  stopNotifySubsystem();
  EXPECT_EQ(currentNotifyBus(), nullptr);
}

}  // namespace
}  // namespace deck::app
