#include "platform/http/reverse_proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"

namespace deck::platform::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int listenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) return -1;
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

int dialLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Bytes until `enough` says the buffer holds a whole message, the peer closes or the deadline.
template <class F>
std::string readUntil(int fd, F enough, std::chrono::milliseconds limit) {
  std::string buf;
  const auto deadline = Clock::now() + limit;
  while (!enough(buf)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 200))) <= 0) continue;
    char tmp[4096];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) break;
    buf.append(tmp, static_cast<size_t>(n));
  }
  return buf;
}

// A request with a Content-Length body is whole once its body is in.
bool wholeRequest(const std::string& buf) {
  const auto end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  size_t length = 0;
  for (const auto& line : Split(ToLowerASCII(buf.substr(0, end)), "\r\n")) {
    if (line.starts_with("content-length:")) length = std::stoul(line.substr(15));
  }
  return buf.size() >= end + 4 + length;
}

std::string bodyOf(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

// An upstream whose connections answer by a script: each connection gets its
// list of answers, one per request in turn; past the list it reads one more
// request and closes without answering. Every request body is recorded.
class ScriptedUpstream {
 public:
  explicit ScriptedUpstream(std::vector<std::vector<std::string>> perConn) : script_(std::move(perConn)) {
    fd_ = listenLoopback(port_);
    acceptor_ = std::thread([this] {
      for (size_t conn = 0;; ++conn) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard l(mu_);
        conns_.push_back(c);
        const auto answers = conn < script_.size() ? script_[conn] : std::vector<std::string>{};
        workers_.emplace_back([this, c, answers] { serve(c, answers); });
      }
    });
  }
  ~ScriptedUpstream() {
    done_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    {
      std::lock_guard l(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& w : workers_) w.join();
    for (int c : conns_) ::close(c);
  }
  int port() const { return port_; }
  std::vector<std::string> bodies() {
    std::lock_guard l(mu_);
    return bodies_;
  }
  size_t connections() {
    std::lock_guard l(mu_);
    return conns_.size();
  }

 private:
  void serve(int c, std::vector<std::string> answers) {
    for (size_t i = 0;; ++i) {
      const std::string req = readUntil(c, wholeRequest, 30s);
      if (!wholeRequest(req)) return;
      {
        std::lock_guard l(mu_);
        bodies_.push_back(bodyOf(req));
      }
      if (i >= answers.size()) {
        ::shutdown(c, SHUT_RDWR);  // read, never answered
        return;
      }
      if (!sendAll(c, answers[i])) return;
    }
  }
  std::vector<std::vector<std::string>> script_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> done_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  std::vector<std::string> bodies_;
};

// The proxy behind a real server, and one POST through it on a connection of its own.
struct ProxyRig {
  explicit ProxyRig(int upstreamPort) {
    ReverseProxyOptions o;
    o.rewrite = [upstreamPort](const Request&, ProxyRequest& out, const std::any&) {
      out.host = "127.0.0.1:" + std::to_string(upstreamPort);
    };
    proxy = std::make_unique<ReverseProxy>(std::move(o));
    ServerOptions so;
    so.handlers_wait = true;
    so.handler = [this](Request& r, ResponseWriter& w) { proxy->Serve(r, w); };
    server = std::make_unique<Server>(so);
    ok = server->Start().has_value();
  }
  ~ProxyRig() { (void)server->Shutdown(5s); }

  // The status line and body of the answer to a POST of `body`.
  std::pair<std::string, std::string> post(const std::string& body) {
    int fd = dialLoopback(server->Port());
    if (fd < 0) return {"no connection", ""};
    sendAll(fd, "POST /v1/x HTTP/1.1\r\nHost: door\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
    const std::string answer = readUntil(fd, [](const std::string&) { return false; }, 30s);
    ::close(fd);
    const auto eol = answer.find("\r\n");
    const auto head = answer.find("\r\n\r\n");
    if (eol == std::string::npos || head == std::string::npos) return {answer, ""};
    return {answer.substr(0, eol), answer.substr(head + 4)};
  }

  std::unique_ptr<ReverseProxy> proxy;
  std::unique_ptr<Server> server;
  bool ok = false;
};

const std::string kKeptOK = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

TEST(ReverseProxy, AKeptConnectionClosedUnderARequestIsTriedAgainWithItsBody) {
  // The first connection answers once, then reads the next request and closes without an answer.
  ScriptedUpstream up({{kKeptOK}, {kKeptOK}});
  ProxyRig rig(up.port());
  ASSERT_TRUE(rig.ok);
  EXPECT_EQ(rig.post("first"), std::make_pair(std::string("HTTP/1.1 200 OK"), std::string("ok")));
  EXPECT_EQ(rig.post("second"), std::make_pair(std::string("HTTP/1.1 200 OK"), std::string("ok")));
  EXPECT_EQ(up.bodies(), (std::vector<std::string>{"first", "second", "second"}));
  EXPECT_EQ(up.connections(), 2u);
}

TEST(ReverseProxy, AnHTTP10AnswerWithoutKeepAliveEndsItsConnection) {
  // Each connection answers once; one reused after its HTTP/1.0 answer would never answer again.
  const std::string http10 = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
  ScriptedUpstream up({{http10}, {http10}});
  ProxyRig rig(up.port());
  ASSERT_TRUE(rig.ok);
  EXPECT_EQ(rig.post("a").second, "ok");
  EXPECT_EQ(rig.post("b").second, "ok");
  EXPECT_EQ(up.bodies(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(rig.proxy->IdleConns(), 0u);
}

}  // namespace
}  // namespace deck::platform::http
