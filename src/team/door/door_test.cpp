#include "team/door/door.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/json.h"
#include "frp/landing/landing.h"

namespace deck::team::door {
namespace {

using namespace std::chrono_literals;

class fakeBackend final : public teamapi::DoorBackend {
 public:
  teamapi::PublicInfo info{"猎户座", "周末不在线", true, false, {"m-a", "m<b>"}};
  std::string EngineURL() const override { return "http://127.0.0.1:1"; }
  Result<teamapi::DeviceEnrollResult> EnrollDevice(const Context&, const teamapi::DeviceEnrollRequest&) override {
    return Fail(Error("no"));
  }
  std::pair<bool, std::string> Gate() const override { return {false, ""}; }
  Result<void> HeartbeatDevice(const Context&, const teamapi::DeviceHeartbeatRequest&) override { return {}; }
  Result<teamapi::JoinResult> Join(const Context&, const teamapi::JoinRequest&) override { return Fail(Error("no")); }
  Result<teamapi::PublicInfo> LinkInfo(std::string_view) override { return Fail(teamapi::ErrLinkNotFound()); }
  std::optional<int64_t> LookupKey(std::string_view) const override { return std::nullopt; }
  teamapi::PublicInfo PublicInfo() const override { return info; }
  void Touch(int64_t, const Time&) override {}
};

struct Fixture {
  std::shared_ptr<fakeBackend> backend = std::make_shared<fakeBackend>();
  Time now = Time::FromUnix(1700000000);
  std::unique_ptr<Server> srv;

  explicit Fixture(Options o = {}) {
    o.Backend = backend;
    if (o.Addr.empty()) o.Addr = "127.0.0.1:0";
    o.Now = [this] { return now; };
    auto s = Server::New(std::move(o));
    EXPECT_TRUE(s) << s.error().what();
    srv = std::move(*s);
  }

