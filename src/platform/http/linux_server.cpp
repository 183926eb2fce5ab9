// The server's socket side on Linux.
//
// A connection is served by a pool thread with blocking I/O while it has
// work: read a request, run the handler, write the answer, wait for the next
// request. That keeps the common path at one recv and one send per request and
// lets handlers block as long as they like. A connection that stays quiet for
// `thread_linger` is handed to one epoll poller and its thread goes back to the
// pool; the poller also accepts, expires idle connections and watches the
// sockets of running handlers for a client that hangs up. Beast parses.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/fmt.h"
#include "platform/http/server.h"

namespace deck::platform::http {

namespace {

namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;
using boost::beast::error_code;
using BeastView = boost::beast::string_view;

constexpr uint64_t kListenKey = 0;
constexpr uint64_t kWakeKey = 1;
constexpr size_t kReadBufferSize = 32 * 1024;
// An answer the handler never flushes is sent whole up to this size; past it
// the writer starts streaming.
constexpr size_t kMaxBuffered = 1 << 20;
// While streaming, unflushed output is pushed out once this much piles up.
constexpr size_t kStreamChunk = 64 * 1024;
// Body left unread by a handler is skipped up to this much to keep the
// connection; more and the connection is closed instead.
constexpr size_t kMaxDiscard = 256 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kMaxLingerBytes = 8 << 20;
constexpr auto kPoolThreadIdle = std::chrono::seconds(30);

// System messages in the lower-case style of our own ("address already in use").
std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) s[0] += 32;
  return s;
}

std::string ErrnoText(int err) { return LowerFirst(std::strerror(err)); }

std::string JoinHostPort(std::string_view host, int port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out = std::string(host);
  }
  out += ':';
  out += std::to_string(port);
  return out;
}

std::string FormatSockaddr(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return JoinHostPort(buf, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return JoinHostPort(buf, ntohs(a->sin6_port));
  }
  return "";
}

// RFC 7231 date, rebuilt once a second per thread. Written by hand: strftime
// follows the locale, and a GTK process sets one.
std::string_view HttpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local time_t cached = -1;
  thread_local char buf[40];
  thread_local int len = 0;
  time_t now = std::time(nullptr);
  if (now != cached) {
    struct tm tm;
    gmtime_r(&now, &tm);
    len = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                        kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached = now;
  }
  return {buf, static_cast<size_t>(len)};
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

