#include "platform/toast/toast.h"

#include <gio/gio.h>

#include <algorithm>
#include <thread>

#include "base/fmt.h"
#include "platform/glib_loop.h"

namespace deck::platform::toast {
namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// No call may hold a caller longer than this.
constexpr int kTimeoutMs = 5000;

std::string takeError(GError* err) {
  std::string why = err != nullptr && err->message != nullptr ? err->message : "unknown error";
  if (err != nullptr) g_error_free(err);
  return why;
}

std::string escapeMarkup(const std::string& s) {
  gchar* e = g_markup_escape_text(s.c_str(), static_cast<gssize>(s.size()));
  std::string out(e);
  g_free(e);
  return out;
}

std::mutex defaultMu;
std::function<Identity()>& defaultIdentity() {
  static auto* f = new std::function<Identity()>();
  return *f;
}

}  // namespace

void SetDefaultIdentity(std::function<Identity()> identity) {
  std::lock_guard lock(defaultMu);
  defaultIdentity() = std::move(identity);
}

Identity DefaultIdentity() {
  std::function<Identity()> f;
  {
    std::lock_guard lock(defaultMu);
    f = defaultIdentity();
  }
  return f ? f() : Identity{};
}

// Signals are dispatched on a loop of our own: the web shell runs no GLib loop.
struct Toaster::Bus {
  GDBusConnection* conn = nullptr;
  guint subscription = 0;
  GMainContext* ctx = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(ctx, FALSE);
  std::thread runner;
  ~Bus() {
    if (subscription != 0) g_dbus_connection_signal_unsubscribe(conn, subscription);
    QuitLoopFromInside(loop);
    // The last owner may let go from a click's callback on the loop itself: that thread ends
    // once the callback returns (the running loop keeps its own reference), it cannot join itself.
    if (runner.joinable()) {
      if (runner.get_id() == std::this_thread::get_id()) {
        runner.detach();
      } else {
        runner.join();
      }
    }
    if (conn != nullptr) g_object_unref(conn);
    g_main_loop_unref(loop);
    g_main_context_unref(ctx);
  }

  Result<std::vector<std::string>> Capabilities() {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(conn, kName, kPath, kName, "GetCapabilities", nullptr,
                                              G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr,
                                              &err);
    if (r == nullptr) return Fail(takeError(err));
    std::vector<std::string> caps;
    GVariantIter* it = nullptr;
    const gchar* cap = nullptr;
    g_variant_get(r, "(as)", &it);
    while (g_variant_iter_next(it, "&s", &cap)) caps.emplace_back(cap);
    g_variant_iter_free(it);
    g_variant_unref(r);
    return caps;
  }
};

static void onActionInvoked(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                            GVariant* params, gpointer self) {
  guint32 id = 0;
  const gchar* action = nullptr;
  g_variant_get(params, "(u&s)", &id, &action);
  static_cast<Toaster*>(self)->actionInvoked(id, action != nullptr ? action : "");
}

std::shared_ptr<Toaster> Toaster::Session(const std::function<shell::NotificationIdentity()>& identity) {
  std::shared_ptr<Toaster> t(new Toaster());
  if (identity) {
    t->identity_ = [identity] {
      shell::NotificationIdentity n = identity();
      return Identity{n.app_name, n.icon_path};
    };
  }
  GError* err = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (address == nullptr) {
    t->noBusReason_ = "no session bus: " + takeError(err);
    return t;
  }
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  g_free(address);
  if (conn == nullptr) {
    t->noBusReason_ = "no session bus: " + takeError(err);
    return t;
  }
  t->bus_ = std::make_unique<Bus>();
  t->bus_->conn = conn;
  g_main_context_push_thread_default(t->bus_->ctx);
  t->bus_->subscription = g_dbus_connection_signal_subscribe(conn, kName, kName, "ActionInvoked", kPath, nullptr,
                                                             G_DBUS_SIGNAL_FLAGS_NONE, onActionInvoked, t.get(),
                                                             nullptr);
  g_main_context_pop_thread_default(t->bus_->ctx);
  t->bus_->runner = std::thread([loop = t->bus_->loop] { g_main_loop_run(loop); });
  return t;
}

