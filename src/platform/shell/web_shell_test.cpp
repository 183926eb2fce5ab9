#include "platform/shell/web_shell.h"

#include "base/testutil.h"
#include "base/json.h"
#include "base/stack_test_util.h"
#include "platform/shell/internal.h"
#include "platform/shell/web_dialogs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "bind/bind.h"
#include "platform/http/client.h"
#include "platform/shell/gtk_entry.h"
#include "platform/shell/internal.h"

namespace deck::platform::shell {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 10s;

struct Answer {
  int status = 0;
  http::Header header;
  std::string body;
};

using testutil::TempDir;

std::shared_ptr<bind::BindingTable> SampleBindings() {
  auto t = std::make_shared<bind::BindingTable>();
  EXPECT_TRUE(t->Register("Echo", [](const std::string& s) { return s; }));
  EXPECT_TRUE(t->Register("Add", [](int a, int b) { return a + b; }));
  EXPECT_TRUE(t->Register("Refuse", []() -> Result<int> { return Fail("refuse: not today"); }));
  return t;
}

Options SampleOptions() {
  Options o;
  o.bindings = SampleBindings();
  o.assets = [](std::string_view path) -> std::optional<Asset> {
    if (path == "index.html") return Asset{"<!doctype html><title>deck</title>", "text/html; charset=utf-8"};
    if (path == "assets/app.js") return Asset{"console.log(1)", "text/javascript; charset=utf-8"};
    return std::nullopt;
  };
  o.log_warning = [](std::string_view) {};
  return o;
}

class WebShellTest : public ::testing::Test {
 protected:
  void Start(Options options = SampleOptions(), WebShellConfig cfg = {}) {
    cfg.port = 0;
    cfg.token = "sesame";
    auto made = WebShell::New(options, std::move(cfg));
    if (!made) {
      FAIL() << made.error().message();
    }
    shell_ = std::move(*made);
    ASSERT_TRUE(shell_->Listen());
    ASSERT_TRUE(shell_->Serve());
    base_ = "http://127.0.0.1:" + std::to_string(shell_->Port());
  }
  void TearDown() override {
    if (shell_) {
      EXPECT_TRUE(shell_->Stop());
    }
  }

  Answer Do(std::string method, std::string path, std::vector<std::pair<std::string, std::string>> headers = {},
            std::string body = {}, bool with_token = true) {
    http::ClientRequest req;
    req.method = std::move(method);
    req.url = base_ + path;
    req.follow_redirects = false;
    req.timeout = kWait;
    if (with_token) req.header.Set("Authorization", "Bearer sesame");
    for (auto& [k, v] : headers) req.header.Set(k, v);
    req.body = std::move(body);
    auto resp = client_.Do(req);
    if (!resp) {
      ADD_FAILURE() << resp.error().message();
      return {};
    }
    Answer a;
    a.status = (*resp)->status;
    a.header = (*resp)->header;
    a.body = *(*resp)->ReadAll();
    return a;
  }
  Answer Rpc(const std::string& body) { return Do("POST", "/rpc", {{"Content-Type", "application/json"}}, body); }

  std::unique_ptr<WebShell> shell_;
  std::string base_;
  http::Client client_{http::NewCurlTransport()};
};

TEST_F(WebShellTest, TokenIsRequired) {
  Start();
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool with_token;
    int want;
  };
  const Case cases[] = {
      {"no token", {}, false, 401},
      {"wrong bearer", {{"Authorization", "Bearer sesame!"}}, false, 401},
      {"bearer prefix only", {{"Authorization", "Bearer "}}, false, 401},
      {"wrong cookie", {{"Cookie", "deck_token=open"}}, false, 401},
      {"right bearer", {}, true, 200},
      {"right cookie", {{"Cookie", "other=1; deck_token=sesame"}}, false, 200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Do("GET", "/", c.headers, {}, c.with_token).status, c.want) << c.name;
    EXPECT_EQ(Do("POST", "/rpc", c.headers, R"({"method":"Echo","args":["x"]})", c.with_token).status, c.want)
        << c.name;
  }
  EXPECT_EQ(Do("GET", "/?token=wrong", {}, {}, false).status, 401);
}