// True when a comma-separated header value lists `token`.
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view part = value.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (EqualFoldAscii(part, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

void AppendDecimal(std::string& out, uint64_t v) {
  char buf[24];
  int i = 24;
  do {
    buf[--i] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  out.append(buf + i, 24 - i);
}

void AppendHex(std::string& out, uint64_t v) {
  static constexpr char kHex[] = "0123456789abcdef";
  char buf[20];
  int i = 20;
  do {
    buf[--i] = kHex[v & 15];
    v >>= 4;
  } while (v != 0);
  out.append(buf + i, 20 - i);
}

// Header values go out on one line whatever the handler put in them.
void AppendFieldValue(std::string& out, std::string_view v) {
  if (v.find_first_of("\r\n") == std::string_view::npos) {
    out += v;
    return;
  }
  for (char c : v) out += (c == '\r' || c == '\n') ? ' ' : c;
}

bool ParseContentLength(std::string_view v, int64_t& out) {
  if (v.empty() || v.size() > 18) return false;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  out = n;
  return true;
}

bool ValidEscapes(std::string_view s) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !hex(s[i + 1]) || !hex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// A well-formed request line for HTTP/2 or later, which the parser refuses
// like any bad version; it deserves 505 rather than 400.
bool NewerMajorVersion(const char* p, size_t n) {
  std::string_view line(p, n);
  line = line.substr(0, line.find("\r\n"));
  size_t at = line.rfind(" HTTP/");
  if (at == std::string_view::npos) return false;
  std::string_view v = line.substr(at + 6);
  return v.size() == 3 && v[0] >= '2' && v[0] <= '9' && v[1] == '.' && v[2] >= '0' && v[2] <= '9';
}

// Splits the request-target into path and query; false for a form we do not serve.
bool SplitTarget(Request& req) {
  std::string_view t = req.target;
  if (t == "*") {
    req.path = "*";
    req.raw_query.clear();
    return true;
  }
  if (req.method == "CONNECT") {
    req.path.clear();
    req.raw_query.clear();
    if (req.host.empty()) req.host = std::string(t);
    return !t.empty();
  }
  if (t.empty()) return false;
  if (t[0] != '/') {
    size_t scheme_end = t.find("://");
    if (scheme_end == std::string_view::npos) return false;
    std::string_view scheme = t.substr(0, scheme_end);
    if (!EqualFoldAscii(scheme, "http") && !EqualFoldAscii(scheme, "https")) return false;
    std::string_view rest = t.substr(scheme_end + 3);
    size_t slash = rest.find_first_of("/?");
    req.host = std::string(rest.substr(0, slash));
    t = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (t[0] == '?') {
      req.path = "/";
      req.raw_query = std::string(t.substr(1));
      return true;
    }
  }
  size_t q = t.find('?');
  req.path.assign(t.substr(0, q));
  if (q == std::string_view::npos) {
    req.raw_query.clear();
  } else {
    req.raw_query.assign(t.substr(q + 1));
  }
  return ValidEscapes(req.path);
}

// Fills a Request from the wire and hands body bytes to whatever buffer the
// reader offers.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(Request& req) : req_(req) {}

  void SetSink(char* p, size_t n) {
    sink_ = p;
    cap_ = n;
    got_ = 0;
  }
  size_t got() const { return got_; }
  int version() const { return version_; }
  bool host_ok() const { return host_count_ <= 1; }

 private:
  void on_request_impl(bhttp::verb, BeastView method, BeastView target, int version, error_code&) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    version_ = version;
  }
  void on_response_impl(int, BeastView, int, error_code&) override {}
  void on_field_impl(bhttp::field f, BeastView name, BeastView value, error_code&) override {
    std::string_view n(name.data(), name.size());
    if (header_done_) {
      req_.trailer.Add(n, std::string(value.data(), value.size()));
      return;
    }
    if (f == bhttp::field::host) {
      if (host_count_++ == 0) req_.host.assign(value.data(), value.size());
    }
    req_.header.Add(n, std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override { header_done_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(BeastView body, error_code& ec) override { return Take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, BeastView, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, BeastView body, error_code& ec) override { return Take(body, ec); }
  void on_finish_impl(error_code&) override {}

  size_t Take(BeastView body, error_code& ec) {
    size_t n = std::min(body.size(), cap_ - got_);
    if (n > 0) std::memcpy(sink_ + got_, body.data(), n);
    got_ += n;
    // Only when bytes are left over: a piece taken whole lets the parser
    // see the end of the body in the same call.
    if (n < body.size()) ec = bhttp::error::need_buffer;
    return n;
  }

  Request& req_;
  char* sink_ = nullptr;
  size_t cap_ = 0;
  size_t got_ = 0;
  int version_ = 11;
  int host_count_ = 0;
  bool header_done_ = false;
};

enum Phase : int { kIdle = 0, kBusy = 1 };

struct Conn {
  uint64_t id = 0;
  int fd = -1;

  // Owned by the thread serving the connection.
  std::vector<char> buf = std::vector<char>(kReadBufferSize);
  size_t beg = 0, end = 0;
  int rcv_timeout_ms = 0;
  Clock::time_point idle_since;
  int last_errno = 0;
  std::string remote;
  Request req;
  Header resp_header;
  std::string out;
  std::string body;

  // Idle and waiting for a request (no handler runs); read by Shutdown.
  std::atomic<int> phase{kIdle};

  // Guarded by Impl::mu_.
  bool parked = false;
  Clock::time_point park_deadline;

  // Guarded by mu: the fd's life and the running request's cancellation.
  std::mutex mu;
  bool closed = false;
  bool in_epoll = false;
  bool watching = false;
  bool cancelled = false;
  std::stop_source stop{std::nostopstate};

  // The client is gone or the server forces the connection down.
  void Cancel() {
    std::stop_source s{std::nostopstate};
    {
      std::lock_guard lock(mu);
      if (cancelled) return;
      cancelled = true;
      s = stop;
    }
    if (s.stop_possible()) s.request_stop();
  }
};

}  // namespace

class Server::Impl {
 public:
  explicit Impl(ServerOptions opt) : opt_(std::move(opt)) {
    min_threads_ = opt_.io_threads > 0 ? opt_.io_threads : static_cast<int>(std::thread::hardware_concurrency());
    if (min_threads_ <= 0) min_threads_ = 2;
  }
  ~Impl() {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  Result<void> Listen();
  Result<void> Serve();
  Result<void> Shutdown(std::chrono::milliseconds deadline);
  int Port() const {
    std::lock_guard lock(state_mu_);
    return port_;
  }
  std::string Addr() const {
    std::lock_guard lock(state_mu_);
    return JoinHostPort(opt_.host.empty() ? "0.0.0.0" : opt_.host, port_);
  }
  ServerStats Stats() {
    std::lock_guard lock(mu_);
    return {static_cast<int64_t>(conns_.size()), parked_count_, threads_};
  }

  void Log(std::string_view msg) {
    if (opt_.error_log) {
      opt_.error_log(msg);
    } else {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(msg.size()), msg.data());
    }
  }

  bool closing() const { return closing_.load(); }

  // Connection I/O, used by the request's body reader and the writer.
  ssize_t ReadSome(Conn& c, int timeout_ms);
  bool SendAll(Conn& c, std::string_view a, std::string_view b = {}, std::string_view d = {});
  void ArmWatch(Conn& c);

 private:
  void PollLoop();
  void Accept();
  void OnConnEvent(uint64_t id);
  void ExpireParked();
  void DispatchLocked(std::shared_ptr<Conn> c);
  void WorkerLoop(std::list<std::thread>::iterator self);
  void ServeConn(const std::shared_ptr<Conn>& c);
  bool ServeRequest(Conn& c);
  void Park(const std::shared_ptr<Conn>& c);
  void CloseConn(Conn& c);
  void LingerClose(Conn& c);
  void SendPlainError(Conn& c, int code, std::string_view text);
  void Wake();

  const ServerOptions opt_;
  int min_threads_ = 2;

  mutable std::mutex state_mu_;  // lifecycle fields below
  std::condition_variable state_cv_;
  int listen_fd_ = -1;
  int port_ = 0;
  bool serving_ = false;
  bool shut_ = false;
  bool listener_closed_ = false;
  bool poller_stop_ = false;
  std::thread poller_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;

  std::atomic<bool> closing_{false};

  std::mutex mu_;  // connections and pool
  std::condition_variable conns_cv_;
  std::unordered_map<uint64_t, std::shared_ptr<Conn>> conns_;
  uint64_t next_id_ = 2;
  int64_t parked_count_ = 0;
  std::atomic<bool> any_parked_{false};
  std::deque<std::shared_ptr<Conn>> queue_;
  std::condition_variable pool_cv_;
  int idle_workers_ = 0;
  int64_t threads_ = 0;
  bool pool_stop_ = false;
  std::list<std::thread> workers_;
  std::vector<std::list<std::thread>::iterator> finished_;

  Clock::time_point accept_resume_{};
  bool accept_paused_ = false;
};

namespace {

class ConnSource;

// Writes one answer on a connection.
class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(Server::Impl& srv, Conn& c, bool keep_alive, bool http10, bool head)
      : srv_(srv), c_(c), keep_alive_(keep_alive), http10_(http10), head_(head) {
    c_.resp_header.Clear();
    c_.out.clear();
    c_.body.clear();
  }

  // ResponseWriter
  Header& header() override { return c_.resp_header; }
  void WriteHeader(int status) override;
  Result<void> Write(std::string_view data) override;
  Result<void> Flush() override;

  // After the handler returned.
  void Finish();
  // The handler threw: answer 500 when nothing went out yet, else cut the connection.
  void FailHandler();

  bool headers_sent() const { return headers_sent_; }
  bool broken() const { return broken_; }
  bool close_after() const { return close_after_; }
  // The request's body reader: unread body may force the connection closed.
  const ConnSource* source = nullptr;

 private:
  bool BodyAllowed() const { return !((status_ >= 100 && status_ < 200) || status_ == 204 || status_ == 304); }
  void BuildHead(bool whole);
  bool Send(std::string_view a, std::string_view b = {}, std::string_view d = {});

  Server::Impl& srv_;
  Conn& c_;
  const bool keep_alive_;
  const bool http10_;
  const bool head_;
  int status_ = 0;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  bool headers_sent_ = false;
  bool chunked_ = false;
  bool close_after_ = false;
  bool broken_ = false;
  bool finished_ = false;
  std::optional<Error> write_error_;
};

// The body reader and cancellation hook of one request on a connection.
class ConnSource final : public RequestSource {
 public:
  ConnSource(Server::Impl& srv, Conn& c, RequestParser& p, bool expect_continue)
      : srv_(srv), c_(c), p_(p), expect_continue_(expect_continue), done_(p.is_done()) {}

  // RequestSource
  Result<size_t> ReadBody(char* buf, size_t n) override;
  bool Cancelled() override;
  std::stop_token StopToken() override;

  void BodyTooLarge() override { too_large_ = true; }

  bool done() const { return done_; }
  bool failed() const { return error_.has_value(); }
  // Left-over body that cannot be skipped cheaply: the answer closes the connection.
  bool MustClose() const {
    if (done_) return false;
    if (too_large_ || error_ || awaiting_continue()) return true;
    auto remaining = p_.content_length_remaining();
    return remaining && *remaining > kMaxDiscard;
  }
  bool awaiting_continue() const { return expect_continue_ && !continue_sent_; }
  // Once the answer has started a 100 Continue may no longer go out.
  const ConnWriter* writer = nullptr;

 private:
  Server::Impl& srv_;
  Conn& c_;
  RequestParser& p_;
  bool expect_continue_;
  bool continue_sent_ = false;
  bool done_;
  bool too_large_ = false;
  std::optional<Error> error_;
};

void ConnWriter::WriteHeader(int status) {
  if (status_ != 0) return;
  if (status < 100 || status > 999) {
    srv_.Log(Sprintf("http: invalid WriteHeader code %d", status));
    status = 500;
  }
  if (status >= 100 && status < 200 && status != 101) {
    // Informational: goes out at once with the headers set so far; the final
    // status is still to come. HTTP/1.0 clients do not know them.
    if (http10_ || broken_ || headers_sent_) return;
    std::string& out = c_.out;
    out = "HTTP/1.1 ";
    AppendDecimal(out, static_cast<uint64_t>(status));
    out += ' ';
    out += StatusText(status);
    out += "\r\n";
    for (const auto& [k, v] : c_.resp_header.fields()) {
      out += k;
      out += ": ";
      AppendFieldValue(out, v);
      out += "\r\n";
    }
    out += "\r\n";
    Send(out);
    out.clear();
    return;
  }
  status_ = status;
  declared_ = -1;
  for (const auto& [k, v] : c_.resp_header.fields()) {
    if (k == "Content-Length") {
      int64_t n;
      if (ParseContentLength(v, n)) declared_ = n;
      break;
    }
  }
  if (!BodyAllowed()) declared_ = -1;
}

Result<void> ConnWriter::Write(std::string_view data) {
  if (broken_) return Fail(*write_error_);
  if (status_ == 0) WriteHeader(200);
  if (!BodyAllowed()) return Fail(ErrBodyNotAllowed);
  if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_) return Fail(ErrContentLength);
  written_ += static_cast<int64_t>(data.size());
  if (head_ || data.empty()) return {};
  c_.body.append(data);
  if (c_.body.size() >= (headers_sent_ ? kStreamChunk : kMaxBuffered)) return Flush();
  return {};
}

Result<void> ConnWriter::Flush() {
  if (broken_) return Fail(*write_error_);
  if (status_ == 0) WriteHeader(200);
  if (!headers_sent_) {
    BuildHead(false);
    headers_sent_ = true;
  } else if (c_.body.empty()) {
    return {};
  }
  bool ok;
  if (chunked_ && !c_.body.empty()) {
    AppendHex(c_.out, c_.body.size());
    c_.out += "\r\n";
    ok = Send(c_.out, c_.body, "\r\n");
  } else {
    ok = Send(c_.out, c_.body);
  }
  c_.out.clear();
  c_.body.clear();
  if (!ok) return Fail(*write_error_);
  return {};
}

void ConnWriter::Finish() {
  if (broken_ || finished_) return;
  finished_ = true;
  if (status_ == 0) WriteHeader(200);
  if (!headers_sent_) {
    BuildHead(true);
    headers_sent_ = true;
    Send(c_.out, c_.body);
  } else if (chunked_) {
    if (c_.body.empty()) {
      Send("0\r\n\r\n");
    } else {
      AppendHex(c_.out, c_.body.size());
      c_.out += "\r\n";
      Send(c_.out, c_.body, "\r\n0\r\n\r\n");
    }
  } else if (!c_.body.empty()) {
    Send(c_.body);
  }
  // Short of the declared length: only closing tells the client.
  if (declared_ >= 0 && written_ < declared_ && !head_) close_after_ = true;
  c_.out.clear();
  c_.body.clear();
}

void ConnWriter::FailHandler() {
  if (headers_sent_ || broken_) {
    broken_ = true;
    return;
  }
  c_.resp_header.Clear();
  c_.body.clear();
  status_ = 0;
  written_ = 0;
  declared_ = -1;
  close_after_ = true;
  WriteError(*this, "Internal Server Error", 500);
  Finish();
}

void ConnWriter::BuildHead(bool whole) {
  std::string& out = c_.out;
  out.clear();
  out += "HTTP/1.1 ";
  AppendDecimal(out, static_cast<uint64_t>(status_));
  out += ' ';
  std::string_view text = StatusText(status_);
  if (text.empty()) {
    out += "status code ";
    AppendDecimal(out, static_cast<uint64_t>(status_));
  } else {
    out += text;
  }
  out += "\r\n";

  const bool allowed = BodyAllowed();
  bool has_date = false;
  for (const auto& [k, v] : c_.resp_header.fields()) {
    // Framing and connection management are the server's.
    if (k == "Content-Length" || k == "Transfer-Encoding") continue;
    if (k == "Connection") {
      if (HasToken(v, "close")) close_after_ = true;
      continue;
    }
    if (k == "Date") has_date = true;
    out += k;
    out += ": ";
    AppendFieldValue(out, v);
    out += "\r\n";
  }

  int64_t length = -1;
  if (!allowed) {
    // No body, no framing.
  } else if (declared_ >= 0) {
    length = declared_;
  } else if (whole) {
    if (!head_) {
      length = static_cast<int64_t>(c_.body.size());
    } else if (written_ > 0) {
      length = written_;
    }
  } else if (!head_) {
    if (http10_) {
      close_after_ = true;  // the end of the body is the end of the connection
    } else {
      chunked_ = true;
    }
  }
  if (length >= 0) {
    out += "Content-Length: ";
    AppendDecimal(out, static_cast<uint64_t>(length));
    out += "\r\n";
  }
  if (chunked_) out += "Transfer-Encoding: chunked\r\n";
  if (!keep_alive_ || srv_.closing() || (source != nullptr && source->MustClose())) close_after_ = true;
  if (close_after_) {
    if (!http10_ || keep_alive_) out += "Connection: close\r\n";
  } else if (http10_) {
    out += "Connection: keep-alive\r\n";
  }
  if (!has_date) {
    out += "Date: ";
    out += HttpDate();
    out += "\r\n";
  }
  out += "\r\n";
}

bool ConnWriter::Send(std::string_view a, std::string_view b, std::string_view d) {
  if (srv_.SendAll(c_, a, b, d)) return true;
  broken_ = true;
  write_error_ = Errorf("http: write: %s", ErrnoText(c_.last_errno));
  c_.Cancel();
  return false;
}

Result<size_t> ConnSource::ReadBody(char* buf, size_t n) {
  if (done_ || n == 0) return size_t{0};
  if (error_) return Fail(*error_);
  if (expect_continue_ && !continue_sent_) {
    continue_sent_ = true;
    if (writer == nullptr || !writer->headers_sent()) {
      if (!srv_.SendAll(c_, "HTTP/1.1 100 Continue\r\n\r\n")) {
        error_ = Errorf("http: read body: %s", ErrnoText(c_.last_errno));
        c_.Cancel();
        return Fail(*error_);
      }
    }
  }
  p_.SetSink(buf, n);
  for (;;) {
    if (c_.beg < c_.end) {
      error_code ec;
      size_t used = p_.put(boost::asio::const_buffer(c_.buf.data() + c_.beg, c_.end - c_.beg), ec);
      c_.beg += used;
      if (p_.is_done()) {
        done_ = true;
        return p_.got();
      }
      if (ec && ec != bhttp::error::need_more && ec != bhttp::error::need_buffer) {
        error_ = Errorf("http: read body: %s", ec.message());
        return Fail(*error_);
      }
      if (p_.got() > 0) return p_.got();
      if (ec != bhttp::error::need_more && used > 0) continue;
    }
    ssize_t r = srv_.ReadSome(c_, 0);
    if (r > 0) continue;
    error_ = r == 0 ? Error("http: read body: unexpected EOF") : Errorf("http: read body: %s", ErrnoText(c_.last_errno));
    c_.Cancel();
    return Fail(*error_);
  }
}

bool ConnSource::Cancelled() {
  {
    std::lock_guard lock(c_.mu);
    if (c_.cancelled) return true;
  }
  char b;
  ssize_t r = ::recv(c_.fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  if (r > 0 || (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) return false;
  c_.Cancel();
  return true;
}

std::stop_token ConnSource::StopToken() {
  std::stop_source fire{std::nostopstate};
  std::stop_token token;
  {
    std::lock_guard lock(c_.mu);
    if (!c_.stop.stop_possible()) c_.stop = std::stop_source();
    token = c_.stop.get_token();
    if (c_.cancelled && !c_.stop.stop_requested()) fire = c_.stop;
    if (!c_.watching) {
      c_.watching = true;
      srv_.ArmWatch(c_);
    }
  }
  if (fire.stop_possible()) fire.request_stop();
  return token;
}

// Set while a pool thread serves this server's connections: Shutdown from
// inside a handler would wait for itself.
thread_local const Server::Impl* tl_serving = nullptr;

}  // namespace

ssize_t Server::Impl::ReadSome(Conn& c, int timeout_ms) {
  if (c.beg == c.end) c.beg = c.end = 0;
  if (c.end == c.buf.size()) {
    if (c.beg > 0) {
      std::memmove(c.buf.data(), c.buf.data() + c.beg, c.end - c.beg);
      c.end -= c.beg;
      c.beg = 0;
    } else if (c.buf.size() < opt_.max_header_bytes + kReadBufferSize) {
      c.buf.resize(std::min(c.buf.size() * 2, opt_.max_header_bytes + kReadBufferSize));
    } else {
      c.last_errno = ENOBUFS;
      return -2;
    }
  }
  if (timeout_ms != c.rcv_timeout_ms) {
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    c.rcv_timeout_ms = timeout_ms;
  }
  for (;;) {
    ssize_t n = ::recv(c.fd, c.buf.data() + c.end, c.buf.size() - c.end, 0);
    if (n > 0) {
      c.end += static_cast<size_t>(n);
      return n;
    }
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    c.last_errno = errno;
    return -2;
  }
}

bool Server::Impl::SendAll(Conn& c, std::string_view a, std::string_view b, std::string_view d) {
  iovec iov[3];
  int count = 0;
  for (std::string_view piece : {a, b, d}) {
    if (piece.empty()) continue;
    iov[count].iov_base = const_cast<char*>(piece.data());
    iov[count].iov_len = piece.size();
    ++count;
  }
  int first = 0;
  while (first < count) {
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = static_cast<size_t>(count - first);
    ssize_t n = ::sendmsg(c.fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      c.last_errno = errno;
      return false;
    }
    auto left = static_cast<size_t>(n);
    while (first < count && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (first < count) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return true;
}

// With c.mu held. Only a hang-up is asked for, so unread body or a pipelined
// request does not count as the client leaving.
void Server::Impl::ArmWatch(Conn& c) {
  if (c.closed) return;
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = c.id;
  if (::epoll_ctl(epoll_fd_, c.in_epoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd, &ev) == 0) c.in_epoll = true;
}

void Server::Impl::Wake() {
  uint64_t one = 1;
  ssize_t n = ::write(wake_fd_, &one, sizeof one);
  (void)n;
}

Result<void> Server::Impl::Listen() {
  std::lock_guard lock(state_mu_);
  if (shut_) return Fail(ErrServerClosed);
  if (listen_fd_ >= 0) return {};
  std::string host = opt_.host.empty() ? "0.0.0.0" : opt_.host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string shown = JoinHostPort(host, opt_.port);
  if (opt_.port < 0 || opt_.port > 65535) return Fail(Errorf("http: listen %s: invalid port", shown));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string port = std::to_string(opt_.port);
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return Fail(Errorf("http: listen %s: %s", shown, LowerFirst(::gai_strerror(rc))));
  }
  int err = EADDRNOTAVAIL;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      err = errno;
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      err = errno;
      ::close(fd);
      continue;
    }
    listen_fd_ = fd;
    break;
  }
  ::freeaddrinfo(res);
  if (listen_fd_ < 0) return Fail(Errorf("http: listen %s: %s", shown, ErrnoText(err)));
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return {};
}

Result<void> Server::Impl::Serve() {
  std::lock_guard lock(state_mu_);
  if (shut_) return Fail(ErrServerClosed);
  if (listen_fd_ < 0) return Fail(Error("http: serve: not listening"));
  if (serving_) return {};
  if (!opt_.handler) return Fail(Error("http: serve: no handler"));
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) return Fail(Errorf("http: serve: epoll: %s", ErrnoText(errno)));
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) return Fail(Errorf("http: serve: eventfd: %s", ErrnoText(errno)));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenKey;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev);
  ev.data.u64 = kWakeKey;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
  try {
    poller_ = std::thread([this] { PollLoop(); });
  } catch (const std::system_error& e) {
    return Fail(Errorf("http: serve: %s", e.what()));
  }
  serving_ = true;
  return {};
}

