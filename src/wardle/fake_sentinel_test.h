// A loopback stand-in of the sentinel for tests: fixed answers per request
// target, every request recorded.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/server.h"

namespace deck::wardle::fake {

struct Seen {
  std::string method, target, auth, contentType, body;
};

// A loopback sentinel: each path answers with its status and body; every
// request is recorded.
class FakeSentinel {
 public:
  struct Answer {
    int status = 200;
    std::string body;
  };
  explicit FakeSentinel(std::map<std::string, Answer> routes) : routes_(std::move(routes)) {
    platform::http::ServerOptions o;
    o.io_threads = 1;
    o.handler = [this](platform::http::Request& req, platform::http::ResponseWriter& w) {
      Seen s{req.method, req.target, req.header.Get("Authorization"), req.header.Get("Content-Type"), ""};
      if (auto b = req.ReadBody(1 << 20)) s.body = *b;
      Answer a{404, "no such route"};
      {
        std::lock_guard lock(mu_);
        seen_.push_back(s);
        if (auto it = routes_.find(req.target); it != routes_.end()) a = it->second;
      }
      w.header().Set("Content-Type", "application/json");
      w.WriteHeader(a.status);
      (void)w.Write(a.body);
    };
    server_ = std::make_unique<platform::http::Server>(o);
    ok_ = server_->Start().has_value();
  }
  ~FakeSentinel() { (void)server_->Shutdown(std::chrono::seconds(5)); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }
  bool ok() const { return ok_; }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::map<std::string, Answer> routes_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::unique_ptr<platform::http::Server> server_;
  bool ok_ = false;
};

}  // namespace deck::wardle::fake
