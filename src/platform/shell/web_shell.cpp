#include "platform/shell/web_shell.h"
#include "platform/toast/toast.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "bind/bind.h"
#include "platform/http/server.h"
#include "platform/http/sse.h"
#include "platform/process/process.h"
#include "platform/shell/internal.h"
#include "platform/shell/web_dialogs.h"

namespace deck::platform::shell {

namespace {

constexpr size_t kMaxBody = size_t{32} << 20;
// An event stream this far behind is cut; the page's EventSource reconnects.
constexpr size_t kMaxQueuedEvents = 4096;

std::string Compact(const Json& v) { return json::Marshal(v, {.indent = ""}); }

void WriteJSON(http::ResponseWriter& w, int status, const Json& body) {
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  (void)w.Write(Compact(body));
}

void WriteErrorJSON(http::ResponseWriter& w, int status, const std::string& text) {
  WriteJSON(w, status, Json{{"error", text}});
}

// One connected /events reader.
struct StreamClient {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;  // events in wire form
  bool closed = false;
};

}  // namespace

struct WebShell::Core {
  Options options;
  WebShellConfig config;
  std::function<void(std::string_view)> warn;
  internal::Subscribers subscribers;
  std::stop_source done;

  std::weak_ptr<Frontend> frontend;
  std::weak_ptr<EventBus> events;
  std::weak_ptr<Logger> logger;

  std::unique_ptr<http::Server> server;

  std::mutex clients_mu;
  std::vector<std::shared_ptr<StreamClient>> clients;

  mutable std::mutex mu;
  std::condition_variable_any quit_cv;
  bool quit = false;
  bool stopped = false;
  std::string title;
  std::string clipboard;  // the web shell has no system clipboard: the last text set
  size_t next_dialog = 0;
  std::shared_ptr<toast::Toaster> toaster;  // made on the first notification call
  // The page's answers to the dialogs when no answers file is given.
  std::unique_ptr<internal::WebDialogs> dialogs;

  bool PageConnected() {
    std::lock_guard lock(clients_mu);
    return !clients.empty();
  }

  WindowContext Context() const {
    return WindowContext(frontend.lock(), events.lock(), logger.lock(), done.get_token());
  }

  void Broadcast(const std::string& name, const Json& data) {
    std::string wire = http::FormatSSEEvent(name, Compact(data));
    std::lock_guard lock(clients_mu);
    for (auto it = clients.begin(); it != clients.end();) {
      auto& c = *it;
      {
        std::lock_guard cl(c->mu);
        if (c->queue.size() >= kMaxQueuedEvents) c->closed = true;
        if (!c->closed) c->queue.push_back(wire);
      }
      c->cv.notify_all();
      if (c->closed) {
        it = clients.erase(it);
      } else {
        ++it;
      }
    }
  }

  void CloseStreams() {
    std::lock_guard lock(clients_mu);
    for (auto& c : clients) {
      {
        std::lock_guard cl(c->mu);
        c->closed = true;
      }
      c->cv.notify_all();
    }
    clients.clear();
  }

  void SetQuit() {
    {
      std::lock_guard lock(mu);
      quit = true;
    }
    quit_cv.notify_all();
  }

  // One attempt to close the window: the before-close callback may keep it.
  // True when the run ends (or was already ending).
  bool TryClose() {
    {
      std::lock_guard lock(mu);
      if (quit || stopped) return true;
    }
    if (options.on_before_close) {
      bool keep = false;
      try {
        keep = options.on_before_close(Context());
      } catch (const std::exception& e) {
        warn(Sprintf("web shell: before-close callback failed: %s", e.what()));
      }
      if (keep) return false;
    }
    SetQuit();
    return true;
  }