void Server::Impl::PollLoop() {
  epoll_event events[64];
  Clock::time_point next_scan{};
  for (;;) {
    int timeout = -1;
    if (any_parked_.load()) timeout = 250;
    if (accept_paused_) timeout = 100;
    int n = ::epoll_wait(epoll_fd_, events, 64, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      Log(Sprintf("http: epoll_wait: %s", ErrnoText(errno)));
      std::lock_guard lock(state_mu_);
      listener_closed_ = true;  // nothing accepts any more; Shutdown must not wait for it
      state_cv_.notify_all();
      return;
    }
    for (int i = 0; i < n; ++i) {
      uint64_t key = events[i].data.u64;
      if (key == kListenKey) {
        Accept();
      } else if (key == kWakeKey) {
        uint64_t v;
        ssize_t r = ::read(wake_fd_, &v, sizeof v);
        (void)r;
        std::lock_guard lock(state_mu_);
        if (closing_.load() && !listener_closed_) {
          ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
          ::close(listen_fd_);
          listen_fd_ = -1;
          listener_closed_ = true;
          state_cv_.notify_all();
        }
        if (poller_stop_) return;
      } else {
        OnConnEvent(key);
      }
    }
    auto now = Clock::now();
    if (accept_paused_ && now >= accept_resume_ && !closing_.load()) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kListenKey;
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev);
      accept_paused_ = false;
    }
    if (any_parked_.load() && now >= next_scan) {
      next_scan = now + std::chrono::milliseconds(200);
      ExpireParked();
    }
  }
}

