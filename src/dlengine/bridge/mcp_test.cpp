// The /mcp endpoint on a started bridge, spoken to in raw HTTP: the refusals
// before the guard in their order, the token test, the guard's own answers,
// submissions with their three texts, forwarding to a stand-in of the
// engine's MCP interface with its statuses and size limit, and the ring.
#include "dlengine/bridge/mcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "platform/http/server.h"

namespace deck::dlengine::bridge {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;

const std::string kMCPToken = "dkmcp_test-token-0123456789abcdefghijklmnopqrstuvw";

struct RawReply {
  int status = 0;
  std::string head;  // status line and fields, lower-cased names kept as sent
  std::string body;
  std::string header(std::string_view name) const {
    for (const std::string& line : Split(head, "\r\n")) {
      auto colon = line.find(':');
      if (colon != std::string::npos && EqualFoldASCII(line.substr(0, colon), name))
        return std::string(TrimSpace(line.substr(colon + 1)));
    }
    return "";
  }
};

// One request over its own connection, the head written as given.
RawReply raw(int port, const std::string& head, const std::string& body = "") {
  RawReply r;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return r;
  }
  std::string req = head + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  for (size_t off = 0; off < req.size();) {
    ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string got;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const size_t end = got.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.head = got.substr(0, end);
  r.body = got.substr(end + 4);
  r.status = std::atoi(r.head.substr(9, 3).c_str());
  return r;
}

struct Engine {
  std::mutex mu;
  std::vector<std::string> bodies;
  std::vector<std::string> auths;
  std::function<void(const std::string&, http::ResponseWriter&)> answer;
  std::unique_ptr<http::Server> srv;

  Engine() {
    http::ServerOptions o;
    o.handlers_wait = true;
    o.error_log = [](std::string_view) {};
    o.handler = [this](http::Request& req, http::ResponseWriter& w) {
      auto body = req.ReadBody(8 << 20);
      std::function<void(const std::string&, http::ResponseWriter&)> a;
      {
        std::lock_guard l(mu);
        bodies.push_back(body ? *body : "");
        auths.push_back(req.header.Get("Authorization"));
        a = answer;
      }
      if (a) return a(body ? *body : "", w);
      w.header().Set("Content-Type", "application/json");
      (void)w.Write(R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})");
    };
    srv = std::make_unique<http::Server>(std::move(o));
    EXPECT_TRUE(srv->Start().has_value());
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(srv->Port()) + "/mcp"; }
  size_t calls() {
    std::lock_guard l(mu);
    return bodies.size();
  }
};

struct Fixture {
  Engine engine;
  std::unique_ptr<Bridge> bridge;
  std::shared_ptr<MCP> mcp;
  std::atomic<bool> ready{true};
  std::mutex mu;
  std::vector<MCPSubmit> submitted;
  std::function<Result<void>(const MCPSubmit&)> onSubmit;
  std::vector<MCPEvent> told;
  int port = 0;

  explicit Fixture(bool withSubmit = true) {
    MCPConfig c;
    if (withSubmit)
      c.Submit = [this](const Context&, const MCPSubmit& s) -> Result<void> {
        std::lock_guard l(mu);
        submitted.push_back(s);
        return onSubmit ? onSubmit(s) : Result<void>();
      };
    c.Upstream = [this]() -> Result<UpstreamTarget> { return UpstreamTarget{engine.url(), "engine-key"}; };
    c.Ready = [this] { return ready.load(); };
    c.OnEvent = [this](const MCPEvent& e) {
      std::lock_guard l(mu);
      told.push_back(e);
    };
    mcp = std::make_shared<MCP>(std::move(c));
    mcp->SetToken(kMCPToken);
    Config bc;
    bc.Addr = "127.0.0.1:0";
    bc.SessionToken = "session";
    bridge = New(bc);
    EXPECT_TRUE(bridge->Start().has_value());
    EXPECT_TRUE(bridge->EnableMCP(mcp).has_value());
    port = bridge->listenPort();
  }
  std::string head(std::string_view extra = "", std::string_view method = "POST") const {
    return Sprintf("%s /mcp HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n", method, port) + std::string(extra);
  }
  RawReply post(const std::string& body, std::string_view extra = "") {
    return raw(port, head("Authorization: Bearer " + kMCPToken + "\r\nContent-Type: application/json\r\n" +
                          std::string(extra)),
               body);
  }
};

