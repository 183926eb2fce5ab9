#include "dlengine/engine/socks_relay.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/encoding.h"
#include "base/fmt.h"
#include "base/strings.h"

namespace deck::dlengine::engine {

namespace {

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RecvExact(int fd, char* buf, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, buf, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

int ConnectTCP(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  return fd;
}

// Greeting, optional user/password sub-negotiation and CONNECT by name.
bool SocksConnect(int fd, const SocksUpstream& up, const std::string& host, int port) {
  const bool auth = !up.username.empty() || !up.password.empty();
  std::string hello = auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  char r[2];
  if (!SendAll(fd, hello) || !RecvExact(fd, r, 2) || r[0] != 5) return false;
  if (r[1] == 2) {
    if (!auth || up.username.size() > 255 || up.password.size() > 255) return false;
    std::string sub("\x01", 1);
    sub += static_cast<char>(up.username.size());
    sub += up.username;
    sub += static_cast<char>(up.password.size());
    sub += up.password;
    if (!SendAll(fd, sub) || !RecvExact(fd, r, 2) || r[1] != 0) return false;
  } else if (r[1] != 0) {
    return false;
  }
  if (host.size() > 255) return false;
  std::string req("\x05\x01\x00\x03", 4);
  req += static_cast<char>(host.size());
  req += host;
  req += static_cast<char>((port >> 8) & 0xff);
  req += static_cast<char>(port & 0xff);
  char head[4];
  if (!SendAll(fd, req) || !RecvExact(fd, head, 4) || head[0] != 5 || head[1] != 0) return false;
  size_t addr_len = head[3] == 1 ? 4 : head[3] == 4 ? 16 : 0;
  if (head[3] == 3) {
    char n;
    if (!RecvExact(fd, &n, 1)) return false;
    addr_len = static_cast<unsigned char>(n);
  }
  char rest[260];
  return addr_len > 0 && RecvExact(fd, rest, addr_len + 2);
}

void Splice(int a, int b) {
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char buf[64 * 1024];
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0 || !SendAll(fds[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)))) return;
    }
  }
}

}  // namespace

Result<std::unique_ptr<SocksRelay>> SocksRelay::Start(SocksUpstream upstream) {
  std::unique_ptr<SocksRelay> r(new SocksRelay());
  r->up_ = std::move(upstream);
  auto u = RandomBytes(12), p = RandomBytes(12);
  if (!u || !p) return Fail(Error("socks relay: no random source"));
  r->user_ = HexEncode(*u);
  r->pass_ = HexEncode(*p);
  r->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (r->listen_fd_ < 0 || ::bind(r->listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(r->listen_fd_, 64) != 0 || ::getsockname(r->listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return Fail(Errorf("socks relay: listen: %s", std::strerror(errno)));
  r->port_ = ntohs(a.sin_port);
  r->accept_ = std::thread([raw = r.get()] { raw->AcceptLoop(); });
  return r;
}

SocksRelay::~SocksRelay() {
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (accept_.joinable()) accept_.join();
  ::close(listen_fd_);
}

std::string SocksRelay::ProxyURL() const { return Sprintf("http://%s:%s@127.0.0.1:%d", user_, pass_, port_); }

void SocksRelay::AcceptLoop() {
  while (!stop_) {
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::thread([this, c] {
      Serve(c);
      ::close(c);
    }).detach();
  }
}

void SocksRelay::Serve(int client) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > 16 * 1024) return;
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  auto line_end = head.find("\r\n");
  auto parts = Split(head.substr(0, line_end), " ");
  std::string want_auth = "Basic " + StdEncoding.Encode(user_ + ":" + pass_);
  bool authed = false;
  for (const auto& line : Split(head.substr(line_end + 2), "\r\n")) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (EqualFold(TrimSpace(std::string_view(line).substr(0, colon)), "Proxy-Authorization") &&
        ConstantTimeEqual(TrimSpace(std::string_view(line).substr(colon + 1)), want_auth))
      authed = true;
  }
  if (!authed) {
    SendAll(client, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  if (parts.size() < 2 || parts[0] != "CONNECT") {
    SendAll(client, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  std::string target = parts[1], host;
  int port = 0;
  auto colon = target.rfind(':');
  if (colon == std::string::npos) return;
  host = target.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  port = std::atoi(target.c_str() + colon + 1);
  int up = ConnectTCP(up_.host, up_.port);
  if (up < 0 || !SocksConnect(up, up_, host, port)) {
    if (up >= 0) ::close(up);
    SendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  if (SendAll(client, "HTTP/1.1 200 Connection Established\r\n\r\n")) {
    // Whatever the client sent after its head belongs to the tunnel.
    std::string extra = head.substr(head.find("\r\n\r\n") + 4);
    if (extra.empty() || SendAll(up, extra)) Splice(client, up);
  }
  ::close(up);
}

}  // namespace deck::dlengine::engine
