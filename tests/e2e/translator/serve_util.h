// What the translator's loopback test servers share: the check on fixture
// names taken from requests, and serving until the test closes our input.
#pragma once

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "platform/http/server.h"
#include "translator/pump.h"

namespace deck::e2e {

// Fixture names come from the request: only plain names, never a path.
inline bool PlainName(const std::string& s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) return false;
  }
  return s.find("..") == std::string::npos;
}

// The translators write their answers through this view of the response.
class ResponseSink final : public translator::ClientWriter {
 public:
  explicit ResponseSink(platform::http::ResponseWriter& w) : w_(w) {}
  Result<void> Write(std::string_view data) override { return w_.Write(data); }

 private:
  platform::http::ResponseWriter& w_;
};

// Listens on a free loopback port, prints "listening http://127.0.0.1:<port>"
// and serves until standard input closes; the exit code for main.
inline int ServeUntilInputCloses(platform::http::ServeMux& mux) {
  platform::http::Server server(platform::http::ServerOptions{.host = "127.0.0.1", .port = 0, .handler = mux});
  if (auto r = server.Start(); !r) {
    std::fprintf(stderr, "listen: %s\n", r.error().message().c_str());
    return 1;
  }
  std::cout << "listening http://127.0.0.1:" << server.Port() << std::endl;
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  (void)server.Shutdown(std::chrono::milliseconds(2000));
  return 0;
}

}  // namespace deck::e2e
