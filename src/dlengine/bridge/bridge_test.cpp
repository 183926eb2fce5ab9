// The bridge against a loopback stand-in of the agent's /rpc: the handshake
// checks in their order, the token subprotocol, the method policy on frames,
// and frames relayed both ways with the engine's close passed on or replaced.
#include "dlengine/bridge/bridge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/fmt.h"
#include "base/testutil.h"
#include "platform/http/server.h"
#include "platform/http/websocket.h"

namespace deck::dlengine::bridge {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;

const std::string kToken = "QmFzZTY0VG9rZW5PZlRoaXNSdW5fX18xMjM0NTY3ODk";

std::string tokenItem(std::string_view token) {
  return std::string(kTokenSubprotocolPrefix) + RawURLEncoding.Encode(token);
}

TEST(BridgeChecks, TokenOffered) {
  const std::string good = std::string(kRPCSubprotocol) + ", " + tokenItem(kToken);
  struct Case {
    std::string header;
    bool ok;
  };
  const Case cases[] = {
      {good, true},
      {tokenItem(kToken) + " ,  " + std::string(kRPCSubprotocol), true},
      {tokenItem(kToken), false},                         // the protocol itself not offered
      {std::string(kRPCSubprotocol), false},              // no token
      {std::string(kRPCSubprotocol) + "," + tokenItem(kToken + "x"), false},
      {std::string(kRPCSubprotocol) + "," + tokenItem(kToken.substr(1)), false},
      {std::string(kRPCSubprotocol) + ",ravozizu.token.***", false},  // not base64url
      {std::string(kRPCSubprotocol) + "," + tokenItem(kToken) + "==", false},  // padded
      // A later valid token replaces an earlier one; an invalid one changes nothing.
      {std::string(kRPCSubprotocol) + "," + tokenItem("wrong") + "," + tokenItem(kToken), true},
      {std::string(kRPCSubprotocol) + "," + tokenItem(kToken) + ",ravozizu.token.%%", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenOffered(c.header, kToken), c.ok) << c.header;
  EXPECT_FALSE(tokenOffered(good, ""));
}

TEST(BridgeChecks, HostAndLoopbackAddress) {
  EXPECT_TRUE(hostAllowed("127.0.0.1:4100", 4100));
  EXPECT_TRUE(hostAllowed("localhost:4100", 4100));
  for (const char* h : {"127.0.0.1", "LOCALHOST:4100", "[::1]:4100", "127.0.0.1:4101", "evil.test:4100", ""})
    EXPECT_FALSE(hostAllowed(h, 4100)) << h;

  for (const char* a : {"127.0.0.1:0", "localhost:1", "127.9.9.9:80", "[::1]:5"})
    EXPECT_TRUE(requireLoopback(a).has_value()) << a;
  auto open = requireLoopback("0.0.0.0:80");
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().message(),
            "Addr \"0.0.0.0:80\" is not a loopback address (bridge must only bind 127.0.0.1/::1/localhost)");
  EXPECT_FALSE(requireLoopback("10.0.0.1:80").has_value());
  auto bad = requireLoopback("nohostport");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("invalid Addr \"nohostport\": ")) << bad.error().message();

  Config cfg;
  cfg.Addr = "192.0.2.1:0";
  auto b = New(cfg);
  auto r = b->Start();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("dlengine/bridge: Addr ")) << r.error().message();
  // Never started: closing is no error.
  EXPECT_TRUE(b->Close().has_value());
}