TEST_F(WebShellTest, TokenLinkSetsCookie) {
  Start();
  Answer a = Do("GET", "/?token=sesame", {}, {}, false);
  ASSERT_EQ(a.status, 302);
  EXPECT_EQ(a.header.Get("Location"), "/");
  std::string cookie = a.header.Get("Set-Cookie");
  EXPECT_TRUE(HasPrefix(cookie, "deck_token=sesame;")) << cookie;
  EXPECT_TRUE(Contains(cookie, "HttpOnly")) << cookie;
  EXPECT_TRUE(Contains(cookie, "SameSite=Strict")) << cookie;
  EXPECT_TRUE(Contains(cookie, "Path=/")) << cookie;

  std::string pair = cookie.substr(0, cookie.find(';'));
  Answer page = Do("GET", "/", {{"Cookie", pair}}, {}, false);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<!doctype html><title>deck</title>");
  EXPECT_EQ(page.header.Get("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(WebShellTest, HostAndOriginChecks) {
  Start();
  std::string port = std::to_string(shell_->Port());
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool with_token;
    int want;
  };
  const Case cases[] = {
      {"foreign host", {{"Host", "evil.example"}}, true, 403},
      {"foreign host without token", {{"Host", "evil.example"}}, false, 403},
      {"other port", {{"Host", "127.0.0.1:1"}}, true, 403},
      {"rebinding name", {{"Host", "localhost.evil.example:" + port}}, true, 403},
      {"localhost", {{"Host", "localhost:" + port}}, true, 200},
      {"foreign origin", {{"Origin", "http://evil.example"}}, true, 403},
      {"opaque origin", {{"Origin", "null"}}, true, 403},
      {"https origin", {{"Origin", "https://127.0.0.1:" + port}}, true, 403},
      {"own origin", {{"Origin", "http://127.0.0.1:" + port}}, true, 200},
      {"localhost origin", {{"Origin", "http://localhost:" + port}}, true, 200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Do("POST", "/rpc", c.headers, R"({"method":"Echo","args":["x"]})", c.with_token).status, c.want)
        << c.name;
  }
}

TEST_F(WebShellTest, RpcAnswers) {
  Start();
  struct Case {
    std::string body;
    int status;
    std::string want;
  };
  const Case cases[] = {
      {R"({"method":"Echo","args":["hi"]})", 200, R"({"result":"hi"})"},
      {R"({"method":"Add","args":[2,3]})", 200, R"({"result":5})"},
      {R"({"method":"Refuse","args":[]})", 200, R"({"error":"refuse: not today"})"},
      {R"({"method":"Refuse"})", 200, R"({"error":"refuse: not today"})"},
      {R"({"method":"Nope","args":[]})", 200, R"({"error":"unknown method \"Nope\""})"},
      {R"({"method":"Add","args":[1]})", 200, R"({"error":"method Add: want 2 arguments, got 1"})"},
      {R"({"method":"Add","args":[1,"2"]})", 200, R"({"error":"method Add: argument 2: want integer, got string"})"},
      {R"({"method":"Echo","args":{"a":1}})", 400, R"({"error":"rpc: args must be an array"})"},
      {R"({"args":[]})", 400, R"({"error":"rpc: want {\"method\": \"Name\", \"args\": [...]}"})"},
  };
  for (const auto& c : cases) {
    Answer a = Rpc(c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, c.want) << c.body;
    EXPECT_TRUE(HasPrefix(a.header.Get("Content-Type"), "application/json")) << c.body;
  }
  Answer broken = Rpc(R"({"method":"Echo",)");
  EXPECT_EQ(broken.status, 400);
  auto doc = Json::parse(broken.body, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << broken.body;
  EXPECT_TRUE(HasPrefix(doc["error"].get<std::string>(), "rpc: ")) << broken.body;

  EXPECT_EQ(Do("GET", "/rpc").status, 405);

  // Deep arguments are refused before any method copies or walks them; the
  // depth that still passes is answered.
  auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  Answer deep = Rpc(R"({"method":"Echo","args":[)" + nested(9990) + "]}");
  EXPECT_EQ(deep.status, 400);
  EXPECT_NE(deep.body.find("exceeded max depth"), std::string::npos) << deep.body.substr(0, 200);
  Answer fits = Rpc(R"({"method":"Echo","args":[)" + nested(internal::kMaxMessageDepth - 2) + "]}");
  EXPECT_EQ(fits.status, 200);
  EXPECT_TRUE(HasPrefix(fits.body, R"({"error":"method Echo: argument 1)")) << fits.body.substr(0, 200);

  // What the methods do with the deepest message let in (copy, decode,
  // dump, free) fits a 1 MiB thread stack.
  std::string dumped;
  ASSERT_TRUE(testutil::RunOnStack(size_t{1} << 20, [&] {
    auto doc = json::Unmarshal(nested(internal::kMaxMessageDepth),
                               json::ParseOptions{.max_depth = internal::kMaxMessageDepth});
    if (!doc) return;
    Json copy = *doc;
    dumped = copy.dump();
  }));
  EXPECT_EQ(dumped, nested(internal::kMaxMessageDepth));
}

TEST_F(WebShellTest, StaticFiles) {
  Start();
  Answer js = Do("GET", "/assets/app.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.body, "console.log(1)");
  EXPECT_EQ(js.header.Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(js.header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(Do("GET", "/missing.css").status, 404);
  // The router cleans dot segments (redirecting); nothing is served from outside the tree.
  EXPECT_NE(Do("GET", "/assets/%2e%2e/%2e%2e/index.html").status, 200);
  EXPECT_EQ(Do("DELETE", "/index.html").status, 405);
}

TEST(AssetPathFor, MapsRequestPaths) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"/", "index.html"},         {"", "index.html"},          {"/assets/a.js", "assets/a.js"},
      {"/sub/", "sub/index.html"}, {"/../etc/passwd", ""},      {"/a/./b", ""},
      {"/a/../../b", ""},          {std::string("/a\0b", 5), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::AssetPathFor(c.in), c.want) << c.in;
}

// Reads an event stream until `done` says it saw enough, or the bound passes.
std::string ReadStreamUntil(http::ClientResponse& resp, const std::function<bool(const std::string&)>& done) {
  std::string seen;
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!done(seen) && std::chrono::steady_clock::now() < deadline) {
    auto chunk = resp.ReadChunk();
    if (!chunk || !*chunk) break;
    seen += **chunk;
  }
  return seen;
}

TEST_F(WebShellTest, EventsReachEveryStream) {
  WebShellConfig cfg;
  cfg.keepalive = 50ms;
  Start(SampleOptions(), cfg);
  auto open = [&] {
    http::ClientRequest req;
    req.url = base_ + "/events";
    req.header.Set("Authorization", "Bearer sesame");
    req.timeout = kWait;
    auto resp = client_.Do(req);
    EXPECT_TRUE(resp) << (resp ? "" : resp.error().message());
    return resp ? std::move(*resp) : nullptr;
  };
  auto a = open();
  auto b = open();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->header.Get("Content-Type"), "text/event-stream");

  WindowContext ctx = shell_->Context();
  ASSERT_TRUE(ctx.Carries("events"));
  ctx.events()->Emit("activity:event", Json{{"n", 1}, {"text", "a\nb"}});
  const std::string want = "event: activity:event\ndata: {\"n\":1,\"text\":\"a\\nb\"}\n\n";
  for (auto* r : {a.get(), b.get()}) {
    std::string seen = ReadStreamUntil(*r, [&](const std::string& s) { return Contains(s, want); });
    EXPECT_TRUE(Contains(seen, want)) << seen;
  }
  // An idle stream gets comments that keep it open.
  std::string seen = ReadStreamUntil(*a, [](const std::string& s) { return Contains(s, ": keep-alive\n\n"); });
  EXPECT_TRUE(Contains(seen, ": keep-alive\n\n")) << seen;
}

TEST_F(WebShellTest, EmitReachesListeners) {
  Start();
  WindowContext ctx = shell_->Context();
  std::mutex mu;
  std::vector<std::string> got;
  auto cancel = ctx.events()->On("frontend:ready", [&](const Json& data) {
    std::lock_guard lock(mu);
    got.push_back(data.dump());
  });
  auto other = ctx.events()->On("other", [&](const Json&) {
    std::lock_guard lock(mu);
    got.push_back("other");
  });
  EXPECT_EQ(Do("POST", "/emit", {}, R"({"event":"frontend:ready","data":{"page":"system"}})").status, 204);
  EXPECT_EQ(Do("POST", "/emit", {}, R"({"event":"frontend:ready"})").status, 204);
  cancel();
  cancel();
  EXPECT_EQ(Do("POST", "/emit", {}, R"({"event":"frontend:ready","data":3})").status, 204);
  EXPECT_EQ(Do("POST", "/emit", {}, R"({"data":3})").status, 400);
  EXPECT_EQ(Do("POST", "/emit", {}, R"({"event":)").status, 400);
  std::lock_guard lock(mu);
  EXPECT_EQ(got, (std::vector<std::string>{R"({"page":"system"})", "null"}));
  other();
}

TEST_F(WebShellTest, DialogAnswersComeFromFile) {
  TempDir dir;
  std::string file = dir.path() + "/dialogs.json";
  {
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(R"(["/tmp/a.txt", null, ["/x", "/y"], {"error": "dialog: broken"}, ["/p"]])", f);
    std::fclose(f);
  }
  WebShellConfig cfg;
  cfg.dialogs_file = file;
  Start(SampleOptions(), cfg);
  Frontend* fe = shell_->Context().frontend();
  ASSERT_NE(fe, nullptr);
  EXPECT_EQ(fe->OpenFileDialog({}).value(), "/tmp/a.txt");
  EXPECT_EQ(fe->OpenDirectoryDialog({}).value(), "");
  EXPECT_EQ(fe->OpenMultipleFilesDialog({}).value(), (std::vector<std::string>{"/x", "/y"}));
  auto broken = fe->SaveFileDialog({});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "dialog: broken");
  auto list_for_one = fe->OpenFileDialog({});
  ASSERT_FALSE(list_for_one);
  EXPECT_EQ(list_for_one.error().message(), "web shell: dialog answer: want a path");
  auto none_left = fe->OpenFileDialog({});
  ASSERT_FALSE(none_left);
  EXPECT_EQ(none_left.error().message(), "web shell: dialog answers " + file + ": no answer left for dialog 6");
}

