// Opens the real window (under xvfb-run in CTest) with a small page that
// speaks the bridge protocol, and keeps a screenshot in test-artifacts/.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "app/bindings.h"
#include "app/system/register.h"
#include "base/testutil.h"
#include "bind/bind.h"
#include "frontendassets/assets.h"
#include "platform/shell/gtk_entry.h"
#include "platform/shell/shell.h"

namespace deck::platform::shell {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 60s;  // a cold WebKit start on a loaded 2-core machine is slow

constexpr std::string_view kIndex = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>window test</title>
<script type="module" crossorigin src="./app.js"></script></head>
<body style="margin:0;background:#1b2636;color:#fff;font:24px sans-serif"><h1 id="t">waiting</h1></body></html>
)";

constexpr std::string_view kApp = R"(
const pending = new Map();
let next = 1;
function post(m) { window.webkit.messageHandlers.deck.postMessage(JSON.stringify(m)); }
window.__deck = {
  dispatch(m) {
    if (typeof m === 'string') m = JSON.parse(m);
    if (m.type === 'reply') { const r = pending.get(m.id); pending.delete(m.id); if (r) r(m); }
    if (m.type === 'event' && m.event === 'test:ping') post({type: 'emit', event: 'test:pong', data: m.data});
  },
};
function call(method, args) {
  return new Promise((resolve) => { const id = next++; pending.set(id, resolve); post({type: 'call', id, method, args}); });
}
const ok = await call('Echo', ['hello']);
const bad = await call('Nope', []);
document.getElementById('t').textContent = 'kavra-deck window: ' + ok.result;
requestAnimationFrame(() => requestAnimationFrame(() =>
  post({type: 'emit', event: 'frontend:ready', data: {echo: ok.result, error: bad.error ?? null}})));
)";

// Saves the window's pixels from the main loop; returns the pixel at (x, y).
struct Shot {
  bool ok = false;
  int width = 0;
  int height = 0;
  guchar r = 0, g = 0, b = 0;
  std::string title;
  size_t digest = 0;     // of all pixels, to see when the page stopped changing
  bool uniform = true;   // every pixel the same colour
};

Shot TakeShot(const std::string& path, int x, int y) {
  Shot s;
  GList* tops = gtk_window_list_toplevels();
  for (GList* it = tops; it != nullptr; it = it->next) {
    GtkWidget* w = GTK_WIDGET(it->data);
    if (!gtk_widget_get_visible(w) || gtk_widget_get_window(w) == nullptr) continue;
    GdkWindow* gw = gtk_widget_get_window(w);
    s.width = gdk_window_get_width(gw);
    s.height = gdk_window_get_height(gw);
    s.title = gtk_window_get_title(GTK_WINDOW(w)) ? gtk_window_get_title(GTK_WINDOW(w)) : "";
    GdkPixbuf* pix = gdk_pixbuf_get_from_window(gw, 0, 0, s.width, s.height);
    if (pix == nullptr) break;
    s.ok = gdk_pixbuf_save(pix, path.c_str(), "png", nullptr, nullptr);
    const guchar* all = gdk_pixbuf_read_pixels(pix);
    size_t len = gdk_pixbuf_get_byte_length(pix);
    int n = gdk_pixbuf_get_n_channels(pix);
    s.digest = std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(all), len));
    int stride = gdk_pixbuf_get_rowstride(pix);
    for (int row = 0; row < s.height && s.uniform; ++row) {
      for (int col = 0; col < s.width; ++col) {
        const guchar* q = all + row * stride + col * n;
        if (q[0] != all[0] || q[1] != all[1] || q[2] != all[2]) {
          s.uniform = false;
          break;
        }
      }
    }
    const guchar* px = all + y * stride + x * n;
    s.r = px[0];
    s.g = px[1];
    s.b = px[2];
    g_object_unref(pix);
    break;
  }
  g_list_free(tops);
  return s;
}

template <class F>
auto OnMainLoop(F fn) -> std::future<decltype(fn())> {
  using T = decltype(fn());
  auto* task = new std::packaged_task<T()>(std::move(fn));
  auto fut = task->get_future();
  g_idle_add(
      [](gpointer p) -> gboolean {
        auto* t = static_cast<std::packaged_task<T()>*>(p);
        (*t)();
        delete t;
        return G_SOURCE_REMOVE;
      },
      task);
  return fut;
}