  // The next answer from the dialogs file.
  Result<Json> NextDialogAnswer() {
    if (config.dialogs_file.empty()) return Fail(ErrNoWindow());
    size_t index = 0;
    {
      std::lock_guard lock(mu);
      index = next_dialog++;
    }
    const std::string& path = config.dialogs_file;
    auto text = ReadFile(path);
    if (!text) return Fail(Errorf("web shell: dialog answers: %w", text.error()));
    auto doc = json::Unmarshal(*text);
    if (!doc) return Fail(Errorf("web shell: dialog answers %s: %w", path, doc.error()));
    if (!doc->is_array()) return Fail(Errorf("web shell: dialog answers %s: want a JSON array", path));
    if (index >= doc->size()) {
      return Fail(Errorf("web shell: dialog answers %s: no answer left for dialog %d", path, index + 1));
    }
    Json answer = (*doc)[index];
    if (answer.is_object()) {
      auto err = answer.find("error");
      if (err != answer.end() && err->is_string()) return Fail(Error(err->get<std::string>()));
      return Fail(Errorf("web shell: dialog answer %d: want a path, a list of paths, null or {\"error\": text}",
                         index + 1));
    }
    return answer;
  }

  Result<std::string> SingleAnswer() {
    auto answer = NextDialogAnswer();
    if (!answer) return Fail(answer.error());
    if (answer->is_null()) return std::string();
    if (answer->is_string()) return answer->get<std::string>();
    return Fail(Error("web shell: dialog answer: want a path"));
  }
};

namespace {

Result<std::string> First(Result<std::vector<std::string>> paths) {
  if (!paths) return Fail(paths.error());
  return paths->empty() ? std::string() : paths->front();
}

class WebFrontend final : public Frontend {
 public:
  explicit WebFrontend(std::shared_ptr<WebShell::Core> core) : core_(std::move(core)) {}

  // Frontend
  void WindowShow() override {}
  void WindowHide() override {}
  void WindowSetTitle(const std::string& title) override {
    std::lock_guard lock(core_->mu);
    core_->title = title;
  }
  void Quit() override { (void)core_->TryClose(); }
  void BrowserOpenURL(const std::string& url) override {
    if (core_->config.open_url) {
      core_->config.open_url(url);
      return;
    }
    process::Command cmd;
    cmd.path = "xdg-open";
    cmd.args = {url};
    auto pid = process::StartDetached(cmd);
    if (!pid) core_->warn(Sprintf("web shell: open %s: %s", url, pid.error().message()));
  }

  // With an answers file (tests) the dialogs take its answers; otherwise the page answers them.
  Result<std::string> OpenFileDialog(const OpenDialogOptions& options) override {
    if (core_->config.dialogs_file.empty()) return First(core_->dialogs->Open("open", options));
    return core_->SingleAnswer();
  }
  Result<std::vector<std::string>> OpenMultipleFilesDialog(const OpenDialogOptions& options) override {
    if (core_->config.dialogs_file.empty()) return core_->dialogs->Open("open-multiple", options);
    auto answer = core_->NextDialogAnswer();
    if (!answer) return Fail(answer.error());
    std::vector<std::string> out;
    if (answer->is_null()) return out;
    if (answer->is_string()) {
      out.push_back(answer->get<std::string>());
      return out;
    }
    if (answer->is_array()) {
      for (const auto& p : *answer) {
        if (!p.is_string()) return Fail("web shell: dialog answer: want a list of paths");
        out.push_back(p.get<std::string>());
      }
      return out;
    }
    return Fail("web shell: dialog answer: want a list of paths");
  }
  Result<std::string> OpenDirectoryDialog(const OpenDialogOptions& options) override {
    if (core_->config.dialogs_file.empty()) return First(core_->dialogs->Open("folder", options));
    return core_->SingleAnswer();
  }
  Result<std::string> SaveFileDialog(const SaveDialogOptions& options) override {
    if (core_->config.dialogs_file.empty()) return core_->dialogs->Save(options);
    return core_->SingleAnswer();
  }

