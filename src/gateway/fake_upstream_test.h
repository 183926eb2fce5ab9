// A loopback upstream for attempt tests: every request is recorded with its
// headers, and a handler chosen by the test answers it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/header.h"
#include "platform/http/server.h"

namespace deck::gateway::testing {

struct Got {
  std::string method;
  std::string target;
  platform::http::Header header;
  std::string body;
};

struct Answer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
};

class Upstream {
 public:
  using Handler = std::function<Answer(const Got& req, size_t index)>;

  explicit Upstream(Handler h = nullptr) : handler_(std::move(h)) {
    platform::http::ServerOptions o;
    o.handler = [this](platform::http::Request& r, platform::http::ResponseWriter& w) { serve(r, w); };
    srv_ = std::make_unique<platform::http::Server>(std::move(o));
    EXPECT_TRUE(srv_->Start());
  }
  ~Upstream() { (void)srv_->Shutdown(std::chrono::seconds(2)); }
  std::string url() const { return "http://" + srv_->Addr(); }
  void answer(Handler h) {
    std::lock_guard l(mu_);
    handler_ = std::move(h);
  }
  std::vector<Got> got() {
    std::lock_guard l(mu_);
    return got_;
  }
  void clear() {
    std::lock_guard l(mu_);
    got_.clear();
  }

 private:
  void serve(platform::http::Request& r, platform::http::ResponseWriter& w) {
    Got g{r.method, r.target, r.header, r.ReadBody(size_t{4} << 20).value_or("")};
    Handler h;
    size_t index;
    {
      std::lock_guard l(mu_);
      got_.push_back(g);
      index = got_.size() - 1;
      h = handler_;
    }
    Answer a = h ? h(g, index) : Answer{};
    w.header().Set("Content-Type", a.contentType);
    w.WriteHeader(a.status);
    (void)w.Write(a.body);
  }

  std::unique_ptr<platform::http::Server> srv_;
  std::mutex mu_;
  Handler handler_;
  std::vector<Got> got_;
};

}  // namespace deck::gateway::testing