  http::ResponseRecorder serve(std::string method, std::string path, std::string peer = "192.0.2.7:5555",
                               std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Request r;
    r.method = std::move(method);
    r.path = path;
    r.target = path;
    r.remote_addr = std::move(peer);
    for (auto& [k, v] : headers) r.header.Add(k, v);
    http::ResponseRecorder w;
    srv->serveHTTP(r, w);
    return w;
  }
};

Json body(const http::ResponseRecorder& w) {
  auto j = json::Unmarshal(w.body());
  EXPECT_TRUE(j) << w.body();
  return j ? *j : Json();
}

TEST(DoorNew, RefusesMissingBackendAndBadAddresses) {
  auto none = Server::New(Options{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "前门缺少队伍后端,无法创建。下一步:请重启 Deck 后再试;仍失败请反馈此问题");
  Options o;
  o.Backend = std::make_shared<fakeBackend>();
  for (const char* bad : {"myhost", "[::1", "1.2.3.4"}) {
    o.Addr = bad;
    auto s = Server::New(o);
    ASSERT_FALSE(s) << bad;
    EXPECT_TRUE(s.error().message().starts_with(std::string("前门监听地址 \"") + bad + "\" 无效。下一步:使用「IP:端口」格式,例如 0.0.0.0:19290: "))
        << s.error().message();
  }
  o.Addr = "   ";
  auto blank = Server::New(o);
  ASSERT_TRUE(blank);
  EXPECT_EQ((*blank)->Addr(), "127.0.0.1:19290");
}

TEST(DoorLimits, ZeroAndNegativeTakeDefaults) {
  Limits l;
  l.RPMPerKey = -1;
  l.JoinPerIPPerHour = 7;
  const Limits d = l.withDefaults();
  EXPECT_EQ(d.MaxBodyBytes, 8 << 20);
  EXPECT_EQ(d.RPMPerKey, 30);
  EXPECT_EQ(d.ConcurrencyPerKey, 4);
  EXPECT_EQ(d.JoinPerIPPerHour, 7);
  EXPECT_EQ(d.FunnelPerIPPerHour, 60);
  EXPECT_EQ(d.BadKeyThreshold, 10);
  EXPECT_EQ(d.BadKeyWindow, 10min);
  EXPECT_EQ(d.BanDuration, 30min);
}

TEST(DoorRouting, EveryPathAndItsAnswer) {
  Fixture f;
  struct Case {
    std::string method, path;
    int status;
    std::string code;  // the JSON error code, or "" for a page
  } cases[] = {
      {"GET", "/", 200, ""},
      {"HEAD", "/", 200, ""},
      {"GET", "/nope", 404, "not_found"},
      {"GET", "/v1/models", 401, "missing_api_key"},
      {"GET", "/v1/../x", 404, "not_found"},
      {"GET", "/v1", 404, "not_found"},
      {"GET", "/join", 404, "not_found"},
      {"GET", "/join/", 404, "not_found"},
      {"GET", "/join/a/b", 404, "not_found"},
      {"GET", "/join/abc", 404, ""},  // the join page telling the link is gone
      {"GET", "/join/abc/funnel", 405, "method_not_allowed"},
      {"POST", "/join/abc/funnel", 415, "unsupported_media_type"},
      {"PUT", "/join/abc", 405, "method_not_allowed"},
      {"POST", "/device/enroll", 400, "bad_request"},  // an empty body
      {"POST", "/device/heartbeat", 400, "bad_request"},
      {"GET", "/device/enroll", 405, "method_not_allowed"},
      {"POST", "/device/Enroll", 404, "not_found"},
      {"POST", "/device/enroll/", 404, "not_found"},
      {"POST", "/device/", 404, "not_found"},
      {"GET", "/status/", 404, "not_found"},
      {"GET", "/Status", 404, "not_found"},
      {"GET", "/status", 200, ""},
      {"POST", "/status", 405, "method_not_allowed"},
  };
  for (const auto& c : cases) {
    auto w = f.serve(c.method, c.path);
    EXPECT_EQ(w.code(), c.status) << c.method << " " << c.path;
    const auto& h = w.result_header();
    EXPECT_EQ(h.Get("X-Source-Code"), frp::landing::DefaultSourceURL()) << c.path;
    EXPECT_EQ(h.Get("X-Engine-Source-Code"), DefaultEngineSourceURL()) << c.path;
    EXPECT_EQ(h.Get("X-Content-Type-Options"), "nosniff") << c.path;
    if (!c.code.empty()) {
      EXPECT_EQ(body(w)["error"]["code"], c.code) << c.path;
      EXPECT_EQ(h.Get("Cache-Control"), "no-store");
    }
  }
  auto nf = body(f.serve("GET", "/nope"));
  EXPECT_EQ(nf["error"]["message"],
            "没有这个地址。下一步:在客户端里把接口地址设为队长给你的根地址加 /v1;加入队伍请直接打开队长发来的链接");
  EXPECT_EQ(nf["error"]["type"], "invalid_request_error");
  auto post = f.serve("POST", "/");
  EXPECT_EQ(post.code(), 405);
  EXPECT_EQ(post.result_header().Get("Allow"), "GET, HEAD");
  EXPECT_EQ(f.serve("POST", "/status").result_header().Get("Allow"), "GET, HEAD");
}

TEST(DoorRouting, SourceURLsAreCheckedAndNormalised) {
  Options o;
  o.DeckSourceURL = "  HTTPS://src.example/deck/tree/v1  ";
  o.EngineSourceURL = "ftp://src.example/engine";
  o.Version = "v9.9.9";
  Fixture f(o);
  auto w = f.serve("GET", "/");
  EXPECT_EQ(w.result_header().Get("X-Source-Code"), "https://src.example/deck/tree/v1");
  EXPECT_EQ(w.result_header().Get("X-Engine-Source-Code"), DefaultEngineSourceURL());
  EXPECT_NE(w.body().find("你正在访问 小队 AI 入口，由 Kavra Deck 远程访问提供。"), std::string::npos);
  EXPECT_NE(w.body().find("源代码 / Source code (v9.9.9)"), std::string::npos);
  EXPECT_NE(w.body().find(">引擎源代码 / Engine source code</a>"), std::string::npos);
  EXPECT_NE(w.body().find("引擎上游 New API"), std::string::npos);
}

TEST(DoorHelpers, SafePath) {
  struct Case {
    const char* path;
    bool safe;
  } cases[] = {{"/v1/chat/completions", true}, {"/v1/../x", false}, {"/v1/./x", false}, {"/v1//x", false},
               {"/v1/a\\b", false},             {"/v1/..x", true},    {"/v1/x/..", false}, {"/v1/", true}};
  for (const auto& c : cases) EXPECT_EQ(safePath(c.path), c.safe) << c.path;
}

TEST(DoorHelpers, ClientAddressAndForwardedHeaders) {
  Options trust;
  trust.TrustProxyHeaders = true;
  Fixture t(trust), plain;
  struct Case {
    Fixture* f;
    std::string peer;
    std::vector<std::string> fwd;
    std::string want;
  } cases[] = {
      {&t, "127.0.0.1:4000", {"203.0.113.9, 127.0.0.1"}, "203.0.113.9"},
      {&t, "127.0.0.1:4000", {"198.51.100.1", "203.0.113.9, localhost"}, "203.0.113.9"},
      {&t, "127.0.0.1:4000", {"203.0.113.9", "127.0.0.2, proxy.local, ,"}, "203.0.113.9"},
      {&t, "127.0.0.1:4000", {"127.0.0.1, host.example"}, "127.0.0.1"},
      {&t, "[::ffff:127.0.0.1]:4000", {"203.0.113.9"}, "203.0.113.9"},
      {&t, "[::1]:4000", {"2001:db8::1"}, "2001:db8::1"},
      {&t, "192.0.2.7:4000", {"203.0.113.9"}, "192.0.2.7"},
      {&plain, "127.0.0.1:4000", {"203.0.113.9"}, "127.0.0.1"},
      {&plain, "[::ffff:192.0.2.8]:1", {}, "192.0.2.8"},
      {&plain, "not-an-ip", {}, "not-an-ip"},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.remote_addr = c.peer;
    for (const auto& l : c.fwd) r.header.Add("X-Forwarded-For", l);
    EXPECT_EQ(c.f->srv->clientIP(r), c.want) << c.peer;
  }
  http::Request r;
  r.remote_addr = "[::ffff:127.0.0.1]:9";
  r.header.Set("X-Forwarded-Proto", " HTTPS ");
  EXPECT_TRUE(t.srv->isHTTPS(r));
  EXPECT_FALSE(plain.srv->isHTTPS(r));
  r.remote_addr = "192.0.2.1:9";
  EXPECT_FALSE(t.srv->isHTTPS(r));
}

TEST(DoorBan, EveryPathRefusedWithTheMinutesRoundedUp) {
  Fixture f;
  const Limits l = f.srv->limits();
  for (int i = 0; i < 9; i++) EXPECT_FALSE(f.srv->badKeys().strike("192.0.2.7", f.now, l.BadKeyThreshold, l.BanDuration));
  EXPECT_EQ(f.serve("GET", "/").code(), 200);
  EXPECT_TRUE(f.srv->badKeys().strike("192.0.2.7", f.now, l.BadKeyThreshold, l.BanDuration));
  for (const char* path : {"/", "/status", "/v1/models", "/nope"}) {
    auto w = f.serve("GET", path);
    EXPECT_EQ(w.code(), 403) << path;
    EXPECT_EQ(body(w)["error"]["code"], "ip_banned");
    EXPECT_EQ(w.result_header().Get("X-Source-Code"), frp::landing::DefaultSourceURL());
  }
  EXPECT_EQ(f.serve("GET", "/", "192.0.2.8:1").code(), 200);
  f.now = f.now + 30min - 61s;
  EXPECT_NE(std::string(body(f.serve("GET", "/"))["error"]["message"]).find("约 2 分钟后解除"), std::string::npos);
  f.now = f.now + 1s;
  EXPECT_NE(std::string(body(f.serve("GET", "/"))["error"]["message"]).find("约 1 分钟后解除"), std::string::npos);
  f.now = f.now + 60s;
  EXPECT_EQ(f.serve("GET", "/").code(), 200);
}

TEST(DoorStatus, JSONAndThePageWithAFreshNonce) {
  Fixture f;
  auto js = f.serve("GET", "/status", "192.0.2.7:1", {{"Accept", "text/html;q=0.9, application/problem+json"}});
  EXPECT_EQ(js.code(), 200);
  EXPECT_EQ(js.body(), R"({"teamName":"猎户座","message":"周末不在线","online":true,"paused":false,"models":["m-a","m\u003cb\u003e"]})"
                       "\n");
  EXPECT_EQ(js.result_header().Get("Content-Type"), "application/json; charset=utf-8");

  auto page = f.serve("GET", "/status", "192.0.2.7:1", {{"Accept", "text/html"}});
  EXPECT_EQ(page.code(), 200);
  const auto& h = page.result_header();
  const std::string csp = h.Get("Content-Security-Policy");
  ASSERT_TRUE(csp.starts_with("default-src 'none'; style-src 'nonce-")) << csp;
  const std::string nonce = csp.substr(std::string("default-src 'none'; style-src 'nonce-").size(), 32);
  EXPECT_EQ(csp, "default-src 'none'; style-src 'nonce-" + nonce + "'; script-src 'nonce-" + nonce +
                     "'; connect-src 'self'; img-src 'self' data:; form-action 'self'; base-uri 'none'; frame-ancestors 'none'");
  EXPECT_NE(page.body().find("<style nonce=\"" + nonce + "\">"), std::string::npos);
  EXPECT_EQ(h.Get("X-Frame-Options"), "DENY");
  EXPECT_EQ(h.Get("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(h.Get("Cache-Control"), "no-store");
  EXPECT_NE(page.body().find("正常服务中"), std::string::npos);
  EXPECT_NE(page.body().find("<span class=\"chip\">m&lt;b&gt;</span>"), std::string::npos);
  EXPECT_NE(page.body().find("周末不在线"), std::string::npos);
  EXPECT_EQ(page.body().find("<script"), std::string::npos);
  auto again = f.serve("GET", "/status");
  EXPECT_NE(again.result_header().Get("Content-Security-Policy"), csp);

  f.backend->info.Online = false;
  f.backend->info.Paused = true;
  EXPECT_NE(f.serve("GET", "/status").body().find("暂停分享中"), std::string::npos);
  f.backend->info.Paused = false;
  f.backend->info.TeamName.clear();
  auto off = f.serve("GET", "/status").body();
  EXPECT_NE(off.find("队伍离线"), std::string::npos);
  EXPECT_NE(off.find("<h1>小队状态 <small>"), std::string::npos);
  EXPECT_EQ(f.serve("HEAD", "/status").body(), "");
}

TEST(DoorHelpers, WantsJSON) {
  struct Case {
    const char* accept;
    bool want;
  } cases[] = {{"", false}, {"text/html", false}, {"application/json", true}, {"Application/JSON; charset=utf-8", true},
               {"text/html, application/vnd.x+json", true}, {"json", false}, {"*/*", false}};
  for (const auto& c : cases) {
    http::Request r;
    if (*c.accept) r.header.Set("Accept", c.accept);
    EXPECT_EQ(wantsJSON(r), c.want) << c.accept;
  }
}

TEST(DoorLimits, WindowTakeAndStrike) {
  windowTable t(1h, 10000);
  const Time t0 = Time::FromUnix(1000);
  for (int i = 0; i < 5; i++) EXPECT_TRUE(t.take("a", t0 + std::chrono::minutes(i), 5).first);
  auto [ok, wait] = t.take("a", t0 + 10min, 5);
  EXPECT_FALSE(ok);
  EXPECT_EQ(wait, 50min);
  EXPECT_FALSE(t.take("a", t0 + 20min, 5).first);  // refusals are not counted, the window is fixed
  EXPECT_TRUE(t.take("a", t0 + 1h, 5).first);

  windowTable bans(10min, 10000);
  EXPECT_FALSE(bans.blocked("x", t0).first);
  EXPECT_EQ(bans.size(), 0u);
  // One strike in each new window never bans.
  for (int i = 0; i < 20; i++) EXPECT_FALSE(bans.strike("x", t0 + std::chrono::minutes(10 * i), 10, 30min));
  const Time t1 = t0 + 1000min;
  for (int i = 0; i < 9; i++) EXPECT_FALSE(bans.strike("y", t1, 10, 30min));
  EXPECT_FALSE(bans.blocked("y", t1).first);
  EXPECT_TRUE(bans.strike("y", t1 + 9min, 10, 30min));
  auto [b, left] = bans.blocked("y", t1 + 10min);
  EXPECT_TRUE(b);
  EXPECT_EQ(left, 29min);
  EXPECT_FALSE(bans.blocked("y", t1 + 39min).first);
}

TEST(DoorLimits, FullTablesStayBounded) {
  windowTable t(1h, 10000);
  const Time t0 = Time::FromUnix(5000);
  for (int i = 0; i < 10000; i++) t.take("k" + std::to_string(i), t0, 5);
  EXPECT_EQ(t.size(), 10000u);
  // Within 10 s of a sweep (the first one happens now), live entries are forced out.
  t.take("new", t0 + 1s, 5);
  EXPECT_EQ(t.size(), 10000u);
  t.take("new2", t0 + 2s, 5);
  EXPECT_EQ(t.size(), 10000u);
  // Everything ran out: the next sweep (10 s later) empties the table of them.
  t.take("late", t0 + 2h, 5);
  EXPECT_EQ(t.size(), 1u);
}

TEST(DoorLimits, KeyRateAndInFlight) {
  keyLimiter k(30, 4, 10000);
  const Time t0 = Time::FromUnix(9000);
  for (int i = 0; i < 30; i++) EXPECT_TRUE(k.allowRate(7, t0).first) << i;
  auto [ok, wait] = k.allowRate(7, t0);
  EXPECT_FALSE(ok);
  EXPECT_EQ(wait, 2s);
  for (int i = 0; i < 5; i++) EXPECT_TRUE(k.allowRate(7, t0 + 10s).first) << i;
  EXPECT_FALSE(k.allowRate(7, t0 + 10s).first);

  for (int i = 0; i < 4; i++) EXPECT_TRUE(k.acquire(1));
  EXPECT_FALSE(k.acquire(1));
  k.release(1);
  EXPECT_TRUE(k.acquire(1));
  k.release(2);
  for (int i = 0; i < 4; i++) k.release(1);
  EXPECT_EQ(k.inflight(), 0u);

  keyLimiter full(30, 4, 3);
  for (int64_t id = 0; id < 3; id++) full.allowRate(id, t0);
  full.allowRate(99, t0 + 61s);  // the idle buckets are swept
  EXPECT_EQ(full.buckets(), 1u);
}

TEST(DoorLimits, RetryAfterIsWholeSecondsRoundedUp) {
  EXPECT_EQ(retryAfter(0ns), "1");
  EXPECT_EQ(retryAfter(1ns), "1");
  EXPECT_EQ(retryAfter(2s), "2");
  EXPECT_EQ(retryAfter(2s + 1ns), "3");
}

// A raw HTTP exchange, so the live door is seen as a client sees it.
std::string exchange(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  (void)::send(fd, request.data(), request.size(), 0);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

TEST(DoorLifecycle, StartServeShutdownAndThePortTaken) {
  Fixture f;
  EXPECT_FALSE(f.srv->Running());
  EXPECT_TRUE(f.srv->Shutdown(Context()));  // never started
  ASSERT_TRUE(f.srv->Start());
  ASSERT_TRUE(f.srv->Start());  // a second start changes nothing
  EXPECT_TRUE(f.srv->Running());
  const std::string addr = f.srv->Addr();
  ASSERT_TRUE(addr.starts_with("127.0.0.1:")) << addr;
  const int port = std::stoi(addr.substr(10));
  ASSERT_GT(port, 0);
  const std::string got = exchange(port, "GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 404")) << got;
  EXPECT_NE(got.find("X-Engine-Source-Code: "), std::string::npos) << got;

  // Another door on the same port cannot listen and says how to find the owner.
  Options o;
  o.Addr = addr;
  Fixture other(o);
  auto taken = other.srv->Start();
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().message().starts_with("前门端口 " + std::to_string(port) +
                                                  " 被其他程序占用或无权监听,队员暂时连不上。下一步:关闭占用该端口的程序(命令行运行 ss -ltnp 'sport = :" +
                                                  std::to_string(port) + "' 查看占用进程)后重新开始分享: "))
      << taken.error().message();
  EXPECT_FALSE(other.srv->Running());

  EXPECT_TRUE(f.srv->Shutdown(Context().WithTimeout(5s)));
  EXPECT_FALSE(f.srv->Running());
  EXPECT_EQ(exchange(port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"), "");
  // The same door starts again, on a fresh listener, keeping its tables.
  f.srv->badKeys().strike("z", f.now, 100, 1min);
  ASSERT_TRUE(f.srv->Start());
  EXPECT_EQ(f.srv->badKeys().size(), 1u);
  EXPECT_TRUE(f.srv->Shutdown(Context().WithTimeout(5s)));
}

}  // namespace
}  // namespace deck::team::door
