// A streaming reverse proxy to a plain-HTTP upstream on this machine or the
// LAN, for a server handler: the member's request body goes upstream as it
// arrives, the answer comes back chunk by chunk with a flush after each, and
// a "101 Switching Protocols" exchange becomes a two-way byte pump between
// the two connections. Hop-by-hop fields never cross. Idle upstream
// connections are kept for reuse. The gateway's client is a separate road.
#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "platform/http/header.h"
#include "platform/http/server.h"

namespace deck::platform::http {

// The outbound request as the rewrite sees and changes it.
struct ProxyRequest {
  std::string method;
  std::string host;       // upstream authority, "127.0.0.1:19190"; also the "Host" sent
  std::string path;       // origin-form path, still percent-encoded
  std::string raw_query;  // without '?'
  Header header;          // hop-by-hop fields already removed
};

// The upstream's answer head as the answer rewrite sees and changes it.
struct ProxyAnswer {
  int status = 0;
  Header header;  // hop-by-hop fields already removed
};

// Reads the member's body: bytes into buf, 0 at its end.
using BodyReader = std::function<Result<size_t>(char* buf, size_t n)>;

struct ReverseProxyOptions {
  std::chrono::milliseconds dial_timeout{5000};
  std::chrono::seconds keep_alive{30};
  size_t max_idle_conns = 64;
  size_t max_idle_conns_per_host = 64;
  std::chrono::seconds idle_conn_timeout{90};
  // How long a request with "Expect: 100-continue" waits before its body is sent anyway.
  std::chrono::milliseconds expect_continue_timeout{1000};
  // Required: sets the upstream (host), path, query and fields of each
  // outbound request. `call` is what the caller handed to Serve.
  std::function<void(const Request& in, ProxyRequest& out, const std::any& call)> rewrite;
  std::function<void(ProxyAnswer& answer)> modify_response;
  // The exchange failed before any answer reached the member; unset: 502.
  std::function<void(Request& in, ResponseWriter& w, const Error& err, const std::any& call)> error_handler;
};

class ReverseProxy {
 public:
  explicit ReverseProxy(ReverseProxyOptions opts);
  ~ReverseProxy();
  ReverseProxy(const ReverseProxy&) = delete;
  ReverseProxy& operator=(const ReverseProxy&) = delete;

  // Forwards one request and relays its answer; returns once the answer is
  // over or the exchange failed. The body is read through `body` when given,
  // else from the request itself. A failure after the answer began drops
  // the member's connection so a cut answer never looks complete.
  // `call` travels to the rewrite and the error handler of this request.
  void Serve(Request& in, ResponseWriter& w, BodyReader body = nullptr, std::any call = {});

  // Idle upstream connections kept now.
  size_t IdleConns() const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The field names that belong to one connection: RFC 9110's list and those
// the "Connection" field names.
void RemoveHopByHop(Header& h);

}  // namespace deck::platform::http
