#include "platform/power/power.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "base/testutil.h"
#include "platform/glib_loop.h"

namespace deck::platform::power {
namespace {

// A private message bus (dbus-daemon) with a stand-in for logind's Inhibit:
// it answers with the write end of a pipe and keeps the read end, so the
// test sees whether the lock is still held.
class FakeLogind {
 public:
  explicit FakeLogind(bool own_name = true) : own_(own_name) {
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) return;
    const std::string conf = dir_.path() + "/bus.conf";
    FILE* f = std::fopen(conf.c_str(), "w");
    std::fprintf(f,
                 "<busconfig><type>session</type><listen>unix:path=%s/bus</listen>"
                 "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>",
                 dir_.path().c_str());
    std::fclose(f);
    const std::string cmd = "dbus-daemon --nofork --config-file=" + conf + " --print-pid=1";
    bus_ = ::popen(cmd.c_str(), "r");
    if (!bus_) return;
    char pid[32] = {};
    if (!std::fgets(pid, sizeof pid, bus_)) return;
    pid_ = std::stoi(pid);
    address_ = "unix:path=" + dir_.path() + "/bus";
    serve_ = std::thread([this] { serve(); });
    // Wait, with a bound, until the stand-in owns its name.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return owned_ || failed_; });
  }
  ~FakeLogind() {
    if (loop_) {
      platform::QuitLoopFromInside(loop_);
    }
    if (serve_.joinable()) serve_.join();
    for (int fd : reads_) ::close(fd);
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    if (bus_) ::pclose(bus_);
  }
  bool ready() {
    std::lock_guard lock(mu_);
    return owned_;
  }
  const std::string& address() const { return address_; }
  // Read ends of the handed-out locks, and the arguments of each call.
  std::vector<int> reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }
  std::vector<std::vector<std::string>> args() {
    std::lock_guard lock(mu_);
    return args_;
  }
  // True when every writer of this lock has closed it (polled with a bound).
  static bool Released(int read_fd) {
    for (int i = 0; i < 200; ++i) {
      pollfd p{read_fd, POLLIN, 100};
      if (::poll(&p, 1, 100) > 0 && (p.revents & POLLHUP)) return true;
    }
    return false;
  }
  static bool StillHeld(int read_fd) {
    pollfd p{read_fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

 private:
  void serve() {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    loop_ = g_main_loop_new(ctx, FALSE);
    GError* err = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!c) {
      fail();
    } else {
      static const char* xml =
          "<node><interface name='org.freedesktop.login1.Manager'><method name='Inhibit'>"
          "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
          "<arg type='s' direction='in'/><arg type='h' direction='out'/></method></interface></node>";
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
      static const GDBusInterfaceVTable vt = {&FakeLogind::Call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(c, "/org/freedesktop/login1", info->interfaces[0], &vt, this, nullptr,
                                        nullptr);
      GVariant* r = nullptr;
      if (own_) {
        r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 4u),
                                        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
      }
      if (r || !own_) {
        if (r) g_variant_unref(r);
        {
          std::lock_guard lock(mu_);
          owned_ = true;
        }
        cv_.notify_all();
        g_main_loop_run(loop_);
      } else {
        fail();
      }
      g_dbus_node_info_unref(info);
      g_object_unref(c);
    }
    if (err) g_error_free(err);
    g_main_context_pop_thread_default(ctx);
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx);
  }
  void fail() {
    {
      std::lock_guard lock(mu_);
      failed_ = true;
    }
    cv_.notify_all();
  }
  static void Call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                   GDBusMethodInvocation* inv, gpointer self_ptr) {
    auto* self = static_cast<FakeLogind*>(self_ptr);
    const char *what, *who, *why, *mode;
    g_variant_get(params, "(&s&s&s&s)", &what, &who, &why, &mode);
    int p[2];
    if (::pipe(p) != 0) return;
    {
      std::lock_guard lock(self->mu_);
      self->args_.push_back({what, who, why, mode});
      self->reads_.push_back(p[0]);
    }
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&p[1], 1);
    g_dbus_method_invocation_return_value_with_unix_fd_list(inv, g_variant_new("(h)", 0), fds);
    g_object_unref(fds);
  }

  bool own_;
  testutil::TempDir dir_{"power"};
  FILE* bus_ = nullptr;
  int pid_ = -1;
  std::string address_;
  std::thread serve_;
  GMainLoop* loop_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool owned_ = false, failed_ = false;
  std::vector<int> reads_;
  std::vector<std::vector<std::string>> args_;
};

TEST(Inhibitor, HoldsOneLockWhileOnAndReleasesItWhenOff) {
  FakeLogind logind;
  if (!logind.ready()) GTEST_SKIP() << "no dbus-daemon for a private bus";
  auto inh = Inhibitor::New(logind.address());
  ASSERT_TRUE(inh->Supported());
  ASSERT_TRUE(inh->Set(true, "assist"));
  ASSERT_TRUE(inh->Set(true, "assist"));  // renewal keeps the one lock
  ASSERT_EQ(logind.reads().size(), 1u);
  EXPECT_EQ(logind.args()[0], (std::vector<std::string>{"sleep:idle", "Kavra Deck", "assist", "block"}));
  int held = logind.reads()[0];
  EXPECT_TRUE(FakeLogind::StillHeld(held));
  EXPECT_TRUE(inh->Holding());
  ASSERT_TRUE(inh->Set(false, ""));
  EXPECT_TRUE(FakeLogind::Released(held));
  EXPECT_FALSE(inh->Holding());
  ASSERT_TRUE(inh->Set(true, "routine"));
  EXPECT_EQ(logind.reads().size(), 2u);
}

TEST(Inhibitor, ALostLockIsTakenAgainOnRenewal) {
  FakeLogind logind;
  if (!logind.ready()) GTEST_SKIP() << "no dbus-daemon for a private bus";
  auto inh = Inhibitor::New(logind.address());
  ASSERT_TRUE(inh->Set(true, "assist"));
  // logind letting go of the lock closes its end of the pipe.
  ::close(logind.reads()[0]);
  EXPECT_FALSE(inh->Holding());
  ASSERT_TRUE(inh->Set(true, "assist"));
  EXPECT_EQ(logind.reads().size(), 2u);
  EXPECT_TRUE(FakeLogind::StillHeld(logind.reads()[1]));
}

TEST(Inhibitor, UnsupportedWithoutLogindOrBus) {
  FakeLogind bare(false);  // a bus where nobody is login1
  testutil::TempDir empty("power-nobus");
  std::vector<std::string> addrs = {"unix:path=" + empty.path() + "/none"};
  if (bare.ready()) addrs.push_back(bare.address());
  for (const auto& addr : addrs) {
    auto inh = Inhibitor::New(addr);
    EXPECT_FALSE(inh->Supported()) << addr;
    auto r = inh->Set(true, "assist");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "keep-awake: systemd-logind is not available on the system bus");
    EXPECT_FALSE(inh->Holding());
    EXPECT_TRUE(inh->Set(false, ""));
  }
}

}  // namespace
}  // namespace deck::platform::power