  Result<void> ClipboardSetText(const std::string& text) override {
    std::lock_guard lock(core_->mu);
    core_->clipboard = text;
    return {};
  }
  Result<std::string> ClipboardGetText() override {
    std::lock_guard lock(core_->mu);
    return core_->clipboard;
  }

  // Toasts go to the desktop's notification server when the session has one.
  Result<void> InitializeNotifications() override {
    auto t = toaster();
    if (!t->HasBus()) return Fail(ErrNotificationUnavailable());
    return t->Initialize();
  }
  bool IsNotificationAvailable() override { return toaster()->Available(); }
  Result<void> SendNotificationWithActions(const NotificationOptions& o) override {
    auto t = toaster();
    if (!t->HasBus()) return Fail(ErrNotificationUnavailable());
    return t->Send(o);
  }
  Result<void> RegisterNotificationCategory(const NotificationCategory& c) override {
    return toaster()->RegisterCategory(c);
  }
  bool OnNotificationResponse(std::function<void(const NotificationResult&)> callback) override {
    if (!callback) return false;
    return toaster()->OnResponse(std::move(callback));
  }

 private:
  std::shared_ptr<toast::Toaster> toaster() {
    std::lock_guard lock(core_->mu);
    if (!core_->toaster) core_->toaster = toast::Toaster::Session(core_->options.notification_identity);
    return core_->toaster;
  }

  std::shared_ptr<WebShell::Core> core_;
};

class WebEvents final : public EventBus {
 public:
  explicit WebEvents(std::shared_ptr<WebShell::Core> core) : core_(std::move(core)) {}

  // EventBus
  void Emit(const std::string& name, const Json& data) override { core_->Broadcast(name, data); }
  std::function<void()> On(const std::string& name, EventCallback callback) override {
    return core_->subscribers.Add(name, std::move(callback));
  }

