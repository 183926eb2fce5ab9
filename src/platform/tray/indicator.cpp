// The StatusNotifier indicator (libayatana-appindicator3) behind the tray,
// in a shared object of its own so that GTK is loaded only when a desktop
// can show the icon. GTK wants every call on the thread that runs its main
// context, so each call is queued there; when the window is not the one
// running that context, the tray's own thread runs it.
#include <glib/gstdio.h>
#include <libayatana-appindicator/app-indicator.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "platform/tray/tray.h"

namespace deck::platform::tray {
namespace {

struct State {
  std::string iconDir;
  AppIndicator* ind = nullptr;
  GtkWidget* menu = nullptr;
  std::map<ItemID, GtkWidget*> items;
  std::map<ItemID, GtkWidget*> submenus;
  std::mutex mu;
  std::function<void(ItemID)> clicked;
};

struct Posted {
  std::function<void()> fn;
};

gboolean runPosted(gpointer data) {
  auto* p = static_cast<Posted*>(data);
  p->fn();
  delete p;
  return G_SOURCE_REMOVE;
}

// Onto the GTK main context: at once when this thread runs it, else queued
// for its loop (never run here by acquiring a context nobody iterates yet).
void post(std::function<void()> fn) {
  if (g_main_context_is_owner(g_main_context_default())) {
    fn();
    return;
  }
  g_idle_add_full(G_PRIORITY_DEFAULT, runPosted, new Posted{std::move(fn)}, nullptr);
}

struct Activation {
  std::weak_ptr<State> state;
  ItemID id;
};

void onActivate(GtkMenuItem*, gpointer data) {
  auto* a = static_cast<Activation*>(data);
  auto st = a->state.lock();
  if (!st) return;
  std::function<void(ItemID)> cb;
  {
    std::lock_guard lock(st->mu);
    cb = st->clicked;
  }
  if (cb) cb(a->id);
}

void freeActivation(gpointer data, GClosure*) { delete static_cast<Activation*>(data); }

class Indicator : public Tray {
 public:
  Indicator(std::string icon_dir, bool window_loop) : st_(std::make_shared<State>()), windowLoop_(window_loop) {
    st_->iconDir = std::move(icon_dir);
  }
  ~Indicator() override {
    if (loop_ != nullptr) g_main_loop_unref(loop_);
  }

  // Tray
  void Run(std::function<void()> on_ready, std::function<void()> on_exit) override {
    if (!windowLoop_ && gtk_init_check(nullptr, nullptr)) {
      {
        std::lock_guard lock(mu_);
        if (!quit_) loop_ = g_main_loop_new(nullptr, FALSE);
      }
      if (loop_ != nullptr) {
        post([st = st_, on_ready] {
          create(*st);
          if (on_ready) on_ready();
        });
        g_main_loop_run(loop_);
      }
    } else {
      post([st = st_, on_ready] {
        create(*st);
        if (on_ready) on_ready();
      });
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return quit_; });
    }
    if (on_exit) on_exit();
  }

  void Quit() override {
    std::lock_guard lock(mu_);
    quit_ = true;
    cv_.notify_all();
    if (loop_ == nullptr) return;
    g_main_loop_quit(loop_);
    // A quit asked before the loop started running is repeated from inside it.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer l) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        g_main_loop_ref(loop_), reinterpret_cast<GDestroyNotify>(g_main_loop_unref));
  }

