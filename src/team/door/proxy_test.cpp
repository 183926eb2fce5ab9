#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/strings.h"
#include "frp/landing/landing.h"
#include "platform/http/websocket.h"
#include "team/door/door.h"

namespace deck::team::door {
namespace {

using namespace std::chrono_literals;

// A stand-in of the team engine's member API on loopback that logs what
// reached it.
class fakeEngine {
 public:
  struct seen {
    std::string method, target;
    http::Header header;
    size_t bodyLen = 0;
  };

  fakeEngine() {
    http::ServerOptions o;
    o.handlers_wait = true;
    o.error_log = [](std::string_view) {};
    o.handler = [this](http::Request& r, http::ResponseWriter& w) { serve(r, w); };
    srv = std::make_unique<http::Server>(std::move(o));
    EXPECT_TRUE(srv->Start());
  }
  ~fakeEngine() {
    open();
    (void)srv->Shutdown(2s);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(srv->Port()); }
  std::vector<seen> log() {
    std::lock_guard l(mu);
    return requests;
  }
  int streamed() {
    std::lock_guard l(mu);
    return sentChunks;
  }
  // Lets waiting streams and held calls go on.
  void open() {
    std::lock_guard l(mu);
    gateOpen = true;
    cv.notify_all();
  }
  void close() {
    std::lock_guard l(mu);
    gateOpen = false;
  }

  std::unique_ptr<http::Server> srv;

 private:
  // Waits for the gate or for the caller to go away; false when it went.
  bool waitGate(http::Request& r) {
    // The callback may run on the server's loop under its own locks, so it
    // takes none of ours; a wake-up it races past is caught by the next look.
    std::atomic<bool> gone{false};
    std::stop_callback wake(r.StopToken(), [&] {
      gone.store(true);
      cv.notify_all();
    });
    std::unique_lock l(mu);
    while (!gateOpen && !gone.load()) cv.wait_for(l, 50ms);
    return gateOpen;
  }

  void serve(http::Request& r, http::ResponseWriter& w) {
    seen s{r.method, r.target, r.header, 0};
    const std::string path = r.path;
    if (path == "/v1/realtime") {
      {
        std::lock_guard l(mu);
        requests.push_back(s);
      }
      bool keyed = false;
      for (const auto& p : http::OfferedSubprotocols(r)) keyed = keyed || p == "openai-insecure-api-key.sk-good";
      if (!keyed) return http::WriteError(w, "no key", 401);
      http::UpgradeOptions uo;
      uo.subprotocols = {"realtime"};
      auto ws = http::Upgrade(r, w, uo);
      if (!ws) return;
      for (;;) {
        auto m = (*ws)->Read();
        if (!m) return;
        if (!(*ws)->Write(m->type, "echo:" + m->data)) return;
      }
    }
    auto body = r.ReadBody(64 << 20);
    s.bodyLen = body ? body->size() : 0;
    {
      std::lock_guard l(mu);
      requests.push_back(s);
    }
    w.header().Add("Set-Cookie", "engine=1");
    w.header().Set("Access-Control-Allow-Origin", "*");
    w.header().Set("Access-Control-Expose-Headers", "X-Thing");
    w.header().Set("X-Source-Code", "https://engine.example/src");
    w.header().Set("X-Engine-Source-Code", "https://engine.example/engine");
    w.header().Add("Vary", "A");
    w.header().Add("Vary", "B");
    if (path == "/v1/stream") {
      w.header().Set("Content-Type", "text/event-stream");
      for (int i = 1; i <= 3; i++) {
        if (i > 1 && !waitGate(r)) return;
        {
          // Counted before it goes out: the member may read it before this thread runs again.
          std::lock_guard l(mu);
          sentChunks = i;
        }
        if (!w.Write("data: " + std::to_string(i) + "\n\n") || !w.Flush()) return;
      }
      return;
    }
    if (path == "/v1/hold" && !waitGate(r)) return;
    w.header().Set("Content-Type", "application/json");
    (void)w.Write(Json{{"path", r.path}, {"len", s.bodyLen}}.dump());
  }

