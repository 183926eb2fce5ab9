// For the package's tests: a TLS front on loopback that hands every
// connection to a plain loopback server, with a throw-away certificate made
// by the openssl program, and the handler that serves a git repository over
// HTTP through git's own http-backend.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "platform/http/server.h"
#include "platform/process/process.h"

namespace deck::teampack::source::testservers {

// cert.pem and key.pem for 127.0.0.1 in dir; false when openssl failed.
inline bool MakeCert(const std::string& dir) {
  platform::process::Command cmd;
  cmd.path = "openssl";
  cmd.args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
              dir + "/key.pem", "-out", dir + "/cert.pem", "-days", "2", "-subj", "/CN=127.0.0.1",
              "-addext", "subjectAltName=IP:127.0.0.1"};
  auto out = platform::process::Run(cmd);
  return out && out->exit_code == 0;
}

class TLSFront {
 public:
  TLSFront(const std::string& dir, int backend_port) : backend_(backend_port) {
    // OpenSSL writes to the socket itself; a client that hung up must not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx_, (dir + "/cert.pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, (dir + "/key.pem").c_str(), SSL_FILETYPE_PEM);
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 64);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] { acceptLoop(); });
  }
  ~TLSFront() {
    stopping_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    accepter_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : live_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : conns_) t.join();
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }

 private:
  void acceptLoop() {
    while (!stopping_) {
      const int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard lock(mu_);
      live_.insert(c);
      conns_.emplace_back([this, c] { relay(c); });
    }
  }

  void relay(int c) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    const int b = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    {
      std::lock_guard lock(mu_);
      live_.insert(b);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(backend_));
    if (SSL_accept(ssl) == 1 && ::connect(b, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      char buf[16384];
      bool open = true;
      while (open) {
        pollfd fds[2] = {{c, POLLIN, 0}, {b, POLLIN, 0}};
        if (SSL_pending(ssl) == 0 && ::poll(fds, 2, -1) < 0) break;
        if (SSL_pending(ssl) > 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
          const int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          for (int sent = 0; sent < n;) {
            const ssize_t w = ::send(b, buf + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
            if (w <= 0) {
              open = false;
              break;
            }
            sent += static_cast<int>(w);
          }
        }
        if (open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
          const ssize_t n = ::recv(b, buf, sizeof buf, 0);
          if (n <= 0 || SSL_write(ssl, buf, static_cast<int>(n)) <= 0) break;
        }
      }
    }
    SSL_shutdown(ssl);
    SSL_free(ssl);
    std::lock_guard lock(mu_);
    live_.erase(c);
    live_.erase(b);
    ::close(c);
    ::close(b);
  }

  SSL_CTX* ctx_ = nullptr;
  int backend_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accepter_;
  std::mutex mu_;
  std::set<int> live_;
  std::vector<std::thread> conns_;
};

// git's smart HTTP protocol for the repositories below root.
inline platform::http::Handler GitBackend(std::string git, std::string root) {
  return [git, root](platform::http::Request& r, platform::http::ResponseWriter& w) {
    auto body = r.ReadBody(size_t{64} << 20);
    platform::process::Command cmd;
    cmd.path = git;
    cmd.args = {"http-backend"};
    const char* path = std::getenv("PATH");
    cmd.env = std::vector<std::string>{"GIT_PROJECT_ROOT=" + root,
                                       "GIT_HTTP_EXPORT_ALL=1",
                                       "PATH_INFO=" + r.Path(),
                                       "REQUEST_METHOD=" + r.method,
                                       "QUERY_STRING=" + r.raw_query,
                                       "CONTENT_TYPE=" + r.header.Get("Content-Type"),
                                       "HTTP_CONTENT_ENCODING=" + r.header.Get("Content-Encoding"),
                                       "GIT_PROTOCOL=" + r.header.Get("Git-Protocol"),
                                       "REMOTE_ADDR=127.0.0.1",
                                       std::string("PATH=") + (path ? path : "/usr/bin:/bin")};
    if (body) cmd.env->push_back("CONTENT_LENGTH=" + std::to_string(body->size()));
    cmd.stdin_data = body ? *body : std::string();
    auto out = platform::process::Run(cmd);
    if (!out) return platform::http::WriteError(w, out.error().message(), 500);
    const std::string& o = out->stdout_data;
    size_t split = o.find("\r\n\r\n"), skip = 4;
    if (split == std::string::npos) split = o.find("\n\n"), skip = 2;
    if (split == std::string::npos) return platform::http::WriteError(w, out->stderr_data, 500);
    int status = 200;
    for (const auto& line : Split(o.substr(0, split), "\n")) {
      std::string_view l = TrimRight(line, "\r");
      const size_t colon = l.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string name(l.substr(0, colon));
      const std::string value(TrimSpace(l.substr(colon + 1)));
      if (ToLowerASCII(name) == "status") {
        status = std::atoi(value.c_str());
      } else {
        w.header().Add(name, value);
      }
    }
    w.WriteHeader(status);
    (void)w.Write(std::string_view(o).substr(split + skip));
  };
}

}  // namespace deck::teampack::source::testservers
