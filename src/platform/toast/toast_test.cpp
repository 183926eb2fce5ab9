#include "platform/toast/toast.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "base/testutil.h"
#include "platform/toast/fake_server_test_util.h"

namespace deck::platform::toast {
namespace {

using fake::FakeServer;

bool HaveSessionBus() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

shell::NotificationCategory OpenCategory() { return {"deck-open", {{"open", "Open Deck", false}}, false, "", ""}; }

TEST(Toaster, DeliversWithIdentityActionsAndAnswersTheButton) {
  if (!HaveSessionBus()) GTEST_SKIP() << "runs under dbus-run-session";
  FakeServer server({"actions", "body", "body-markup"});
  ASSERT_TRUE(server.ok());
  auto t = Toaster::Session();
  t->SetIdentity([] { return Identity{"Deck", "/data/appicon.png"}; });
  ASSERT_TRUE(t->Available());
  ASSERT_TRUE(t->Initialize());
  ASSERT_TRUE(t->RegisterCategory(OpenCategory()));
  std::mutex mu;
  std::condition_variable cv;
  std::vector<shell::NotificationResult> got;
  ASSERT_TRUE(t->OnResponse([&](const shell::NotificationResult& r) {
    std::lock_guard lock(mu);
    got.push_back(r);
    cv.notify_all();
  }));
  shell::NotificationOptions o;
  o.id = "deck-x-1-1";
  o.title = "Title";
  o.body = "a < b & c";
  o.category_id = "deck-open";
  o.data["page"] = "live";
  auto sent = t->Send(o);
  ASSERT_TRUE(sent) << sent.error().message();
  auto notices = server.notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].app, "Deck");
  EXPECT_EQ(notices[0].icon, "file:///data/appicon.png");
  EXPECT_EQ(notices[0].body, "a &lt; b &amp; c");
  EXPECT_EQ(notices[0].actions, (std::vector<std::string>{"default", "", "open", "Open Deck"}));
  server.Invoke(999, "open");  // another program's notice
  server.Invoke(41, "open");
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !got.empty(); }));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].response.action_identifier, "open");
  EXPECT_EQ(got[0].response.user_info.at("page"), "live");
}

TEST(Toaster, NoButtonWithoutActionsAndPlainBody) {
  if (!HaveSessionBus()) GTEST_SKIP() << "runs under dbus-run-session";
  FakeServer server({"body"});
  ASSERT_TRUE(server.ok());
  auto t = Toaster::Session();
  ASSERT_TRUE(t->RegisterCategory(OpenCategory()));
  shell::NotificationOptions o;
  o.title = "T";
  o.body = "a < b";
  o.category_id = "deck-open";
  ASSERT_TRUE(t->Send(o));
  auto notices = server.notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(notices[0].actions.empty());
  EXPECT_EQ(notices[0].body, "a < b");
  EXPECT_EQ(notices[0].icon, "");
}

TEST(Toaster, WithoutASessionBusRecordsAndFailsUnavailable) {
  testutil::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  testutil::ScopedEnv display("DISPLAY", std::nullopt);
  testutil::TempDir dir;
  testutil::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path());
  auto t = Toaster::Session();
  EXPECT_FALSE(t->Available());
  auto init = t->Initialize();
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().message().rfind("unavailable:", 0), 0u) << init.error().message();
  shell::NotificationOptions o;
  o.title = "T";
  auto sent = t->Send(o);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message().rfind("unavailable:", 0), 0u);
  auto calls = t->Recorded();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].method, "Notify");
  EXPECT_EQ(calls[2].detail, "T");
}

}  // namespace
}  // namespace deck::platform::toast