// The agent's /rpc: needs the access key, records every frame it is sent,
// echoes text, and closes with the code and reason a "test.close" names.
class RecordingUpstream {
 public:
  RecordingUpstream() {
    http::ServerOptions o;
    o.handlers_wait = true;
    o.handler = [this](http::Request& req, http::ResponseWriter& w) {
      if (req.header.Get("Authorization") != "Bearer agent-key") return http::WriteError(w, "no", 401);
      {
        std::lock_guard l(mu_);
        seenOrigin_ = req.header.Get("Origin");
        seenProtocols_ = req.header.Get("Sec-WebSocket-Protocol");
      }
      auto ws = http::Upgrade(req, w);
      if (!ws) return;
      for (;;) {
        auto m = (*ws)->Read();
        if (!m) return;
        if (m->type == http::WsMessageType::kBinary) {
          ++binaries_;
          continue;
        }
        {
          std::lock_guard l(mu_);
          frames_.push_back(m->data);
        }
        auto j = nlohmann::json::parse(m->data, nullptr, false);
        if (j.is_object() && j.value("method", "") == "test.close") {
          (void)(*ws)->Close(j["params"].value("code", 1000), j["params"].value("reason", ""), 2s);
          return;
        }
        (void)(*ws)->WriteText("echo:" + m->data);
      }
    };
    server_ = std::make_unique<http::Server>(o);
    EXPECT_TRUE(server_->Start().has_value());
  }
  ~RecordingUpstream() { (void)server_->Shutdown(2s); }
  std::string URL() const { return Sprintf("ws://127.0.0.1:%d/rpc", server_->Port()); }
  int binaries() const { return binaries_.load(); }
  std::vector<std::string> frames() {
    std::lock_guard l(mu_);
    return frames_;
  }
  std::string seenOrigin() {
    std::lock_guard l(mu_);
    return seenOrigin_;
  }
  std::string seenProtocols() {
    std::lock_guard l(mu_);
    return seenProtocols_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> frames_;
  std::string seenOrigin_ = "unset", seenProtocols_ = "unset";
  std::atomic<int> binaries_{0};
  std::unique_ptr<http::Server> server_;
};

// A loopback port nothing listens on.
int deadPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  (void)!::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  (void)!::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config cfg;
    cfg.Addr = "127.0.0.1:0";
    cfg.SessionToken = kToken;
    cfg.AllowedOrigins = {"deck-app://app", "http://127.0.0.1:19480"};
    cfg.Ready = [this] { return ready_.load(); };
    cfg.Upstream = [this]() -> Result<UpstreamTarget> {
      if (!upstreamOK_) return Fail("dl-busy: engine not running");
      if (upstreamDead_) return UpstreamTarget{Sprintf("ws://127.0.0.1:%d/rpc", deadPort()), "agent-key"};
      return UpstreamTarget{agent_.URL(), "agent-key"};
    };
    cfg.Logger = [this](std::string_view line) {
      std::lock_guard l(mu_);
      log_.emplace_back(line);
    };
    bridge_ = New(cfg);
    ASSERT_TRUE(bridge_->Start().has_value());
    port_ = bridge_->listenPort();
    ASSERT_GT(port_, 0);
  }
  void TearDown() override { (void)bridge_->Close(); }

  Result<std::unique_ptr<http::WebSocket>> dial(std::string origin = "") {
    http::DialOptions d;
    if (!origin.empty()) d.header.Set("Origin", origin);
    d.subprotocols = {std::string(kRPCSubprotocol), tokenItem(kToken)};
    return http::Dial(Sprintf("ws://127.0.0.1:%d/rpc", port_), d);
  }
  // One opening handshake written by hand, so the Host is exactly ours:
  // the status, and the body of a refusal.
  int handshake(const std::string& host, const std::string& origin, const std::string& protocols,
                std::string* body = nullptr, const std::string& method = "GET") {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    std::string req = method + " /rpc HTTP/1.1\r\nHost: " + host +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    if (!origin.empty()) req += "Origin: " + origin + "\r\n";
    if (!protocols.empty()) req += "Sec-WebSocket-Protocol: " + protocols + "\r\n";
    req += "\r\n";
    (void)!::write(fd, req.data(), req.size());
    std::string got;
    char buf[4096];
    for (;;) {
      const auto head = got.find("\r\n\r\n");
      if (head != std::string::npos) {
        const auto cl = got.find("Content-Length: ");
        const size_t want = cl == std::string::npos || cl > head ? 0 : std::stoul(got.substr(cl + 16));
        if (got.size() >= head + 4 + want) {
          if (body) *body = got.substr(head + 4, want);
          break;
        }
      }
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (got.size() < 12 || !got.starts_with("HTTP/1.1 ")) return -1;
    return std::stoi(got.substr(9, 3));
  }
  std::vector<std::string> log() {
    std::lock_guard l(mu_);
    return log_;
  }

  RecordingUpstream agent_;
  std::atomic<bool> ready_{true};
  std::atomic<bool> upstreamOK_{true};
  std::atomic<bool> upstreamDead_{false};
  std::unique_ptr<Bridge> bridge_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> log_;
};

