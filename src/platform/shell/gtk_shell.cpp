// The desktop window: a GTK 3 window holding a WebKitGTK view of the
// embedded front-end, served from the deck-app:// scheme (no network port).
// The page talks through the "deck" script message handler; answers and
// events go back by calling window.__deck.dispatch in the page.
//
// GTK is single-threaded: everything that touches a widget runs on the
// thread that called the entry point (the main loop's). Bound methods run on
// threads of their own so that a slow method never freezes the window, and
// their answers are posted back to the main loop.
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "bind/bind.h"
#include "platform/shell/gtk_entry.h"
#include "platform/shell/internal.h"
#include "platform/toast/toast.h"

namespace deck::platform::shell {
namespace {

constexpr const char* kScheme = "deck-app";
constexpr const char* kStartURL = "deck-app://app/index.html";

std::string Compact(const Json& v) { return json::Marshal(v, {.indent = ""}); }

// Threads for bound methods and notification answers; one per task, counted
// so that the end of the run can wait for them (within bounds).
class Workers {
 public:
  void Spawn(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      ++running_;
    }
    std::thread([this, fn = std::move(fn)] {
      try {
        fn();
      } catch (...) {
      }
      std::lock_guard lock(mu_);
      --running_;
      cv_.notify_all();
    }).detach();
  }
  bool WaitIdle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

// Delivers the page's events to the back-end's listeners in order, off the main loop.
class EventQueue {
 public:
  explicit EventQueue(std::function<void(const std::string&, const Json&)> deliver)
      : deliver_(std::move(deliver)), thread_([this] { Loop(); }) {}
  ~EventQueue() { Stop(); }

  void Push(std::string name, Json data) {
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      queue_.emplace_back(std::move(name), std::move(data));
    }
    cv_.notify_one();
  }
  // Delivers what is queued, then ends.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Loop() {
    while (true) {
      std::pair<std::string, Json> item;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;
        item = std::move(queue_.front());
        queue_.pop_front();
      }
      deliver_(item.first, item.second);
    }
  }

  std::function<void(const std::string&, const Json&)> deliver_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, Json>> queue_;
  bool stop_ = false;
  std::thread thread_;
};

class GtkCore;

class GtkCore : public std::enable_shared_from_this<GtkCore> {
 public:
  GtkCore(const Options& o, const Error* no_window, const Error* unavailable)
      : options(o), warn(internal::WarningSink(o)), no_window_(no_window), unavailable_(unavailable),
        events_out([this](const std::string& n, const Json& d) { subs.Deliver(n, d, warn); }) {}

  const Options options;  // a copy: contexts and late workers may outlive the entry call
  std::function<void(std::string_view)> warn;
  internal::Subscribers subs;
  std::stop_source done;
  const Error* no_window_;
  const Error* unavailable_;
  // Desktop notices, made on first use: the same notifier the web shell uses.
  std::shared_ptr<toast::Toaster> Toaster() {
    std::lock_guard lock(toaster_mu_);
    if (!toaster_) toaster_ = toast::Toaster::Session(options.notification_identity);
    return toaster_;
  }
  Workers workers;
  EventQueue events_out;

  std::weak_ptr<Frontend> frontend;
  std::weak_ptr<EventBus> events;
  std::weak_ptr<Logger> logger;

  // Main-loop state.
  std::thread::id main_id = std::this_thread::get_id();
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GMainLoop* loop = nullptr;
  bool quit_requested = false;
  std::atomic<bool> closed{false};

  WindowContext Context() const {
    return WindowContext(frontend.lock(), events.lock(), logger.lock(), done.get_token());
  }
  const Error& NoWindow() const { return *no_window_; }
  const Error& Unavailable() const { return *unavailable_; }
  bool OnMain() const { return std::this_thread::get_id() == main_id; }

