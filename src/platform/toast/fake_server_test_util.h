// A notification server of the tests' own for a private session bus
// (dbus-run-session): it answers GetCapabilities and Notify, keeps every
// notice and can send ActionInvoked.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/glib_loop.h"

namespace deck::platform::toast::fake {

inline constexpr const char* kServerXml = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
</interface></node>)";

class FakeServer {
 public:
  struct Notice {
    std::string app, icon, title, body;
    std::vector<std::string> actions;
  };

  explicit FakeServer(std::vector<std::string> caps) : caps_(std::move(caps)) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    g_main_context_push_thread_default(ctx_);
    GError* err = nullptr;
    conn_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (conn_ == nullptr) {
      g_error_free(err);
      g_main_context_pop_thread_default(ctx_);
      return;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kServerXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeServer::OnCall, nullptr, nullptr, {}};
    g_dbus_connection_register_object(conn_, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    g_dbus_node_info_unref(info);
    GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.freedesktop.Notifications", 4u), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r != nullptr) g_variant_unref(r);
    g_main_context_pop_thread_default(ctx_);
    runner_ = std::thread([this] { g_main_loop_run(loop_); });
  }
  ~FakeServer() {
    platform::QuitLoopFromInside(loop_);
    if (runner_.joinable()) runner_.join();
    if (conn_ != nullptr) g_object_unref(conn_);
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }
  bool ok() const { return conn_ != nullptr; }

  void Invoke(uint32_t id, const char* action) {
    g_dbus_connection_emit_signal(conn_, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  "ActionInvoked", g_variant_new("(us)", id, action), nullptr);
    g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
  }

  std::vector<Notice> notices() {
    std::lock_guard lock(mu_);
    return notices_;
  }

 private:
  static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
    auto* s = static_cast<FakeServer*>(self);
    if (g_strcmp0(method, "GetCapabilities") == 0) {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
      for (const auto& c : s->caps_) g_variant_builder_add(&b, "s", c.c_str());
      g_dbus_method_invocation_return_value(inv, g_variant_new("(as)", &b));
      return;
    }
    const gchar *app, *icon, *title, *body;
    guint32 replaces;
    GVariantIter* actions;
    GVariant* hints;
    gint32 timeout;
    g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &title, &body, &actions, &hints, &timeout);
    Notice n{app, icon, title, body, {}};
    const gchar* a;
    while (g_variant_iter_next(actions, "&s", &a)) n.actions.emplace_back(a);
    g_variant_iter_free(actions);
    g_variant_unref(hints);
    uint32_t id;
    {
      std::lock_guard lock(s->mu_);
      s->notices_.push_back(n);
      id = static_cast<uint32_t>(s->notices_.size()) + 40;
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", id));
  }

  std::vector<std::string> caps_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  std::thread runner_;
  std::mutex mu_;
  std::vector<Notice> notices_;
};

}  // namespace deck::platform::toast::fake