TEST_F(WebShellTest, WithoutAnswersTheShellHasNoWindow) {
  std::vector<std::string> opened;
  WebShellConfig cfg;
  cfg.open_url = [&](const std::string& url) { opened.push_back(url); };
  Start(SampleOptions(), cfg);
  Frontend* fe = shell_->Context().frontend();
  auto open = fe->OpenFileDialog({});
  ASSERT_FALSE(open);
  EXPECT_TRUE(open.error().Is(ErrNoWindow()));
  EXPECT_EQ(open.error().message(), "no application window is available");
  EXPECT_TRUE(fe->SaveFileDialog({}).error().Is(ErrNoWindow()));

  EXPECT_EQ(fe->InitializeNotifications().error().message(), "unavailable: 没有可用的应用窗口,系统通知无法发送");
  EXPECT_FALSE(fe->IsNotificationAvailable());
  EXPECT_FALSE(fe->OnNotificationResponse(nullptr));

  ASSERT_TRUE(fe->ClipboardSetText("copied"));
  EXPECT_EQ(fe->ClipboardGetText().value(), "copied");
  fe->BrowserOpenURL("https://example.invalid/docs");
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.invalid/docs"}));
}

// A page on the event stream answers the dialogs itself.
class PageDialogsTest : public WebShellTest {
 protected:
  void StartWithPage() {
    Options o = SampleOptions();
    auto t = std::make_shared<bind::BindingTable>();
    EXPECT_TRUE(t->Register("Echo", [](const std::string& s) { return s; }));
    EXPECT_TRUE(t->Register("Write", [](const std::string& path, const std::string& text) -> Result<void> {
      std::FILE* f = std::fopen(path.c_str(), "w");
      if (f == nullptr) return Fail("cannot write");
      std::fputs(text.c_str(), f);
      std::fclose(f);
      return {};
    }));
    o.bindings = t;
    o.dialog_dir = dir_.path() + "/dialogs";
    Start(o);
    http::ClientRequest req;
    req.url = base_ + "/events";
    req.header.Set("Authorization", "Bearer sesame");
    req.timeout = kWait;
    auto resp = client_.Do(req);
    ASSERT_TRUE(resp) << resp.error().message();
    stream_ = std::move(*resp);
  }
  // The next dialog the page is asked to show.
  Json NextRequest() {
    const std::string mark = "event: shell:dialog\ndata: ";
    std::string seen = ReadStreamUntil(*stream_, [&](const std::string& s) {
      size_t at = s.find(mark);
      return at != std::string::npos && s.find("\n\n", at) != std::string::npos;
    });
    size_t at = seen.find(mark);
    if (at == std::string::npos) return nullptr;
    at += mark.size();
    return Json::parse(seen.substr(at, seen.find('\n', at) - at), nullptr, false);
  }
  Answer Post(const std::string& path, const std::string& body) {
    return Do("POST", path, {{"Content-Type", "application/octet-stream"}}, body);
  }