void Server::Impl::Accept() {
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) return;
      if (e == EINTR || e == ECONNABORTED || e == EPROTO || e == EPERM) continue;
      // Out of descriptors or memory: retrying at once would spin.
      Log(Sprintf("http: accept error: %s; retrying in 100ms", ErrnoText(e)));
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
      accept_paused_ = true;
      accept_resume_ = Clock::now() + std::chrono::milliseconds(100);
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    c->remote = FormatSockaddr(ss);
    c->idle_since = Clock::now();
    std::lock_guard lock(mu_);
    if (closing_.load()) {
      ::close(fd);
      continue;
    }
    c->id = next_id_++;
    conns_.emplace(c->id, c);
    DispatchLocked(std::move(c));
  }
}

void Server::Impl::OnConnEvent(uint64_t id) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(mu_);
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    c = it->second;
    if (c->parked) {
      c->parked = false;
      if (--parked_count_ == 0) any_parked_ = false;
      DispatchLocked(c);
      return;
    }
  }
  // A running handler's client hung up, or a leftover event from an earlier
  // request on the connection: look before cancelling.
  {
    std::lock_guard lock(c->mu);
    if (c->closed || !c->watching) return;
    char b;
    ssize_t r = ::recv(c->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r > 0 || (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) return;
  }
  c->Cancel();
}

