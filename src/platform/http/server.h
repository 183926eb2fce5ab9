// HTTP/1.1 server in the shape of Go's net/http: a Handler receives a Request
// and a ResponseWriter and runs as ordinary blocking code. Quick handlers run
// right on the event loops; one that blocks (an upstream call, a stream that
// lasts minutes) gets its loop moved to another thread within a millisecond
// or two, so it never holds up other connections.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/http/header.h"

namespace deck::platform::http {

// ReadBody's outcome when the body is longer than the caller's limit; the
// handler usually answers 413. Returned as this very error (compare with ==
// or Is). One sentinel for the package: the client's ReadAll wraps it too.
extern const Error ErrBodyTooLarge;
// Write on a response whose status (1xx, 204, 304) carries no body.
extern const Error ErrBodyNotAllowed;
// Write past the Content-Length the handler declared.
extern const Error ErrContentLength;
// Listen or Start on a server that was shut down.
extern const Error ErrServerClosed;

// Go's http.StatusText: "Not Found" for 404, "" for unknown codes.
std::string_view StatusText(int code);

// What a server connects a Request to: the body source and the client's fate.
class RequestSource {
 public:
  virtual ~RequestSource() = default;
  // Up to n body bytes; 0 at the end of the body.
  virtual Result<size_t> ReadBody(char* buf, size_t n) = 0;
  virtual bool Cancelled() = 0;
  virtual std::stop_token StopToken() = 0;
  // ReadBody gave up on a body over its limit; the connection cannot be reused.
  virtual void BodyTooLarge() {}
};

struct Request {
  std::string method;      // "GET"
  std::string target;      // request-target as sent: "/a%20b?x=1"
  std::string path;        // target without the query, still percent-encoded: "/a%20b"
  std::string raw_query;   // "x=1" (no '?')
  Header header;
  Header trailer;          // trailer fields of a chunked body, filled once the body is read
  std::string host;        // Host header (or the authority of an absolute target)
  std::string remote_addr; // "127.0.0.1:54321", "[::1]:54321"
  std::string proto;       // "HTTP/1.1"
  int64_t content_length = -1;  // -1 when unknown (chunked); 0 without a body

  // The decoded path (Go's r.URL.Path): "/a b".
  std::string Path() const;
  // First value of a query parameter, decoded ('+' is a space); "" when absent.
  std::string Query(std::string_view key) const;
  std::vector<std::string> QueryValues(std::string_view key) const;
  bool HasQuery(std::string_view key) const;

  // The whole body, Content-Length or chunked. A body longer than `limit`
  // gives ErrBodyTooLarge. A second call returns what is left (usually "").
  Result<std::string> ReadBody(size_t limit);
  // Up to n bytes of the body; 0 at its end.
  Result<size_t> Read(char* buf, size_t n);

  // True once the client went away (closed or reset the connection) or the
  // server is being forced down. Cheap enough to poll between chunks.
  bool Cancelled() const;
  // Fires when Cancelled() becomes true; watching starts at the first call.
  // Callbacks may run on one of the server's event loops: keep them short
  // (stop an upstream transfer, wake a wait), never block in them.
  std::stop_token StopToken() const;

  // For handlers called without a server (tests, in-process forwarding): an
  // in-memory body and a cancellation source of the caller's.
  void SetBody(std::string body);
  void SetStopToken(std::stop_token token) { stop_ = std::move(token); }

  // Set by the server for the duration of the handler call.
  RequestSource* source_ = nullptr;

 private:
  std::string memory_body_;
  size_t memory_pos_ = 0;
  std::stop_token stop_;
};

// The handler's side of the answer. Headers can change until the first
// WriteHeader, Write or Flush; nothing reaches the client before the first
// Flush or the end of the handler. A response the handler never flushes is
// sent in one piece with its Content-Length. A flushed response without a
// declared Content-Length is sent chunked.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& header() = 0;
  // The first call fixes the status; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes (WriteHeader(200) first if no status was set). Fails
  // once the client is gone.
  virtual Result<void> Write(std::string_view data) = 0;
  // Sends the status, headers and everything written so far.
  virtual Result<void> Flush() = 0;
};

// Go's http.Error: a plain-text answer with `message` and a newline.
void WriteError(ResponseWriter& w, std::string_view message, int code);

using Handler = std::function<void(Request&, ResponseWriter&)>;