  std::mutex mu;
  std::condition_variable cv;
  bool gateOpen = false;
  std::vector<seen> requests;
  int sentChunks = 0;
};

class keyBackend final : public teamapi::DoorBackend {
 public:
  mutable std::mutex mu;
  std::string engine;
  bool paused = false;
  std::string reason;
  std::map<int64_t, int> touches;

  std::string EngineURL() const override {
    std::lock_guard l(mu);
    return engine;
  }
  Result<teamapi::DeviceEnrollResult> EnrollDevice(const Context&, const teamapi::DeviceEnrollRequest&) override {
    return Fail(Error("no"));
  }
  std::pair<bool, std::string> Gate() const override {
    std::lock_guard l(mu);
    return {paused, reason};
  }
  Result<void> HeartbeatDevice(const Context&, const teamapi::DeviceHeartbeatRequest&) override { return {}; }
  Result<teamapi::JoinResult> Join(const Context&, const teamapi::JoinRequest&) override { return Fail(Error("no")); }
  Result<teamapi::PublicInfo> LinkInfo(std::string_view) override { return Fail(teamapi::ErrLinkNotFound()); }
  std::optional<int64_t> LookupKey(std::string_view key) const override {
    if (key == "sk-good") return 7;
    return std::nullopt;
  }
  teamapi::PublicInfo PublicInfo() const override { return {}; }
  void Touch(int64_t id, const Time&) override {
    std::lock_guard l(mu);
    touches[id]++;
  }
  int touched() {
    std::lock_guard l(mu);
    return touches[7];
  }
};

struct Door {
  fakeEngine engine;
  std::shared_ptr<keyBackend> backend = std::make_shared<keyBackend>();
  std::unique_ptr<Server> srv;
  int port = 0;