  void SetIcon(std::string_view ico) override {
    if (ico.size() < 66) return;
    guint8 b = static_cast<guint8>(ico[62]), g = static_cast<guint8>(ico[63]), r = static_cast<guint8>(ico[64]);
    post([st = st_, r, g, b] {
      if (st->ind == nullptr) return;
      char name[64];
      g_snprintf(name, sizeof name, "/kavra-deck-tray-%02x%02x%02x.png", r, g, b);
      std::string path = st->iconDir + name;
      if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) {
        GdkPixbuf* px = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 16);
        gdk_pixbuf_fill(px, (guint32(r) << 24) | (guint32(g) << 16) | (guint32(b) << 8) | 0xffu);
        std::string tmp = path + ".tmp";
        if (gdk_pixbuf_save(px, tmp.c_str(), "png", nullptr, nullptr)) g_rename(tmp.c_str(), path.c_str());
        g_object_unref(px);
      }
      app_indicator_set_icon_full(st->ind, path.c_str(), "Kavra Deck");
    });
  }

  void SetTooltip(const std::string& text) override {
    post([st = st_, text] {
      if (st->ind != nullptr) app_indicator_set_title(st->ind, text.c_str());
    });
  }

  void AddMenuItem(ItemID id, const std::string& title, const std::string& tip) override {
    post([st = st_, id, title, tip] {
      if (st->menu == nullptr) return;
      gtk_menu_shell_append(GTK_MENU_SHELL(st->menu), newItem(st, id, title, tip));
    });
  }

  void AddSubMenuItem(ItemID parent, ItemID id, const std::string& title, const std::string& tip) override {
    post([st = st_, parent, id, title, tip] {
      auto p = st->items.find(parent);
      if (p == st->items.end()) return;
      GtkWidget*& sub = st->submenus[parent];
      if (sub == nullptr) {
        sub = gtk_menu_new();
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(p->second), sub);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(sub), newItem(st, id, title, tip));
    });
  }

  void AddSeparator() override {
    post([st = st_] {
      if (st->menu == nullptr) return;
      GtkWidget* sep = gtk_separator_menu_item_new();
      gtk_widget_show(sep);
      gtk_menu_shell_append(GTK_MENU_SHELL(st->menu), sep);
    });
  }

  void Hide(ItemID id) override {
    withItem(id, [](GtkWidget* w) { gtk_widget_hide(w); });
  }
  void Disable(ItemID id) override {
    withItem(id, [](GtkWidget* w) { gtk_widget_set_sensitive(w, FALSE); });
  }
  void SetTitle(ItemID id, const std::string& title) override {
    withItem(id, [title](GtkWidget* w) { gtk_menu_item_set_label(GTK_MENU_ITEM(w), title.c_str()); });
  }

  void OnClicked(std::function<void(ItemID)> cb) override {
    std::lock_guard lock(st_->mu);
    st_->clicked = std::move(cb);
  }

 private:
  static void create(State& st) {
    if (st.ind != nullptr) return;
    st.ind = app_indicator_new("kavra-deck", "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    st.menu = gtk_menu_new();
    app_indicator_set_menu(st.ind, GTK_MENU(st.menu));
    app_indicator_set_status(st.ind, APP_INDICATOR_STATUS_ACTIVE);
  }

  static GtkWidget* newItem(const std::shared_ptr<State>& st, ItemID id, const std::string& title,
                            const std::string& tip) {
    GtkWidget* w = gtk_menu_item_new_with_label(title.c_str());
    // The indicator's menu protocol carries no item tooltips; GTK keeps them
    // for menus drawn locally.
    if (!tip.empty()) gtk_widget_set_tooltip_text(w, tip.c_str());
    g_signal_connect_data(w, "activate", G_CALLBACK(onActivate), new Activation{st, id}, freeActivation,
                          GConnectFlags(0));
    gtk_widget_show(w);
    st->items[id] = w;
    return w;
  }

  void withItem(ItemID id, std::function<void(GtkWidget*)> fn) {
    post([st = st_, id, fn = std::move(fn)] {
      if (auto it = st->items.find(id); it != st->items.end()) fn(it->second);
    });
  }

  std::shared_ptr<State> st_;
  bool windowLoop_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  GMainLoop* loop_ = nullptr;
};

}  // namespace
}  // namespace deck::platform::tray

extern "C" __attribute__((visibility("default"))) int kavra_deck_tray_open(deck::platform::tray::TrayOpenCall* call) {
  if (call == nullptr) return 1;
  if (call->abi != deck::platform::tray::kTrayAbi) {
    call->error = "the indicator library was built for another program";
    return 1;
  }
  call->tray = new deck::platform::tray::Indicator(call->icon_dir, call->window_loop);
  return 0;
}
