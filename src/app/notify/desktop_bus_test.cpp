// A desktop notice from the bus to the notification server and back: the web
// shell's context carries the notifier, a fake server of the test's own on a
// private session bus (dbus-run-session) takes the notice, and its
// ActionInvoked comes back as "desktop:notification-open" on /events.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "app/notify/register.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "notify/bus.h"
#include "platform/http/client.h"
#include "platform/shell/web_shell.h"
#include "platform/toast/fake_server_test_util.h"
#include "platform/toast/toast.h"

namespace deck::app {
namespace {

using namespace std::chrono_literals;
using platform::toast::fake::FakeServer;

bool HaveSessionBus() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

// Every file the identity writes lands in the test's folder.
struct Isolated {
  explicit Isolated(const std::string& root)
      : appdata("APPDATA", root + "/appdata"),
        home("HOME", root + "/home"),
        config("XDG_CONFIG_HOME", root + "/config"),
        data("XDG_DATA_HOME", root + "/data") {}
  testutil::ScopedEnv appdata, home, config, data;
};

class DesktopBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.emplace(tmp_.path());
    platform::shell::Options o;
    o.log_warning = [](std::string_view) {};
    o.notification_identity = [] {
      platform::toast::Identity id = platform::toast::DefaultIdentity();
      return platform::shell::NotificationIdentity{id.appName, id.iconPath};
    };
    platform::shell::WebShellConfig cfg;
    cfg.port = 0;
    cfg.token = "sesame";
    cfg.keepalive = 100ms;
    auto made = platform::shell::WebShell::New(o, std::move(cfg));
    ASSERT_TRUE(made) << made.error().message();
    shell_ = std::move(*made);
    ASSERT_TRUE(shell_->Listen());
    ASSERT_TRUE(shell_->Serve());
    InstallToastLabels("en");
  }
  void TearDown() override {
    if (shell_) {
      EXPECT_TRUE(shell_->Stop());
    }
  }

  std::unique_ptr<platform::http::ClientResponse> OpenEvents() {
    platform::http::ClientRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(shell_->Port()) + "/events";
    req.header.Set("Authorization", "Bearer sesame");
    req.timeout = 30s;
    auto resp = client_.Do(req);
    EXPECT_TRUE(resp) << (resp ? "" : resp.error().message());
    return resp ? std::move(*resp) : nullptr;
  }

  std::shared_ptr<notify::Bus> BusWithDesktop() {
    notify::desktop::Config cfg;
    cfg.Enabled = true;
    cfg = cfg.Normalized();
    auto bus = notify::NewBus();
    bus->Register(notify::desktop::New(newDesktopNotifier(shell_->Context()), cfg));
    return bus;
  }

  testutil::TempDir tmp_;
  std::optional<Isolated> env_;
  std::unique_ptr<platform::shell::WebShell> shell_;
  platform::http::Client client_{platform::http::NewCurlTransport()};
};

notify::Event SampleEvent() {
  notify::Event e;
  e.ID = "ev-1";
  e.time = Now();
  e.Kind = "budget_alert";
  e.Severity = "warning";
  e.Title = "Budget at 80%";
  e.Body = "Today's spend passed the warning line";
  e.ThreadID = "thread-7";
  return e;
}

// Reads the stream until `want` shows up or the bound passes.
std::string ReadUntil(platform::http::ClientResponse& r, const std::string& want) {
  std::string seen;
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!Contains(seen, want) && std::chrono::steady_clock::now() < end) {
    auto chunk = r.ReadChunk();
    if (!chunk || !*chunk) break;
    seen += **chunk;
  }
  return seen;
}

TEST_F(DesktopBusTest, NoticeReachesTheServerAndTheClickReachesTheEvents) {
  if (!HaveSessionBus()) GTEST_SKIP() << "runs under dbus-run-session";
  FakeServer server({"actions", "body"});
  ASSERT_TRUE(server.ok());
  auto events = OpenEvents();
  ASSERT_TRUE(events);

  auto bus = BusWithDesktop();
  EXPECT_EQ(bus->Publish(Context(), SampleEvent()), 1);
  auto notices = server.notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].app, "Deck");
  EXPECT_TRUE(HasPrefix(notices[0].icon, "file://")) << notices[0].icon;
  EXPECT_TRUE(HasSuffix(notices[0].icon, ".png")) << notices[0].icon;
  ASSERT_GE(notices[0].actions.size(), 4u);
  EXPECT_EQ(notices[0].actions[0], "default");
  EXPECT_EQ(notices[0].actions[2], "open");

  // The fake numbers its notices from 41.
  server.Invoke(41, "open");
  const std::string name = "event: desktop:notification-open\ndata: ";
  std::string seen = ReadUntil(*events, name);
  auto at = seen.find(name);
  ASSERT_NE(at, std::string::npos) << seen;
  std::string line = seen.substr(at + name.size());
  line = line.substr(0, line.find('\n'));
  auto doc = json::Unmarshal(line);
  ASSERT_TRUE(doc) << line;
  EXPECT_EQ(*doc, (nlohmann::ordered_json{{"action", "open"},
                        {"kind", "budget_alert"},
                        {"page", "gateway"},
                        {"tab", "usage"},
                        {"threadId", "thread-7"}}));
}

TEST_F(DesktopBusTest, WithoutASessionBusDeliveryIsUnavailable) {
  testutil::ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  testutil::ScopedEnv noDisplay("DISPLAY", std::nullopt);
  testutil::ScopedEnv noRuntime("XDG_RUNTIME_DIR", tmp_.path() + "/no-runtime");
  notify::desktop::Config cfg;
  cfg.Enabled = true;
  auto transport = notify::desktop::New(newDesktopNotifier(shell_->Context()), cfg.Normalized());
  auto r = transport->Deliver(Context(), SampleEvent());
  ASSERT_FALSE(r);
  EXPECT_TRUE(HasPrefix(r.error().message(), "unavailable:")) << r.error().message();
}

}  // namespace
}  // namespace deck::app