  explicit Door(Limits limits = {}) {
    backend->engine = engine.url();
    Options o;
    o.Addr = "127.0.0.1:0";
    o.Backend = backend;
    o.Limits = limits;
    auto s = Server::New(std::move(o));
    EXPECT_TRUE(s) << s.error().what();
    srv = std::move(*s);
    EXPECT_TRUE(srv->Start());
    port = std::stoi(srv->Addr().substr(10));
  }
  ~Door() { (void)srv->Shutdown(Context().WithTimeout(5s)); }
};

int dialDoor(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

struct answer {
  int status = 0;
  http::Header header;
  std::string body;
  Json json() const {
    auto j = json::Unmarshal(body);
    return j ? *j : Json();
  }
};

// The whole answer of one request sent as raw bytes with "Connection: close".
answer parseAnswer(const std::string& raw) {
  answer a;
  const auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return a;
  auto lines = Split(raw.substr(0, end), "\r\n");
  a.status = std::stoi(lines[0].substr(9, 3));
  for (size_t i = 1; i < lines.size(); i++) {
    auto c = lines[i].find(':');
    a.header.Add(lines[i].substr(0, c), std::string(TrimSpace(std::string_view(lines[i]).substr(c + 1))));
  }
  std::string rest = raw.substr(end + 4);
  if (EqualFoldASCII(a.header.Get("Transfer-Encoding"), "chunked")) {
    size_t pos = 0;
    for (;;) {
      auto nl = rest.find("\r\n", pos);
      if (nl == std::string::npos) break;
      size_t n = std::stoul(rest.substr(pos, nl - pos), nullptr, 16);
      if (n == 0) break;
      a.body += rest.substr(nl + 2, n);
      pos = nl + 2 + n + 2;
    }
  } else {
    a.body = rest;
  }
  return a;
}

answer doorCall(int port, const std::string& request) {
  const int fd = dialDoor(port);
  if (fd < 0) return {};
  sendAll(fd, request);
  std::string out;
  char buf[8192];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return parseAnswer(out);
}

std::string request(std::string_view method, std::string_view target, const std::vector<std::string>& headers,
                    std::string_view body = "") {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: door.test:19290\r\nConnection: close\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  if (!body.empty() || method == "POST") out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

TEST(DoorProxyHelpers, KeyCarriersInOrder) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string query;
    std::string key;
    keySource src;
  } cases[] = {
      {{{"Authorization", "Bearer  sk-a  "}}, "", "sk-a", keySrcBearer},
      {{{"Authorization", "bearer sk-a"}, {"X-Api-Key", "sk-b"}}, "", "sk-a", keySrcBearer},
      {{{"Authorization", "Basic c2stYQ=="}, {"X-Api-Key", "sk-b"}}, "", "sk-b", keySrcAPIKey},
      {{{"Authorization", "Bearer   "}, {"X-Goog-Api-Key", " sk-g "}}, "", "sk-g", keySrcGoogKey},
      {{{"Authorization", "Bearer"}}, "key=sk-q", "sk-q", keySrcQuery},
      {{{"Sec-WebSocket-Protocol", "realtime, openai-insecure-api-key.sk-w"}}, "key=sk-q", "sk-w", keySrcWSProto},
      {{{"Sec-WebSocket-Protocol", "realtime"}, {"Sec-WebSocket-Protocol", "openai-insecure-api-key.sk-w2, x"}}, "", "sk-w2",
       keySrcWSProto},
      // An empty key item ends the protocol search; the query is next.
      {{{"Sec-WebSocket-Protocol", "openai-insecure-api-key. , openai-insecure-api-key.sk-late"}}, "key=+sk-q2+", "sk-q2",
       keySrcQuery},
      {{{"X-Api-Key", "   "}}, "other=1", "", keySrcNone},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.raw_query = c.query;
    for (const auto& [k, v] : c.headers) r.header.Add(k, v);
    auto [key, src] = extractKey(r);
    EXPECT_EQ(key, c.key) << c.query;
    EXPECT_EQ(src, c.src) << c.key;
  }
}

TEST(DoorProxyHelpers, OnlyTheTestedCarrierStays) {
  struct Case {
    keySource src;
    std::string query;
    std::vector<std::string> kept, gone;
    std::string wsProto;  // what stays of Sec-WebSocket-Protocol, "-" for removed
    std::string wantQuery;
  } cases[] = {
      {keySrcBearer, "z=1&key=sk-q&a=b+c&key=x", {"Authorization"}, {"X-Api-Key", "X-Goog-Api-Key", "Mj-Api-Secret"}, "realtime",
       "a=b+c&z=1"},
      {keySrcAPIKey, "model=m", {"X-Api-Key"}, {"Authorization", "X-Goog-Api-Key", "Mj-Api-Secret"}, "realtime", "model=m"},
      {keySrcGoogKey, "key=sk-q", {"X-Goog-Api-Key"}, {"Authorization", "X-Api-Key"}, "realtime", ""},
      {keySrcWSProto, "key=sk-q&b=2", {}, {"Authorization", "X-Api-Key", "X-Goog-Api-Key"},
       "realtime, openai-insecure-api-key.sk-w", "b=2"},
      {keySrcQuery, "z=1&key=sk-q&a=%20", {}, {"Authorization", "X-Api-Key", "X-Goog-Api-Key"}, "realtime", "z=1&key=sk-q&a=%20"},
  };
  for (const auto& c : cases) {
    http::ProxyRequest out;
    out.raw_query = c.query;
    out.header.Set("Authorization", "Bearer sk-a");
    out.header.Set("X-Api-Key", "sk-b");
    out.header.Set("X-Goog-Api-Key", "sk-g");
    out.header.Set("Mj-Api-Secret", "s");
    out.header.Set("Sec-WebSocket-Protocol", "realtime, openai-insecure-api-key.sk-w");
    keepOnlyValidatedKey(out, c.src);
    for (const auto& h : c.kept) EXPECT_TRUE(out.header.Has(h)) << h << " for " << c.src;
    for (const auto& h : c.gone) EXPECT_FALSE(out.header.Has(h)) << h << " for " << c.src;
    EXPECT_EQ(out.header.Get("Sec-WebSocket-Protocol"), c.wsProto) << c.src;
    EXPECT_EQ(out.raw_query, c.wantQuery) << c.src;
  }
  http::Header only;
  only.Add("Sec-WebSocket-Protocol", "openai-insecure-api-key.sk-1");
  only.Add("Sec-WebSocket-Protocol", " openai-insecure-api-key.sk-2 ,");
  stripWSProtoKey(only);
  EXPECT_FALSE(only.Has("Sec-WebSocket-Protocol"));
}

TEST(DoorProxyHelpers, EngineTargetAndSizes) {
  for (const char* ok : {"http://127.0.0.1:19190", " http://localhost:1/base/ ", "HTTP://127.9.9.9:5", "http://[::1]:80"}) {
    EXPECT_TRUE(engineTarget(ok)) << ok;
  }
  EXPECT_EQ(engineTarget("http://localhost:1/base//")->path, "/base");
  EXPECT_EQ(engineTarget("http://localhost:1/base//")->host, "localhost:1");
  for (const char* bad : {"https://127.0.0.1:1", "http://192.0.2.1:1", "http://engine.test:1", "", "http://", "::nope"}) {
    EXPECT_FALSE(engineTarget(bad)) << bad;
  }
  EXPECT_EQ(humanBytes(8 << 20), "8 MiB");
  EXPECT_EQ(humanBytes(3 << 10), "3 KiB");
  EXPECT_EQ(humanBytes(1000), "1000 字节");
  EXPECT_EQ(humanBytes((1 << 20) + 1024), "1025 KiB");
  EXPECT_EQ(humanBytes(1025), "1025 字节");
}

// Through the live door to the stand-in: what the engine saw and what the
// member got back, for each carrier.
TEST(DoorProxy, EachCarrierReachesTheEngineAlone) {
  Door d;
  struct Case {
    std::string target;
    std::vector<std::string> headers;
    std::string carrier;  // the one field the engine sees, "" for the query
    std::string wantTarget;
  } cases[] = {
      {"/v1/chat/completions?key=sk-bad&z=2&a=1",
       {"Authorization: Bearer sk-good", "X-Api-Key: sk-good"},
       "Authorization",
       "/v1/chat/completions?a=1&z=2"},
      {"/v1/chat/completions", {"X-Api-Key: sk-good"}, "X-Api-Key", "/v1/chat/completions"},
      {"/v1/chat/completions", {"X-Goog-Api-Key: sk-good"}, "X-Goog-Api-Key", "/v1/chat/completions"},
      {"/v1/chat/completions", {"Sec-WebSocket-Protocol: openai-insecure-api-key.sk-good"}, "Sec-WebSocket-Protocol",
       "/v1/chat/completions"},
      {"/v1/chat/completions?key=sk-good&b=%20x", {}, "", "/v1/chat/completions?key=sk-good&b=%20x"},
  };
  const std::vector<std::string> carriers = {"Authorization", "X-Api-Key", "X-Goog-Api-Key", "Sec-WebSocket-Protocol"};
  int n = 0;
  for (const auto& c : cases) {
    auto headers = c.headers;
    for (const char* h : {"Cookie: session=1", "Mj-Api-Secret: s", "X-Real-Ip: 6.6.6.6", "X-Forwarded-For: 6.6.6.6",
                          "Forwarded: for=6.6.6.6", "X-Forwarded-Host: evil.test", "X-Forwarded-Proto: https"}) {
      headers.push_back(h);
    }
    auto a = doorCall(d.port, request("POST", c.target, headers, R"({"model":"m"})"));
    ASSERT_EQ(a.status, 200) << c.target << " " << a.body;
    EXPECT_EQ(a.json()["len"], 13);
    EXPECT_FALSE(a.header.Has("Set-Cookie"));
    for (const auto& [k, v] : a.header.fields()) EXPECT_FALSE(k.starts_with("Access-Control-")) << k;
    EXPECT_EQ(a.header.Values("X-Source-Code"), std::vector<std::string>{frp::landing::DefaultSourceURL()});
    EXPECT_EQ(a.header.Values("X-Engine-Source-Code"), std::vector<std::string>{DefaultEngineSourceURL()});
    EXPECT_EQ(a.header.Values("X-Content-Type-Options"), std::vector<std::string>{"nosniff"});
    EXPECT_EQ(a.header.Values("Vary"), (std::vector<std::string>{"A", "B"}));

    auto log = d.engine.log();
    ASSERT_EQ(log.size(), static_cast<size_t>(++n));
    const auto& seen = log.back();
    EXPECT_EQ(seen.target, c.wantTarget);
    for (const auto& h : carriers) EXPECT_EQ(seen.header.Has(h), h == c.carrier) << h << " for " << c.target;
    for (const char* h : {"Cookie", "Mj-Api-Secret", "Forwarded"}) EXPECT_FALSE(seen.header.Has(h)) << h;
    EXPECT_EQ(seen.header.Values("X-Forwarded-For"), std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(seen.header.Values("X-Real-Ip"), std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(seen.header.Get("X-Forwarded-Host"), "door.test:19290");
    EXPECT_EQ(seen.header.Get("X-Forwarded-Proto"), "http");
    EXPECT_EQ(seen.header.Get("Host"), d.engine.url().substr(7));
  }
  EXPECT_EQ(d.backend->touched(), n);
}

TEST(DoorProxy, RefusalsInOrderAndNothingReachesTheEngine) {
  Limits l;
  l.RPMPerKey = 30;
  Door d(l);
  auto call = [&](std::vector<std::string> headers, std::string target = "/v1/chat/completions") {
    return doorCall(d.port, request("GET", target, headers));
  };
  auto missing = call({"Authorization: Basic eA=="});
  EXPECT_EQ(missing.status, 401);
  EXPECT_EQ(missing.json()["error"]["code"], "missing_api_key");
  EXPECT_EQ(missing.json()["error"]["type"], "invalid_request_error");

  // Paused: the gate's reason, or the default; an unknown key is still 401.
  d.backend->paused = true;
  d.backend->reason = "余额不足,队长正在充值";
  auto paused = call({"X-Api-Key: sk-good"});
  EXPECT_EQ(paused.status, 503);
  EXPECT_EQ(paused.json()["error"]["code"], "team_paused");
  EXPECT_EQ(paused.json()["error"]["message"], "余额不足,队长正在充值");
  d.backend->reason = "  ";
  EXPECT_EQ(call({"X-Api-Key: sk-good"}).json()["error"]["message"], "队长的额度暂时用完了,请联系队长");
  auto unknown = call({"X-Api-Key: sk-nope"});
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(unknown.json()["error"]["code"], "invalid_api_key");
  d.backend->paused = false;

  // Too large by its declared length, before any rate token.
  auto big = doorCall(d.port, "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Api-Key: sk-good\r\n"
                              "Content-Length: 8388609\r\n\r\n");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.json()["error"]["code"], "request_too_large");
  EXPECT_EQ(big.json()["error"]["message"], "请求内容太大(上限 8 MiB)。下一步:精简上下文、减少附件后重试");
  EXPECT_EQ(d.srv->keys().buckets(), 0u);
  EXPECT_TRUE(d.engine.log().empty());
  EXPECT_EQ(d.backend->touched(), 0);

  // Engine address refused: 503 and the slot back.
  for (const char* bad : {"https://127.0.0.1:1", "http://192.0.2.1:1", "bogus"}) {
    d.backend->engine = bad;
    auto nr = call({"X-Api-Key: sk-good"});
    EXPECT_EQ(nr.status, 503) << bad;
    EXPECT_EQ(nr.json()["error"]["code"], "engine_not_ready");
  }
  EXPECT_EQ(d.srv->keys().inflight(), 0u);
  EXPECT_EQ(d.backend->touched(), 0);

  // Engine stopped: 502, touched once.
  d.backend->engine = "http://127.0.0.1:1";
  auto down = call({"X-Api-Key: sk-good"});
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.json()["error"]["code"], "engine_unreachable");
  EXPECT_EQ(down.json()["error"]["type"], "server_error");
  EXPECT_EQ(d.backend->touched(), 1);
  d.backend->engine = d.engine.url();

  // A burst: the 31st waits 2 s (rate tokens used above: 4).
  for (int i = 0; i < 26; i++) ASSERT_EQ(call({"X-Api-Key: sk-good"}).status, 200) << i;
  auto limited = call({"X-Api-Key: sk-good"});
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.header.Get("Retry-After"), "2");
  EXPECT_EQ(limited.json()["error"]["code"], "rate_limit_exceeded");
  EXPECT_EQ(limited.json()["error"]["message"], "请求太频繁(每个 key 每分钟最多 30 次)。下一步:等 2 秒后重试");
  EXPECT_EQ(d.backend->touched(), 27);
}

TEST(DoorProxy, UnsafePathsNeverReachTheEngine) {
  Door d;
  for (const char* path : {"/v1/../x", "/v1//x", "/v1/%2e%2e/x", "/v1/a\\b", "/v1beta/./m", "/dashboard/billing//u"}) {
    auto a = doorCall(d.port, request("GET", path, {"X-Api-Key: sk-good"}));
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(a.json()["error"]["code"], "not_found") << path;
  }
  EXPECT_TRUE(d.engine.log().empty());
  // What was checked is what the engine gets, escapes included.
  auto a = doorCall(d.port, request("GET", "/v1beta/models/a%20b:generate?alt=sse", {"X-Goog-Api-Key: sk-good"}));
  EXPECT_EQ(a.status, 200);
  ASSERT_EQ(d.engine.log().size(), 1u);
  EXPECT_EQ(d.engine.log()[0].target, "/v1beta/models/a%20b:generate?alt=sse");
}

TEST(DoorProxy, BadKeysBanTheAddressEverywhere) {
  Door d;
  for (int i = 0; i < 9; i++) EXPECT_EQ(doorCall(d.port, request("GET", "/v1/models", {"X-Api-Key: sk-nope"})).status, 401);
  EXPECT_EQ(doorCall(d.port, request("GET", "/", {})).status, 200);
  EXPECT_EQ(doorCall(d.port, request("GET", "/v1/models", {"X-Api-Key: sk-nope"})).status, 401);
  for (const char* path : {"/", "/status", "/v1/models"}) {
    auto a = doorCall(d.port, request("GET", path, {"X-Api-Key: sk-good"}));
    EXPECT_EQ(a.status, 403) << path;
    EXPECT_EQ(a.json()["error"]["code"], "ip_banned");
    EXPECT_NE(std::string(a.json()["error"]["message"]).find("约 30 分钟后解除"), std::string::npos);
  }
  EXPECT_TRUE(d.engine.log().empty());
}

TEST(DoorProxy, BodiesStreamWithinTheLimit) {
  Door d;
  // A chunked body under the limit arrives whole.
  {
    const int fd = dialDoor(d.port);
    sendAll(fd, "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Api-Key: sk-good\r\n"
                "Transfer-Encoding: chunked\r\n\r\n");
    const std::string piece(100000, 'a');
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    for (int i = 0; i < 3; i++) sendAll(fd, std::string(size) + piece + "\r\n");
    sendAll(fd, "0\r\n\r\n");
    std::string out;
    char buf[8192];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    auto a = parseAnswer(out);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.json()["len"], 300000);
  }
  // A chunked body that passes 8 MiB is cut off with 413.
  {
    const int fd = dialDoor(d.port);
    sendAll(fd, "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Api-Key: sk-good\r\n"
                "Transfer-Encoding: chunked\r\n\r\n");
    const std::string piece(1 << 20, 'b');
    std::thread sender([&] {
      for (int i = 0; i < 9; i++) sendAll(fd, "100000\r\n" + piece + "\r\n");
      sendAll(fd, "0\r\n\r\n");
    });
    std::string out;
    char buf[8192];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::shutdown(fd, SHUT_RDWR);
    sender.join();
    ::close(fd);
    auto a = parseAnswer(out);
    EXPECT_EQ(a.status, 413) << out.substr(0, 200);
    EXPECT_EQ(a.json()["error"]["code"], "request_too_large");
  }
  EXPECT_EQ(d.backend->touched(), 2);
  EXPECT_EQ(d.srv->keys().inflight(), 0u);
}