TEST_F(BridgeTest, HandshakeRefusalsInOrder) {
  const std::string self = Sprintf("127.0.0.1:%d", port_);
  const std::string good = std::string(kRPCSubprotocol) + ", " + tokenItem(kToken);
  struct Case {
    std::string name, host, origin, protocols;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"bad host", "evil.test", "", good, 403, "bad host\n"},
      {"host without port", "127.0.0.1", "", good, 403, "bad host\n"},
      {"upper-case host", Sprintf("LOCALHOST:%d", port_), "", good, 403, "bad host\n"},
      {"ipv6 host", Sprintf("[::1]:%d", port_), "", good, 403, "bad host\n"},
      {"foreign origin", self, "http://evil.test", good, 403, "bad origin\n"},
      {"null origin", self, "null", good, 403, "bad origin\n"},
      {"wrong token", self, "", std::string(kRPCSubprotocol) + ", " + tokenItem("nope"), 401, "unauthorized\n"},
      {"token without protocol", self, "", tokenItem(kToken), 401, "unauthorized\n"},
      {"no subprotocol", self, "", "", 401, "unauthorized\n"},
      {"allowed origin", self, "deck-app://app", good, 101, ""},
      {"no origin, localhost", Sprintf("localhost:%d", port_), "", good, 101, ""},
  };
  for (const auto& c : cases) {
    std::string body;
    EXPECT_EQ(handshake(c.host, c.origin, c.protocols, &body), c.status) << c.name;
    if (c.status != 101) {
      EXPECT_EQ(body, c.body) << c.name;
    }
  }
  bool sawHost = false, sawOrigin = false, sawToken = false;
  for (const auto& l : log()) {
    sawHost |= l == "dlengine/bridge: rejected /rpc: bad Host \"evil.test\"";
    sawOrigin |= l == "dlengine/bridge: rejected /rpc: bad Origin \"http://evil.test\"";
    sawToken |= l == "dlengine/bridge: rejected /rpc: missing or invalid session token";
  }
  EXPECT_TRUE(sawHost && sawOrigin && sawToken);

  // Only GET upgrades, even with a valid token.
  std::string body;
  EXPECT_EQ(handshake(self, "", good, &body, "POST"), 404);
  EXPECT_EQ(body, "404 page not found\n");
  // Readiness comes first: not ready answers 503 even to a bad host.
  ready_ = false;
  EXPECT_EQ(handshake("evil.test", "", good, &body), 503);
  EXPECT_EQ(body, "engine not ready\n");
  ready_ = true;
  upstreamOK_ = false;
  EXPECT_EQ(handshake(self, "", good, &body), 503);
  EXPECT_EQ(body, "engine unavailable\n");
  bool sawUpstream = false;
  for (const auto& l : log()) sawUpstream |= l == "dlengine/bridge: upstream unavailable: dl-busy: engine not running";
  EXPECT_TRUE(sawUpstream);
}

// The refusal frame for an id as it reads on the wire.
std::string refusal(std::string_view id) {
  return Sprintf(R"({"jsonrpc":"2.0","id":%s,"error":{"code":-32000,"message":"unsupported","data":{"code":"unsupported","retryable":false}}})",
                 id);
}