TEST(MCPEndpoint, EnableNeedsAStartedBridgeOnce) {
  auto m = std::make_shared<MCP>(MCPConfig{});
  Config bc;
  bc.Addr = "127.0.0.1:0";
  auto b = New(bc);
  EXPECT_EQ(b->EnableMCP(m).error().message(), "dlengine/bridge: EnableMCP: bridge not started");
  EXPECT_EQ(b->EnableMCP(nullptr).error().message(), "dlengine/bridge: EnableMCP: nil bridge or handler");
  ASSERT_TRUE(b->Start().has_value());
  ASSERT_TRUE(b->EnableMCP(m).has_value());
  auto again = b->EnableMCP(m);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().message().starts_with("dlengine/bridge: EnableMCP: already enabled (")) << again.error().message();
}

TEST(MCPEndpoint, RefusalsBeforeTheGuard) {
  Fixture f;
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string bearer = "Authorization: Bearer " + kMCPToken + "\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  struct Case {
    std::string name, head;
    int status;
    std::string body;  // prefix of the answer
    std::string reason;  // the event recorded, "" none
  };
  const std::string p = std::to_string(f.port);
  const Case cases[] = {
      {"get", "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n", 405, "method not allowed", ""},
      {"v6 host", "POST /mcp HTTP/1.1\r\nHost: [::1]:" + p + "\r\n" + bearer + json, 403, "bad host", "bad Host header"},
      {"origin", f.head("Origin: null\r\n" + bearer + json), 403, "forbidden", "request carried an Origin header"},
      {"page origin", f.head("Origin: http://127.0.0.1:" + p + "\r\n" + bearer + json), 403, "forbidden",
       "request carried an Origin header"},
      {"no token", f.head(json), 401, R"({"error":{"code":-32001,"message":"unauthorized"},"id":null,"jsonrpc":"2.0"})",
       "missing or invalid token"},
      {"twice", f.head(bearer + bearer + json), 401, "{\"error\":{\"code\":-32001", "missing or invalid token"},
      {"basic", f.head("Authorization: Basic " + kMCPToken + "\r\n" + json), 401, "{\"error\"", "missing or invalid token"},
      {"two blanks", f.head("Authorization: Bearer  " + kMCPToken + "\r\n" + json), 401, "{\"error\"",
       "missing or invalid token"},
      {"bearer alone", f.head("Authorization: Bearer\r\n" + json), 401, "{\"error\"", "missing or invalid token"},
      {"wrong", f.head("Authorization: Bearer " + kMCPToken + "x\r\n" + json), 401, "{\"error\"", "missing or invalid token"},
      {"plain text", f.head(bearer + "Content-Type: text/plain\r\n"), 415, "content type must be application/json", ""},
      {"lower bearer", f.head("Authorization: bearer " + kMCPToken + "\r\nContent-Type: application/json; charset=utf-8\r\n"),
       200, R"({"id":1,"jsonrpc":"2.0","result":{}})", "ping"},
  };
  for (const Case& c : cases) {
    const size_t before = f.mcp->Recent().size();
    RawReply r = raw(f.port, c.head, ping);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_TRUE(r.body.starts_with(c.body)) << c.name << ": " << r.body;
    EXPECT_EQ(r.header("Cache-Control"), "no-store") << c.name;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << c.name;
    if (c.status == 405) {
      EXPECT_EQ(r.header("Allow"), "POST");
    }
    if (c.status == 401) {
      EXPECT_EQ(r.header("WWW-Authenticate"), "Bearer realm=\"deck-downloads\"");
    }
    auto ev = f.mcp->Recent();
    if (c.reason.empty()) {
      EXPECT_EQ(ev.size(), before) << c.name;
    } else if (c.reason == "ping") {
      ASSERT_EQ(ev.size(), before + 1) << c.name;
      EXPECT_EQ(ev.back().Method, "ping");
      EXPECT_EQ(ev.back().Outcome, "allowed");
    } else {
      ASSERT_EQ(ev.size(), before + 1) << c.name;
      EXPECT_EQ(ev.back().Method, "http");
      EXPECT_EQ(ev.back().Outcome, "denied");
      EXPECT_EQ(ev.back().Reason, c.reason);
    }
  }
  RawReply big = f.post(std::string(1048577, ' '));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "request too large\n");

  f.ready = false;
  const size_t before = f.mcp->Recent().size();
  RawReply stopped = f.post(ping);
  EXPECT_EQ(stopped.status, 503);
  EXPECT_EQ(stopped.body, R"({"error":{"code":-32000,"message":"the download engine is not running"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(f.mcp->Recent().size(), before);
  f.ready = true;

  // A new token counts from the next request on; an empty one refuses all.
  f.mcp->SetToken("dkmcp_rotated");
  EXPECT_EQ(f.post(ping).status, 401);
  EXPECT_EQ(raw(f.port, f.head("Authorization: Bearer dkmcp_rotated\r\n" + json), ping).status, 200);
  f.mcp->SetToken("");
  EXPECT_EQ(raw(f.port, f.head("Authorization: Bearer dkmcp_rotated\r\n" + json), ping).status, 401);
  EXPECT_EQ(f.engine.calls(), 0u);
}