void Server::Impl::ExpireParked() {
  auto now = Clock::now();
  std::vector<std::shared_ptr<Conn>> expired;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, c] : conns_) {
      if (c->parked && c->park_deadline <= now) {
        c->parked = false;
        --parked_count_;
        expired.push_back(c);
      }
    }
    if (parked_count_ == 0) any_parked_ = false;
  }
  for (auto& c : expired) CloseConn(*c);
}

void Server::Impl::DispatchLocked(std::shared_ptr<Conn> c) {
  queue_.push_back(std::move(c));
  if (idle_workers_ >= static_cast<int>(queue_.size())) {
    pool_cv_.notify_one();
    return;
  }
  for (auto it : finished_) {
    it->join();
    workers_.erase(it);
  }
  finished_.clear();
  try {
    workers_.emplace_back();
    auto it = std::prev(workers_.end());
    *it = std::thread([this, it] { WorkerLoop(it); });
    ++threads_;
  } catch (const std::system_error& e) {
    workers_.pop_back();
    Log(Sprintf("http: cannot start a connection thread: %s", e.what()));
    if (threads_ == 0) {
      // Nobody would ever serve it.
      auto lost = std::move(queue_.back());
      queue_.pop_back();
      conns_.erase(lost->id);
      std::lock_guard cl(lost->mu);
      lost->closed = true;
      ::close(lost->fd);
    }
  }
}