TEST(BridgePolicy, FramesRefusedOrForwarded) {
  struct Case {
    std::string frame;
    std::optional<std::string> id;  // the refusal's id; nothing: forwarded
  };
  const std::optional<std::string> fwd;
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":"x1","method":"system.shutdown"})", R"("x1")"},
      {R"({"jsonrpc":"2.0","id":7,"method":"agent.gateway.revealToken","params":{}})", "7"},
      {R"({"jsonrpc":"2.0","id":1,"method":"daemon.task.list","params":{}})", fwd},
      {R"({"jsonrpc":"2.0","id":2,"method":"agent.auth.login"})", "2"},
      // The prefixes end with their dot.
      {R"({"jsonrpc":"2.0","id":3,"method":"agent.authLogin"})", fwd},
      {R"({"jsonrpc":"2.0","id":4,"method":"agent.auth"})", fwd},
      // Not one object: null id.
      {R"([{"jsonrpc":"2.0","id":5,"method":"daemon.task.list"}])", "null"},
      {"", "null"},
      {" \n\t ", "null"},
      {"not json", "null"},
      {R"({"jsonrpc":"2.0","id":6,"method":"daemon.task.list")", "null"},
      {R"({"id":1} trailing)", "null"},
      // A method that is not a string keeps its id; a frame without one too.
      {R"({"jsonrpc":"2.0","id":8,"method":42})", "8"},
      {R"({"jsonrpc":"2.0","id":9,"method":["system.shutdown"]})", "9"},
      {R"({"jsonrpc":"2.0","id":10,"result":{}})", "10"},
      {R"({"jsonrpc":"2.0","id":11,"method":null})", fwd},
      // Names compared decoded.
      {R"({"jsonrpc":"2.0","id":12,"method":"system\u002eshutdown"})", "12"},
      {R"({"jsonrpc":"2.0","id":13,"method":"agent\u002Eupdate.check"})", "13"},
      {R"({"jsonrpc":"2.0","id":14,"\u006dethod":"system.shutdown"})", "14"},
      // A blocked notification: null id.
      {R"({"jsonrpc":"2.0","method":"system.shutdown"})", "null"},
      // The id as sent: long numbers, strings, blanks around the frame; compacted when nested.
      {R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"system.shutdown"})",
       "123456789012345678901234567890"},
      {"\r\n  {\"id\" : \"a b\" , \"method\" : \"system.shutdown\"}  \n", R"("a b")"},
      {R"({"id":{ "k" : [1, 2] },"method":"system.shutdown"})", R"({"k":[1,2]})"},
      {R"({"id":null,"method":"system.shutdown"})", "null"},
      // A key given twice: null id whatever the order, also through an escaped name.
      {R"({"jsonrpc":"2.0","id":15,"method":"daemon.task.list","method":"system.shutdown"})", "null"},
      {R"({"jsonrpc":"2.0","id":16,"method":"system.shutdown","method":"daemon.task.list"})", "null"},
      {R"({"jsonrpc":"2.0","id":17,"method":"daemon.task.list","\u006dethod":"system.shutdown"})", "null"},
      {R"({"jsonrpc":"2.0","id":18,"method":"agent.gateway.patch","params":{"enabled":true},"params":{"port":1}})",
       "null"},
      {R"({"jsonrpc":"2.0","id":19,"id":20,"method":"daemon.task.list"})", "null"},
      // The gateway patch: only some fields.
      {R"({"jsonrpc":"2.0","id":21,"method":"agent.gateway.patch","params":{"enabled":true}})", fwd},
      {R"({"jsonrpc":"2.0","id":22,"method":"agent.gateway.patch","params":{"port":1}})", "22"},
      {R"({"jsonrpc":"2.0","id":23,"method":"agent.gateway.patch","params":{"enabled":true,"lanEnabled":false}})",
       "23"},
      {R"({"jsonrpc":"2.0","id":24,"method":"agent.gateway.patch","params":{"userToken":null}})", "24"},
      {R"({"jsonrpc":"2.0","id":25,"method":"agent.gateway.patch","params":{"regenerateUserToken":false}})", "25"},
      {R"({"jsonrpc":"2.0","id":26,"method":"agent.gateway.patch","params":{"\u0070ort":1}})", "26"},
      {R"({"jsonrpc":"2.0","id":27,"method":"agent.gateway.patch","params":{"Port":1}})", fwd},
      {R"({"jsonrpc":"2.0","id":28,"method":"agent.gateway.patch","params":[{"port":1}]})", "28"},
      {R"({"jsonrpc":"2.0","id":29,"method":"agent.gateway.patch","params":"port"})", "29"},
      {R"({"jsonrpc":"2.0","id":30,"method":"agent.gateway.patch","params":1})", "30"},
      {R"({"jsonrpc":"2.0","id":31,"method":"agent.gateway.patch"})", fwd},
      {R"({"jsonrpc":"2.0","id":32,"method":"agent.gateway.patch","params":null})", fwd},
      // Only the top level of params counts.
      {R"({"jsonrpc":"2.0","id":33,"method":"agent.gateway.patch","params":{"values":{"port":1}}})", fwd},
  };
  for (const auto& c : cases) {
    const auto got = policyReject(c.frame);
    if (!c.id) {
      EXPECT_FALSE(got.has_value()) << c.frame << " -> " << got.value_or("");
    } else {
      ASSERT_TRUE(got.has_value()) << c.frame;
      EXPECT_EQ(*got, refusal(*c.id)) << c.frame;
    }
  }
}

