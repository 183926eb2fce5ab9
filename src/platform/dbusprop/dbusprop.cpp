#include "platform/dbusprop/dbusprop.h"

#include <gio/gio.h>

#include <string_view>

#include "base/fmt.h"
#include "base/strings.h"

namespace deck::platform::dbusprop {

namespace {

struct Conn {
  GDBusConnection* c = nullptr;
  ~Conn() {
    if (c) g_object_unref(c);
  }
};

Result<void> Connect(const Target& t, Conn& out) {
  GError* err = nullptr;
  if (t.bus_address.empty()) {
    out.c = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
  } else {
    out.c = g_dbus_connection_new_for_address_sync(
        t.bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
  }
  if (!out.c) {
    Error e = Errorf("unsupported: no message bus: %s", err ? err->message : "unknown error");
    if (err) g_error_free(err);
    return Fail(e);
  }
  // A bus that goes away must not end the program.
  g_dbus_connection_set_exit_on_close(out.c, FALSE);
  return {};
}

bool HasOwner(GDBusConnection* c, const std::string& name, int timeout_ms) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name.c_str()),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &err);
  if (!r) {
    if (err) g_error_free(err);
    return false;
  }
  gboolean has = FALSE;
  g_variant_get(r, "(b)", &has);
  g_variant_unref(r);
  return has;
}

// The property's value (owned by the caller), or the failure.
Result<GVariant*> Get(const Target& t, const std::string& property, std::chrono::milliseconds timeout) {
  Conn conn;
  if (auto r = Connect(t, conn); !r) return Fail(r.error());
  const int ms = static_cast<int>(timeout.count());
  if (!HasOwner(conn.c, t.name, ms)) return Fail(Errorf("unsupported: %s is not on the message bus", t.name));
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(
      conn.c, t.name.c_str(), t.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", t.iface.c_str(), property.c_str()), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, ms, nullptr, &err);
  if (!r) {
    Error e = Errorf("%s %s: %s", t.name, property, err ? err->message : "unknown error");
    if (err) g_error_free(err);
    return Fail(e);
  }
  GVariant* inner = nullptr;
  g_variant_get(r, "(v)", &inner);
  g_variant_unref(r);
  return inner;
}

}  // namespace

bool IsUnsupported(const Error& e) { return HasPrefix(e.message(), "unsupported:"); }

Result<std::string> GetString(const Target& t, const std::string& property, std::chrono::milliseconds timeout) {
  auto v = Get(t, property, timeout);
  if (!v) return Fail(v.error());
  std::string out;
  const bool ok = g_variant_is_of_type(*v, G_VARIANT_TYPE_STRING);
  if (ok) out = g_variant_get_string(*v, nullptr);
  g_variant_unref(*v);
  if (!ok) return Fail(Errorf("%s %s: not a string", t.name, property));
  return out;
}

Result<uint32_t> GetUint32(const Target& t, const std::string& property, std::chrono::milliseconds timeout) {
  auto v = Get(t, property, timeout);
  if (!v) return Fail(v.error());
  uint32_t out = 0;
  const bool ok = g_variant_is_of_type(*v, G_VARIANT_TYPE_UINT32);
  if (ok) out = g_variant_get_uint32(*v);
  g_variant_unref(*v);
  if (!ok) return Fail(Errorf("%s %s: not an unsigned number", t.name, property));
  return out;
}

}  // namespace deck::platform::dbusprop