Toaster::~Toaster() = default;

void Toaster::SetIdentity(std::function<Identity()> identity) {
  std::lock_guard lock(mu_);
  identity_ = std::move(identity);
}

bool Toaster::Available() {
  if (!bus_) {
    std::lock_guard lock(mu_);
    recorded_.push_back({"NameHasOwner", ""});
    return false;
  }
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus_->conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kName),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, &err);
  if (r == nullptr) {
    takeError(err);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(r, "(b)", &owned);
  g_variant_unref(r);
  return owned == TRUE;
}

Result<void> Toaster::Initialize() {
  if (!bus_) {
    std::lock_guard lock(mu_);
    recorded_.push_back({"Initialize", ""});
    return Fail(Errorf("unavailable: %s", noBusReason_));
  }
  if (!Available()) return Fail(Errorf("unavailable: %s has no owner on the session bus", kName));
  return {};
}

Result<void> Toaster::RegisterCategory(const shell::NotificationCategory& c) {
  std::lock_guard lock(mu_);
  categories_[c.id] = c;
  return {};
}

Result<void> Toaster::Send(const shell::NotificationOptions& o) {
  Identity id;
  shell::NotificationCategory cat;
  bool hasCat = false;
  {
    std::lock_guard lock(mu_);
    id = identity_ ? identity_() : DefaultIdentity();
    if (auto it = categories_.find(o.category_id); it != categories_.end()) {
      cat = it->second;
      hasCat = true;
    }
    if (!bus_) {
      recorded_.push_back({"Notify", o.title});
      return Fail(Errorf("unavailable: %s", noBusReason_));
    }
  }
  auto caps = bus_->Capabilities();
  if (!caps) return Fail(Errorf("unavailable: %s", caps.error().message()));
  auto has = [&](const char* c) { return std::find(caps->begin(), caps->end(), c) != caps->end(); };

  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  if (has("actions")) {
    // "default" is a click on the body; the category's button follows.
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "");
    if (hasCat) {
      for (const auto& a : cat.actions) {
        g_variant_builder_add(&actions, "s", a.id.c_str());
        g_variant_builder_add(&actions, "s", a.title.c_str());
      }
    }
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  std::string body = has("body-markup") ? escapeMarkup(o.body) : o.body;
  std::string icon = id.iconPath.empty() ? "" : "file://" + id.iconPath;
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(
      bus_->conn, kName, kPath, kName, "Notify",
      g_variant_new("(susssasa{sv}i)", id.appName.c_str(), 0u, icon.c_str(), o.title.c_str(), body.c_str(), &actions,
                    &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, &err);
  if (r == nullptr) return Fail(Errorf("notifications: send: %s", takeError(err)));
  guint32 nid = 0;
  g_variant_get(r, "(u)", &nid);
  g_variant_unref(r);
  std::lock_guard lock(mu_);
  sent_[nid] = o;
  return {};
}

bool Toaster::OnResponse(std::function<void(const shell::NotificationResult&)> cb) {
  if (!cb) return false;
  std::lock_guard lock(mu_);
  listeners_.push_back(std::move(cb));
  return true;
}

std::vector<Call> Toaster::Recorded() {
  std::lock_guard lock(mu_);
  return recorded_;
}

void Toaster::actionInvoked(uint32_t id, const std::string& action) {
  shell::NotificationResult result;
  std::vector<std::function<void(const shell::NotificationResult&)>> listeners;
  {
    std::lock_guard lock(mu_);
    auto it = sent_.find(id);
    // Signals for notices of other programs carry ids we never sent.
    if (it == sent_.end()) return;
    const auto& o = it->second;
    result.response = shell::NotificationResponse{o.id, action, o.category_id, o.title, o.subtitle, o.body, "", o.data};
    listeners = listeners_;
  }
  for (const auto& l : listeners) l(result);
}

}  // namespace deck::platform::toast