TEST(BridgePolicy, BlockedNamesAndPrefixes) {
  for (const char* m : {"system.shutdown", "agent.gateway.revealToken"}) {
    EXPECT_TRUE(methodBlocked(m, "")) << m;
    EXPECT_FALSE(methodBlocked(std::string(m) + "s", "")) << m;
  }
  for (const char* prefix : {"agent.auth.", "agent.profile.", "agent.device.", "agent.remote.", "agent.sync.",
                             "agent.link.", "agent.cloud.", "agent.plan.", "agent.order.", "agent.referral.",
                             "agent.update.", "daemon.migration.", "daemon.cdnReports.", "daemon.cdnConfig."}) {
    const std::string p = prefix;
    EXPECT_TRUE(methodBlocked(p + "anything", "")) << p;
    EXPECT_TRUE(methodBlocked(p, "")) << p;
    // Without the dot the name is another method.
    EXPECT_FALSE(methodBlocked(p.substr(0, p.size() - 1) + "X", "")) << p;
  }
  for (const char* m : {"daemon.task.list", "daemon.task.create", "agent.capture.submit", "system.hello",
                        "agent.preferences.patch", "agent.gateway.get", ""})
    EXPECT_FALSE(methodBlocked(m, R"({"port":1})")) << m;
  EXPECT_TRUE(methodBlocked("agent.gateway.patch", R"({"port":1})"));
  EXPECT_FALSE(methodBlocked("agent.gateway.patch", R"(  {"enabled" : false}  )"));
  EXPECT_TRUE(gatewayPatchBlocked(R"({"enabled":)"));  // not an object
  EXPECT_FALSE(gatewayPatchBlocked(" null "));
  EXPECT_FALSE(gatewayPatchBlocked(""));
}

TEST(BridgePolicy, RefusalFrameAndItsFallback) {
  EXPECT_EQ(kUnsupportedFallback.size(), 123u);
  EXPECT_EQ(unsupportedResponse(""), kUnsupportedFallback);
  EXPECT_EQ(unsupportedResponse(R"("x1")"),
            R"({"jsonrpc":"2.0","id":"x1","error":{"code":-32000,"message":"unsupported","data":{"code":"unsupported","retryable":false}}})");
  // An id that is not JSON cannot be encoded: the fixed frame goes instead.
  EXPECT_EQ(unsupportedResponse("{bad"), kUnsupportedFallback);
}

TEST_F(BridgeTest, RelaysTextBothWaysWithTheAccessKeyAndDropsBinary) {
  auto ws = dial("http://127.0.0.1:19480");
  ASSERT_TRUE(ws.has_value()) << ws.error().message();
  EXPECT_EQ((*ws)->Subprotocol(), kRPCSubprotocol);
  ASSERT_TRUE((*ws)->Write(http::WsMessageType::kBinary, "bin").has_value());
  ASSERT_TRUE((*ws)->WriteText(R"({"jsonrpc":"2.0","id":1,"method":"system.hello"})").has_value());
  auto m = (*ws)->Read();
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->data, R"(echo:{"jsonrpc":"2.0","id":1,"method":"system.hello"})");
  EXPECT_EQ(agent_.binaries(), 0);
  // Nothing of the front-end's request reaches the agent but the frames.
  EXPECT_EQ(agent_.seenOrigin(), "");
  EXPECT_EQ(agent_.seenProtocols(), "");
  (*ws)->Abort();
}

TEST_F(BridgeTest, ForwardsAllowedFramesByteForByteAndAnswersRefusedOnes) {
  auto ws = dial();
  ASSERT_TRUE(ws.has_value()) << ws.error().message();
  const std::vector<std::string> allowed = {
      "  {\"params\" : {\"b\":2,  \"a\" : 1},\"method\":\"daemon.task.list\",   \"id\":\"p1\", \"jsonrpc\":\"2.0\"}\n",
      R"({"jsonrpc":"2.0","id":2,"method":"agent.authLogin"})",
      R"({"jsonrpc":"2.0","id":3,"method":"agent.gateway.patch","params":{"enabled":true}})",
  };
  const std::vector<std::string> refused = {
      R"({"jsonrpc":"2.0","id":"x1","method":"system.shutdown"})",
      R"([{"jsonrpc":"2.0","id":1,"method":"daemon.task.list"}])",
      R"({"jsonrpc":"2.0","id":4,"method":"daemon.task.list","method":"system.shutdown"})",
  };
  // Refused and forwarded frames interleaved: each refusal comes back, the
  // rest arrive at the agent as sent and in order.
  std::vector<std::string> want;
  for (size_t i = 0; i < allowed.size(); ++i) {
    ASSERT_TRUE((*ws)->WriteText(refused[i]).has_value());
    want.push_back(*policyReject(refused[i]));
    ASSERT_TRUE((*ws)->WriteText(allowed[i]).has_value());
    want.push_back("echo:" + allowed[i]);
  }
  std::vector<std::string> got;
  while (got.size() < want.size()) {
    auto m = (*ws)->Read();
    ASSERT_TRUE(m.has_value()) << m.error().message();
    got.push_back(m->data);
  }
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(agent_.frames(), allowed);
  (*ws)->Abort();
}