void Server::Impl::WorkerLoop(std::list<std::thread>::iterator self) {
  tl_serving = this;
  std::unique_lock lock(mu_);
  for (;;) {
    while (queue_.empty()) {
      if (pool_stop_) {
        --threads_;
        return;
      }
      ++idle_workers_;
      bool woke = pool_cv_.wait_for(lock, kPoolThreadIdle, [&] { return !queue_.empty() || pool_stop_; });
      --idle_workers_;
      if (!woke && threads_ > min_threads_) {
        --threads_;
        finished_.push_back(self);
        return;
      }
    }
    std::shared_ptr<Conn> c = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      ServeConn(c);
    } catch (const std::exception& e) {
      Log(Sprintf("http: serving %s: %s", c->remote, e.what()));
      CloseConn(*c);
    } catch (...) {
      Log(Sprintf("http: serving %s: unknown exception", c->remote));
      CloseConn(*c);
    }
    c.reset();
    lock.lock();
  }
}

void Server::Impl::ServeConn(const std::shared_ptr<Conn>& cp) {
  Conn& c = *cp;
  const auto linger = std::max(opt_.thread_linger, std::chrono::milliseconds(1));
  for (;;) {
    if (c.beg == c.end) {
      c.phase.store(kIdle);
      if (closing_.load()) return CloseConn(c);
      auto wait = linger;
      if (opt_.idle_timeout.count() > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(opt_.idle_timeout -
                                                                          (Clock::now() - c.idle_since));
        if (left.count() <= 0) return CloseConn(c);
        wait = std::min(wait, left);
      }
      ssize_t r = ReadSome(c, static_cast<int>(std::max<int64_t>(wait.count(), 1)));
      if (r == -1) {
        if (opt_.idle_timeout.count() > 0 && Clock::now() - c.idle_since >= opt_.idle_timeout) return CloseConn(c);
        return Park(cp);
      }
      if (r <= 0) return CloseConn(c);
    }
    c.phase.store(kBusy);
    if (!ServeRequest(c)) return;
  }
}