 private:
  std::shared_ptr<WebShell::Core> core_;
};

std::string CookieValue(const http::Request& req, std::string_view name) {
  for (const auto& line : req.header.Values("Cookie")) {
    for (const auto& part : Split(line, ";")) {
      std::string_view kv = TrimSpace(part);
      size_t eq = kv.find('=');
      if (eq == std::string_view::npos) continue;
      if (TrimSpace(kv.substr(0, eq)) == name) return std::string(TrimSpace(kv.substr(eq + 1)));
    }
  }
  return {};
}

bool HostAllowed(std::string_view host, int port) {
  std::string h = ToLowerASCII(host);
  std::string suffix = ":" + std::to_string(port);
  return h == "127.0.0.1" + suffix || h == "localhost" + suffix;
}

bool OriginAllowed(std::string_view origin, int port) {
  std::string o = ToLowerASCII(origin);
  std::string suffix = ":" + std::to_string(port);
  return o == "http://127.0.0.1" + suffix || o == "http://localhost" + suffix;
}

void SecurityHeaders(http::ResponseWriter& w) {
  w.header().Set("X-Content-Type-Options", "nosniff");
  // The page's URL carries the token once; it must not travel on in a Referer.
  w.header().Set("Referrer-Policy", "no-referrer");
  w.header().Set("X-Frame-Options", "DENY");
}

void ServeRPC(WebShell::Core& core, http::Request& req, http::ResponseWriter& w) {
  if (req.method != "POST") {
    w.header().Set("Allow", "POST");
    WriteErrorJSON(w, 405, "rpc: use POST");
    return;
  }
  auto body = req.ReadBody(kMaxBody);
  if (!body) {
    WriteErrorJSON(w, body.error().Is(http::ErrBodyTooLarge) ? 413 : 400, "rpc: " + body.error().message());
    return;
  }
  auto doc = json::Unmarshal(*body, json::ParseOptions{.max_depth = internal::kMaxMessageDepth});
  if (!doc) {
    WriteErrorJSON(w, 400, "rpc: " + doc.error().message());
    return;
  }
  const Json* method = doc->is_object() && doc->contains("method") ? &(*doc)["method"] : nullptr;
  if (method == nullptr || !method->is_string()) {
    WriteErrorJSON(w, 400, R"(rpc: want {"method": "Name", "args": [...]})");
    return;
  }
  Json args = Json::array();
  if (auto it = doc->find("args"); it != doc->end() && !it->is_null()) {
    if (!it->is_array()) {
      WriteErrorJSON(w, 400, "rpc: args must be an array");
      return;
    }
    args = *it;
  }
  const std::string& name = method->get_ref<const std::string&>();
  Result<Json> result = core.options.bindings ? core.options.bindings->Call(name, args)
                                              : Result<Json>(Fail(Errorf("unknown method %q", name)));
  Json answer = result ? Json{{"result", *result}} : Json{{"error", result.error().message()}};
  // A file a save dialog promised is fetched by the page once a call has written it.
  if (Json ready = core.dialogs->TakeReady(); !ready.empty()) answer["downloads"] = std::move(ready);
  WriteJSON(w, 200, answer);
}

// The web page has no close button of its own: this stands for it.
void ServeClose(WebShell::Core& core, http::Request& req, http::ResponseWriter& w) {
  if (req.method != "POST") {
    w.header().Set("Allow", "POST");
    WriteErrorJSON(w, 405, "close: use POST");
    return;
  }
  WriteJSON(w, 200, Json{{"closing", core.TryClose()}});
}

void ServeEmit(WebShell::Core& core, http::Request& req, http::ResponseWriter& w) {
  if (req.method != "POST") {
    w.header().Set("Allow", "POST");
    WriteErrorJSON(w, 405, "emit: use POST");
    return;
  }
  auto body = req.ReadBody(kMaxBody);
  if (!body) {
    WriteErrorJSON(w, body.error().Is(http::ErrBodyTooLarge) ? 413 : 400, "emit: " + body.error().message());
    return;
  }
  auto doc = json::Unmarshal(*body, json::ParseOptions{.max_depth = internal::kMaxMessageDepth});
  if (!doc) {
    WriteErrorJSON(w, 400, "emit: " + doc.error().message());
    return;
  }
  auto event = doc->is_object() ? doc->find("event") : doc->end();
  if (!doc->is_object() || event == doc->end() || !event->is_string() || event->get_ref<const std::string&>().empty()) {
    WriteErrorJSON(w, 400, R"(emit: want {"event": "name", "data": value})");
    return;
  }
  Json data = doc->contains("data") ? (*doc)["data"] : Json(nullptr);
  core.subscribers.Deliver(event->get<std::string>(), data, core.warn);
  w.WriteHeader(204);
}

void ServeEvents(WebShell::Core& core, http::Request& req, http::ResponseWriter& w) {
  if (req.method != "GET") {
    w.header().Set("Allow", "GET");
    WriteErrorJSON(w, 405, "events: use GET");
    return;
  }
  auto client = std::make_shared<StreamClient>();
  {
    std::lock_guard lock(core.clients_mu);
    {
      std::lock_guard state(core.mu);
      if (core.stopped) {
        WriteErrorJSON(w, 503, "events: shutting down");
        return;
      }
    }
    core.clients.push_back(client);
  }
  std::stop_token gone = req.StopToken();
  std::stop_callback wake(gone, [&] {
    std::lock_guard cl(client->mu);
    client->cv.notify_all();
  });
  http::SSEWriter sse(w);
  bool ok = static_cast<bool>(sse.Start());
  auto next_ping = std::chrono::steady_clock::now() + core.config.keepalive;
  while (ok) {
    std::deque<std::string> batch;
    {
      std::unique_lock cl(client->mu);
      client->cv.wait_until(cl, next_ping, [&] { return client->closed || !client->queue.empty() || gone.stop_requested(); });
      if (gone.stop_requested()) break;
      batch.swap(client->queue);
      if (batch.empty() && client->closed) break;
    }
    if (!batch.empty()) {
      std::string text;
      for (auto& e : batch) text += e;
      ok = w.Write(text) && w.Flush();
    } else if (std::chrono::steady_clock::now() >= next_ping) {
      ok = static_cast<bool>(sse.Comment("keep-alive"));
      next_ping = std::chrono::steady_clock::now() + core.config.keepalive;
    }
  }
  std::lock_guard lock(core.clients_mu);
  std::erase(core.clients, client);
}

void ServeAsset(WebShell::Core& core, http::Request& req, http::ResponseWriter& w) {
  if (req.method != "GET" && req.method != "HEAD") {
    w.header().Set("Allow", "GET, HEAD");
    http::WriteError(w, "405 method not allowed", 405);
    return;
  }
  std::string path = internal::AssetPathFor(req.Path());
  std::optional<Asset> asset;
  if (!path.empty() && core.options.assets) asset = core.options.assets(path);
  if (!asset) {
    http::WriteError(w, "404 page not found", 404);
    return;
  }
  w.header().Set("Content-Type", asset->content_type.empty() ? "application/octet-stream" : asset->content_type);
  w.header().Set("Cache-Control", "no-cache");
  w.header().Set("Content-Length", std::to_string(asset->data.size()));
  w.WriteHeader(200);
  if (req.method == "GET") (void)w.Write(asset->data);
}

// Host, Origin and token, in that order, before anything is served.
void Guard(WebShell::Core& core, const http::ServeMux& mux, http::Request& req, http::ResponseWriter& w) {
  SecurityHeaders(w);
  int port = core.server ? core.server->Port() : 0;
  if (!HostAllowed(req.host, port)) {
    http::WriteError(w, "403 forbidden: host not allowed", 403);
    return;
  }
  std::string origin = req.header.Get("Origin");
  if (req.header.Has("Origin") && !OriginAllowed(origin, port)) {
    http::WriteError(w, "403 forbidden: origin not allowed", 403);
    return;
  }
  const std::string& token = core.config.token;
  if (req.Path() == "/" && req.HasQuery("token")) {
    if (!ConstantTimeEqual(req.Query("token"), token)) {
      http::WriteError(w, "401 unauthorized", 401);
      return;
    }
    w.header().Add("Set-Cookie", "deck_token=" + token + "; Path=/; HttpOnly; SameSite=Strict");
    w.header().Set("Location", "/");
    w.header().Set("Cache-Control", "no-store");
    w.WriteHeader(302);
    return;
  }
  std::string auth = req.header.Get("Authorization");
  bool ok = false;
  if (HasPrefix(auth, "Bearer ")) ok = ConstantTimeEqual(TrimSpace(auth.substr(7)), token);
  if (!ok) ok = ConstantTimeEqual(CookieValue(req, "deck_token"), token);
  if (!ok) {
    http::WriteError(w, "401 unauthorized", 401);
    return;
  }
  mux(req, w);
}

}  // namespace

Result<WebShellConfig> WebShellConfigFromEnv() {
  WebShellConfig cfg;
  if (auto port = Getenv("KAVRA_SHELL_PORT"); port && !port->empty()) {
    int v = -1;
    auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), v);
    if (ec != std::errc() || end != port->data() + port->size() || v < 0 || v > 65535) {
      return Fail(Errorf("web shell: KAVRA_SHELL_PORT %q is not a port number", *port));
    }
    cfg.port = v;
  }
  if (auto token = Getenv("KAVRA_SHELL_TOKEN"); token && !token->empty()) cfg.token = *token;
  if (auto dialogs = Getenv("KAVRA_SHELL_DIALOGS"); dialogs) cfg.dialogs_file = *dialogs;
  return cfg;
}

