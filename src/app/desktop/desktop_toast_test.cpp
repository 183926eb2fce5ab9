// The test toast from the settings to a notification server: the web shell's
// context gives the notifier, a fake server of the test's own on a private
// session bus (dbus-run-session) takes the toast.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/desktop/register.h"
#include "app/notify/register.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "datadir/datadir.h"
#include "platform/shell/web_shell.h"
#include "platform/toast/fake_server_test_util.h"
#include "platform/toast/toast.h"

namespace deck::app {
namespace {

using namespace std::chrono_literals;
using platform::toast::fake::FakeServer;

bool HaveSessionBus() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

class DesktopToastTest : public ::testing::Test {
 protected:
  void SetUp() override {
    appdata_.emplace("APPDATA", tmp_.path() + "/appdata");
    home_.emplace("HOME", tmp_.path() + "/home");
    config_.emplace("XDG_CONFIG_HOME", tmp_.path() + "/config");
    platform::shell::Options o;
    o.log_warning = [](std::string_view) {};
    platform::shell::WebShellConfig cfg;
    cfg.port = 0;
    cfg.token = "sesame";
    cfg.keepalive = 100ms;
    auto made = platform::shell::WebShell::New(o, std::move(cfg));
    ASSERT_TRUE(made) << made.error().message();
    shell_ = std::move(*made);
    ASSERT_TRUE(shell_->Listen());
    ASSERT_TRUE(shell_->Serve());
    InstallToastLabels("zh");
  }
  void TearDown() override {
    if (shell_) {
      EXPECT_TRUE(shell_->Stop());
    }
  }
  void writeNotify(std::string_view desktop) {
    const std::string dir = datadir::AppDataBaseDir();
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/notify.json") << "{\"desktop\": " << desktop << "}";
  }
  // A notifier whose clock stands at 03:00 local time.
  std::shared_ptr<notify::desktop::Notifier> notifierAtThree() {
    auto n = newDesktopNotifier(shell_->Context());
    CivilTime c = Now().Local().Civil();
    c.hour = 3;
    c.minute = 0;
    clock_ = std::make_unique<FakeClock>(Time::FromCivil(c, Now().Local().Offset()));
    n->SetClock(clock_.get());
    return n;
  }

  testutil::TempDir tmp_;
  std::optional<testutil::ScopedEnv> appdata_, home_, config_;
  std::unique_ptr<platform::shell::WebShell> shell_;
  std::unique_ptr<FakeClock> clock_;
};

TEST_F(DesktopToastTest, TheTestToastPassesQuietHoursAndAnEmptyKindsList) {
  if (!HaveSessionBus()) GTEST_SKIP() << "runs under dbus-run-session";
  FakeServer server({"actions", "body"});
  ASSERT_TRUE(server.ok());
  writeNotify(R"({"enabled": true, "kinds": [], "quietFrom": "02:00", "quietTo": "04:00", "kindsRev": 4})");
  auto n = notifierAtThree();
  auto r = testDesktopNotificationWith(n);
  ASSERT_TRUE(r) << r.error().message();
  auto notices = server.notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(n->GetStatus().SentCount, 1);
}

TEST_F(DesktopToastTest, ToastsOffShowNothing) {
  if (!HaveSessionBus()) GTEST_SKIP() << "runs under dbus-run-session";
  FakeServer server({"actions", "body"});
  ASSERT_TRUE(server.ok());
  writeNotify(R"({"enabled": false})");
  auto r = testDesktopNotificationWith(notifierAtThree());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "desktop-off: 系统通知还没开启,请先打开「在系统通知中心提醒我」");
  EXPECT_TRUE(server.notices().empty());
}

TEST_F(DesktopToastTest, WithoutASessionBusTheToastIsUnavailable) {
  testutil::ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  testutil::ScopedEnv noDisplay("DISPLAY", std::nullopt);
  testutil::ScopedEnv noRuntime("XDG_RUNTIME_DIR", tmp_.path() + "/no-runtime");
  writeNotify(R"({"enabled": true})");
  auto r = testDesktopNotificationWith(newDesktopNotifier(shell_->Context()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(HasPrefix(r.error().message(), "unavailable: 系统通知当前不可用")) << r.error().message();
}

}  // namespace
}  // namespace deck::app