  TempDir dir_;
  std::unique_ptr<http::ClientResponse> stream_;
};

TEST_F(PageDialogsTest, SaveBecomesADownloadOnceAWriteIsDone) {
  StartWithPage();
  Frontend* fe = shell_->Context().frontend();
  SaveDialogOptions opts;
  opts.default_filename = "deck-config.zip";
  auto path = fe->SaveFileDialog(opts);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_TRUE(HasPrefix(*path, dir_.path() + "/dialogs/")) << *path;
  EXPECT_TRUE(HasSuffix(*path, "/deck-config.zip")) << *path;

  // Nothing to fetch until a call wrote the file; the call that did hands it over once.
  EXPECT_EQ(Rpc(R"({"method":"Echo","args":["x"]})").body, R"({"result":"x"})");
  Answer wrote = Rpc(Json{{"method", "Write"}, {"args", {*path, "PK-bytes"}}}.dump());
  auto doc = Json::parse(wrote.body, nullptr, false);
  ASSERT_TRUE(doc.contains("downloads")) << wrote.body;
  ASSERT_EQ(doc["downloads"].size(), 1u);
  EXPECT_EQ(doc["downloads"][0]["name"], "deck-config.zip");
  EXPECT_EQ(Rpc(R"({"method":"Echo","args":["y"]})").body, R"({"result":"y"})");

  const std::string url = doc["downloads"][0]["url"];
  Answer got = Do("GET", url);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "PK-bytes");
  EXPECT_TRUE(Contains(got.header.Get("Content-Disposition"), "attachment; filename=\"deck-config.zip\""))
      << got.header.Get("Content-Disposition");
  EXPECT_FALSE(Exists(*path));
  EXPECT_EQ(Do("GET", url).status, 404);
  EXPECT_EQ(Do("GET", "/download/nope", {}, {}, false).status, 401);
}