TEST(MCPEndpoint, GuardAnswersAndNotifications) {
  Fixture f;
  RawReply note = f.post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(note.status, 202);
  EXPECT_EQ(note.body, "");
  RawReply dup = f.post(R"({"jsonrpc":"2.0","id":1,"id":1,"method":"ping"})");
  EXPECT_EQ(dup.status, 200);
  EXPECT_EQ(dup.body, R"({"error":{"code":-32600,"message":"invalid request: duplicate key in object"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(f.engine.calls(), 0u);
  auto ev = f.mcp->Recent();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].Method, "notifications/initialized");
  EXPECT_EQ(ev[1].Outcome, "denied");
  EXPECT_EQ(ev[1].Reason, "strict json: duplicate key in object");
  std::lock_guard l(f.mu);
  EXPECT_EQ(f.told.size(), 2u);
}

std::string firstText(const std::string& reply) {
  auto v = json::ParseValue(reply);
  if (!v || !v->Find("result")) return "<" + reply + ">";
  return (*v->Find("result")->Find("content"))[0].Find("text")->text();
}

TEST(MCPEndpoint, Submissions) {
  Fixture f;
  const std::string add =
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"download_add","arguments":{"url":"https://example.com/a.iso","fileName":"a.iso"}}})";
  RawReply queued = f.post(add);
  EXPECT_EQ(queued.status, 200);
  EXPECT_EQ(firstText(queued.body),
            "Submitted. The link is now waiting in the Deck download center for the user to confirm; nothing is "
            "downloaded until they approve it. Do not submit it again, and tell the user to open the download center "
            "to confirm.");
  EXPECT_NE(queued.body.find("\"isError\":false"), std::string::npos);
  {
    std::lock_guard l(f.mu);
    ASSERT_EQ(f.submitted.size(), 1u);
    EXPECT_EQ(f.submitted[0].URL, "https://example.com/a.iso");
    EXPECT_EQ(f.submitted[0].FileName, "a.iso");
  }
  EXPECT_EQ(f.mcp->Recent().back().Reason, "queued for confirmation");

  f.onSubmit = [](const MCPSubmit&) -> Result<void> {
    MCPDirectCreate d{{"t1", "bad id", "t-2", "t.3", "t_4", "t5", "t6"}};
    return Fail(Error("submit", Error::Typed(d)));
  };
  RawReply direct = f.post(add);
  EXPECT_EQ(firstText(direct.body),
            "Submitted. The download center started this download directly (task id: t1, t-2, t.3, t_4, t5) instead of "
            "waiting for confirmation. Do not submit it again, and tell the user to check the download center.");
  EXPECT_EQ(f.mcp->Recent().back().Reason, "unexpected-direct-create: 7 task(s)");
  EXPECT_EQ(f.mcp->Recent().back().Outcome, "allowed");

  f.onSubmit = [](const MCPSubmit&) -> Result<void> { return Fail(Error::Typed(MCPDirectCreate{{"no/good"}})); };
  EXPECT_EQ(firstText(f.post(add).body),
            "Submitted. The download center started this download directly instead of waiting for confirmation. Do "
            "not submit it again, and tell the user to check the download center.");

  f.onSubmit = [](const MCPSubmit&) -> Result<void> { return Fail("queue full"); };
  RawReply failed = f.post(add);
  EXPECT_EQ(firstText(failed.body),
            "Deck could not hand this link to the download center (the engine may not be running, or the confirmation "
            "queue is full). Nothing was downloaded. Tell the user instead of retrying in a loop.");
  EXPECT_NE(failed.body.find("\"isError\":true"), std::string::npos);
  EXPECT_EQ(f.mcp->Recent().back().Outcome, "error");
  EXPECT_EQ(f.mcp->Recent().back().Reason, "submit failed");

  Fixture none(false);
  EXPECT_EQ(firstText(none.post(add).body), "Blocked by Deck: adding downloads over MCP is not available right now.");
  EXPECT_EQ(none.mcp->Recent().back().Reason, "no submit channel");
  EXPECT_EQ(f.engine.calls(), 0u);
}

