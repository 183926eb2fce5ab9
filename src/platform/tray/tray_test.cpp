/*
 * Exercises the recorder with no back-end, the reason Open gives when a display or bus is lacking,
 * and the indicator library against a StatusNotifier watcher living in the test process. Run
 * blocks its caller, so the tests that use it give it a thread, build the menu in on_ready and
 * raise an atomic flag; the test thread polls that flag before it reads the JSON record. TempDir
 * and Env undo their changes on destruction, so declaration order decides what outlives what. The
 * indicator test needs a session bus that starts without a watcher, as it checks that case first.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/testutil.h"
#include "platform/tray/tray.h"

namespace deck::platform::tray {
namespace {

namespace fs = std::filesystem;

// Checks f on the calling thread about every 5 ms for up to 60 seconds. The condition is tested
// before the clock, so one that already holds returns at once and one that turns true during the
// last sleep still counts.
template <class F>
bool PollUntil(F f) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A file that cannot be opened reads as empty text, which the JSON parser then rejects by
// throwing.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Bytes 62 to 1085 hold (1086 - 62) / 4 = 256 pixels, each stored blue, green, red, alpha. The
// rest stays zero, the fields of the icon headers included.
std::string SolidIco(uint8_t r, uint8_t g, uint8_t b) {
  std::string ico(1150, '\0');
  for (size_t at = 62; at < 1086; at += 4) {
    ico[at] = static_cast<char>(b);
    ico[at + 1] = static_cast<char>(g);
    ico[at + 2] = static_cast<char>(r);
    ico[at + 3] = static_cast<char>(0xff);
  }
  return ico;
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name into its argument, so the template has to be a writable
    // array; the result points into it and is copied into path_ before the array goes.
    char tmpl[] = "/tmp/tray-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(Recorder, RunsWithoutIndicatorAndWritesTheState) {
  // Declared before the recorder, so the folder is removed after the recorder that writes into it
  // is gone.
  TempDir dir;
  fs::path rec = dir.path() / "tray.json";
  Recorder r(nullptr, "unsupported: no display", rec.string());
  EXPECT_FALSE(r.Supported());
  std::atomic<bool> exited{false};
  std::atomic<int> clicks{0};
  // Also publishes the plain ids below: the loop thread stores them before setting this flag, and
  // the test thread reads them only after seeing it.
  std::atomic<bool> built{false};
  ItemID show = 0, relay = 0, sub = 0;
  std::thread loop([&] {
    r.Run(
        [&] {
          r.SetIcon(SolidIco(149, 165, 166));
          r.SetTooltip("[○] Kavra Deck | Gateway stopped");
          show = r.AddMenuItem("Show Window", "Show the main window");
          r.OnClick(show, [&] { ++clicks; });
          r.AddSeparator();
          relay = r.AddMenuItem("Switch Relay →", "tip");
          sub = r.AddSubMenuItem(relay, "(no endpoints configured)", "");
          r.Disable(sub);
          r.Hide(relay);
          built = true;
        },
        [&] { exited = true; });
  });
  // The whole menu first: the state file is read below.
  ASSERT_TRUE(PollUntil([&] { return built.load(); }));
  r.SetTitle(show, "Show");
  EXPECT_TRUE(r.Click(show));
  EXPECT_FALSE(r.Click(relay));  // no callback
  // Read without waiting, so Click must have run the callback before it returned.
  EXPECT_EQ(clicks, 1);
  // No item has id 999, so nothing is added and the result is 0, the id that stands for no item.
  EXPECT_EQ(r.AddSubMenuItem(999, "orphan", ""), 0);

  // No polling here either: a change has to be in the file by the time its call returns.
  auto j = nlohmann::json::parse(ReadFile(rec));
  EXPECT_EQ(j["supported"], false);
  EXPECT_EQ(j["reason"], "unsupported: no display");
  EXPECT_EQ(j["icon"], nlohmann::json::array({149, 165, 166}));
  EXPECT_EQ(j["tooltip"], "[○] Kavra Deck | Gateway stopped");
  // Three top-level entries: the first item, the separator and the relay item. The sub-item sits
  // under its parent, and the orphan must not show up here.
  ASSERT_EQ(j["items"].size(), 3u);
  EXPECT_EQ(j["items"][0]["title"], "Show");
  EXPECT_EQ(j["items"][0]["tooltip"], "Show the main window");
  EXPECT_EQ(j["items"][1]["separator"], true);
  EXPECT_EQ(j["items"][2]["hidden"], true);
  EXPECT_EQ(j["items"][2]["children"][0]["disabled"], true);
  EXPECT_EQ(j["items"][2]["children"][0]["title"], "(no endpoints configured)");
  EXPECT_FALSE(fs::exists(rec.string() + ".tmp"));

  EXPECT_FALSE(exited);
  r.Quit();
  r.Quit();  // twice is harmless
  loop.join();
  EXPECT_TRUE(exited);
}

// Sets a variable, or unsets it when value is null, for the life of the object. The destructor
// puts the old state back, telling a variable that was unset from one that was empty.
class Env {
 public:
  Env(const char* name, const char* value) : name_(name) {
    // Copied, because a later setenv or unsetenv may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~Env() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

TEST(Open, SaysWhatIsMissing) {
  struct Case {
    const char* display;
    const char* bus;
    std::string want;
  };
  TempDir dir;
  // Points at a socket that does not exist. The cases below keep pointers into this string, so it
  // must outlive them.
  std::string nobus = "unix:path=" + (dir.path() / "none").string();
  for (const auto& c : std::vector<Case>{{nullptr, nobus.c_str(), "unsupported: no display"},
                                         {":97", nobus.c_str(), "unsupported: no session bus"}}) {
    // The first case lacks both display and bus and must name the display, which fixes the order
    // of the checks. Each round restores the variables before the next one starts.
    Env d("DISPLAY", c.display), w("WAYLAND_DISPLAY", nullptr), b("DBUS_SESSION_BUS_ADDRESS", c.bus);
    Env rec("KAVRA_TRAY_RECORD", nullptr);
    auto t = Open(false);
    EXPECT_FALSE(t->Supported());
    // Compares the beginning only, so the reason may carry further detail after the expected
    // words.
    EXPECT_EQ(t->Reason().rfind(c.want, 0), 0u) << t->Reason();
  }
}

// A StatusNotifier watcher of the test's own on the session bus.
class Watcher {
 public:
  Watcher() {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    std::atomic<int> state{0};
    thread_ = std::thread([this, &state] {
      // GDBus delivers an object's calls to the context that is the thread default when the object
      // is registered, so the push has to come before setup.
      g_main_context_push_thread_default(ctx_);
      state = setup() ? 1 : 2;
      if (state == 1) g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
    while (state == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ok_ = state == 1;
  }
  ~Watcher() {
    // The thread uses the loop, context and connection until it ends, so it is joined before they
    // are released. The connection is null when setup failed early.
    g_main_loop_quit(loop_);
    thread_.join();
    if (conn_ != nullptr) g_object_unref(conn_);
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }
  bool ok() const { return ok_; }
  std::vector<std::string> Items() {
    std::lock_guard lock(mu_);
    return items_;
  }

 private:
  bool setup() {
    static const char* xml =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
        "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
        "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
        "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
        "<property name='ProtocolVersion' type='i' access='read'/>"
        "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
        "</interface></node>";
    GError* err = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (address == nullptr) return false;
    // Opens a connection of the watcher's own instead of the one g_bus_get_sync shares across the
    // process. The message bus flag makes it say Hello, without which the bus would accept no
    // other call.
    conn_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    g_free(address);
    if (conn_ == nullptr) return false;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable{&Watcher::onCall, &Watcher::onGet, nullptr, {}};
    guint reg = g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", info->interfaces[0], &vtable,
                                                  this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    if (reg == 0) return false;
    // The name is requested after the object is registered, so a client that sees the name appear
    // finds the object behind it.
    GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r == nullptr) return false;
    guint32 reply = 0;
    g_variant_get(r, "(u)", &reply);
    g_variant_unref(r);
    // 1 means this connection now owns the name. With flags 0, a name held by someone else gives
    // 2, a place in the queue, so setup fails when another watcher is running.
    return reply == 1;
  }

  static void onCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
    auto* w = static_cast<Watcher*>(self);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      // The &s format borrows the string from params, so it is not freed here and is copied into
      // name. For example, sender :1.5 with path /Item is kept as ":1.5/Item".
      const gchar* item = nullptr;
      g_variant_get(params, "(&s)", &item);
      std::string name = item != nullptr ? item : "";
      // An object path names the item under its sender.
      if (!name.empty() && name[0] == '/') name = std::string(sender) + name;
      std::lock_guard lock(w->mu_);
      w->items_.push_back(name);
    }
    // Host registrations get the same empty reply but are not recorded.
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  static GVariant* onGet(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
                         gpointer self) {
    auto* w = static_cast<Watcher*>(self);
    if (g_strcmp0(prop, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(prop, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    // The interface declares three readable properties and two are answered above, so what remains
    // is the list of registered items.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard lock(w->mu_);
    for (const auto& i : w->items_) g_variant_builder_add(&b, "s", i.c_str());
    return g_variant_builder_end(&b);
  }

  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  std::thread thread_;
  bool ok_ = false;
  // Guards items_, which the loop thread appends to while the test thread polls Items.
  std::mutex mu_;
  std::vector<std::string> items_;
};

TEST(Indicator, RegistersWithTheWatcher) {
  if (std::getenv("DISPLAY") == nullptr || std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    GTEST_SKIP() << "needs a display and a session bus (xvfb-run, dbus-run-session)";
  }
  {
    // No watcher yet: the tray says so instead of claiming an icon.
    auto none = Open(false);
    EXPECT_FALSE(none->Supported());
    EXPECT_EQ(none->Reason(), "unsupported: no StatusNotifier watcher on the session bus");
  }
  Watcher watcher;
  ASSERT_TRUE(watcher.ok());
  TempDir dir;
  Env lib("KAVRA_TRAY_LIB", DECK_TRAY_LIB);
  Env run("XDG_RUNTIME_DIR", dir.path().c_str());
  fs::permissions(dir.path(), fs::perms::owner_all);
  // setenv copies the value, so the temporary path may go at the end of this statement.
  Env rec("KAVRA_TRAY_RECORD", (dir.path() / "tray.json").c_str());
  auto t = Open(false);
  ASSERT_TRUE(t->Supported()) << t->Reason();
  std::atomic<bool> ready{false};
  std::thread loop([&] {
    t->Run(
        [&] {
          // In hex 46, 204, 113 is 2e, cc, 71, which gives the picture name 2ecc71 waited for
          // below.
          t->SetIcon(SolidIco(46, 204, 113));
          t->SetTooltip("[●] Kavra Deck | Gateway :19090");
          t->AddMenuItem("Show Window", "Show the main window");
          ready = true;
        },
        nullptr);
  });
  EXPECT_TRUE(PollUntil([&] { return ready.load(); }));
  // Registration reaches the watcher over the bus on another thread, so it may come after ready is
  // set.
  EXPECT_TRUE(PollUntil([&] { return !watcher.Items().empty(); }));
  // The icon went to the private folder as a picture the desktop can show.
  EXPECT_TRUE(PollUntil([&] { return fs::exists(dir.path() / "kavra-deck-tray-2ecc71.png"); }));
  auto j = nlohmann::json::parse(ReadFile(dir.path() / "tray.json"));
  EXPECT_EQ(j["supported"], true);
  EXPECT_EQ(j["tooltip"], "[●] Kavra Deck | Gateway :19090");
  t->Quit();
  loop.join();
}

}  // namespace
}  // namespace deck::platform::tray
