// A transport for tests: each request is recorded and answered by a function.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "platform/http/client.h"

namespace deck::recallo::testing {

struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<Error> fail;  // a transport failure instead of an answer
};

inline Answer Reply(int status, std::string body,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  a.headers = std::move(headers);
  return a;
}
inline Answer Broken(Error err) {
  Answer a;
  a.fail = std::move(err);
  return a;
}

class FakeTransport final : public platform::http::Transport {
 public:
  using Fn = std::function<Answer(const platform::http::ClientRequest&)>;
  explicit FakeTransport(Fn fn) : fn_(std::move(fn)) {}

  Result<std::unique_ptr<platform::http::ClientResponse>> RoundTrip(
      const platform::http::ClientRequest& req) override {
    {
      std::lock_guard lock(mu_);
      seen_.push_back(req);
    }
    Answer a = fn_(req);
    if (a.fail) return Fail(*a.fail);
    auto resp = std::make_unique<platform::http::ClientResponse>(platform::http::NewStringBody(a.body));
    resp->status = a.status;
    for (auto& [k, v] : a.headers) resp->header.Add(k, v);
    return resp;
  }

  std::vector<platform::http::ClientRequest> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  Fn fn_;
  std::mutex mu_;
  std::vector<platform::http::ClientRequest> seen_;
};

// The nonce a health request carries.
inline std::string NonceOf(const platform::http::ClientRequest& req) {
  auto at = req.url.find("nonce=");
  return at == std::string::npos ? std::string() : req.url.substr(at + 6);
}

}  // namespace deck::recallo::testing