void Server::Impl::Park(const std::shared_ptr<Conn>& cp) {
  Conn& c = *cp;
  std::unique_lock lock(mu_);
  bool armed = false;
  if (!closing_.load()) {
    std::lock_guard cl(c.mu);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = c.id;
    armed = ::epoll_ctl(epoll_fd_, c.in_epoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd, &ev) == 0;
    if (armed) c.in_epoll = true;
  }
  if (!armed) {
    lock.unlock();
    return CloseConn(c);
  }
  c.parked = true;
  c.park_deadline =
      opt_.idle_timeout.count() > 0 ? c.idle_since + opt_.idle_timeout : Clock::time_point::max();
  ++parked_count_;
  if (!any_parked_.exchange(true)) {
    lock.unlock();
    Wake();
  }
}

void Server::Impl::CloseConn(Conn& c) {
  {
    std::lock_guard lock(mu_);
    auto it = conns_.find(c.id);
    if (it != conns_.end() && it->second.get() == &c) conns_.erase(it);
    if (c.parked) {
      c.parked = false;
      if (--parked_count_ == 0) any_parked_ = false;
    }
  }
  {
    std::lock_guard lock(c.mu);
    if (!c.closed) {
      c.closed = true;
      ::close(c.fd);
    }
  }
  conns_cv_.notify_all();
}

// Closing a socket with unread input makes the kernel answer with a reset,
// which can destroy the answer just sent before the client reads it. So: stop
// sending, read what still comes for a moment, then close.
void Server::Impl::LingerClose(Conn& c) {
  ::shutdown(c.fd, SHUT_WR);
  auto deadline = Clock::now() + kLingerTime;
  size_t drained = 0;
  while (drained < kMaxLingerBytes) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    c.beg = c.end = 0;
    ssize_t r = ReadSome(c, static_cast<int>(left));
    if (r <= 0) break;
    drained += static_cast<size_t>(r);
  }
  CloseConn(c);
}

void Server::Impl::SendPlainError(Conn& c, int code, std::string_view text) {
  std::string msg = "HTTP/1.1 ";
  AppendDecimal(msg, static_cast<uint64_t>(code));
  msg += ' ';
  msg += StatusText(code);
  msg += "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ";
  AppendDecimal(msg, text.size());
  msg += "\r\nConnection: close\r\n\r\n";
  msg += text;
  SendAll(c, msg);
}

bool Server::Impl::ServeRequest(Conn& c) {
  Request& req = c.req;
  req.method.clear();
  req.target.clear();
  req.path.clear();
  req.raw_query.clear();
  req.header.Clear();
  req.trailer.Clear();
  req.host.clear();
  req.remote_addr = c.remote;
  req.content_length = 0;
  req.source_ = nullptr;

  // Stray line breaks between requests (after a POST body) are tolerated.
  while (c.beg < c.end && (c.buf[c.beg] == '\r' || c.buf[c.beg] == '\n')) ++c.beg;

  RequestParser p(req);
  p.header_limit(static_cast<std::uint32_t>(std::min<size_t>(opt_.max_header_bytes, UINT32_MAX)));
  p.body_limit(boost::none);
  const bool header_timeout = opt_.read_header_timeout.count() > 0;
  const auto header_deadline = header_timeout ? Clock::now() + opt_.read_header_timeout : Clock::time_point::max();
  for (;;) {
    error_code ec;
    size_t used = 0;
    if (c.beg < c.end) {
      used = p.put(boost::asio::const_buffer(c.buf.data() + c.beg, c.end - c.beg), ec);
    } else {
      ec = bhttp::error::need_more;
    }
    c.beg += used;
    if (!ec && p.is_header_done()) break;
    if (ec == bhttp::error::header_limit) {
      SendPlainError(c, 431, "431 Request Header Fields Too Large");
      LingerClose(c);
      return false;
    }
    if (ec == bhttp::error::bad_version && NewerMajorVersion(c.buf.data() + c.beg, c.end - c.beg)) {
      SendPlainError(c, 505, "505 HTTP Version Not Supported");
      LingerClose(c);
      return false;
    }
    if (ec && ec != bhttp::error::need_more) {
      SendPlainError(c, 400, "400 Bad Request");
      LingerClose(c);
      return false;
    }
    if (!ec) continue;
    int wait_ms = 0;
    if (header_timeout) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(header_deadline - Clock::now()).count();
      if (left <= 0) {
        CloseConn(c);
        return false;
      }
      wait_ms = static_cast<int>(left);
    }
    if (ReadSome(c, wait_ms) <= 0) {
      CloseConn(c);
      return false;
    }
  }

  const int version = p.version();
  if (version == 11) {
    req.proto = "HTTP/1.1";
  } else if (version == 10) {
    req.proto = "HTTP/1.0";
  } else {
    req.proto = Sprintf("HTTP/%d.%d", version / 10, version % 10);
  }
  auto reject = [&](int code, std::string_view text) {
    SendPlainError(c, code, text);
    LingerClose(c);
    return false;
  };
  if (!p.host_ok()) return reject(400, "400 Bad Request: too many Host headers");
  if (version >= 11 && !req.header.Has("Host")) return reject(400, "400 Bad Request: missing required Host header");
  if (!SplitTarget(req)) return reject(400, "400 Bad Request: malformed request target");
  if (p.chunked()) {
    req.content_length = -1;
  } else {
    auto cl = p.content_length();
    req.content_length = cl ? static_cast<int64_t>(*cl) : 0;
  }
  bool expect_continue = false;
  if (version >= 11) {
    std::string expect = req.header.Get("Expect");
    if (!expect.empty()) {
      if (!EqualFoldAscii(expect, "100-continue")) return reject(417, "417 Expectation Failed");
      expect_continue = !p.is_done();
    }
  }
  const bool keep_alive = p.keep_alive();

  ConnWriter w(*this, c, keep_alive, version < 11, req.method == "HEAD");
  ConnSource src(*this, c, p, expect_continue);
  src.writer = &w;
  w.source = &src;
  req.source_ = &src;
  try {
    opt_.handler(req, w);
  } catch (const std::exception& e) {
    Log(Sprintf("http: panic serving %s: %s", req.remote_addr, e.what()));
    w.FailHandler();
  } catch (...) {
    Log(Sprintf("http: panic serving %s: unknown exception", req.remote_addr));
    w.FailHandler();
  }
  req.source_ = nullptr;
  bool gone;
  {
    std::lock_guard lock(c.mu);
    gone = c.cancelled;
    c.watching = false;
    c.cancelled = false;
    c.stop = std::stop_source(std::nostopstate);
  }
  w.Finish();
  if (w.broken() || gone) {
    CloseConn(c);
    return false;
  }
  bool reuse = keep_alive && !w.close_after() && !closing_.load();
  if (!src.done()) {
    if (!reuse || src.MustClose()) {
      LingerClose(c);
      return false;
    }
    // Skip the rest of a small body to reach the next request.
    char scratch[16 * 1024];
    size_t skipped = 0;
    while (!src.done()) {
      auto n = src.ReadBody(scratch, sizeof scratch);
      if (!n || (skipped += *n) > kMaxDiscard) {
        LingerClose(c);
        return false;
      }
    }
  }
  if (!reuse) {
    CloseConn(c);
    return false;
  }
  c.idle_since = Clock::now();
  return true;
}