  // Runs `fn` on the main loop; dropped once the window is gone.
  void Post(std::function<void()> fn) {
    if (closed) return;
    if (OnMain()) {
      fn();
      return;
    }
    struct Posted {
      std::shared_ptr<GtkCore> core;
      std::function<void()> fn;
    };
    auto* p = new Posted{shared_from_this(), std::move(fn)};
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* posted = static_cast<Posted*>(data);
          if (!posted->core->closed) posted->fn();
          return G_SOURCE_REMOVE;
        },
        p, [](gpointer data) { delete static_cast<Posted*>(data); });
  }

  // Runs `fn` on the main loop and waits for its answer. Calls still
  // waiting when the window goes get NoWindow().
  template <class T>
  Result<T> Call(std::function<Result<T>()> fn) {
    if (closed) return Fail(NoWindow());
    if (OnMain()) return Guarded<T>(fn);
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto future = promise->get_future();
    uint64_t id = 0;
    {
      std::lock_guard lock(pending_mu_);
      id = next_pending_++;
      pending_[id] = [promise, answered, this] {
        if (!answered->exchange(true)) promise->set_value(Fail(NoWindow()));
      };
    }
    Post([this, fn = std::move(fn), promise, answered] {
      Result<T> r = Guarded<T>(fn);
      if (!answered->exchange(true)) promise->set_value(std::move(r));
    });
    if (closed) CancelPending();
    Result<T> r = future.get();
    std::lock_guard lock(pending_mu_);
    pending_.erase(id);
    return r;
  }

  void CancelPending() {
    std::map<uint64_t, std::function<void()>> pending;
    {
      std::lock_guard lock(pending_mu_);
      pending = pending_;
    }
    for (auto& [id, cancel] : pending) cancel();
  }

  // Sends one message to the page's bridge.
  void ToPage(const Json& message) {
    std::string script = "window.__deck && window.__deck.dispatch(" + Compact(message) + ");";
    Post([this, script = std::move(script)] {
      if (view != nullptr) {
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
      }
    });
  }

  void EmitToPage(const std::string& name, const Json& data) {
    ToPage(Json{{"type", "event"}, {"event", name}, {"data", data}});
  }

  // Main thread. `ask`: the before-close callback may keep the window.
  void RequestQuit(bool ask) {
    if (quit_requested) return;
    if (ask && options.on_before_close) {
      bool keep = false;
      try {
        keep = options.on_before_close(Context());
      } catch (const std::exception& e) {
        warn(Sprintf("shell: before-close callback failed: %s", e.what()));
      }
      if (keep) return;
    }
    quit_requested = true;
    if (loop != nullptr && g_main_loop_is_running(loop)) g_main_loop_quit(loop);
  }

  void OpenInBrowser(const std::string& url) {
    GError* err = nullptr;
    GtkWindow* parent = window != nullptr ? GTK_WINDOW(window) : nullptr;
    if (!gtk_show_uri_on_window(parent, url.c_str(), GDK_CURRENT_TIME, &err)) {
      warn(Sprintf("shell: open %s: %s", url, err != nullptr ? err->message : "failed"));
      if (err != nullptr) g_error_free(err);
    }
  }

  void HandleMessage(const std::string& text);

 private:
  template <class T>
  Result<T> Guarded(const std::function<Result<T>()>& fn) {
    try {
      return fn();
    } catch (const std::exception& e) {
      return Fail(Errorf("shell: %s", e.what()));
    }
  }

  std::mutex toaster_mu_;
  std::shared_ptr<toast::Toaster> toaster_;
  std::mutex pending_mu_;
  uint64_t next_pending_ = 1;
  std::map<uint64_t, std::function<void()>> pending_;
};

void GtkCore::HandleMessage(const std::string& text) {
  auto doc = json::Unmarshal(text, json::ParseOptions{.max_depth = internal::kMaxMessageDepth});
  if (!doc || !doc->is_object()) {
    warn("shell: page sent a message that is not a JSON object");
    return;
  }
  std::string type = doc->value("type", std::string());
  if (type == "call") {
    Json id = doc->contains("id") ? (*doc)["id"] : Json(nullptr);
    Json method = doc->contains("method") ? (*doc)["method"] : Json(nullptr);
    Json args = doc->contains("args") && !(*doc)["args"].is_null() ? (*doc)["args"] : Json::array();
    auto self = shared_from_this();
    workers.Spawn([self, id = std::move(id), method = std::move(method), args = std::move(args)] {
      Json reply{{"type", "reply"}, {"id", id}};
      Result<Json> r = Fail("shell: call without a method name");
      if (method.is_string()) {
        const std::string& name = method.get_ref<const std::string&>();
        r = self->options.bindings ? self->options.bindings->Call(name, args)
                                   : Result<Json>(Fail(Errorf("unknown method %q", name)));
      }
      if (r) {
        reply["result"] = *r;
      } else {
        reply["error"] = r.error().message();
      }
      self->ToPage(reply);
    });
    return;
  }
  if (type == "emit") {
    auto event = doc->find("event");
    if (event == doc->end() || !event->is_string()) {
      warn("shell: page emitted an event without a name");
      return;
    }
    events_out.Push(event->get<std::string>(), doc->contains("data") ? (*doc)["data"] : Json(nullptr));
    return;
  }
  warn(Sprintf("shell: page sent a message of unknown type %q", type));
}

