// A loopback stand-in for the team hub and the account platform: each path
// answers from a function the test sets (404 otherwise), and every request is
// kept with its raw path, query, headers and body.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/http/server.h"

namespace deck::app::billing::testing {

struct Seen {
  std::string method, rawPath, query, body;
  platform::http::Header header;
};

struct Reply {
  int status = 200;
  std::string body;
};

// Requests are handled on the server's own thread while the test calls On() and All() from
// another, so mu_ guards both the route table and the log.
class FakePeer {
 public:
  using Route = std::function<Reply(const Seen&)>;

  FakePeer() {
    platform::http::ServerOptions opts;
    opts.host = "127.0.0.1";
    // Port 0 lets the kernel pick a free port; URL() reads the real one back from the server.
    opts.port = 0;
    opts.io_threads = 1;
    opts.handler = [this](platform::http::Request& req, platform::http::ResponseWriter& w) {
      // The body is read up to 1 MiB (1 << 20), and a failed read is recorded as an empty body.
      Seen s{req.method, req.path, req.raw_query, req.ReadBody(1 << 20).value_or(""), req.header};
      Route route;
      {
        std::lock_guard lock(mu_);
        seen_.push_back(s);
        // The route is copied out and run after the lock is released, so a route may itself call
        // On() or All() without deadlocking on this non-recursive mutex.
        if (auto it = routes_.find(s.rawPath); it != routes_.end()) route = it->second;
      }
      Reply r = route ? route(s) : Reply{404, "not found"};
      w.header().Set("Content-Type", "application/json");
      w.WriteHeader(r.status);
      if (!r.body.empty()) (void)w.Write(r.body);
    };
    server_ = std::make_unique<platform::http::Server>(opts);
    (void)server_->Start();
  }
  // Runs before the members are destroyed, since the handler reaches mu_, routes_ and seen_
  // through this.
  ~FakePeer() { (void)server_->Shutdown(std::chrono::seconds(2)); }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }
  void On(const std::string& rawPath, Route r) {
    std::lock_guard lock(mu_);
    // Replaces an earlier route for the same path, so a test can change the answer midway.
    routes_[rawPath] = std::move(r);
  }
  void On(const std::string& rawPath, int status, std::string body) {
    On(rawPath, [status, body](const Seen&) { return Reply{status, body}; });
  }
  std::vector<Seen> All() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<Seen> Requests(const std::string& rawPath) const {
    std::vector<Seen> out;
    // Works on the copy from All(), so arrival order is kept and no lock is held here.
    for (auto& s : All()) {
      if (s.rawPath == rawPath) out.push_back(s);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::vector<Seen> seen_;
  std::unique_ptr<platform::http::Server> server_;
};

// A loopback port nothing listens on (bound once, then released).
inline int RefusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // The port stays zero from the braces above, so bind() picks one and getsockname() writes it
  // back in network order.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace deck::app::billing::testing