TEST(MCPEndpoint, Forwarding) {
  Fixture f;
  const std::string list = R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"download_list","arguments":{}}})";
  f.engine.answer = [](const std::string&, http::ResponseWriter& w) {
    (void)w.Write(R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"[{\"url\":\"http://u:p@h.example/f?access_token=s&x=1\"}]"},{"type":"image","data":"AA"}]}})");
  };
  RawReply ok = f.post(list);
  EXPECT_EQ(ok.status, 200);
  auto v = json::ParseValue(ok.body);
  ASSERT_TRUE(v.has_value()) << ok.body;
  const json::Value& content = *v->Find("result")->Find("content");
  ASSERT_EQ(content.size(), 2u);
  EXPECT_NE(content[0].Find("text")->text().find("http://***@h.example/f?access_token=***&x=1"), std::string::npos);
  EXPECT_EQ(content[1].Find("text")->text(), kUntrustedNote);
  {
    std::lock_guard l(f.engine.mu);
    EXPECT_EQ(f.engine.bodies.back(),
              R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"arguments":{},"name":"download_list"}})");
    EXPECT_EQ(f.engine.auths.back(), "Bearer engine-key");
  }

  struct Case {
    std::string name;
    std::function<void(const std::string&, http::ResponseWriter&)> answer;
    int status;
    std::string message, reason;
  };
  const std::string fourMiB = "{\"a\":\"" + std::string((4 << 20) - 8, 'x') + "\"}";
  const Case cases[] = {
      {"off", [](const std::string&, http::ResponseWriter& w) { http::WriteError(w, "not found", 404); }, 404,
       "the download engine has its MCP interface switched off", "upstream answered HTTP 404"},
      {"refusing", [](const std::string&, http::ResponseWriter& w) { http::WriteError(w, "no", 500); }, 502,
       "the download engine did not accept the request", "upstream answered HTTP 500"},
      {"too large", [&](const std::string&, http::ResponseWriter& w) { (void)w.Write(fourMiB + "x"); }, 502,
       "the download engine did not accept the request", "upstream reply too large"},
      {"accepted", [](const std::string&, http::ResponseWriter& w) { w.WriteHeader(202); }, 202, "", ""},
      {"empty", [](const std::string&, http::ResponseWriter& w) { w.WriteHeader(200); }, 202, "", ""},
      {"exactly 4 MiB", [&](const std::string&, http::ResponseWriter& w) { (void)w.Write(fourMiB); }, 200, "", ""},
  };
  ASSERT_EQ(fourMiB.size(), size_t{4} << 20);
  for (const Case& c : cases) {
    f.engine.answer = c.answer;
    RawReply r = f.post(R"({"jsonrpc":"2.0","id":5,"method":"initialize"})");
    EXPECT_EQ(r.status, c.status) << c.name;
    auto ev = f.mcp->Recent().back();
    if (!c.message.empty()) {
      EXPECT_EQ(r.body, R"({"error":{"code":-32000,"message":")" + c.message + R"("},"id":null,"jsonrpc":"2.0"})") << c.name;
      EXPECT_EQ(ev.Outcome, "error") << c.name;
      EXPECT_EQ(ev.Reason, c.reason) << c.name;
    } else {
      EXPECT_EQ(ev.Outcome, "allowed") << c.name;
      if (c.status == 202) {
        EXPECT_EQ(r.body, "") << c.name;
      }
    }
  }
}

