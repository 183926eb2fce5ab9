#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include "base/fmt.h"
#include "platform/power/power.h"

namespace deck::platform::power {

namespace {

constexpr const char* kLogin1 = "org.freedesktop.login1";

Error GError(std::string_view what, ::GError* err) {
  Error e = Errorf("%s: %s", what, err ? err->message : "unknown error");
  if (err) g_error_free(err);
  return e;
}

bool NameOnBus(GDBusConnection* c) {
  ::GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kLogin1),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (!r) {
    if (err) g_error_free(err);
    return false;
  }
  gboolean has = FALSE;
  g_variant_get(r, "(b)", &has);
  g_variant_unref(r);
  if (has) return true;
  // logind may be started on demand.
  r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
                                  5000, nullptr, &err);
  if (!r) {
    if (err) g_error_free(err);
    return false;
  }
  GVariantIter* it = nullptr;
  const char* name = nullptr;
  bool found = false;
  g_variant_get(r, "(as)", &it);
  while (g_variant_iter_loop(it, "&s", &name)) {
    if (std::string_view(name) == kLogin1) found = true;
  }
  g_variant_iter_free(it);
  g_variant_unref(r);
  return found;
}

}  // namespace

std::unique_ptr<Inhibitor> Inhibitor::New(std::string bus_address) {
  std::unique_ptr<Inhibitor> p(new Inhibitor());
  ::GError* err = nullptr;
  GDBusConnection* c = nullptr;
  if (bus_address.empty()) {
    c = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
  } else {
    c = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
  }
  if (!c) {
    if (err) g_error_free(err);
    return p;
  }
  // A lost bus must not end the program.
  g_dbus_connection_set_exit_on_close(c, FALSE);
  p->conn_ = c;
  p->supported_ = NameOnBus(c);
  return p;
}

Inhibitor::~Inhibitor() {
  release();
  if (conn_) g_object_unref(static_cast<GDBusConnection*>(conn_));
}

bool Inhibitor::lost() const {
  if (fd_ < 0) return true;
  // logind holds the other end of the pipe; it closing it means the lock is gone.
  pollfd p{fd_, POLLOUT, 0};
  if (::poll(&p, 1, 0) < 0) return false;
  return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

void Inhibitor::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<void> Inhibitor::take(std::string_view why) {
  if (!conn_ || !supported_) return Fail(Error("keep-awake: systemd-logind is not available on the system bus"));
  ::GError* err = nullptr;
  GUnixFDList* out_fds = nullptr;
  const std::string why_s(why);
  GVariant* r = g_dbus_connection_call_with_unix_fd_list_sync(
      static_cast<GDBusConnection*>(conn_), kLogin1, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
      "Inhibit", g_variant_new("(ssss)", "sleep:idle", std::string(kWho).c_str(), why_s.c_str(), "block"),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &out_fds, nullptr, &err);
  if (!r) return Fail(GError("logind Inhibit", err));
  gint32 index = -1;
  g_variant_get(r, "(h)", &index);
  g_variant_unref(r);
  int fd = -1;
  if (out_fds) {
    fd = g_unix_fd_list_get(out_fds, index, &err);
    g_object_unref(out_fds);
  }
  if (fd < 0) return Fail(GError("logind Inhibit: no lock descriptor", err));
  fd_ = fd;
  return {};
}

Result<void> Inhibitor::Set(bool on, std::string_view why) {
  std::lock_guard lock(mu_);
  if (!on) {
    release();
    return {};
  }
  if (!lost()) return {};
  release();
  return take(why);
}

bool Inhibitor::Holding() {
  std::lock_guard lock(mu_);
  return !lost();
}

}  // namespace deck::platform::power