// A ResponseWriter that keeps the answer in memory, for calling handlers
// directly (Go's httptest.ResponseRecorder).
class ResponseRecorder final : public ResponseWriter {
 public:
  // ResponseWriter
  Header& header() override { return header_; }
  void WriteHeader(int status) override;
  Result<void> Write(std::string_view data) override;
  Result<void> Flush() override;

  int code() const { return code_ == 0 ? 200 : code_; }
  const std::string& body() const { return body_; }
  bool flushed() const { return flushed_; }
  // Headers as they were at the first WriteHeader/Write/Flush (what a client would see).
  const Header& result_header() const { return code_ == 0 ? header_ : snapshot_; }

 private:
  Header header_;
  Header snapshot_;
  int code_ = 0;
  std::string body_;
  bool flushed_ = false;
};

// Routes requests by path, as Go's ServeMux did before method patterns:
// a pattern ending in '/' names a subtree, any other pattern one path; the
// longest matching pattern wins and "/" catches everything. Copies share the
// routing table, so a mux can be handed to a Server and still gain routes.
class ServeMux {
 public:
  ServeMux();
  // Fails for a pattern not starting with '/' or registered twice.
  Result<void> Handle(std::string pattern, Handler handler);
  void operator()(Request& req, ResponseWriter& w) const;

 private:
  struct Routes {
    std::map<std::string, const Handler*, std::less<>> exact;
    // Subtree patterns, longest first.
    std::vector<std::pair<std::string, const Handler*>> prefixes;
  };
  // Requests read the current Routes without a lock; Handle publishes a new
  // copy. Old copies and handlers stay until the table goes, since a request
  // may still be using them (routes change a handful of times per run).
  struct Table {
    std::mutex mu;
    std::vector<std::unique_ptr<Handler>> handlers;
    std::vector<std::unique_ptr<const Routes>> versions;
    std::atomic<const Routes*> current{nullptr};
  };
  std::shared_ptr<Table> table_;
};

struct ServerOptions {
  std::string host = "127.0.0.1";  // "" listens on every interface
  int port = 0;                    // 0 picks a free port; see Server::Port()
  Handler handler;
  // Event loops (0: half the cores, 1 to 4). Threads beyond them come and go
  // with handlers that block.
  int io_threads = 0;
  // For handlers that mostly wait on something else (an upstream): each
  // request runs on a fiber of its loop that gives the loop back at every
  // socket wait (the connection's own, and the built-in client's), so a loop
  // serves many waiting handlers with one thread; where fibers are not built
  // it goes to a pool thread as soon as its head is in. Either way the loop's
  // other connections are not stalled for the millisecond or two the monitor
  // takes to move a loop away from a handler that blocks.
  bool handlers_wait = false;
  size_t max_header_bytes = 1 << 20;  // request line and fields; beyond it 431
  std::chrono::milliseconds read_header_timeout{30'000};
  // Longest wait for the next bytes of a request body; a body that stalls
  // longer fails its read and the connection closes. 0: no limit.
  std::chrono::milliseconds read_body_timeout{30'000};
  std::chrono::milliseconds idle_timeout{120'000};  // between requests on a kept-alive connection
  // Pool threads at most (event loops and handlers that block). When all are
  // busy a loop waits for one to come free rather than start another.
  int max_threads = 512;
  // Where handler exceptions and accept failures are reported; stderr when empty.
  std::function<void(std::string_view)> error_log;
};

struct ServerStats {
  int64_t connections = 0;  // open connections
  int64_t threads = 0;      // pool threads alive (event loops and handlers that block)
};

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();  // Shutdown with a short deadline
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; "http: listen 127.0.0.1:8080: address already in use".
  Result<void> Listen();
  // The bound port (after Listen), 0 before.
  int Port() const;
  // "127.0.0.1:8080"
  std::string Addr() const;
  // Starts accepting and serving on background threads; returns at once.
  Result<void> Serve();
  // Listen, then Serve.
  Result<void> Start();
  // Stops accepting, closes idle connections, lets running handlers finish
  // until the deadline, then closes the remaining connections (their
  // handlers see cancellation) and waits for every thread. Fails when the
  // deadline forced connections closed.
  Result<void> Shutdown(std::chrono::milliseconds deadline);
  ServerStats Stats() const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace deck::platform::http
