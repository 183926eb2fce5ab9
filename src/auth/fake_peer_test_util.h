// A loopback stand-in for the identity platform, the account platform and
// the hub: each route answers from a function the test sets, and every
// request is recorded.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/server.h"

namespace deck::auth::testing {

struct Seen {
  std::string method, path, query, body, authorization, host;
  std::string rawPath;  // as sent, still percent-encoded
  platform::http::Header header;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
};

class FakePeer {
 public:
  using Route = std::function<Reply(const Seen&)>;

  FakePeer() {
    platform::http::ServerOptions opts;
    opts.host = "127.0.0.1";
    opts.port = 0;
    opts.io_threads = 1;
    opts.handler = [this](platform::http::Request& req, platform::http::ResponseWriter& w) {
      Seen s{req.method, req.Path(), req.raw_query, req.ReadBody(1 << 20).value_or(""),
             req.header.Get("Authorization"), req.host, req.path, req.header};
      Route route;
      {
        std::lock_guard lock(mu_);
        seen_.push_back(s);
        // A route named by its encoded form answers only that form.
        auto it = routes_.find(s.rawPath);
        if (it == routes_.end()) it = routes_.find(s.path);
        if (it != routes_.end()) route = it->second;
      }
      Reply r = route ? route(s) : Reply{404, "not found", "text/plain"};
      w.header().Set("Content-Type", r.contentType);
      w.WriteHeader(r.status);
      (void)w.Write(r.body);
    };
    server_ = std::make_unique<platform::http::Server>(opts);
    (void)server_->Start();
  }
  ~FakePeer() { (void)server_->Shutdown(std::chrono::seconds(2)); }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }
  void On(const std::string& path, Route r) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(r);
  }
  void On(const std::string& path, int status, std::string body) {
    On(path, [status, body](const Seen&) { return Reply{status, body}; });
  }
  // By decoded path, or by the path as sent when it holds an escape.
  std::vector<Seen> Requests(const std::string& path) const {
    std::lock_guard lock(mu_);
    std::vector<Seen> out;
    for (const auto& s : seen_) {
      if (s.path == path || s.rawPath == path) out.push_back(s);
    }
    return out;
  }
  std::vector<Seen> All() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::vector<Seen> seen_;
  std::unique_ptr<platform::http::Server> server_;
};

}  // namespace deck::auth::testing

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace deck::auth::testing {

// Decodes a form or query string ('+' is a space).
inline std::map<std::string, std::string> ParseForm(std::string_view s) {
  auto decode = [](std::string_view in) {
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
      if (in[i] == '+') {
        out += ' ';
      } else if (in[i] == '%' && i + 2 < in.size()) {
        out += static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += in[i];
      }
    }
    return out;
  };
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos <= s.size() && !s.empty()) {
    size_t amp = s.find('&', pos);
    std::string_view part = s.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    size_t eq = part.find('=');
    out[decode(part.substr(0, eq))] = eq == std::string_view::npos ? "" : decode(part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return out;
}

// A socket bound to 127.0.0.1:port (a port taken by "another program");
// -1 when the port is busy.
inline int BindLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A loopback port nothing listens on (bound once, then released).
inline int RefusedPort() {
  int fd = BindLoopback(0);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The first of four consecutive free loopback ports.
inline int FreePortRun() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int probe = BindLoopback(0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    int base = ntohs(a.sin_port);
    ::close(probe);
    if (base > 65000) continue;
    bool ok = true;
    for (int i = 0; i < 4 && ok; ++i) {
      int fd = BindLoopback(base + i);
      ok = fd >= 0;
      if (fd >= 0) ::close(fd);
    }
    if (ok) return base;
  }
  return 0;
}

}  // namespace deck::auth::testing