TEST(MCPEndpoint, UnreachableAndNonLoopbackUpstream) {
  EXPECT_TRUE(requireLoopbackURL("http://localhost:1/mcp").has_value());
  EXPECT_TRUE(requireLoopbackURL("https://127.8.0.1/mcp").has_value());
  EXPECT_TRUE(requireLoopbackURL("http://[::1]:9/mcp").has_value());
  EXPECT_EQ(requireLoopbackURL("ws://127.0.0.1/mcp").error().message(), "upstream url is not http(s)");
  EXPECT_EQ(requireLoopbackURL("http://10.0.0.1/mcp").error().message(), "upstream url is not loopback");
  EXPECT_EQ(requireLoopbackURL("http://example.com/mcp").error().message(), "upstream url is not loopback");

  Fixture f;
  (void)f.engine.srv->Shutdown(2s);
  RawReply r = f.post(R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"error":{"code":-32000,"message":"the download engine is not reachable"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(f.mcp->Recent().back().Reason, "upstream request failed");
}

TEST(MCPEndpoint, RingKeepsTheNewestThirty) {
  Fixture f;
  for (int i = 0; i < 31; ++i) f.mcp->record({"", "m" + std::to_string(i), "", "allowed", ""});
  auto ev = f.mcp->Recent();
  ASSERT_EQ(ev.size(), 30u);
  EXPECT_EQ(ev.front().Method, "m1");
  EXPECT_EQ(ev.back().Method, "m30");
  EXPECT_FALSE(ev.front().Time.empty());
}

TEST(MCPEndpoint, BoundedRequestsAtOnce) {
  Fixture f;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int waiting = 0;
  f.engine.answer = [&](const std::string&, http::ResponseWriter& w) {
    std::unique_lock l(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
    (void)w.Write(R"({"jsonrpc":"2.0","id":1,"result":{}})");
  };
  std::vector<std::thread> held;
  std::vector<int> statuses(kMCPConcurrency);
  for (int i = 0; i < kMCPConcurrency; ++i)
    held.emplace_back([&, i] { statuses[i] = f.post(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})").status; });
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 60s, [&] { return waiting == kMCPConcurrency; }));
  }
  RawReply refused = f.post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "too many concurrent requests\n");
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : held) t.join();
  for (int s : statuses) EXPECT_EQ(s, 200);
  EXPECT_EQ(f.post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})").status, 200);
}

}  // namespace
}  // namespace deck::dlengine::bridge