std::string WebShellAnnouncement(int port, const std::string& token) {
  return Sprintf("kavra-deck web shell: http://127.0.0.1:%d/?token=%s", port, token);
}

Result<std::unique_ptr<WebShell>> WebShell::New(const Options& options, WebShellConfig config) {
  if (config.token.empty()) {
    auto bytes = RandomBytes(32);
    if (!bytes) return Fail(Errorf("web shell: token: %w", bytes.error()));
    config.token = HexEncode(*bytes);
  }
  std::unique_ptr<WebShell> shell(new WebShell());
  auto core = std::make_shared<Core>();
  core->options = options;
  core->config = std::move(config);
  core->warn = internal::WarningSink(options);
  shell->frontend_ = std::make_shared<WebFrontend>(core);
  shell->events_ = std::make_shared<WebEvents>(core);
  shell->logger_ = std::make_shared<internal::WarningLogger>(core->warn);
  core->frontend = shell->frontend_;
  core->events = shell->events_;
  core->logger = shell->logger_;
  Core* c = core.get();
  core->dialogs = std::make_unique<internal::WebDialogs>(
      options.dialog_dir, internal::WebDialogs::Hooks{.page_connected = [c] { return c->PageConnected(); },
                                                      .announce = [c](const Json& r) { c->Broadcast("shell:dialog", r); }});

  http::ServeMux mux;
  (void)mux.Handle("/rpc", [c](http::Request& r, http::ResponseWriter& w) { ServeRPC(*c, r, w); });
  (void)mux.Handle("/close", [c](http::Request& r, http::ResponseWriter& w) { ServeClose(*c, r, w); });
  (void)mux.Handle("/emit", [c](http::Request& r, http::ResponseWriter& w) { ServeEmit(*c, r, w); });
  (void)mux.Handle("/events", [c](http::Request& r, http::ResponseWriter& w) { ServeEvents(*c, r, w); });
  (void)mux.Handle("/dialog", [c](http::Request& r, http::ResponseWriter& w) { c->dialogs->ServeAnswer(r, w); });
  (void)mux.Handle("/dialog/upload", [c](http::Request& r, http::ResponseWriter& w) { c->dialogs->ServeUpload(r, w); });
  (void)mux.Handle("/download/", [c](http::Request& r, http::ResponseWriter& w) { c->dialogs->ServeDownload(r, w); });
  (void)mux.Handle("/", [c](http::Request& r, http::ResponseWriter& w) { ServeAsset(*c, r, w); });

  http::ServerOptions so;
  so.host = "127.0.0.1";
  so.port = core->config.port;
  so.handler = [c, mux](http::Request& r, http::ResponseWriter& w) { Guard(*c, mux, r, w); };
  auto warn = core->warn;
  so.error_log = [warn](std::string_view text) { warn(std::string("web shell: ") + std::string(text)); };
  core->server = std::make_unique<http::Server>(std::move(so));
  shell->core_ = std::move(core);
  return shell;
}

