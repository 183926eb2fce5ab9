// For tests that talk to the maker's platform or fleet service: a loopback
// server that keeps every request and answers what the test set, an address
// where nothing listens, and the application log's lines as they are written.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "applog/applog.h"
#include "platform/http/server.h"

namespace deck::site::testing {

class RecordingServer {
 public:
  struct Seen {
    std::string method, path, auth, contentType, body;
  };
  RecordingServer() {
    platform::http::ServerOptions o;
    o.handler = [this](platform::http::Request& req, platform::http::ResponseWriter& w) {
      auto body = req.ReadBody(1 << 20);
      int status;
      std::string answer;
      {
        std::lock_guard lock(mu_);
        seen_.push_back({req.method, req.path, req.header.Get("Authorization"), req.header.Get("Content-Type"),
                         body ? *body : ""});
        status = status_;
        answer = answer_;
      }
      w.WriteHeader(status);
      if (req.method != "HEAD") (void)w.Write(answer);
    };
    srv_ = std::make_unique<platform::http::Server>(std::move(o));
    started_ = static_cast<bool>(srv_->Start());
  }
  bool started() const { return started_; }
  std::string URL() const { return "http://" + srv_->Addr(); }
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    answer_ = std::move(body);
  }
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return seen_.size();
  }

 private:
  std::mutex mu_;
  int status_ = 200;
  std::string answer_ = "{}";
  std::vector<Seen> seen_;
  std::unique_ptr<platform::http::Server> srv_;
  bool started_ = false;
};

// A loopback port that was free a moment ago: connections to it are refused.
inline std::string RefusingURL() {
  platform::http::ServerOptions o;
  o.handler = [](platform::http::Request&, platform::http::ResponseWriter&) {};
  platform::http::Server s(std::move(o));
  if (!s.Listen()) return "http://127.0.0.1:1";
  std::string url = "http://" + s.Addr();
  (void)s.Shutdown(std::chrono::milliseconds(100));
  return url;
}

// Collects the application log while it lives.
class LogCapture {
 public:
  LogCapture() : old_(applog::Output()) {
    applog::SetOutput([this](std::string_view line) -> Result<void> {
      std::lock_guard lock(mu_);
      text_ += line;
      return {};
    });
  }
  ~LogCapture() { applog::SetOutput(old_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  applog::Sink old_;
  std::mutex mu_;
  std::string text_;
};

}  // namespace deck::site::testing