Result<void> Server::Impl::Shutdown(std::chrono::milliseconds deadline) {
  if (tl_serving == this) return Fail(Error("http: shutdown: called from a handler of the same server"));
  {
    std::lock_guard lock(state_mu_);
    if (shut_) return {};
    shut_ = true;
    closing_.store(true);
    if (!serving_) {
      if (listen_fd_ >= 0) ::close(listen_fd_);
      listen_fd_ = -1;
      return {};
    }
  }
  Wake();
  {
    std::unique_lock lock(state_mu_);
    state_cv_.wait(lock, [&] { return listener_closed_; });
  }
  const auto give_up = Clock::now() + deadline;

  // Idle connections go now; busy ones after the request they are serving.
  std::vector<std::shared_ptr<Conn>> parked;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, c] : conns_) {
      if (c->parked) {
        parked.push_back(c);
      } else if (c->phase.load() == kIdle) {
        std::lock_guard cl(c->mu);
        if (!c->closed) ::shutdown(c->fd, SHUT_RD);
      }
    }
  }
  for (auto& c : parked) CloseConn(*c);
  parked.clear();

  Result<void> result;
  std::unique_lock lock(mu_);
  if (!conns_cv_.wait_until(lock, give_up, [&] { return conns_.empty(); })) {
    std::vector<std::shared_ptr<Conn>> left;
    for (auto& [id, c] : conns_) left.push_back(c);
    lock.unlock();
    for (auto& c : left) {
      c->Cancel();
      std::lock_guard cl(c->mu);
      if (!c->closed) ::shutdown(c->fd, SHUT_RDWR);
    }
    result = Fail(Errorf("http: shutdown: deadline %v exceeded, closed %d active connections", deadline,
                         static_cast<int>(left.size())));
    left.clear();
    lock.lock();
    while (!conns_cv_.wait_for(lock, std::chrono::seconds(5), [&] { return conns_.empty(); })) {
      Log(Sprintf("http: shutdown: waiting for %d handlers that ignore cancellation", static_cast<int>(conns_.size())));
    }
  }
  pool_stop_ = true;
  pool_cv_.notify_all();
  std::list<std::thread> workers = std::move(workers_);
  workers_.clear();
  finished_.clear();
  lock.unlock();
  for (auto& t : workers) {
    if (t.joinable()) t.join();
  }
  {
    std::lock_guard sl(state_mu_);
    poller_stop_ = true;
  }
  Wake();
  poller_.join();
  return result;
}

Server::Server(ServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

Server::~Server() { (void)impl_->Shutdown(std::chrono::seconds(1)); }

Result<void> Server::Listen() { return impl_->Listen(); }
int Server::Port() const { return impl_->Port(); }
std::string Server::Addr() const { return impl_->Addr(); }
Result<void> Server::Serve() { return impl_->Serve(); }

Result<void> Server::Start() {
  auto r = impl_->Listen();
  if (!r) return r;
  return impl_->Serve();
}

Result<void> Server::Shutdown(std::chrono::milliseconds deadline) { return impl_->Shutdown(deadline); }
ServerStats Server::Stats() const { return impl_->Stats(); }

}  // namespace deck::platform::http