WebShell::~WebShell() {
  if (core_) (void)Stop();
}

WindowContext WebShell::Context() const { return core_->Context(); }

Result<void> WebShell::Listen() {
  auto r = core_->server->Listen();
  if (!r) return Fail(Errorf("web shell: %w", r.error()));
  return {};
}

Result<void> WebShell::Serve() {
  auto r = core_->server->Serve();
  if (!r) return Fail(Errorf("web shell: %w", r.error()));
  return {};
}

int WebShell::Port() const { return core_->server->Port(); }

const std::string& WebShell::Token() const { return core_->config.token; }

std::string WebShell::URL() const { return Sprintf("http://127.0.0.1:%d/?token=%s", Port(), Token()); }

void WebShell::WaitQuit(std::stop_token stop) {
  std::unique_lock lock(core_->mu);
  core_->quit_cv.wait(lock, stop, [&] { return core_->quit; });
}

void WebShell::QuitNow() { core_->SetQuit(); }

bool WebShell::QuitRequested() const {
  std::lock_guard lock(core_->mu);
  return core_->quit;
}

Result<void> WebShell::Stop() {
  {
    std::lock_guard lock(core_->mu);
    if (core_->stopped) return {};
    core_->stopped = true;
  }
  core_->SetQuit();
  core_->dialogs->Close();  // a call waiting for the page ends as cancelled
  core_->CloseStreams();
  auto r = core_->server->Shutdown(std::chrono::milliseconds(3000));
  core_->done.request_stop();
  if (!r) return Fail(Errorf("web shell: %w", r.error()));
  return {};
}

