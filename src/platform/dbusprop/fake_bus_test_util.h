// For tests: a private message bus (its own dbus-daemon) and stand-ins for
// system services that own a name on it and serve read-only properties.
// Without dbus-daemon on the machine ok() is false and tests skip.
#pragma once

#include <gio/gio.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/testutil.h"
#include "platform/glib_loop.h"

namespace deck::platform::dbusprop::fake {

class PrivateBus {
 public:
  PrivateBus() {
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0 || dir_.path().empty()) return;
    const std::string conf = dir_.path() + "/bus.conf";
    FILE* f = std::fopen(conf.c_str(), "w");
    if (!f) return;
    std::fprintf(f,
                 "<busconfig><type>session</type><listen>unix:path=%s/bus</listen><auth>EXTERNAL</auth>"
                 "<policy context=\"default\"><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
                 "<allow own=\"*\"/></policy>"
                 "</busconfig>",
                 dir_.path().c_str());
    std::fclose(f);
    const std::string cmd = "exec dbus-daemon --nofork --config-file=" + conf + " --print-pid=1";
    out_ = ::popen(cmd.c_str(), "r");
    if (!out_) return;
    char line[32] = {};
    // The pid is printed once the daemon listens.
    if (!std::fgets(line, sizeof line, out_)) return;
    pid_ = std::atoi(line);
    if (pid_ > 0) address_ = "unix:path=" + dir_.path() + "/bus";
  }
  ~PrivateBus() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    if (out_) ::pclose(out_);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  bool ok() const { return !address_.empty(); }
  const std::string& address() const { return address_; }

 private:
  testutil::TempDir dir_{"fakebus"};
  FILE* out_ = nullptr;
  int pid_ = -1;
  std::string address_;
};

// One object at `path` implementing `iface` with the given properties (name,
// D-Bus signature, value), owning `name` on the bus at `address`.
class PropertyService {
 public:
  struct Prop {
    std::string name;
    std::string signature;
    GVariant* value;  // taken over
  };

  PropertyService(std::string address, std::string name, std::string path, std::string iface, std::vector<Prop> props)
      : address_(std::move(address)),
        name_(std::move(name)),
        path_(std::move(path)),
        iface_(std::move(iface)),
        props_(std::move(props)) {
    for (auto& p : props_) g_variant_ref_sink(p.value);
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return state_ != 0; });
  }
  ~PropertyService() {
    {
      std::lock_guard lock(mu_);
      if (loop_) platform::QuitLoopFromInside(loop_);
      quit_ = true;
    }
    if (thread_.joinable()) thread_.join();
    for (auto& p : props_) g_variant_unref(p.value);
  }
  PropertyService(const PropertyService&) = delete;
  PropertyService& operator=(const PropertyService&) = delete;

  // The name is owned and the object answers.
  bool ready() {
    std::lock_guard lock(mu_);
    return state_ == 1;
  }

 private:
  void set_state(int s) {
    {
      std::lock_guard lock(mu_);
      state_ = s;
    }
    cv_.notify_all();
  }

  void serve() {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    GMainLoop* loop = g_main_loop_new(ctx, FALSE);
    GError* err = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    GDBusNodeInfo* info = nullptr;
    bool owned = false;
    if (c) {
      std::string xml = "<node><interface name='" + iface_ + "'>";
      for (const auto& p : props_) xml += "<property name='" + p.name + "' type='" + p.signature + "' access='read'/>";
      xml += "</interface></node>";
      info = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
      static const GDBusInterfaceVTable vt = {nullptr, &PropertyService::GetProperty, nullptr, {}};
      g_dbus_connection_register_object(c, path_.c_str(), info->interfaces[0], &vt, this, nullptr, nullptr);
      GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", name_.c_str(), 4u), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r) {
        guint32 code = 0;
        g_variant_get(r, "(u)", &code);
        owned = code == 1;
        g_variant_unref(r);
      }
    }
    bool run = false;
    {
      std::lock_guard lock(mu_);
      if (owned && !quit_) {
        loop_ = loop;
        run = true;
      }
    }
    set_state(owned ? 1 : 2);
    if (run) g_main_loop_run(loop);
    {
      std::lock_guard lock(mu_);
      loop_ = nullptr;
    }
    if (info) g_dbus_node_info_unref(info);
    if (c) g_object_unref(c);
    if (err) g_error_free(err);
    g_main_context_pop_thread_default(ctx);
    g_main_loop_unref(loop);
    g_main_context_unref(ctx);
  }

  static GVariant* GetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                               GError** error, gpointer self_ptr) {
    auto* self = static_cast<PropertyService*>(self_ptr);
    for (const auto& p : self->props_) {
      if (p.name == property) return g_variant_ref(p.value);
    }
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }

  std::string address_, name_, path_, iface_;
  std::vector<Prop> props_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  GMainLoop* loop_ = nullptr;
  int state_ = 0;  // 0 starting, 1 serving, 2 failed
  bool quit_ = false;
};

}  // namespace deck::platform::dbusprop::fake