// Reads from the socket until `want` shows up in what came so far.
bool readUntil(int fd, std::string& got, std::string_view want) {
  char buf[4096];
  while (got.find(want) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return true;
}

TEST(DoorProxy, StreamedAnswerArrivesChunkByChunk) {
  Door d;
  const int fd = dialDoor(d.port);
  sendAll(fd, request("POST", "/v1/stream", {"Authorization: Bearer sk-good"}, R"({"stream":true})"));
  std::string got;
  ASSERT_TRUE(readUntil(fd, got, "data: 1"));
  // The first event is here while the engine still holds back the rest.
  EXPECT_EQ(d.engine.streamed(), 1);
  EXPECT_EQ(got.find("data: 2"), std::string::npos);
  d.engine.open();
  ASSERT_TRUE(readUntil(fd, got, "data: 3"));
  ::close(fd);
  EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_EQ(got.find("Set-Cookie"), std::string::npos);
}

TEST(DoorProxy, WebSocketThroughTheDoor) {
  Door d;
  http::DialOptions o;
  o.subprotocols = {"realtime", "openai-insecure-api-key.sk-good"};
  o.timeout = 20s;
  auto ws = http::Dial("ws://127.0.0.1:" + std::to_string(d.port) + "/v1/realtime?model=m", o);
  ASSERT_TRUE(ws) << ws.error().what();
  EXPECT_EQ((*ws)->Subprotocol(), "realtime");
  ASSERT_TRUE((*ws)->WriteText("hello"));
  auto m = (*ws)->Read();
  ASSERT_TRUE(m) << m.error().what();
  EXPECT_EQ(m->data, "echo:hello");
  ASSERT_TRUE((*ws)->WriteText(std::string(100000, 'z')));
  m = (*ws)->Read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data.size(), 100005u);
  (void)(*ws)->Close(http::kCloseNormal, "", 5s);
  // The key item still reached the engine, since it was the carrier.
  ASSERT_EQ(d.engine.log().size(), 1u);
  EXPECT_NE(d.engine.log()[0].header.Get("Sec-WebSocket-Protocol").find("openai-insecure-api-key.sk-good"), std::string::npos);
  // The slot comes back once the pump ends.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (d.srv->keys().inflight() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(d.srv->keys().inflight(), 0u);
  EXPECT_EQ(d.backend->touched(), 1);
}