class GtkFrontend final : public Frontend {
 public:
  explicit GtkFrontend(std::shared_ptr<GtkCore> core) : core_(std::move(core)) {}

  // Frontend
  void WindowShow() override {
    core_->Post([c = core_.get()] {
      gtk_widget_show_all(c->window);
      gtk_window_present(GTK_WINDOW(c->window));
    });
  }
  void WindowHide() override {
    core_->Post([c = core_.get()] { gtk_widget_hide(c->window); });
  }
  void WindowSetTitle(const std::string& title) override {
    core_->Post([c = core_.get(), title] { gtk_window_set_title(GTK_WINDOW(c->window), title.c_str()); });
  }
  void Quit() override {
    core_->Post([c = core_.get()] { c->RequestQuit(true); });
  }
  void BrowserOpenURL(const std::string& url) override {
    core_->Post([c = core_.get(), url] { c->OpenInBrowser(url); });
  }

  Result<std::string> OpenFileDialog(const OpenDialogOptions& o) override {
    return First(Choose(GTK_FILE_CHOOSER_ACTION_OPEN, o.title, o.default_directory, o.default_filename, o.filters,
                        o.show_hidden_files, false, false));
  }
  Result<std::vector<std::string>> OpenMultipleFilesDialog(const OpenDialogOptions& o) override {
    return Choose(GTK_FILE_CHOOSER_ACTION_OPEN, o.title, o.default_directory, o.default_filename, o.filters,
                  o.show_hidden_files, false, true);
  }
  Result<std::string> OpenDirectoryDialog(const OpenDialogOptions& o) override {
    return First(Choose(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, o.title, o.default_directory, o.default_filename,
                        o.filters, o.show_hidden_files, o.can_create_directories, false));
  }
  Result<std::string> SaveFileDialog(const SaveDialogOptions& o) override {
    return First(Choose(GTK_FILE_CHOOSER_ACTION_SAVE, o.title, o.default_directory, o.default_filename, o.filters,
                        o.show_hidden_files, true, false));
  }

  Result<void> ClipboardSetText(const std::string& text) override {
    return core_->Call<void>([text]() -> Result<void> {
      GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      gtk_clipboard_set_text(cb, text.c_str(), static_cast<gint>(text.size()));
      gtk_clipboard_store(cb);
      return {};
    });
  }
  Result<std::string> ClipboardGetText() override {
    return core_->Call<std::string>([]() -> Result<std::string> {
      gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
      std::string out = text != nullptr ? text : "";
      g_free(text);
      return out;
    });
  }

  Result<void> InitializeNotifications() override { return core_->Toaster()->Initialize(); }
  bool IsNotificationAvailable() override { return core_->Toaster()->Available(); }
  Result<void> SendNotificationWithActions(const NotificationOptions& o) override {
    return core_->Toaster()->Send(o);
  }
  Result<void> RegisterNotificationCategory(const NotificationCategory& c) override {
    return core_->Toaster()->RegisterCategory(c);
  }
  bool OnNotificationResponse(std::function<void(const NotificationResult&)> cb) override {
    return core_->Toaster()->OnResponse(std::move(cb));
  }

 private:
  static Result<std::string> First(Result<std::vector<std::string>> r) {
    if (!r) return Fail(r.error());
    return r->empty() ? std::string() : r->front();
  }

  Result<std::vector<std::string>> Choose(GtkFileChooserAction action, std::string title, std::string dir,
                                          std::string name, std::vector<FileFilter> filters, bool hidden,
                                          bool create, bool multiple) {
    GtkCore* c = core_.get();
    return core_->Call<std::vector<std::string>>([=]() -> Result<std::vector<std::string>> {
      const char* accept = action == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Save" : "_Open";
      GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(),
                                                                 GTK_WINDOW(c->window), action, accept, nullptr);
      GtkFileChooser* fc = GTK_FILE_CHOOSER(dialog);
      gtk_file_chooser_set_show_hidden(fc, hidden);
      if (action != GTK_FILE_CHOOSER_ACTION_OPEN) gtk_file_chooser_set_create_folders(fc, create);
      gtk_file_chooser_set_select_multiple(fc, multiple);
      if (!dir.empty()) gtk_file_chooser_set_current_folder(fc, dir.c_str());
      if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
        gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
        if (!name.empty()) gtk_file_chooser_set_current_name(fc, name.c_str());
      } else if (!name.empty() && !dir.empty()) {
        gtk_file_chooser_set_filename(fc, (dir + "/" + name).c_str());
      }
      for (const auto& f : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.display_name.c_str());
        for (const auto& p : Split(f.pattern, ";")) {
          std::string_view pat = TrimSpace(p);
          if (!pat.empty()) gtk_file_filter_add_pattern(filter, std::string(pat).c_str());
        }
        gtk_file_chooser_add_filter(fc, filter);
      }
      std::vector<std::string> out;
      if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(fc);
        for (GSList* it = files; it != nullptr; it = it->next) {
          out.emplace_back(static_cast<char*>(it->data));
          g_free(it->data);
        }
        g_slist_free(files);
      }
      g_object_unref(dialog);
      return out;
    });
  }

  std::shared_ptr<GtkCore> core_;
};