TEST(GtkWindow, ShowsThePageAndCarriesCallsAndEvents) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "no display (run under xvfb-run)";

  auto lib = LoadGtkShell(DECK_GTK_LIB);
  ASSERT_TRUE(lib) << lib.error().message();

  auto table = std::make_shared<bind::BindingTable>();
  ASSERT_TRUE(table->Register("Echo", [](const std::string& s) { return s; }));

  std::promise<Json> ready;
  std::promise<Json> pong;
  std::atomic<int> close_asks{0};
  std::atomic<bool> let_close{false};
  std::thread flow;
  Shot shot;
  std::string clip;
  Json ready_data;
  bool ready_in_time = false;
  bool pong_in_time = false;
  std::string artifacts = DECK_TEST_ARTIFACTS;
  std::filesystem::create_directories(artifacts);
  std::string png = artifacts + "/gtk-window.png";
  std::filesystem::remove(png);

  Options o;
  o.bindings = table;
  o.assets = [](std::string_view path) -> std::optional<Asset> {
    if (path == "index.html") return Asset{kIndex, "text/html; charset=utf-8"};
    if (path == "app.js") return Asset{kApp, "text/javascript; charset=utf-8"};
    return std::nullopt;
  };
  o.on_before_close = [&](const WindowContext&) {
    ++close_asks;
    return !let_close.load();
  };
  o.on_startup = [&](const WindowContext& ctx) {
    ASSERT_TRUE(ctx.Carries("frontend") && ctx.Carries("events") && ctx.Carries("logger"));
    ctx.events()->On("frontend:ready", [&](const Json& d) { ready.set_value(d); });
    ctx.events()->On("test:pong", [&](const Json& d) { pong.set_value(d); });
    flow = std::thread([&, ctx] {
      auto ready_future = ready.get_future();
      ready_in_time = ready_future.wait_for(kWait) == std::future_status::ready;
      if (ready_in_time) {
        ready_data = ready_future.get();
        ctx.events()->Emit("test:ping", Json{{"n", 7}});
        pong_in_time = pong.get_future().wait_for(kWait) == std::future_status::ready;
        ctx.frontend()->WindowSetTitle("Brand");
        if (ctx.frontend()->ClipboardSetText("copied from the shell")) {
          clip = ctx.frontend()->ClipboardGetText().value_or("");
        }
        shot = OnMainLoop([&] { return TakeShot(png, 1000, 700); }).get();
        // The first close is refused by the before-close callback, the second allowed.
        OnMainLoop([] {
          GList* tops = gtk_window_list_toplevels();
          for (GList* it = tops; it != nullptr; it = it->next) {
            if (gtk_widget_get_visible(GTK_WIDGET(it->data))) gtk_window_close(GTK_WINDOW(it->data));
          }
          g_list_free(tops);
          return 0;
        }).get();
        // The close request is handled by the main loop on its own time.
        auto deadline = std::chrono::steady_clock::now() + kWait;
        while (close_asks.load() == 0 && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(5ms);
        }
      }
      let_close = true;
      ctx.frontend()->Quit();
    });
  };

  auto ran = RunGtkShell(*lib, o);
  flow.join();
  ASSERT_TRUE(ran) << ran.error().message();
  ASSERT_TRUE(ready_in_time);
  EXPECT_TRUE(pong_in_time);
  // The ready event carries the answers the page got through the bridge.
  EXPECT_EQ(ready_data.dump(), R"({"echo":"hello","error":"unknown method \"Nope\""})");
  EXPECT_TRUE(shot.ok);
  EXPECT_EQ(shot.width, 1024);
  EXPECT_EQ(shot.height, 768);
  EXPECT_EQ(shot.title, "Brand");
  EXPECT_EQ(int(shot.r), 27);
  EXPECT_EQ(int(shot.g), 38);
  EXPECT_EQ(int(shot.b), 54);
  EXPECT_EQ(clip, "copied from the shell");
  EXPECT_EQ(close_asks.load(), 2);
  EXPECT_TRUE(std::filesystem::exists(png));
}

// The real front-end, embedded as the program carries it, opens in the window
// and announces itself; the picture is kept for people to look at.
TEST(GtkWindow, ShowsTheEmbeddedFrontEnd) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "no display (run under xvfb-run)";
  if (frontendassets::Find("index.html") == nullptr) GTEST_SKIP() << "built without the front-end";
  auto lib = LoadGtkShell(DECK_GTK_LIB);
  ASSERT_TRUE(lib) << lib.error().message();

  auto table = std::make_shared<bind::BindingTable>();
  // The first page (Home) asks for the gateway's state as soon as it shows.
  std::atomic<int> info_calls{0};
  ASSERT_TRUE(table->Register("GetGatewayStatus", [&] {
    ++info_calls;
    return Json{{"running", false}, {"port", 19090}};
  }));

  std::string artifacts = DECK_TEST_ARTIFACTS;
  std::filesystem::create_directories(artifacts);
  std::string png = artifacts + "/gtk-frontend.png";
  std::filesystem::remove(png);
  std::promise<void> ready;
  bool ready_in_time = false;
  Shot shot;
  std::thread flow;

  Options o;
  o.bindings = table;
  o.assets = frontendassets::Provider();
  o.on_startup = [&](const WindowContext& ctx) {
    ctx.events()->On("frontend:ready", [&](const Json&) { ready.set_value(); });
    flow = std::thread([&, ctx] {
      ready_in_time = ready.get_future().wait_for(kWait) == std::future_status::ready;
      auto deadline = std::chrono::steady_clock::now() + kWait;
      while (ready_in_time && info_calls.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
      // Until two pictures in a row agree, the page is still drawing.
      size_t last = 0;
      for (int i = 0; ready_in_time && i < 100; ++i) {
        shot = OnMainLoop([&] { return TakeShot(png, 5, 5); }).get();
        if (shot.ok && !shot.uniform && shot.digest == last) break;
        last = shot.digest;
        std::this_thread::sleep_for(100ms);
      }
      ctx.frontend()->Quit();
    });
  };
  auto ran = RunGtkShell(*lib, o);
  flow.join();
  ASSERT_TRUE(ran) << ran.error().message();
  ASSERT_TRUE(ready_in_time);
  EXPECT_GE(info_calls.load(), 1);
  EXPECT_TRUE(shot.ok);
  EXPECT_FALSE(shot.uniform);
  EXPECT_TRUE(std::filesystem::exists(png));
}

}  // namespace
}  // namespace deck::platform::shell
