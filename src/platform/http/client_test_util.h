// Loopback servers for the client's tests: a tiny HTTP/1.1 origin, an HTTP proxy (CONNECT and
// absolute-URI forwarding), a SOCKS5 proxy and a listener that never accepts. Written against raw
// sockets so the client is tested without depending on this package's own server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http/header.h"

namespace deck::platform::http::clienttest {

using namespace std::chrono_literals;

// Bound for waits that should succeed; only reached when something is broken.
inline constexpr auto kLongWait = 10s;

class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds d = kLongWait) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

inline bool WriteAll(int fd, std::string_view d) {
  while (!d.empty()) {
    ssize_t n = ::send(fd, d.data(), d.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    d.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

inline bool RecvSome(int fd, std::string& buf) {
  char tmp[16384];
  for (;;) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }
}

inline bool ReadUntil(int fd, std::string& buf, std::string_view delim) {
  while (buf.find(delim) == std::string::npos) {
    if (!RecvSome(fd, buf)) return false;
  }
  return true;
}

inline bool ReadAtLeast(int fd, std::string& buf, size_t n) {
  while (buf.size() < n) {
    if (!RecvSome(fd, buf)) return false;
  }
  return true;
}

// True once the peer closed its side (or the socket was shut down) within `d`.
inline bool WaitForPeerClose(int fd, std::chrono::milliseconds d = kLongWait) {
  auto deadline = std::chrono::steady_clock::now() + d;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    char tmp[4096];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return true;
  }
}

inline int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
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

inline int ListenLoopback(int backlog, int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = 0;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// Copies bytes both ways until either side ends, then shuts both down.
inline void Pipe(int a, int b) {
  pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char tmp[16384];
  for (;;) {
    int rc = ::poll(p, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    bool ended = false;
    for (int i = 0; i < 2 && !ended; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(p[i].fd, tmp, sizeof tmp, 0);
      if (n <= 0 || !WriteAll(p[1 - i].fd, std::string_view(tmp, static_cast<size_t>(n)))) ended = true;
    }
    if (ended) break;
  }
  ::shutdown(a, SHUT_RDWR);
  ::shutdown(b, SHUT_RDWR);
}

// Accepts on 127.0.0.1:<ephemeral> and serves each connection on its own thread. Stop() shuts
// every socket it knows of down, joins the threads and closes the sockets.
class Listener {
 public:
  explicit Listener(std::function<void(int)> serve) : serve_(std::move(serve)) {
    fd_ = ListenLoopback(64, &port_);
    if (fd_ >= 0) accept_ = std::thread([this] { AcceptLoop(); });
  }
  ~Listener() { Stop(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  void Stop() {
    if (stopped_.exchange(true)) return;
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    if (accept_.joinable()) accept_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(fd_);
  }

  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  // Another socket (an upstream leg) to shut down and close with the listener.
  void Track(int fd) {
    std::lock_guard lock(mu_);
    fds_.push_back(fd);
  }

 private:
  void AcceptLoop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      accepted_++;
      std::lock_guard lock(mu_);
      fds_.push_back(c);
      threads_.emplace_back([this, c] { serve_(c); });
    }
  }

  std::function<void(int)> serve_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopped_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread accept_;
};

struct Request {
  std::string method;
  std::string target;  // as sent: origin form, or absolute form through a proxy
  std::string path;
  Header header;
  std::string body;
};

// Reads one request (Content-Length bodies only); `buf` keeps bytes of the next one.
inline bool ReadRequest(int fd, std::string& buf, Request& req) {
  if (!ReadUntil(fd, buf, "\r\n\r\n")) return false;
  size_t end = buf.find("\r\n\r\n");
  std::string head = buf.substr(0, end);
  buf.erase(0, end + 4);
  req = Request{};
  size_t pos = 0;
  bool first = true;
  while (pos <= head.size()) {
    size_t eol = head.find("\r\n", pos);
    if (eol == std::string::npos) eol = head.size();
    std::string line = head.substr(pos, eol - pos);
    pos = eol + 2;
    if (first) {
      first = false;
      size_t a = line.find(' '), b = line.rfind(' ');
      if (a == std::string::npos || b == a) return false;
      req.method = line.substr(0, a);
      req.target = line.substr(a + 1, b - a - 1);
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    size_t v = colon + 1;
    while (v < line.size() && line[v] == ' ') ++v;
    req.header.Add(line.substr(0, colon), line.substr(v));
  }
  req.path = req.target;
  if (req.path.starts_with("http://")) {
    size_t slash = req.path.find('/', 7);
    req.path = slash == std::string::npos ? "/" : req.path.substr(slash);
  }
  size_t len = req.header.Has("Content-Length") ? std::stoul(req.header.Get("Content-Length")) : 0;
  if (!ReadAtLeast(fd, buf, len)) return false;
  req.body = buf.substr(0, len);
  buf.erase(0, len);
  return true;
}

inline std::string Response(int status, std::string_view reason,
                            const std::vector<std::pair<std::string, std::string>>& headers,
                            std::string_view body, bool head_only = false) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  if (!head_only) out += body;
  return out;
}

inline std::string Chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return std::string(size) + std::string(data) + "\r\n";
}

// An HTTP/1.1 origin with keep-alive. The handler answers on the socket itself and returns
// false to end the connection.
class TestServer {
 public:
  using Handler = std::function<bool(int fd, const Request& req)>;

  explicit TestServer(Handler h) : handler_(std::move(h)), listener_([this](int fd) { Serve(fd); }) {}

  int port() const { return listener_.port(); }
  std::string Url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }
  int connections() const { return listener_.accepted(); }
  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve(int fd) {
    std::string buf;
    Request req;
    while (ReadRequest(fd, buf, req)) {
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      if (!handler_(fd, req)) return;
    }
  }

  Handler handler_;
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  Listener listener_;  // last: its threads stop before the members above go
};

// Answers CONNECT with a tunnel and forwards absolute-URI requests, always to 127.0.0.1:<upstream>
// whatever host was asked for, so names that do not resolve here still reach the test origin.
class HttpProxy {
 public:
  explicit HttpProxy(int upstream_port)
      : upstream_port_(upstream_port), listener_([this](int fd) { Serve(fd); }) {}

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }
  std::string UrlWithUser(std::string_view userinfo) const {
    return "http://" + std::string(userinfo) + "@127.0.0.1:" + std::to_string(listener_.port());
  }
  int connections() const { return listener_.accepted(); }
  // The request line and Proxy-Authorization of every connection, in order.
  std::vector<std::pair<std::string, std::string>> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void Serve(int fd) {
    std::string buf;
    if (!ReadUntil(fd, buf, "\r\n\r\n")) return;
    size_t end = buf.find("\r\n\r\n");
    std::string head = buf.substr(0, end);
    std::string line = head.substr(0, head.find("\r\n"));
    std::string auth;
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (size_t at = lower.find("\r\nproxy-authorization: "); at != std::string::npos) {
      size_t from = at + 23;
      auth = head.substr(from, head.find("\r\n", from) - from);
    }
    {
      std::lock_guard lock(mu_);
      seen_.emplace_back(line, auth);
    }
    int up = ConnectLoopback(upstream_port_);
    if (up < 0) {
      WriteAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    listener_.Track(up);
    if (line.starts_with("CONNECT ")) {
      buf.erase(0, end + 4);
      if (!WriteAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n")) return;
    }
    if (!buf.empty() && !WriteAll(up, buf)) return;
    Pipe(fd, up);
  }

  int upstream_port_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> seen_;
  Listener listener_;
};

// SOCKS5 without authentication; every CONNECT goes to 127.0.0.1:<upstream>.
class Socks5Proxy {
 public:
  explicit Socks5Proxy(int upstream_port)
      : upstream_port_(upstream_port), listener_([this](int fd) { Serve(fd); }) {}

  std::string Url(std::string_view scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(listener_.port());
  }
  int connections() const { return listener_.accepted(); }
  // "host:port" of every CONNECT, the host as the client sent it (name or address).
  std::vector<std::string> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void Serve(int fd) {
    std::string buf;
    if (!ReadAtLeast(fd, buf, 2)) return;
    size_t nmethods = static_cast<unsigned char>(buf[1]);
    if (buf[0] != 5 || !ReadAtLeast(fd, buf, 2 + nmethods)) return;
    buf.erase(0, 2 + nmethods);
    if (!WriteAll(fd, std::string_view("\x05\x00", 2))) return;
    if (!ReadAtLeast(fd, buf, 5)) return;
    unsigned char atyp = static_cast<unsigned char>(buf[3]);
    std::string host;
    size_t addr_end;
    if (atyp == 1) {
      addr_end = 8;
      if (!ReadAtLeast(fd, buf, addr_end + 2)) return;
      char text[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, buf.data() + 4, text, sizeof text);
      host = text;
    } else if (atyp == 3) {
      size_t n = static_cast<unsigned char>(buf[4]);
      addr_end = 5 + n;
      if (!ReadAtLeast(fd, buf, addr_end + 2)) return;
      host = buf.substr(5, n);
    } else {
      addr_end = 20;
      if (!ReadAtLeast(fd, buf, addr_end + 2)) return;
      char text[INET6_ADDRSTRLEN];
      ::inet_ntop(AF_INET6, buf.data() + 4, text, sizeof text);
      host = text;
    }
    int port =
        (static_cast<unsigned char>(buf[addr_end]) << 8) | static_cast<unsigned char>(buf[addr_end + 1]);
    {
      std::lock_guard lock(mu_);
      seen_.push_back(host + ":" + std::to_string(port));
    }
    buf.erase(0, addr_end + 2);
    int up = ConnectLoopback(upstream_port_);
    if (up < 0) {
      WriteAll(fd, std::string_view("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10));
      return;
    }
    listener_.Track(up);
    if (!WriteAll(fd, std::string_view("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10))) return;
    if (!buf.empty() && !WriteAll(up, buf)) return;
    Pipe(fd, up);
  }

  int upstream_port_;
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
  Listener listener_;
};

// A listener whose accept queue is full, so a new connection attempt gets no answer at all.
class UnansweredListener {
 public:
  UnansweredListener() {
    fd_ = ListenLoopback(0, &port_);
    if (fd_ < 0) return;
    // Queue connections until one stays unanswered: the kernel drops SYNs to a full queue.
    for (int i = 0; i < 32 && !full_; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (c < 0) return;
      fillers_.push_back(c);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) continue;
      if (errno != EINPROGRESS) return;
      pollfd p{c, POLLOUT, 0};
      if (::poll(&p, 1, 300) == 0) full_ = true;
    }
  }
  ~UnansweredListener() {
    for (int c : fillers_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  bool full() const { return full_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool full_ = false;
  std::vector<int> fillers_;
};

}  // namespace deck::platform::http::clienttest
