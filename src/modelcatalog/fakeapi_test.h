// A provider API on loopback for the listing and probe tests: the test sets
// the handler, and every request is recorded.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/server.h"

namespace deck::modelcatalog::testing {

struct Seen {
  std::string method, path, query, body;
  platform::http::Header header;
};

class FakeAPI {
 public:
  using Handler = std::function<void(const Seen&, platform::http::ResponseWriter&)>;

  explicit FakeAPI(Handler h = nullptr) : handler_(std::move(h)) {
    platform::http::ServerOptions opt;
    opt.handler = [this](platform::http::Request& req, platform::http::ResponseWriter& w) {
      Seen s{req.method, req.path, req.raw_query, "", req.header};
      if (auto b = req.ReadBody(1 << 20)) s.body = *b;
      Handler h;
      {
        std::lock_guard lock(mu_);
        seen_.push_back(s);
        h = handler_;
      }
      if (h) h(s, w);
    };
    opt.io_threads = 2;
    server_ = std::make_unique<platform::http::Server>(std::move(opt));
    (void)server_->Start();
  }
  ~FakeAPI() { (void)server_->Shutdown(std::chrono::seconds(2)); }

  void Set(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }
  std::string Base() const { return "http://" + server_->Addr(); }
  std::string Host() const { return server_->Addr(); }
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  Handler handler_;
  std::vector<Seen> seen_;
  std::unique_ptr<platform::http::Server> server_;
};

inline void Reply(platform::http::ResponseWriter& w, int status, const std::string& body) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(body);
}

}  // namespace deck::modelcatalog::testing
