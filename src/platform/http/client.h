// HTTP client: requests go through a Transport (the curl one in production, fakes in tests), and
// responses hand back their body as a stream so answers that take minutes can be read as they come.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/http/header.h"

namespace deck::platform::http {

// Reached with Is() from any error the client returns.
extern const Error ErrTimeout;       // total or connect timeout fired
extern const Error ErrCanceled;      // the request's stop_token was triggered
extern const Error ErrBodyClosed;    // read after Close()
extern const Error ErrBodyTooLarge;  // ReadAll beyond its limit
// Transport failures by kind, so callers can tell which are worth a retry.
extern const Error ErrNameResolution;  // the host name (or the proxy's) did not resolve
extern const Error ErrCertificate;     // the peer's certificate was not accepted
extern const Error ErrConnRefused;     // no connection could be made
extern const Error ErrConnReset;       // the connection broke while sending or receiving
extern const Error ErrUnexpectedEOF;   // the peer closed before a complete answer

struct Proxy {
  // http://[user:pass@]host:port, https://..., socks5://... (names resolved here),
  // socks5h://... (names resolved by the proxy). Empty: connect directly.
  std::string url;
  // Hosts reached directly: "host", ".domain" or "*.domain" (the domain and its subdomains),
  // "*" (everything), an IP address or a CIDR range.
  std::vector<std::string> bypass;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Header header;
  std::string body;
  // Whole exchange including reading the body; zero means no limit.
  std::chrono::milliseconds timeout{0};
  // Name resolution, TCP, proxy handshake and TLS; zero means the transport's default.
  std::chrono::milliseconds connect_timeout{0};
  // At most 10 hops; when false a 3xx is returned as it came.
  bool follow_redirects = true;
  // Unset: the transport's default proxy. Set, it is used as given, loopback hosts included;
  // an empty url forces a direct connection.
  std::optional<Proxy> proxy;
  bool verify_tls = true;
  // PEM bundle to trust instead of the system store; empty means the system store.
  std::string ca_file;
  // Stopping it aborts the request, before or after the headers arrived.
  std::stop_token cancel;
};

// Where a response's body comes from. Implemented by transports (and by fakes in tests).
class ResponseBody {
 public:
  virtual ~ResponseBody() = default;
  // The next bytes received, std::nullopt at the end of the body. Blocks until some arrive.
  virtual Result<std::optional<std::string>> Next() = 0;
  // Waits until Next has an answer at hand (bytes received, the end, an error) or until
  // `until`; false when the time came first. A body that cannot tell answers true at once, and
  // its Next blocks as before.
  virtual bool Wait(std::chrono::steady_clock::time_point until);
  // Stops the transfer; must return promptly and may be called more than once.
  virtual void Close() = 0;
};

// A body that is already complete, for fakes and canned answers.
std::unique_ptr<ResponseBody> NewStringBody(std::string data);

// A response whose headers arrived; the body is still being received.
class ClientResponse {
 public:
  explicit ClientResponse(std::unique_ptr<ResponseBody> body);
  ~ClientResponse();
  ClientResponse(const ClientResponse&) = delete;
  ClientResponse& operator=(const ClientResponse&) = delete;

  int status = 0;
  std::string reason;  // "OK"; empty over HTTP/2
  std::string proto;   // "HTTP/1.1", "HTTP/2.0"
  Header header;       // of the final response (after redirects), repeated fields kept
  std::string url;     // where the final response came from

  // Up to n bytes; 0 at the end of the body.
  Result<size_t> Read(char* buf, size_t n);
  // The next bytes received (any amount), std::nullopt at the end.
  Result<std::optional<std::string>> ReadChunk();
  // Waits until ReadChunk has an answer at hand or until `until`; false when the time came
  // first. Lets a reader do something else (a keep-alive) while the server is silent, without
  // a thread of its own.
  bool WaitReadable(std::chrono::steady_clock::time_point until);
  // The rest of the body. Fails with ErrBodyTooLarge (and closes) beyond `limit` bytes.
  Result<std::string> ReadAll(size_t limit = size_t{64} << 20);
  // Aborts the transfer if it is still running. Called by the destructor.
  void Close();

 private:
  std::unique_ptr<ResponseBody> body_;
  std::string pending_;  // received but not yet handed out by Read
  size_t pending_pos_ = 0;
  bool closed_ = false;
};

// Carries one request and returns the response as soon as its headers are in. Implementations
// are safe to use from many threads at once.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Result<std::unique_ptr<ClientResponse>> RoundTrip(const ClientRequest& req) = 0;
};

struct TransportOptions {
  // Used when a request names no proxy. Loopback hosts (localhost, 127.0.0.0/8, ::1) never go
  // through it.
  std::optional<Proxy> proxy;
  // Concurrent connections to one host; further requests wait for one. Zero: no limit.
  long max_conns_per_host = 0;
  // Idle connections kept for reuse across all hosts.
  long max_idle_conns = 64;
  // An idle connection older than this is not reused.
  std::chrono::seconds idle_conn_timeout{90};
  // Applied when a request sets no connect timeout.
  std::chrono::milliseconds connect_timeout{30000};
  // Sent when the request has no User-Agent.
  std::string user_agent = "kavra-deck";
  // Body bytes held per response before the transfer is paused until the reader catches up.
  size_t body_buffer = size_t{1} << 20;
  // Most transfer loops (curl multi handles, each with its own connections); a request goes to
  // the first with room, and a loop is made when all are busy. Zero: 32. The connection limits
  // above hold for the transport as a whole.
  int loops = 0;
  // Plain http:// requests to an address literal or localhost with no proxy on the way go over
  // the built-in HTTP/1.1 client (one send and one receive on a kept connection) rather than
  // through libcurl. The limits above hold for it as well.
  bool builtin_http = true;
};

// The libcurl transport (with the built-in client for plain local requests): connections reused
// per host.
std::shared_ptr<Transport> NewCurlTransport(TransportOptions opts = {});

// The process-wide transport (a curl transport without a proxy until replaced). Thread-safe.
std::shared_ptr<Transport> DefaultTransport();
// Replaces it for requests started afterwards; requests already running keep the old one.
// nullptr restores a fresh transport without a proxy.
void SetDefaultTransport(std::shared_ptr<Transport> transport);

// Convenience calls over a transport.
class Client {
 public:
  // Uses DefaultTransport() as it is at each call.
  Client() = default;
  explicit Client(std::shared_ptr<Transport> transport) : transport_(std::move(transport)) {}

  Result<std::unique_ptr<ClientResponse>> Do(const ClientRequest& req) const;
  Result<std::unique_ptr<ClientResponse>> Get(const std::string& url) const;
  Result<std::unique_ptr<ClientResponse>> Post(const std::string& url, const std::string& content_type,
                                               std::string body) const;

 private:
  std::shared_ptr<Transport> transport_;
};

}  // namespace deck::platform::http