class GtkEvents final : public EventBus {
 public:
  explicit GtkEvents(std::shared_ptr<GtkCore> core) : core_(std::move(core)) {}
  // EventBus
  void Emit(const std::string& name, const Json& data) override { core_->EmitToPage(name, data); }
  std::function<void()> On(const std::string& name, EventCallback cb) override {
    return core_->subs.Add(name, std::move(cb));
  }

 private:
  std::shared_ptr<GtkCore> core_;
};

// --- GTK and WebKit signal handlers (main thread) ---

void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* core = static_cast<GtkCore*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) {
    core->warn("shell: page sent a message that is not a string");
    return;
  }
  gchar* text = jsc_value_to_string(value);
  std::string message = text != nullptr ? text : "";
  g_free(text);
  core->HandleMessage(message);
}

void OnAppScheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* core = static_cast<GtkCore*>(data);
  const gchar* raw = webkit_uri_scheme_request_get_path(request);
  gchar* decoded = g_uri_unescape_string(raw != nullptr ? raw : "/", nullptr);
  std::string path = internal::AssetPathFor(decoded != nullptr ? decoded : "");
  g_free(decoded);
  std::optional<Asset> asset;
  if (!path.empty() && core->options.assets) asset = core->options.assets(path);
  if (!asset) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", raw != nullptr ? raw : "");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  std::string type = asset->content_type.empty() ? "application/octet-stream" : asset->content_type;
  type = std::string(TrimSpace(type.substr(0, type.find(';'))));
  GInputStream* stream = g_memory_input_stream_new_from_data(asset->data.data(), static_cast<gssize>(asset->data.size()),
                                                             nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(asset->data.size()), type.c_str());
  g_object_unref(stream);
}

gboolean OnDelete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* core = static_cast<GtkCore*>(data);
  if (core->options.hide_on_close) {
    gtk_widget_hide(widget);
  } else {
    core->RequestQuit(true);
  }
  return TRUE;  // the run decides when the window goes
}

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* core = static_cast<GtkCore*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string url = uri != nullptr ? uri : "";
  bool ours = HasPrefix(url, std::string(kScheme) + ":") || url == "about:blank";
  if (ours && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  // Everything else leaves the app: links open in the user's browser, and
  // dropped files or foreign pages never replace the front-end.
  webkit_policy_decision_ignore(decision);
  if (HasPrefix(url, "http://") || HasPrefix(url, "https://") || HasPrefix(url, "mailto:")) core->OpenInBrowser(url);
  return TRUE;
}

void OnWebProcessGone(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
  static_cast<GtkCore*>(data)->warn("shell: the page's process ended; reloading");
  webkit_web_view_reload(view);
}

void OnDragData(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* selection, guint, guint, gpointer data) {
  auto* core = static_cast<GtkCore*>(data);
  gchar** uris = gtk_selection_data_get_uris(selection);
  if (uris == nullptr) return;
  Json paths = Json::array();
  for (gchar** u = uris; *u != nullptr; ++u) {
    gchar* file = g_filename_from_uri(*u, nullptr, nullptr);
    if (file != nullptr) {
      paths.push_back(std::string(file));
      g_free(file);
    }
  }
  g_strfreev(uris);
  if (paths.empty()) return;
  Json payload{{"paths", paths}};
  core->EmitToPage("shell:file-drop", payload);
  core->events_out.Push("shell:file-drop", payload);
}

