// A web service on loopback for the channel tests: answers from `reply`
// (200 and `{"ok":true}` when unset) and records what it was sent.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "platform/http/server.h"

namespace deck::notify::wire {

// Each request adds one entry to all four lists under `mu`, so one index describes the same
// request in each of them; a test that reads them while requests may still arrive takes `mu` too.
// `reply` is read without the lock, so set it before the first request goes out.
class FakeServer {
 public:
  std::function<void(platform::http::Request&, platform::http::ResponseWriter&)> reply;
  std::mutex mu;
  std::vector<std::string> paths, queries, contentTypes;
  std::vector<nlohmann::json> bodies;

  FakeServer() {
    platform::http::ServerOptions o;
    o.handlers_wait = true;
    o.handler = [this](platform::http::Request& req, platform::http::ResponseWriter& w) {
      auto body = req.ReadBody(1 << 20);
      {
        std::lock_guard lock(mu);
        paths.push_back(req.Path());
        queries.push_back(req.raw_query);
        contentTypes.push_back(req.header.Get("Content-Type"));
        // A body that cannot be read or is not JSON is stored as a discarded value instead of
        // throwing, so `bodies` stays as long as the other lists.
        bodies.push_back(nlohmann::json::parse(body.value_or(""), nullptr, false));
      }
      if (reply) {
        reply(req, w);
      } else {
        answer(w, 200, R"({"ok":true})");
      }
    };
    server = std::make_unique<platform::http::Server>(o);
    EXPECT_TRUE(server->Start().has_value());
  }
  ~FakeServer() { (void)server->Shutdown(std::chrono::seconds(2)); }
  static void answer(platform::http::ResponseWriter& w, int status, const std::string& body) {
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    (void)w.Write(body);
  }
  void replyWith(int status, std::string body) {
    reply = [status, body](platform::http::Request&, platform::http::ResponseWriter& w) { answer(w, status, body); };
  }
  std::string base() const { return "http://" + server->Addr() + "/"; }
  // An address where nothing listens any more.
  static std::string closedBase() {
    FakeServer gone;
    // The address is built while the server still runs; `gone` is then destroyed on return, which
    // shuts the server down.
    return gone.base();
  }
  std::unique_ptr<platform::http::Server> server;
};

// Succeeded when `want` is empty, else failed with exactly that text.
inline void ExpectOutcome(const Result<void>& r, const std::string& want) {
  if (want.empty()) {
    EXPECT_TRUE(r.has_value()) << r.error().message();
  } else {
    // ASSERT_FALSE leaves this function on an unexpected success, so the next line never asks a
    // successful result for its error.
    ASSERT_FALSE(r.has_value()) << want;
    EXPECT_EQ(r.error().message(), want);
  }
}

}  // namespace deck::notify::wire
