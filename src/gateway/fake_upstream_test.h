// A loopback upstream for gateway tests: every request is recorded with its
// headers and body, and what the test chose answers it (a fixed JSON body, a
// list of SSE events, or a handler of its own).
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
  std::string target;  // as sent, with the query
  platform::http::Header header;
  std::string body;
  std::string path;   // target without the query
  std::string query;  // without the '?'
};

struct Answer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  platform::http::Header header;  // sent besides Content-Type
};

// Writes an answer; an event stream goes out line by line, as a real upstream
// sends it, so readers meet events split over several reads.
inline void WriteAnswer(platform::http::ResponseWriter& w, const Answer& a) {
  for (const auto& [k, v] : a.header.fields()) w.header().Add(k, v);
  w.header().Set("Content-Type", a.contentType);
  w.WriteHeader(a.status);
  if (a.contentType.find("text/event-stream") == std::string::npos) {
    (void)w.Write(a.body);
    return;
  }
  size_t at = 0;
  while (at < a.body.size()) {
    size_t end = a.body.find('\n', at);
    end = end == std::string::npos ? a.body.size() : end + 1;
    (void)w.Write(std::string_view(a.body).substr(at, end - at));
    (void)w.Flush();
    at = end;
  }
}

class Upstream {
 public:
  // index counts the requests from 0.
  using Handler = std::function<Answer(const Got& req, size_t index)>;
  using Writer = std::function<void(const Got& req, size_t index, platform::http::ResponseWriter& w)>;

  explicit Upstream(Handler h = nullptr) {
    if (h) answer(std::move(h));
    platform::http::ServerOptions o;
    o.handler = [this](platform::http::Request& r, platform::http::ResponseWriter& w) { serve(r, w); };
    srv_ = std::make_unique<platform::http::Server>(std::move(o));
    EXPECT_TRUE(srv_->Start());
  }
  ~Upstream() { (void)srv_->Shutdown(std::chrono::seconds(2)); }
  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;

  std::string url() const { return "http://" + addr(); }
  std::string addr() const { return srv_->Addr(); }  // host:port

  void answer(Handler h) {
    handle([h = std::move(h)](const Got& g, size_t i, platform::http::ResponseWriter& w) { WriteAnswer(w, h(g, i)); });
  }
  // The handler writes the whole answer itself.
  void handle(Writer h) {
    std::lock_guard l(mu_);
    writer_ = std::move(h);
  }
  void json(int status, std::string body) {
    answer([a = Answer{status, std::move(body)}](const Got&, size_t) { return a; });
  }
  // Each event as one "data:" line, flushed on its own.
  void sse(std::vector<std::string> events) {
    handle([events = std::move(events)](const Got&, size_t, platform::http::ResponseWriter& w) {
      w.header().Set("Content-Type", "text/event-stream");
      w.WriteHeader(200);
      for (const auto& e : events) {
        (void)w.Write("data: " + e + "\n\n");
        (void)w.Flush();
      }
    });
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
    Got g{r.method, r.target, r.header, r.ReadBody(size_t{256} << 20).value_or(""), r.path, r.raw_query};
    Writer h;
    size_t index;
    {
      std::lock_guard l(mu_);
      got_.push_back(g);
      index = got_.size() - 1;
      h = writer_;
    }
    if (h) {
      h(g, index, w);
    } else {
      WriteAnswer(w, Answer{});
    }
  }

  std::unique_ptr<platform::http::Server> srv_;
  std::mutex mu_;
  Writer writer_;
  std::vector<Got> got_;
};

}  // namespace deck::gateway::testing
