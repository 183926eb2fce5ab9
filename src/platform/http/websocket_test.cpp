#include "platform/http/websocket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/fmt.h"
#include "base/testutil.h"
#include "platform/http/client.h"
#include "platform/http/server.h"

namespace deck::platform::http {
namespace {

using namespace std::chrono_literals;

// A server whose handler is the test's, on a free loopback port.
struct TestServer {
  static ServerOptions Options(Handler h) {
    ServerOptions o;
    o.handler = std::move(h);
    return o;
  }
  explicit TestServer(Handler h) : srv(Options(std::move(h))) {
    auto r = srv.Start();
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
  }
  std::string URL(std::string_view path = "/ws") const { return Sprintf("ws://127.0.0.1:%d%s", srv.Port(), path); }
  Server srv;
};

// Echoes every message back until the client closes; records what it saw.
struct Echo {
  std::atomic<int> close_code{0};
  std::string auth, protocol;
  std::mutex mu;
  Handler handler() {
    return [this](Request& req, ResponseWriter& w) {
      UpgradeOptions o;
      o.choose_subprotocol = [](const std::vector<std::string>& offered) {
        for (const auto& p : offered) {
          if (p.starts_with("tok.")) return std::string("rpc.v1");
        }
        return std::string();
      };
      {
        std::lock_guard lock(mu);
        auth = req.header.Get("Authorization");
      }
      auto ws = Upgrade(req, w, o);
      if (!ws) return;
      {
        std::lock_guard lock(mu);
        protocol = (*ws)->Subprotocol();
      }
      for (;;) {
        auto m = (*ws)->Read();
        if (!m) {
          if (const WsClose* c = m.error().As<WsClose>()) close_code = c->code;
          return;
        }
        if (!(*ws)->Write(m->type, m->data)) return;
      }
    };
  }
};

TEST(WebSocketTest, EchoesTextAndBinaryWithHeadersAndSubprotocol) {
  Echo echo;
  TestServer ts(echo.handler());
  DialOptions o;
  o.header.Set("Authorization", "Bearer k1");
  o.subprotocols = {"rpc.v1", "tok.abc"};
  auto ws = Dial(ts.URL(), o);
  ASSERT_TRUE(ws) << ws.error().message();
  EXPECT_EQ((*ws)->Subprotocol(), "rpc.v1");

  const std::string big(1 << 20, 'x');
  struct Case {
    WsMessageType type;
    std::string data;
  };
  for (const auto& c : {Case{WsMessageType::kText, "{\"id\":1}"}, Case{WsMessageType::kBinary, std::string("\0\1\2", 3)},
                        Case{WsMessageType::kText, big}, Case{WsMessageType::kText, ""}}) {
    ASSERT_TRUE((*ws)->Write(c.type, c.data));
    auto m = (*ws)->Read();
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->type, c.type);
    EXPECT_EQ(m->data, c.data);
  }
  ASSERT_TRUE((*ws)->Close(kCloseNormal, "bye", 2s));
  for (int i = 0; i < 1000 && echo.close_code == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(echo.close_code, 1000);
  std::lock_guard lock(echo.mu);
  EXPECT_EQ(echo.auth, "Bearer k1");
  EXPECT_EQ(echo.protocol, "rpc.v1");
  // A closed connection refuses further use.
  auto after = (*ws)->Read();
  ASSERT_FALSE(after);
  EXPECT_TRUE(Is(after.error(), ErrWsClosed));
}

TEST(WebSocketTest, ConcurrentReadAndWrite) {
  Echo echo;
  TestServer ts(echo.handler());
  auto ws = Dial(ts.URL());
  ASSERT_TRUE(ws);
  constexpr int kCount = 300;
  std::thread writer([&] {
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE((*ws)->WriteText(std::to_string(i)));
  });
  for (int i = 0; i < kCount; ++i) {
    auto m = (*ws)->Read();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, std::to_string(i));
  }
  writer.join();
}

TEST(WebSocketTest, RefusedUpgradesAreBadHandshakes) {
  TestServer ts([](Request& req, ResponseWriter& w) {
    if (req.Path() == "/ws" && req.header.Get("Authorization") != "Bearer right") return WriteError(w, "unauthorized", 401);
    if (req.Path() == "/plain") return WriteError(w, "not here", 404);
    auto ws = Upgrade(req, w);
    if (ws) (void)(*ws)->Close(kCloseNormal, "", 1s);
  });
  struct Case {
    const char* path;
    const char* auth;
    int status;
  };
  for (const auto& c : {Case{"/ws", "Bearer wrong", 401}, Case{"/plain", "", 404}}) {
    DialOptions o;
    if (*c.auth) o.header.Set("Authorization", c.auth);
    auto ws = Dial(ts.URL(c.path), o);
    ASSERT_FALSE(ws) << c.path;
    EXPECT_TRUE(Is(ws.error(), ErrBadHandshake)) << ws.error().message();
    const BadHandshake* bad = ws.error().As<BadHandshake>();
    ASSERT_NE(bad, nullptr);
    EXPECT_EQ(bad->status, c.status);
  }
  DialOptions ok;
  ok.header.Set("Authorization", "Bearer right");
  EXPECT_TRUE(Dial(ts.URL(), ok));
  // No server at all is not a refused handshake.
  int port = ts.srv.Port();
  ts.srv.Shutdown(1s);
  auto none = Dial(Sprintf("ws://127.0.0.1:%d/ws", port));
  ASSERT_FALSE(none);
  EXPECT_FALSE(Is(none.error(), ErrBadHandshake));
}

TEST(WebSocketTest, PlainRequestsToAnUpgradePathAreAnswered) {
  TestServer ts([](Request& req, ResponseWriter& w) { (void)Upgrade(req, w); });
  auto transport = NewCurlTransport();
  struct Case {
    const char* version;
    int status;
  };
  for (const auto& c : {Case{nullptr, 400}, Case{"8", 426}}) {
    ClientRequest r;
    r.url = Sprintf("http://127.0.0.1:%d/ws", ts.srv.Port());
    if (c.version) {
      r.header.Set("Upgrade", "websocket");
      r.header.Set("Connection", "Upgrade");
      r.header.Set("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
      r.header.Set("Sec-WebSocket-Version", c.version);
    }
    auto resp = transport->RoundTrip(r);
    ASSERT_TRUE(resp);
    EXPECT_EQ((*resp)->status, c.status);
  }
}

TEST(WebSocketTest, DialGivesUpAtItsDeadline) {
  // Connections are accepted by the kernel but never answered.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  DialOptions o;
  o.timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto ws = Dial(Sprintf("ws://127.0.0.1:%d/rpc", ntohs(a.sin_port)), o);
  ASSERT_FALSE(ws);
  EXPECT_NE(ws.error().message().find("i/o timeout"), std::string::npos) << ws.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  ::close(fd);
}

// A message far past the limit, still on its way when the server gives up on
// it: the peer must get the 1009 close frame every time, not a reset, and the
// server must not hold more than the limit of it.
TEST(WebSocketTest, OversizedMessageIsRefusedWithTheCloseFrame) {
  std::atomic<int> refused{0};
  TestServer ts([&](Request& req, ResponseWriter& w) {
    UpgradeOptions o;
    o.read_limit = 64 * 1024;
    auto ws = Upgrade(req, w, o);
    if (!ws) return;
    auto exact = (*ws)->Read();
    if (!exact || exact->data.size() != o.read_limit) return;
    auto m = (*ws)->Read();
    if (!m && m.error().message() == "websocket: read: message too big") ++refused;
  });
  for (int i = 0; i < 8; ++i) {
    auto c = Dial(ts.URL());
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_TRUE((*c)->WriteText(std::string(64 * 1024, 'a')));
    (void)(*c)->WriteText(std::string(4 << 20, 'b'));
    auto r = (*c)->Read();
    ASSERT_FALSE(r);
    const WsClose* cl = r.error().As<WsClose>();
    ASSERT_NE(cl, nullptr) << "try " << i << ": " << r.error().message();
    EXPECT_EQ(cl->code, kCloseMessageTooBig);
  }
  EXPECT_TRUE(testutil::PollUntil([&] { return refused.load() == 8; }));
}

TEST(WebSocketTest, CloseCodesAndLimitsReachThePeer) {
  std::mutex mu;
  std::string server_read_error;
  TestServer ts([&](Request& req, ResponseWriter& w) {
    UpgradeOptions o;
    o.read_limit = 1024;
    auto ws = Upgrade(req, w, o);
    if (!ws) return;
    if (req.Path() == "/bye") {
      (void)(*ws)->Close(4001, "going", 2s);
      return;
    }
    for (;;) {
      auto m = (*ws)->Read();
      if (!m) {
        std::lock_guard lock(mu);
        server_read_error = m.error().message();
        return;
      }
    }
  });
  auto bye = Dial(ts.URL("/bye"));
  ASSERT_TRUE(bye);
  auto m = (*bye)->Read();
  ASSERT_FALSE(m);
  const WsClose* c = m.error().As<WsClose>();
  ASSERT_NE(c, nullptr) << m.error().message();
  EXPECT_EQ(c->code, 4001);
  EXPECT_EQ(c->reason, "going");

  auto big = Dial(ts.URL("/limit"));
  ASSERT_TRUE(big);
  ASSERT_TRUE((*big)->WriteText(std::string(2048, 'y')));
  auto r = (*big)->Read();
  ASSERT_FALSE(r);
  // The server fails the connection: its close frame usually arrives first, but the peer may
  // also see the socket go before it has read the frame.
  c = r.error().As<WsClose>();
  if (c) {
    EXPECT_EQ(c->code, kCloseMessageTooBig);
  } else {
    EXPECT_TRUE(r.error().Is(ErrWsClosed)) << r.error().message();
  }
  ASSERT_TRUE(testutil::PollUntil([&] {
    std::lock_guard lock(mu);
    return !server_read_error.empty();
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(server_read_error, "websocket: read: message too big");
}

TEST(WebSocketTest, AbortAndForcedShutdownEndABlockedRead) {
  std::atomic<bool> handler_done{false};
  TestServer ts([&](Request& req, ResponseWriter& w) {
    auto ws = Upgrade(req, w);
    if (!ws) return;
    while ((*ws)->Read()) {
    }
    handler_done = true;
  });
  auto ws = Dial(ts.URL());
  ASSERT_TRUE(ws);
  std::thread reader([&] { EXPECT_FALSE((*ws)->Read()); });
  (*ws)->Abort();
  reader.join();

  auto ws2 = Dial(ts.URL());
  ASSERT_TRUE(ws2);
  ASSERT_TRUE((*ws2)->WriteText("x"));
  (void)ts.srv.Shutdown(200ms);
  EXPECT_TRUE(handler_done);
  EXPECT_FALSE((*ws2)->Read());
}

}  // namespace
}  // namespace deck::platform::http