namespace {

// Turns SIGINT and SIGTERM into a quit while the web shell runs. A handler
// (process-wide, whichever thread the signal lands on: the program's
// services may have started threads of their own) writes the signal to a
// pipe that a watcher thread reads.
int g_signal_pipe = -1;

extern "C" void OnShellSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  if (g_signal_pipe >= 0) (void)!::write(g_signal_pipe, &b, 1);
  errno = saved;
}

class SignalWatcher {
 public:
  ~SignalWatcher() { Stop(); }

  Result<void> Install() {
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(ErrnoError("web shell: pipe", errno));
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    if (wake_ < 0) return Fail(ErrnoError("web shell: eventfd", errno));
    g_signal_pipe = pipe_[1];
    struct sigaction sa {};
    sa.sa_handler = OnShellSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &old_int_);
    ::sigaction(SIGTERM, &sa, &old_term_);
    installed_ = true;
    return {};
  }

  void Watch(std::function<void(int)> on_signal) {
    thread_ = std::thread([this, on_signal = std::move(on_signal)] {
      pollfd fds[2] = {{pipe_[0], POLLIN, 0}, {wake_, POLLIN, 0}};
      while (true) {
        int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (fds[1].revents & POLLIN)) return;
        if (fds[0].revents & POLLIN) {
          unsigned char b = 0;
          while (::read(pipe_[0], &b, 1) == 1) on_signal(b);
        }
      }
    });
  }

  void Stop() {
    if (thread_.joinable()) {
      uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
      thread_.join();
    }
    if (installed_) {
      ::sigaction(SIGINT, &old_int_, nullptr);
      ::sigaction(SIGTERM, &old_term_, nullptr);
      g_signal_pipe = -1;
      installed_ = false;
    }
    for (int& fd : pipe_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    if (wake_ >= 0) ::close(wake_);
    wake_ = -1;
  }

 private:
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  bool installed_ = false;
  int pipe_[2] = {-1, -1};
  int wake_ = -1;
  std::thread thread_;
};

}  // namespace

namespace {
std::mutex g_originMu;
std::string g_origin;
}  // namespace

std::string WebShellOrigin() {
  std::lock_guard lock(g_originMu);
  return g_origin;
}

Result<void> RunWebShell(const Options& options) {
  auto config = WebShellConfigFromEnv();
  if (!config) return Fail(config.error());
  SignalWatcher signals;
  if (auto r = signals.Install(); !r) return r;
  auto made = WebShell::New(options, std::move(*config));
  if (!made) return Fail(made.error());
  WebShell& shell = **made;
  if (auto r = shell.Listen(); !r) return r;
  {
    std::lock_guard lock(g_originMu);
    g_origin = "http://127.0.0.1:" + std::to_string(shell.Port());
  }

  WindowContext ctx = shell.Context();
  signals.Watch([&shell](int) { shell.QuitNow(); });
  if (options.on_startup) options.on_startup(ctx);
  if (auto r = shell.Serve(); !r) {
    (void)shell.Stop();
    if (options.on_shutdown) options.on_shutdown(ctx);
    return r;
  }
  std::string line = WebShellAnnouncement(shell.Port(), shell.Token()) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);

  shell.WaitQuit();
  auto stopped = shell.Stop();
  if (options.on_shutdown) options.on_shutdown(ctx);
  signals.Stop();
  if (!stopped) internal::WarningSink(options)(stopped.error().message());
  return {};
}

}  // namespace deck::platform::shell