void BuildWindow(GtkCore& core) {
  const Options& o = core.options;
  WebKitWebContext* web = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(web, kScheme, OnAppScheme, &core, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::deck", G_CALLBACK(OnScriptMessage), &core);
  webkit_user_content_manager_register_script_message_handler(content, "deck");

  core.view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content, nullptr));
  g_object_unref(web);
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(core.view);
  auto devtools = Getenv("KAVRA_SHELL_DEVTOOLS");
  webkit_settings_set_enable_developer_extras(settings, devtools && *devtools == "1");
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);

  GdkRGBA bg{o.background.r / 255.0, o.background.g / 255.0, o.background.b / 255.0, o.background.a / 255.0};
  webkit_web_view_set_background_color(core.view, &bg);

  core.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(core.window), o.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(core.window), o.width, o.height);
  GdkGeometry hints{};
  hints.min_width = o.min_width;
  hints.min_height = o.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(core.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  GtkCssProvider* css = gtk_css_provider_new();
  std::string rule = Sprintf("window { background-color: rgba(%d, %d, %d, %f); }", int(o.background.r),
                             int(o.background.g), int(o.background.b), o.background.a / 255.0);
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(core.window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  gtk_container_add(GTK_CONTAINER(core.window), GTK_WIDGET(core.view));
  g_signal_connect(core.window, "delete-event", G_CALLBACK(OnDelete), &core);
  g_signal_connect(core.view, "decide-policy", G_CALLBACK(OnDecidePolicy), &core);
  g_signal_connect(core.view, "web-process-terminated", G_CALLBACK(OnWebProcessGone), &core);
  if (o.enable_file_drop) g_signal_connect(core.view, "drag-data-received", G_CALLBACK(OnDragData), &core);
}

int RunWindow(GtkShellCall* call) {
  if (!gtk_init_check(nullptr, nullptr)) return kGtkNoDisplay;
  const Options& options = *call->options;
  auto core = std::make_shared<GtkCore>(options, call->no_window, call->notification_unavailable);
  auto frontend = std::make_shared<GtkFrontend>(core);
  auto events = std::make_shared<GtkEvents>(core);
  auto logger = std::make_shared<internal::WarningLogger>(core->warn);
  core->frontend = frontend;
  core->events = events;
  core->logger = logger;

  BuildWindow(*core);
  core->loop = g_main_loop_new(nullptr, FALSE);
  // SIGTERM and SIGINT end the run like a quit, so the shutdown callback
  // still runs; the sources stay until the end, so a second signal during
  // shutdown is absorbed instead of killing the process half-way.
  auto on_signal = +[](gpointer data) -> gboolean {
    static_cast<GtkCore*>(data)->RequestQuit(false);
    return G_SOURCE_CONTINUE;
  };
  guint term_source = g_unix_signal_add(SIGTERM, on_signal, core.get());
  guint int_source = g_unix_signal_add(SIGINT, on_signal, core.get());
  WindowContext ctx = core->Context();
  if (!options.start_hidden) gtk_widget_show_all(core->window);
  // The page loads after the start callback, so no method is called before it ran.
  if (options.on_startup) options.on_startup(ctx);
  webkit_web_view_load_uri(core->view, kStartURL);
  if (!core->quit_requested) g_main_loop_run(core->loop);

  gtk_widget_hide(core->window);
  core->done.request_stop();
  if (options.on_shutdown) options.on_shutdown(ctx);
  core->closed = true;
  core->CancelPending();
  // Posted work that can no longer run is released here.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  gtk_widget_destroy(core->window);
  core->window = nullptr;
  core->view = nullptr;
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  g_source_remove(term_source);
  g_source_remove(int_source);
  g_main_loop_unref(core->loop);
  core->loop = nullptr;
  core->events_out.Stop();
  if (!core->workers.WaitIdle(std::chrono::seconds(5))) core->warn("shell: bound methods still running at exit");
  return kGtkRan;
}

}  // namespace
}  // namespace deck::platform::shell

extern "C" __attribute__((visibility("default"))) int kavra_deck_gtk_shell_run(
    deck::platform::shell::GtkShellCall* call) {
  using namespace deck::platform::shell;
  if (call == nullptr) return kGtkFailed;
  if (call->abi != kGtkShellAbi || call->options == nullptr || call->no_window == nullptr ||
      call->notification_unavailable == nullptr) {
    call->error = "window library does not match the program";
    return kGtkFailed;
  }
  try {
    return RunWindow(call);
  } catch (const std::exception& e) {
    call->error = e.what();
    return kGtkFailed;
  } catch (...) {
    call->error = "unknown exception";
    return kGtkFailed;
  }
}