TEST_F(BridgeTest, EngineCloseIsPassedOnOrReplaced) {
  struct Case {
    int upstreamCode;
    std::string upstreamReason;
    int code;
    std::string reason;
  };
  const Case cases[] = {
      {4009, "moving", 4009, "moving"},
      {4009, "", 4009, ""},
      {1001, "service-restart", 1001, "service-restart"},
      {4000, "service-restart", 4000, "service-restart"},
      {1000, "bye", 1012, "upstream closed"},
      {1001, "service-restart later", 1012, "upstream closed"},
      {1011, "", 1012, "upstream closed"},
  };
  for (const auto& c : cases) {
    const std::string what = Sprintf("%d %q", c.upstreamCode, c.upstreamReason);
    auto ws = dial();
    ASSERT_TRUE(ws.has_value()) << ws.error().message();
    ASSERT_TRUE((*ws)->WriteText(Sprintf(R"({"jsonrpc":"2.0","id":1,"method":"test.close","params":{"code":%d,"reason":%q}})",
                                         c.upstreamCode, c.upstreamReason))
                    .has_value());
    auto m = (*ws)->Read();
    ASSERT_FALSE(m.has_value()) << what;
    const auto* cl = As<http::WsClose>(m.error());
    ASSERT_NE(cl, nullptr) << what << ": " << m.error().message();
    EXPECT_EQ(cl->code, c.code) << what;
    EXPECT_EQ(cl->reason, c.reason) << what;
  }
}

TEST_F(BridgeTest, UnreachableAgentAndOversizedFrameClose) {
  upstreamDead_ = true;
  {
    auto ws = dial();
    ASSERT_TRUE(ws.has_value()) << ws.error().message();
    auto m = (*ws)->Read();
    ASSERT_FALSE(m.has_value());
    const auto* cl = As<http::WsClose>(m.error());
    ASSERT_NE(cl, nullptr) << m.error().message();
    EXPECT_EQ(cl->code, 1011);
    EXPECT_EQ(cl->reason, "upstream unavailable");
  }
  bool sawDial = false;
  for (const auto& l : log()) sawDial |= l.starts_with("dlengine/bridge: dial upstream failed: ");
  EXPECT_TRUE(sawDial);
  upstreamDead_ = false;

  // A frame of exactly 1 MiB is relayed; one byte more closes with 1009 and never reaches the agent.
  auto ws = dial();
  ASSERT_TRUE(ws.has_value()) << ws.error().message();
  const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"daemon.task.list","params":{"pad":")";
  const std::string tail = R"("}})";
  const std::string whole = head + std::string((size_t{1} << 20) - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(whole.size(), size_t{1} << 20);
  ASSERT_TRUE((*ws)->WriteText(whole).has_value());
  auto echoed = (*ws)->Read();
  ASSERT_TRUE(echoed.has_value()) << echoed.error().message();
  EXPECT_EQ(echoed->data, "echo:" + whole);
  const std::string over = head + std::string((size_t{1} << 20) + 1 - head.size() - tail.size(), 'a') + tail;
  (void)(*ws)->WriteText(over);
  auto m = (*ws)->Read();
  ASSERT_FALSE(m.has_value());
  const auto* cl = As<http::WsClose>(m.error());
  ASSERT_NE(cl, nullptr) << m.error().message();
  EXPECT_EQ(cl->code, 1009);
  EXPECT_EQ(agent_.frames().size(), 1u);
}

TEST_F(BridgeTest, CloseEndsRelayedConnections) {
  auto ws = dial();
  ASSERT_TRUE(ws.has_value()) << ws.error().message();
  ASSERT_TRUE((*ws)->WriteText(R"({"jsonrpc":"2.0","id":1,"method":"system.hello"})").has_value());
  ASSERT_TRUE((*ws)->Read().has_value());
  (void)bridge_->Close();
  auto m = (*ws)->Read();
  EXPECT_FALSE(m.has_value());
  EXPECT_EQ(bridge_->Addr(), "");
}

}  // namespace
}  // namespace deck::dlengine::bridge