TEST_F(PageDialogsTest, OpenTakesTheUploadedFileOrACancel) {
  StartWithPage();
  Frontend* fe = shell_->Context().frontend();
  OpenDialogOptions opts;
  opts.title = "Import";
  opts.filters = {{"ZIP (*.zip)", "*.zip"}};
  auto picked = std::async(std::launch::async, [&] { return fe->OpenFileDialog(opts); });
  Json ask = NextRequest();
  ASSERT_TRUE(ask.is_object()) << ask.dump();
  EXPECT_EQ(ask["kind"], "open");
  EXPECT_EQ(ask["filters"][0]["pattern"], "*.zip");
  // The name is cut to one path element: nothing lands outside the dialog folder.
  Answer up = Post("/dialog/upload?id=" + ask["id"].get<std::string>() + "&name=..%2F..%2Fbundle.zip", "zip-body");
  EXPECT_EQ(up.status, 200) << up.body;
  ASSERT_EQ(picked.wait_for(kWait), std::future_status::ready);
  auto path = picked.get();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_TRUE(HasPrefix(*path, dir_.path() + "/dialogs/")) << *path;
  EXPECT_TRUE(HasSuffix(*path, "/bundle.zip")) << *path;
  EXPECT_EQ(ReadFile(*path).value_or(""), "zip-body");
  EXPECT_EQ(Post("/dialog/upload?id=" + ask["id"].get<std::string>() + "&name=late.zip", "x").status, 404);

  auto cancelled = std::async(std::launch::async, [&] { return fe->OpenFileDialog(opts); });
  Json second = NextRequest();
  ASSERT_TRUE(second.is_object());
  EXPECT_EQ(Post("/dialog", Json{{"id", second["id"]}, {"cancel", true}}.dump()).status, 204);
  ASSERT_EQ(cancelled.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(cancelled.get().value_or("?"), "");
}

TEST_F(PageDialogsTest, FolderIsATypedPathThatMustExist) {
  StartWithPage();
  Frontend* fe = shell_->Context().frontend();
  auto picked = std::async(std::launch::async, [&] { return fe->OpenDirectoryDialog({}); });
  Json ask = NextRequest();
  ASSERT_TRUE(ask.is_object());
  EXPECT_EQ(ask["kind"], "folder");
  ASSERT_TRUE(MkdirAll(dir_.path() + "/work"));
  {
    std::FILE* f = std::fopen((dir_.path() + "/file.txt").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  struct Case {
    std::string path;
    int status;
    std::string code;
  };
  for (const Case& c : {Case{dir_.path() + "/missing", 422, "not-found"}, Case{"relative/dir", 422, "not-absolute"},
                        Case{dir_.path() + "/file.txt", 422, "not-a-folder"}}) {
    Answer a = Post("/dialog", Json{{"id", ask["id"]}, {"path", c.path}}.dump());
    EXPECT_EQ(a.status, c.status) << c.path << " " << a.body;
    EXPECT_EQ(Json::parse(a.body, nullptr, false).value("code", ""), c.code) << a.body;
  }
  EXPECT_NE(picked.wait_for(50ms), std::future_status::ready) << "a refused path must leave the dialog open";
  Answer ok = Post("/dialog", Json{{"id", ask["id"]}, {"path", " " + dir_.path() + "/work/./ "}}.dump());
  EXPECT_EQ(ok.status, 200) << ok.body;
  ASSERT_EQ(picked.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(picked.get().value_or(""), dir_.path() + "/work");

  // A dialog still open when the shell stops ends as cancelled.
  auto open = std::async(std::launch::async, [&] { return fe->OpenDirectoryDialog({}); });
  ASSERT_TRUE(NextRequest().is_object());
  stream_.reset();
  ASSERT_TRUE(shell_->Stop());
  ASSERT_EQ(open.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(open.get().value_or("?"), "");
  shell_.reset();
  EXPECT_FALSE(Exists(dir_.path() + "/dialogs")) << "the shell's files go with it";
}

TEST(SafeFileName, KeepsOnePathElement) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : {Case{"a.zip", "a.zip"}, Case{"../../etc/passwd", "passwd"}, Case{"C:\\Users\\x\\b.zip", "b.zip"},
                        Case{"..", "upload"}, Case{"", "upload"}, Case{".hidden", "hidden"},
                        Case{std::string("a\0b\nc", 5), "abc"}, Case{"  配置.zip ", "配置.zip"}}) {
    EXPECT_EQ(internal::SafeFileName(c.in), c.want) << c.in;
  }
}

TEST_F(WebShellTest, ClosePostAsksBeforeCloseAndQuitsUnlessKept) {
  std::atomic<int> asked{0};
  Options o = SampleOptions();
  o.on_before_close = [&](const WindowContext&) { return ++asked == 1; };
  Start(o);
  const std::string port = std::to_string(shell_->Port());
  EXPECT_EQ(Do("GET", "/close").status, 405);
  EXPECT_EQ(Do("POST", "/close", {}, "", false).status, 401);
  EXPECT_EQ(Do("POST", "/close", {{"Origin", "http://evil.example"}}).status, 403);
  EXPECT_EQ(Do("POST", "/close", {{"Host", "evil.example"}}).status, 403);
  EXPECT_EQ(asked, 0);  // refused requests never reach the callback

  Answer kept = Do("POST", "/close", {{"Origin", "http://127.0.0.1:" + port}});
  EXPECT_EQ(kept.status, 200);
  EXPECT_EQ(kept.body, R"({"closing":false})");
  EXPECT_FALSE(shell_->QuitRequested());
  Answer closing = Do("POST", "/close");
  EXPECT_EQ(closing.body, R"({"closing":true})");
  EXPECT_TRUE(shell_->QuitRequested());
  EXPECT_EQ(asked, 2);
}

TEST_F(WebShellTest, QuitAsksBeforeClose) {
  std::atomic<int> asked{0};
  Options o = SampleOptions();
  o.on_before_close = [&](const WindowContext& ctx) {
    EXPECT_TRUE(ctx.Carries("frontend"));
    return ++asked == 1;  // keep the window the first time only
  };
  Start(o);
  WindowContext ctx = shell_->Context();
  ctx.frontend()->Quit();
  EXPECT_FALSE(shell_->QuitRequested());
  auto waited = std::async(std::launch::async, [&] { shell_->WaitQuit(); });
  ctx.frontend()->Quit();
  EXPECT_EQ(waited.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(ctx.done().stop_requested());
  ASSERT_TRUE(shell_->Stop());
  EXPECT_TRUE(ctx.done().stop_requested());
}

TEST(WebShellConfig, FromEnvironment) {
  {
    auto restore = SetEnvLookupForTest(EnvFromMap({}));
    auto cfg = WebShellConfigFromEnv();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->port, 19480);
    EXPECT_EQ(cfg->token, "");
    EXPECT_EQ(cfg->dialogs_file, "");
  }
  {
    auto restore = SetEnvLookupForTest(EnvFromMap(
        {{"KAVRA_SHELL_PORT", "0"}, {"KAVRA_SHELL_TOKEN", "t"}, {"KAVRA_SHELL_DIALOGS", "/tmp/d.json"}}));
    auto cfg = WebShellConfigFromEnv();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->port, 0);
    EXPECT_EQ(cfg->token, "t");
    EXPECT_EQ(cfg->dialogs_file, "/tmp/d.json");
  }
  for (std::string bad : {"80x", "-1", "65536", "port"}) {
    auto restore = SetEnvLookupForTest(EnvFromMap({{"KAVRA_SHELL_PORT", bad}}));
    auto cfg = WebShellConfigFromEnv();
    ASSERT_FALSE(cfg) << bad;
    EXPECT_EQ(cfg.error().message(), "web shell: KAVRA_SHELL_PORT \"" + bad + "\" is not a port number");
  }
  EXPECT_EQ(WebShellAnnouncement(4242, "abc"), "kavra-deck web shell: http://127.0.0.1:4242/?token=abc");
}

TEST(WebShellToken, RandomWhenNotGiven) {
  WebShellConfig cfg;
  cfg.port = 0;
  auto a = WebShell::New(Options{}, cfg);
  auto b = WebShell::New(Options{}, cfg);
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)->Token().size(), 64u);
  EXPECT_NE((*a)->Token(), (*b)->Token());
}

