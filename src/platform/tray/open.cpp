#include <dlfcn.h>
#include <unistd.h>

#include <gio/gio.h>

#include <climits>
#include <cstdlib>

#include "platform/pipe/pipe.h"
#include "platform/tray/tray.h"

namespace deck::platform::tray {

namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Beside the shared object this code sits in, then beside the program.
std::vector<std::string> candidates() {
  std::vector<std::string> out;
  if (std::string env = envOr("KAVRA_TRAY_LIB"); !env.empty()) return {env};
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&candidates), &info) != 0 && info.dli_fname != nullptr &&
      std::string(info.dli_fname).find('/') != std::string::npos) {
    out.push_back(dirOf(info.dli_fname) + "/" + kTrayLibrary);
  }
  char exe[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    std::string p = dirOf(std::string(exe, static_cast<size_t>(n))) + "/" + kTrayLibrary;
    if (out.empty() || out.front() != p) out.push_back(p);
  }
  return out;
}

std::string takeError(GError* err) {
  std::string why = err != nullptr && err->message != nullptr ? err->message : "unknown error";
  if (err != nullptr) g_error_free(err);
  return why;
}

}  // namespace

std::string WatcherMissing() {
  GError* err = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (address == nullptr) return "unsupported: no session bus: " + takeError(err);
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  g_free(address);
  if (conn == nullptr) return "unsupported: no session bus: " + takeError(err);
  GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kWatcher),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  std::string why;
  if (r == nullptr) {
    why = "unsupported: session bus: " + takeError(err);
  } else {
    gboolean owned = FALSE;
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
    if (owned != TRUE) why = "unsupported: no StatusNotifier watcher on the session bus";
  }
  g_dbus_connection_close_sync(conn, nullptr, nullptr);
  g_object_unref(conn);
  return why;
}

std::unique_ptr<Recorder> Open(bool window_loop) {
  std::string record = envOr("KAVRA_TRAY_RECORD");
  auto unsupported = [&](std::string why) { return std::make_unique<Recorder>(nullptr, std::move(why), record); };
  if (envOr("DISPLAY").empty() && envOr("WAYLAND_DISPLAY").empty()) return unsupported("unsupported: no display");
  if (std::string why = WatcherMissing(); !why.empty()) return unsupported(why);
  auto dir = pipe::PrivateDir();
  if (!dir) return unsupported("unsupported: no private folder for the icons: " + dir.error().message());

  std::string why = "no location to look in";
  for (const auto& p : candidates()) {
    void* handle = ::dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* e = ::dlerror();
      why = e != nullptr ? e : p;
      continue;
    }
    auto entry = reinterpret_cast<TrayEntryFn>(::dlsym(handle, kTrayEntry));
    if (entry == nullptr) {
      why = p + ": no " + kTrayEntry;
      continue;
    }
    // Never unloaded: the indicator's callbacks may still be queued.
    TrayOpenCall call;
    call.icon_dir = *dir;
    call.window_loop = window_loop;
    if (entry(&call) != 0 || call.tray == nullptr) return unsupported("unsupported: indicator: " + call.error);
    return std::make_unique<Recorder>(std::unique_ptr<Tray>(call.tray), "", record);
  }
  return unsupported("unsupported: load the indicator library: " + why);
}

}  // namespace deck::platform::tray