TEST(DoorProxy, AbortedStreamsAndFailuresLeakNoSlot) {
  Limits l;
  l.RPMPerKey = 1000000;
  Door d(l);
  for (int i = 0; i < 1000; i++) {
    if (i % 2 == 0) {
      // A stream the member walks away from after the first event.
      const int fd = dialDoor(d.port);
      ASSERT_GE(fd, 0);
      sendAll(fd, request("POST", "/v1/stream", {"X-Api-Key: sk-good"}, "{}"));
      std::string got;
      ASSERT_TRUE(readUntil(fd, got, "data: 1")) << i;
      ::close(fd);
    } else {
      // A failed exchange: the engine is not there.
      d.backend->engine = "http://127.0.0.1:1";
      ASSERT_EQ(doorCall(d.port, request("GET", "/v1/models", {"X-Api-Key: sk-good"})).status, 502);
      d.backend->engine = d.engine.url();
    }
    // Each slot comes back, so the next call never meets a cap held by ghosts.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (d.srv->keys().inflight() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_EQ(d.srv->keys().inflight(), 0u) << i;
  }
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (d.srv->keys().inflight() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_EQ(d.srv->keys().inflight(), 0u);

  // Four calls held at once all pass; a fifth is refused while they wait.
  std::vector<std::future<answer>> held;
  struct opener {
    fakeEngine& e;
    ~opener() { e.open(); }
  } letGo{d.engine};
  auto holding = [&] {
    int n = 0;
    for (const auto& s : d.engine.log()) n += s.target == "/v1/hold";
    return n;
  };
  for (int i = 0; i < 4; i++) {
    held.push_back(std::async(std::launch::async, [&] { return doorCall(d.port, request("GET", "/v1/hold", {"X-Api-Key: sk-good"})); }));
  }
  const auto until4 = std::chrono::steady_clock::now() + 30s;
  while (holding() != 4 && std::chrono::steady_clock::now() < until4) std::this_thread::yield();
  ASSERT_EQ(holding(), 4);
  auto fifth = doorCall(d.port, request("GET", "/v1/hold", {"X-Api-Key: sk-good"}));
  EXPECT_EQ(fifth.status, 429);
  EXPECT_EQ(fifth.header.Get("Retry-After"), "1");
  EXPECT_EQ(fifth.json()["error"]["code"], "concurrency_limit_exceeded");
  EXPECT_EQ(fifth.json()["error"]["message"], "同时进行的请求太多(每个 key 最多 4 个)。下一步:等前面的请求完成后再试");
  d.engine.open();
  for (auto& f : held) EXPECT_EQ(f.get().status, 200);
  EXPECT_EQ(d.srv->keys().inflight(), 0u);
  EXPECT_EQ(d.backend->touched(), 1004);
  // Kept connections are reused rather than one opened per call.
  EXPECT_LE(d.srv->idleEngineConns(), 64u);
}

}  // namespace
}  // namespace deck::team::door