TEST(LoadGtkShell, MissingLibraryIsAnError) {
  auto lib = LoadGtkShell("/nonexistent/libkavra-deck-gtk.so");
  ASSERT_FALSE(lib);
  EXPECT_TRUE(HasPrefix(lib.error().message(), "shell: load the window library: /nonexistent/libkavra-deck-gtk.so"))
      << lib.error().message();
}

// The whole run as the program does it: the announcement on standard output,
// the start and shutdown callbacks, and SIGTERM ending it.
TEST(RunWebShell, AnnouncesServesAndStopsOnSignal) {
  TempDir dir;
  std::string out_path = dir.path() + "/stdout.txt";
  auto restore = SetEnvLookupForTest(EnvFromMap({{"KAVRA_SHELL_PORT", "0"}, {"KAVRA_SHELL_TOKEN", "tok"}}));

  std::fflush(stdout);
  int saved = ::dup(1);
  int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, 1);
  ::close(fd);

  std::promise<WindowContext> started;
  std::atomic<bool> shut{false};
  Options o = SampleOptions();
  o.on_startup = [&](const WindowContext& ctx) { started.set_value(ctx); };
  o.on_shutdown = [&](const WindowContext& ctx) { shut = ctx.done().stop_requested(); };
  auto run = std::async(std::launch::async, [&] { return RunWebShell(o); });

  auto ctx_future = started.get_future();
  bool got_start = ctx_future.wait_for(kWait) == std::future_status::ready;
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (got_start && std::chrono::steady_clock::now() < deadline) {
    auto text = ReadFile(out_path);
    if (text && Contains(*text, "\n")) {
      line = *text;
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  int answer = 0;
  const std::string prefix = "kavra-deck web shell: http://127.0.0.1:";
  if (HasPrefix(line, prefix)) {
    std::string port = line.substr(prefix.size(), line.find('/', prefix.size()) - prefix.size());
    http::Client client(http::NewCurlTransport());
    http::ClientRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + port + "/rpc";
    req.header.Set("Authorization", "Bearer tok");
    req.body = R"({"method":"Echo","args":["via run"]})";
    req.timeout = kWait;
    auto resp = client.Do(req);
    if (resp) answer = (*resp)->status;
  }
  ::kill(::getpid(), SIGTERM);
  bool ended = run.wait_for(kWait) == std::future_status::ready;

  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);

  ASSERT_TRUE(got_start);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(run.get());
  EXPECT_TRUE(HasSuffix(line, "/?token=tok\n")) << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  EXPECT_EQ(answer, 200);
  EXPECT_TRUE(shut);
}

}  // namespace
}  // namespace deck::platform::shell
