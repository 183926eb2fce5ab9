// The built-in HTTP/1.1 client. It carries plain http:// requests to an address literal or
// localhost when no proxy is on the way: the gateway's local upstreams (a model server on this
// machine or the LAN) and every loopback exchange. One exchange is a send and a receive on a kept
// connection, where a libcurl transfer costs several polls, callbacks and a handle set up and torn
// down. Everything else (TLS, proxies, names to resolve) goes through libcurl.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <stop_token>
#include <unordered_map>
#include <vector>

#include "base/fmt.h"
#include "base/lockspin.h"
#include "base/strings.h"
#include "platform/http/client_internal.h"
#include "platform/http/fiber.h"

namespace deck::platform::http::internal {

using Clock = std::chrono::steady_clock;

namespace {

// A response head larger than this is refused.
constexpr size_t kMaxHead = 256 * 1024;
// Bytes asked of the socket at a time.
constexpr size_t kReadStep = 16 * 1024;
// Bodies sent in the same write as the head.
constexpr size_t kInlineBody = 16 * 1024;
// A redirect's own body is read (and its connection kept) up to this size.
constexpr size_t kDrainLimit = 64 * 1024;
// A kept connection idle longer than this is checked for a close before it is used.
constexpr auto kCheckAfterIdle = std::chrono::seconds(2);
// A connect waiting for its answer looks at the cancel flag this often.
constexpr int kConnectSliceMs = 50;

// Where a request goes, from an http:// URL the built-in client serves.
struct Target {
  std::string host;       // without brackets
  std::string port;       // digits
  std::string authority;  // the Host header's value
  std::string key;        // the connection pool's
  std::string path;       // origin-form request target
  std::string url;        // the URL as the response reports it
  bool loopback = false;
};

std::optional<Target> ParseTarget(std::string_view url) {
  if (url.size() < 7 || !EqualFoldASCII(url.substr(0, 7), "http://")) return std::nullopt;
  std::string_view rest = url.substr(7);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  Target t;
  std::string_view host, port;
  bool loopback = false;
  // inet_pton wants a terminated string; a host literal is short.
  char literal[INET6_ADDRSTRLEN + 1];
  auto terminated = [&](std::string_view h) -> const char* {
    if (h.size() >= sizeof literal) return nullptr;
    std::memcpy(literal, h.data(), h.size());
    literal[h.size()] = '\0';
    return literal;
  };
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
    in6_addr v6{};
    const char* h = terminated(host);
    if (h == nullptr || ::inet_pton(AF_INET6, h, &v6) != 1) return std::nullopt;
    loopback = IN6_IS_ADDR_LOOPBACK(&v6);
  } else {
    size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    in_addr v4{};
    if (EqualFoldASCII(host, "localhost")) {
      loopback = true;
    } else {
      const char* h = terminated(host);
      if (h == nullptr || ::inet_pton(AF_INET, h, &v4) != 1) return std::nullopt;
      loopback = (ntohl(v4.s_addr) >> 24) == 127;
    }
  }
  if (authority.back() == ':' || port.size() > 5) return std::nullopt;
  unsigned long p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    p = p * 10 + static_cast<unsigned long>(c - '0');
  }
  if (!port.empty() && (p == 0 || p > 65535)) return std::nullopt;
  size_t hash = tail.find('#');
  std::string_view fragment;  // never sent, but the reported URL keeps it as curl's does
  if (hash != std::string_view::npos) {
    fragment = tail.substr(hash);
    tail = tail.substr(0, hash);
  }
  for (char c : tail) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return std::nullopt;  // left to curl's own rules
  }
  t.host = std::string(host);
  t.port = port.empty() ? "80" : std::to_string(p);
  t.authority = std::string(authority);
  t.key.reserve(t.host.size() + 1 + t.port.size());
  t.key += t.host;
  t.key += '\n';
  t.key += t.port;
  if (tail.empty() || tail.front() == '?') t.path = "/";
  t.path += tail;
  t.url.reserve(7 + authority.size() + t.path.size() + fragment.size());
  t.url += "http://";
  t.url += authority;
  t.url += t.path;
  t.url += fragment;
  t.loopback = loopback;
  return t;
}

// The target of a Location header, resolved against the URL it came from.
std::string ResolveLocation(std::string_view base, std::string_view loc) {
  size_t scheme_end = loc.find(':');
  size_t first_sep = loc.find_first_of("/?#");
  if (scheme_end != std::string_view::npos && (first_sep == std::string_view::npos || scheme_end < first_sep) &&
      scheme_end > 0)
    return std::string(loc);  // absolute
  size_t b_scheme = base.find("://");
  std::string_view scheme = base.substr(0, b_scheme);
  if (loc.starts_with("//")) return std::string(scheme) + ":" + std::string(loc);
  size_t path_start = base.find_first_of("/?#", b_scheme + 3);
  std::string_view origin = base.substr(0, path_start);
  std::string_view path = path_start == std::string_view::npos ? std::string_view("/") : base.substr(path_start);
  size_t q = path.find_first_of("?#");
  std::string_view path_only = path.substr(0, q);
  if (loc.starts_with("/")) return std::string(origin) + std::string(loc);
  if (loc.starts_with("?")) return std::string(origin) + std::string(path_only) + std::string(loc);
  if (loc.starts_with("#") || loc.empty()) return std::string(origin) + std::string(path);
  // A relative path: beside the base's last segment, with dot segments removed.
  std::string merged = std::string(path_only.substr(0, path_only.rfind('/') + 1)) + std::string(loc);
  std::string suffix;
  size_t mq = merged.find_first_of("?#");
  if (mq != std::string::npos) {
    suffix = merged.substr(mq);
    merged.resize(mq);
  }
  std::vector<std::string_view> out;
  std::string_view sv = merged;
  size_t pos = 1;
  bool trailing = false;
  while (pos <= sv.size()) {
    size_t slash = sv.find('/', pos);
    std::string_view seg = sv.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    trailing = slash == std::string_view::npos && (seg == "." || seg == "..");
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
    } else if (seg != ".") {
      out.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  std::string resolved;
  for (auto seg : out) {
    resolved += '/';
    resolved += seg;
  }
  if (trailing || resolved.empty()) resolved += '/';
  return std::string(origin) + resolved + suffix;
}

struct Deadline {
  std::optional<Clock::time_point> at;
  Clock::time_point started;
  // Milliseconds poll may wait: -1 for no limit, 0 once passed.
  int PollMs() const {
    if (!at) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*at - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
  }
  bool Passed() const { return at && Clock::now() >= *at; }
  long long ElapsedMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  }
};

// Stops an exchange from another thread: the socket in use is shut down, which wakes its poll.
struct Canceler {
  std::mutex mu;
  int fd = -1;
  bool canceled = false;

  void Attach(int f) {
    std::lock_guard lock(mu);
    fd = f;
    if (canceled && fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  void Detach() {
    std::lock_guard lock(mu);
    fd = -1;
  }
  void Fire() {
    std::lock_guard lock(mu);
    canceled = true;
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  bool Canceled() {
    std::lock_guard lock(mu);
    return canceled;
  }
};

struct OnStop {
  std::shared_ptr<Canceler> c;
  void operator()() const noexcept { c->Fire(); }
};
using StopWatch = std::unique_ptr<std::stop_callback<OnStop>>;

struct Conn {
  int fd = -1;
  std::string key;
  Clock::time_point idle_since;
  ~Conn() {
    if (fd >= 0) ::close(fd);
  }
};

// The request as messages name it.
struct Names {
  std::string method;
  std::string url;  // redacted
};

Error Failure(const Names& n, std::string detail, const Error* kind = nullptr) {
  if (kind) return Errorf("http: %s %s: %w", n.method, n.url, Error(std::move(detail), *kind));
  return Errorf("http: %s %s: %s", n.method, n.url, detail);
}

Error Canceled(const Names& n) { return Errorf("http: %s %s: %w", n.method, n.url, ErrCanceled); }

Error TimedOut(const Names& n, const Deadline& d, size_t received) {
  return Failure(n, Sprintf("Operation timed out after %d milliseconds with %d bytes received", d.ElapsedMs(), received),
                 &ErrTimeout);
}

// Waits until the socket is ready for `events` (what it is ready for in `ready`); the deadline
// and the cancel flag end the wait.
Result<void> WaitFor(int fd, short events, const Deadline& d, Canceler& k, const Names& n, size_t received,
                     short* ready = nullptr) {
  for (;;) {
    if (k.Canceled()) return Fail(Canceled(n));
    short revents = 0;
    int rc = fiber::WaitReady(fd, events, d.PollMs(), &revents);
    if (rc < 0 && errno == EINTR) continue;
    if (k.Canceled()) return Fail(Canceled(n));
    if (rc > 0) {
      if (ready) *ready = revents;
      return {};
    }
    if (rc < 0) return Fail(Failure(n, Sprintf("poll: %s", std::strerror(errno)), &ErrConnReset));
    if (d.Passed()) return Fail(TimedOut(n, d, received));
  }
}

}  // namespace

class PlainPool {
 public:
  explicit PlainPool(const TransportOptions& o)
      : per_host_(std::max(0L, o.max_conns_per_host)),
        max_idle_(std::max(1L, o.max_idle_conns)),
        idle_timeout_(o.idle_conn_timeout),
        connect_timeout_(o.connect_timeout),
        user_agent_(o.user_agent) {}

  const std::string& user_agent() const { return user_agent_; }
  std::chrono::milliseconds connect_timeout() const { return connect_timeout_; }

  // A connection to the target: a kept one when there is one (reused set), else a new one,
  // within the per-host limit.
  Result<std::unique_ptr<Conn>> Acquire(const Target& t, const Deadline& d, std::chrono::milliseconds connect_timeout,
                                        const std::stop_token& stop, Canceler& k, const Names& n, bool fresh,
                                        bool& reused) {
    reused = false;
    std::vector<std::unique_ptr<Conn>> stale;
    {
      LockSpinning(mu_);
      std::unique_lock lock(mu_, std::adopt_lock);
      auto has_room = [&] {
        const Host& h = hosts_[t.key];  // looked up anew: a wait lets others erase it
        return per_host_ == 0 || h.busy < per_host_ || (!fresh && !h.idle.empty());
      };
      if (!has_room()) {
        ++waiters_;
        bool ok = d.at ? cv_.wait_until(lock, stop, *d.at, has_room) : cv_.wait(lock, stop, has_room);
        --waiters_;
        if (!ok) {
          if (stop.stop_requested()) return Fail(Canceled(n));
          return Fail(TimedOut(n, d, 0));
        }
      }
      Host& h = hosts_[t.key];
      const auto now = Clock::now();
      while (!fresh && !h.idle.empty()) {
        std::unique_ptr<Conn> c = std::move(h.idle.back());
        h.idle.pop_back();
        --idle_total_;
        // A connection used a moment ago is taken as it is: should the server have closed it
        // meanwhile, the request fails before any answer and goes again over a new one.
        const auto idle = now - c->idle_since;
        if (idle > idle_timeout_ || (idle > kCheckAfterIdle && !Alive(*c))) {
          stale.push_back(std::move(c));
          continue;
        }
        ++h.busy;
        reused = true;
        lock.unlock();
        stale.clear();
        return c;
      }
      ++h.busy;
    }
    stale.clear();
    auto c = Connect(t, d, connect_timeout, k, n);
    if (!c) Release(t.key, nullptr);
    return c;
  }

  // Hands a connection back: kept for the next request when `keep`, else closed. A null
  // connection only gives its place back.
  void Release(const std::string& key, std::unique_ptr<Conn> c, bool keep = false) {
    std::unique_ptr<Conn> drop;
    bool wake;
    {
      LockSpinning(mu_);
      std::lock_guard lock(mu_, std::adopt_lock);
      auto it = hosts_.find(key);
      if (it != hosts_.end()) {
        Host& h = it->second;
        if (h.busy > 0) --h.busy;
        if (c && keep && idle_total_ < max_idle_) {
          c->idle_since = Clock::now();
          h.idle.push_back(std::move(c));
          ++idle_total_;
        }
        if (h.busy == 0 && h.idle.empty()) hosts_.erase(it);
      }
      drop = std::move(c);
      wake = waiters_ > 0;
    }
    // Only a request over the per-host limit ever waits.
    if (wake) cv_.notify_all();
  }

 private:
  struct Host {
    std::vector<std::unique_ptr<Conn>> idle;  // most recently used last
    long busy = 0;
  };

  // A kept connection the server has not closed and has sent nothing on.
  static bool Alive(const Conn& c) {
    char b;
    ssize_t r = ::recv(c.fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  Result<std::unique_ptr<Conn>> Connect(const Target& t, const Deadline& d, std::chrono::milliseconds connect_timeout,
                                        Canceler& k, const Names& n) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = EqualFoldASCII(t.host, "localhost") ? 0 : AI_NUMERICHOST;
    addrinfo* res = nullptr;
    int gai = ::getaddrinfo(t.host.c_str(), t.port.c_str(), &hints, &res);
    if (gai != 0 || res == nullptr) {
      return Fail(Failure(n, Sprintf("Could not resolve host: %s", t.host), &ErrNameResolution));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(res, ::freeaddrinfo);
    Deadline cd = d;
    cd.at = Clock::now() + connect_timeout;
    if (connect_timeout.count() <= 0 || (d.at && *d.at < *cd.at)) cd.at = d.at;
    int last_err = ECONNREFUSED;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      auto c = std::make_unique<Conn>();
      c->key = t.key;
      c->fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (c->fd < 0) {
        last_err = errno;
        continue;
      }
      int one = 1;
      ::setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(c->fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      k.Attach(c->fd);
      int rc = ::connect(c->fd, ai->ai_addr, ai->ai_addrlen);
      if (rc != 0 && errno != EINPROGRESS) {
        last_err = errno;
        k.Detach();
        continue;
      }
      while (rc != 0) {
        if (k.Canceled()) {
          k.Detach();
          return Fail(Canceled(n));
        }
        int ms = cd.PollMs();
        if (ms < 0 || ms > kConnectSliceMs) ms = kConnectSliceMs;
        int prc = fiber::WaitReady(c->fd, POLLOUT, ms);
        if (prc < 0 && errno != EINTR) {
          last_err = errno;
          break;
        }
        if (prc > 0) {
          int err = 0;
          socklen_t len = sizeof err;
          ::getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len);
          if (err == 0) {
            rc = 0;
            break;
          }
          last_err = err;
          break;
        }
        if (cd.Passed()) {
          k.Detach();
          if (k.Canceled()) return Fail(Canceled(n));
          return Fail(Failure(n, Sprintf("Connection timed out after %d milliseconds", cd.ElapsedMs()), &ErrTimeout));
        }
      }
      if (rc != 0) {
        k.Detach();
        continue;
      }
      return c;
    }
    if (k.Canceled()) return Fail(Canceled(n));
    return Fail(Failure(n, Sprintf("Failed to connect to %s port %s after %d ms: %s", t.host, t.port, d.ElapsedMs(),
                                   std::strerror(last_err)),
                        &ErrConnRefused));
  }

  const long per_host_;
  const long max_idle_;
  const std::chrono::seconds idle_timeout_;
  const std::chrono::milliseconds connect_timeout_;
  const std::string user_agent_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::unordered_map<std::string, Host> hosts_;
  long idle_total_ = 0;
  int waiters_ = 0;
};

namespace {

// A connection in use, given back to its pool once (kept only when told so).
class Lease {
 public:
  Lease(std::shared_ptr<PlainPool> pool, std::unique_ptr<Conn> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)), key_(conn_->key) {}
  ~Lease() { Return(false); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  int fd() const { return conn_ ? conn_->fd : -1; }
  void Return(bool keep) {
    if (!pool_) return;
    pool_->Release(key_, std::move(conn_), keep);
    pool_.reset();
  }

 private:
  std::shared_ptr<PlainPool> pool_;
  std::unique_ptr<Conn> conn_;
  std::string key_;
};

// Where a read lands before its bytes are copied out at their size: on the reader's stack, as a
// buffer of a read's full size per request would cost an allocation and its clearing, and a
// thread's own buffer could be shared by two handlers' fibers that the thread runs in turn.
using ReadArea = char[kReadStep];

// Receives what the socket has (waiting for it): the count, 0 at the peer's close.
Result<size_t> Receive(int fd, char* buf, size_t len, const Deadline& d, Canceler& k, const Names& n, size_t received) {
  for (;;) {
    ssize_t r = ::recv(fd, buf, len, 0);
    if (r > 0) return static_cast<size_t>(r);
    if (r == 0) {
      if (k.Canceled()) return Fail(Canceled(n));
      return size_t{0};
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto w = WaitFor(fd, POLLIN, d, k, n, received); !w) return Fail(w.error());
      continue;
    }
    if (k.Canceled()) return Fail(Canceled(n));
    return Fail(Failure(n, Sprintf("Recv failure: %s", std::strerror(errno)), &ErrConnReset));
  }
}

// Sends the head and the body; `sent_any` tells whether a byte left.
Result<void> SendAll(int fd, std::string_view head, std::string_view body, const Deadline& d, Canceler& k,
                     const Names& n, bool& sent_any) {
  sent_any = false;
  while (!head.empty() || !body.empty()) {
    iovec iov[2];
    int cnt = 0;
    if (!head.empty()) iov[cnt++] = {const_cast<char*>(head.data()), head.size()};
    if (!body.empty()) iov[cnt++] = {const_cast<char*>(body.data()), body.size()};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(cnt);
    ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Something to read before the request is out is the server's answer (or its close):
        // sending stops there.
        short ready = 0;
        if (auto r = WaitFor(fd, POLLOUT | POLLIN, d, k, n, 0, &ready); !r) return r;
        if ((ready & POLLOUT) == 0 && (ready & (POLLIN | POLLHUP | POLLERR)) != 0)
          return Fail(Failure(n, "Send failure: the server answered before the request was sent", &ErrConnReset));
        continue;
      }
      if (k.Canceled()) return Fail(Canceled(n));
      return Fail(Failure(n, Sprintf("Send failure: %s", std::strerror(errno)), &ErrConnReset));
    }
    sent_any = sent_any || w > 0;
    auto done = static_cast<size_t>(w);
    size_t from_head = std::min(done, head.size());
    head.remove_prefix(from_head);
    body.remove_prefix(done - from_head);
  }
  return {};
}

enum class Framing { kNone, kLength, kChunked, kClose };

struct Head {
  int status = 0;
  std::string proto;
  std::string reason;
  Header header;
  Framing framing = Framing::kNone;
  size_t length = 0;
  bool keep_alive = false;
};

// Parses one response head (without its blank line). False when it is not one.
bool ParseHead(std::string_view text, Head& h, std::vector<Header::Field>& fields) {
  size_t eol = text.find('\n');
  std::string_view line = Trim(text.substr(0, eol));
  if (!line.starts_with("HTTP/1.")) return false;
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return false;
  h.proto = std::string(line.substr(0, sp));
  std::string_view rest = line.substr(sp + 1);
  size_t sp2 = rest.find(' ');
  std::string_view code = rest.substr(0, sp2);
  if (code.size() != 3) return false;
  h.status = 0;
  for (char c : code) {
    if (c < '0' || c > '9') return false;
    h.status = h.status * 10 + (c - '0');
  }
  h.reason = sp2 == std::string_view::npos ? "" : std::string(Trim(rest.substr(sp2 + 1)));
  fields.clear();
  while (eol != std::string_view::npos) {
    text = text.substr(eol + 1);
    eol = text.find('\n');
    std::string_view l = text.substr(0, eol);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.empty()) continue;
    if ((l.front() == ' ' || l.front() == '\t') && !fields.empty()) {
      auto& v = fields.back().second;  // obsolete line folding: the value continues
      v += ' ';
      v += Trim(l);
      continue;
    }
    size_t colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    fields.emplace_back(std::string(Trim(l.substr(0, colon))), std::string(Trim(l.substr(colon + 1))));
  }
  return true;
}

// Whether a comma-separated header value lists `token`.
bool ListsToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    if (EqualFoldASCII(Trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// How the body is delimited and whether the connection may carry another exchange.
Result<void> Frame(Head& h, const std::vector<Header::Field>& fields, bool head_request, const Names& n) {
  bool close = h.proto == "HTTP/1.0";
  bool chunked = false;
  bool has_length = false;
  size_t length = 0;
  for (const auto& [k, v] : fields) {
    if (EqualFoldASCII(k, "connection")) {
      if (ListsToken(v, "close")) close = true;
      if (h.proto == "HTTP/1.0" && ListsToken(v, "keep-alive")) close = false;
    } else if (EqualFoldASCII(k, "transfer-encoding")) {
      chunked = ListsToken(v, "chunked");
      if (!chunked) has_length = false;
    } else if (EqualFoldASCII(k, "content-length")) {
      std::string_view s = Trim(v);
      if (s.empty() || s.size() > 18) return Fail(Failure(n, "Invalid Content-Length: value"));
      size_t len = 0;
      for (char c : s) {
        if (c < '0' || c > '9') return Fail(Failure(n, "Invalid Content-Length: value"));
        len = len * 10 + static_cast<size_t>(c - '0');
      }
      if (has_length && length != len) return Fail(Failure(n, "Conflicting Content-Length values"));
      has_length = true;
      length = len;
    }
  }
  h.keep_alive = !close;
  if (head_request || h.status == 204 || h.status == 304 || (h.status >= 100 && h.status < 200)) {
    h.framing = Framing::kNone;
  } else if (chunked) {
    h.framing = Framing::kChunked;
  } else if (has_length) {
    h.framing = length == 0 ? Framing::kNone : Framing::kLength;
    h.length = length;
  } else {
    h.framing = Framing::kClose;
    h.keep_alive = false;
  }
  return {};
}

// The body of a response read from its connection as the caller asks for it; the connection
// goes back to the pool the moment the body's last byte is in.
class PlainBody final : public ResponseBody {
 public:
  PlainBody(std::unique_ptr<Lease> lease, std::shared_ptr<Canceler> cancel, StopWatch watch, Names names,
            Deadline deadline, Framing framing, size_t length, bool keep_alive, std::string pending)
      : lease_(std::move(lease)),
        cancel_(std::move(cancel)),
        watch_(std::move(watch)),
        names_(std::move(names)),
        deadline_(deadline),
        framing_(framing),
        left_(length),
        keep_alive_(keep_alive),
        buf_(std::move(pending)) {
    // Nothing more to come from the connection: it is free at once.
    if (framing_ == Framing::kNone) {
      eof_ = true;
      Release(keep_alive_ && buf_.empty());
    } else if (framing_ == Framing::kLength && buf_.size() >= left_) {
      Release(keep_alive_ && buf_.size() == left_);
    }
  }

  ~PlainBody() override { Close(); }

  Result<std::optional<std::string>> Next() override {
    if (closed_) return Fail(ErrBodyClosed);
    if (error_) return Fail(*error_);
    if (eof_) return std::optional<std::string>();
    auto r = Step();
    if (!r) {
      error_ = r.error();
      Release(false);
    }
    return r;
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    buf_.clear();
    Release(false);
  }

  // Bytes already in count as an answer at hand; else the socket is watched. The request's
  // own deadline, or a cancel, ends the wait with true: Next then reports it.
  bool Wait(Clock::time_point until) override {
    if (closed_ || error_ || eof_ || !lease_ || AtHand()) return true;
    for (;;) {
      if (cancel_->Canceled()) return true;
      const bool request_first = deadline_.at && *deadline_.at <= until;
      const Clock::time_point stop = request_first ? *deadline_.at : until;
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(stop - Clock::now()).count();
      if (ms <= 0) return request_first;
      int rc = fiber::WaitReady(lease_->fd(), POLLIN, static_cast<int>(std::min<long long>(ms, 1 << 30)));
      if (rc < 0 && errno == EINTR) continue;
      if (rc != 0) return true;  // readable, hung up or failed: Next tells which
    }
  }

  // Whether the buffered bytes give Next something without a receive: body bytes, or in a
  // chunked body a whole size line with data after it (or the end), not just framing.
  bool AtHand() const {
    if (pos_ >= buf_.size()) return false;
    if (framing_ != Framing::kChunked || chunk_left_ > 0) return true;
    size_t p = pos_;
    if (need_crlf_) {
      size_t e = buf_.find('\n', p);
      if (e == std::string::npos) return false;
      p = e + 1;
    }
    size_t e = buf_.find('\n', p);
    if (e == std::string::npos) return false;
    if (trailers_) return true;
    const std::string_view size = Trim(std::string_view(buf_).substr(p, e - p));
    if (size.find_first_not_of('0') == std::string_view::npos || size.starts_with("0;")) {
      return buf_.find('\n', e + 1) != std::string::npos;  // the last chunk: its trailer line too
    }
    return e + 1 < buf_.size();
  }

 private:
  Result<std::optional<std::string>> Step() {
    switch (framing_) {
      case Framing::kNone: return End(keep_alive_);
      case Framing::kLength: return StepLength();
      case Framing::kClose: return StepClose();
      case Framing::kChunked: return StepChunked();
    }
    return End(false);
  }

  std::optional<std::string> End(bool keep) {
    eof_ = true;
    Release(keep && pos_ >= buf_.size());
    return std::nullopt;
  }

  Result<std::optional<std::string>> StepLength() {
    if (left_ == 0) return End(keep_alive_);
    std::string out;
    if (pos_ < buf_.size()) {
      size_t take = std::min(left_, buf_.size() - pos_);
      out = buf_.substr(pos_, take);
      pos_ += take;
    } else {
      auto got = ReceiveChunk(std::min(left_, kReadStep));
      if (!got) return Fail(got.error());
      if (got->empty()) {
        return Fail(Failure(names_, Sprintf("transfer closed with %d bytes remaining to read", left_),
                            &ErrUnexpectedEOF));
      }
      out = std::move(*got);
    }
    left_ -= out.size();
    received_ += out.size();
    if (left_ == 0) Release(keep_alive_ && pos_ >= buf_.size());
    return std::optional<std::string>(std::move(out));
  }

  Result<std::optional<std::string>> StepClose() {
    if (pos_ < buf_.size()) {
      std::string out = buf_.substr(pos_);
      buf_.clear();
      pos_ = 0;
      received_ += out.size();
      return std::optional<std::string>(std::move(out));
    }
    auto got = ReceiveChunk(kReadStep);
    if (!got) return Fail(got.error());
    if (got->empty()) return End(false);
    received_ += got->size();
    return std::optional<std::string>(std::move(*got));
  }

  // Chunked: size line, data, CRLF, ... then a zero-size chunk and the trailers.
  Result<std::optional<std::string>> StepChunked() {
    for (;;) {
      if (chunk_left_ > 0) {
        if (pos_ >= buf_.size()) {
          if (auto f = Fill(); !f) return Fail(f.error());
        }
        size_t take = std::min(chunk_left_, buf_.size() - pos_);
        std::string out = buf_.substr(pos_, take);
        pos_ += take;
        chunk_left_ -= take;
        received_ += take;
        if (chunk_left_ == 0) need_crlf_ = true;
        return std::optional<std::string>(std::move(out));
      }
      auto line = Line();
      if (!line) return Fail(line.error());
      if (need_crlf_) {
        need_crlf_ = false;
        if (!line->empty()) return Fail(Malformed());
        continue;
      }
      if (trailers_) {
        if (line->empty()) return End(keep_alive_);
        continue;
      }
      std::string_view size = Trim(std::string_view(*line).substr(0, line->find(';')));
      if (size.empty() || size.size() > 15) return Fail(Malformed());
      size_t n = 0;
      for (char c : size) {
        int v = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (v < 0) return Fail(Malformed());
        n = n * 16 + static_cast<size_t>(v);
      }
      if (n == 0) {
        trailers_ = true;
        continue;
      }
      chunk_left_ = n;
    }
  }

  Error Malformed() const { return Failure(names_, "Malformed encoding found in chunked-encoding", &ErrConnReset); }

  // The next line of the buffer (CRLF taken off), receiving more as needed.
  Result<std::string> Line() {
    for (;;) {
      size_t eol = buf_.find('\n', pos_);
      if (eol != std::string::npos) {
        std::string line = buf_.substr(pos_, eol - pos_);
        pos_ = eol + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (buf_.size() - pos_ > 8192) return Fail(Malformed());
      if (auto f = Fill(); !f) return Fail(f.error());
    }
  }

  // More bytes into the buffer; the peer closing mid-body fails.
  Result<void> Fill() {
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    auto got = ReceiveChunk(kReadStep);
    if (!got) return Fail(got.error());
    if (got->empty())
      return Fail(Failure(names_, "transfer closed with outstanding read data remaining", &ErrUnexpectedEOF));
    buf_ += *got;
    return {};
  }

  Result<std::string> ReceiveChunk(size_t want) {
    if (!lease_) return Fail(Failure(names_, "connection closed", &ErrUnexpectedEOF));
    ReadArea area;
    auto n = Receive(lease_->fd(), area, std::min(want, kReadStep), deadline_, *cancel_, names_, received_);
    if (!n) return Fail(n.error());
    return std::string(area, *n);
  }

  // The connection goes back (or is closed). The cancel hook comes off first, so a stop
  // arriving now cannot touch a connection that is back in the pool.
  void Release(bool keep) {
    if (!lease_) return;
    watch_.reset();
    cancel_->Detach();
    if (cancel_->Canceled()) keep = false;
    lease_->Return(keep);
    lease_.reset();
  }

  std::unique_ptr<Lease> lease_;
  std::shared_ptr<Canceler> cancel_;
  StopWatch watch_;
  const Names names_;
  const Deadline deadline_;
  const Framing framing_;
  size_t left_;
  const bool keep_alive_;
  std::string buf_;
  size_t pos_ = 0;
  size_t chunk_left_ = 0;
  size_t received_ = 0;
  bool need_crlf_ = false;
  bool trailers_ = false;
  bool eof_ = false;
  bool closed_ = false;
  std::optional<Error> error_;
};

bool IsRedirect(int status) {
  return status == 300 || status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The request a redirect asks for, the way curl turns it: 303 (and 301/302 after a POST)
// becomes a GET without body; credentials stay with the host they were meant for.
ClientRequest Redirected(const ClientRequest& req, const Target& from, int status, const std::string& location) {
  ClientRequest next = req;
  next.url = ResolveLocation(from.url, location);
  const std::string method = req.method.empty() ? "GET" : req.method;
  if ((status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST")) {
    next.method = "GET";
    next.body.clear();
  }
  auto to = ParseTarget(next.url);
  if (!to || to->key != from.key) {
    next.header.Del("Authorization");
    next.header.Del("Cookie");
  }
  return next;
}

}  // namespace

std::shared_ptr<PlainPool> NewPlainPool(const TransportOptions& opts) { return std::make_shared<PlainPool>(opts); }

namespace {

// The target of a URL; a thread keeps its last one, as requests from one
// thread mostly go to one address.
std::shared_ptr<const Target> TargetOf(const std::string& url) {
  struct Last {
    std::string url;
    std::shared_ptr<const Target> target;
  };
  thread_local Last last;
  if (last.target != nullptr && last.url == url) return last.target;
  auto t = ParseTarget(url);
  if (!t) return nullptr;
  last.url = url;
  last.target = std::make_shared<const Target>(std::move(*t));
  return last.target;
}

// Where the built-in client takes the request, or null when it leaves it to curl.
std::shared_ptr<const Target> ServedTarget(const ClientRequest& req, const TransportOptions& opts) {
  if (!opts.builtin_http) return nullptr;
  if (req.url.size() < 7 || !EqualFoldASCII(std::string_view(req.url).substr(0, 7), "http://")) return nullptr;
  for (const auto& [k, v] : req.header.fields()) {
    if (EqualFoldASCII(k, "transfer-encoding")) return nullptr;
  }
  auto t = TargetOf(req.url);
  if (!t) return nullptr;
  if (req.proxy) return req.proxy->url.empty() ? t : nullptr;
  if (opts.proxy && !opts.proxy->url.empty()) {
    // The transport's own proxy never carries loopback requests.
    if (t->loopback) return t;
    for (const auto& b : opts.proxy->bypass) {
      if (Trim(b) == "*") return t;
    }
    return nullptr;
  }
  return t;
}

Result<std::unique_ptr<ClientResponse>> Exchange(const std::shared_ptr<PlainPool>& pool, const ClientRequest& req,
                                                 const Target* target, int hops, const NextHop& next) {
  Names names{req.method.empty() ? "GET" : req.method, Redacted(req.url)};
  if (!IsToken(names.method)) return Fail(Errorf("http: invalid method %q", names.method));
  Deadline deadline;
  deadline.started = Clock::now();
  if (req.timeout.count() > 0) deadline.at = deadline.started + req.timeout;

  // The head, built once.
  const std::string& m = names.method;
  const bool head_request = m == "HEAD";
  const bool sends_body = !head_request && !(m == "GET" && req.body.empty()) &&
                          (!req.body.empty() || m == "POST" || m == "PUT" || m == "PATCH");
  std::string head;
  head.reserve(256 + req.body.size() * (req.body.size() <= kInlineBody));
  head += m;
  head += ' ';
  head += target->path;
  head += " HTTP/1.1\r\n";
  bool has_host = false, has_ua = false, asks_close = false;
  for (const auto& [k, v] : req.header.fields()) {
    if (std::string problem = HeaderProblem(k, v); !problem.empty()) return Fail(Failure(names, problem));
    if (EqualFoldASCII(k, "content-length") && sends_body) continue;
    has_host |= EqualFoldASCII(k, "host");
    has_ua |= EqualFoldASCII(k, "user-agent");
    asks_close |= EqualFoldASCII(k, "connection") && ListsToken(v, "close");
    head += k;
    head += v.empty() ? ":\r\n" : ": ";
    if (!v.empty()) {
      head += v;
      head += "\r\n";
    }
  }
  if (!has_host) head += "Host: " + target->authority + "\r\n";
  if (!has_ua && !pool->user_agent().empty()) head += "User-Agent: " + pool->user_agent() + "\r\n";
  if (sends_body) head += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  head += "\r\n";
  std::string_view body = sends_body ? std::string_view(req.body) : std::string_view();
  if (!body.empty() && body.size() <= kInlineBody) {
    head += body;
    body = {};
  }

  auto cancel = std::make_shared<Canceler>();
  if (req.cancel.stop_requested()) return Fail(Canceled(names));
  StopWatch watch;
  if (req.cancel.stop_possible()) watch = std::make_unique<std::stop_callback<OnStop>>(req.cancel, OnStop{cancel});
  auto connect_timeout = req.connect_timeout.count() > 0 ? req.connect_timeout : pool->connect_timeout();

  // A kept connection the server closed meanwhile fails before any answer; the request then goes
  // once more over a new one, as curl does.
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    auto conn = pool->Acquire(*target, deadline, connect_timeout, req.cancel, *cancel, names, attempt > 0, reused);
    if (!conn) return Fail(conn.error());
    auto lease = std::make_unique<Lease>(pool, std::move(*conn));
    cancel->Attach(lease->fd());
    auto finish = [&] {
      watch.reset();
      cancel->Detach();
    };

    bool sent_any = false;
    // A server may answer before the body is in (a 413 for a body too large) and close: that
    // answer is still read and handed over, rather than the failed send.
    std::optional<Error> send_failed;
    if (auto s = SendAll(lease->fd(), head, body, deadline, *cancel, names, sent_any); !s) {
      if (cancel->Canceled() || !Is(s.error(), ErrConnReset)) {
        finish();
        return Fail(s.error());
      }
      send_failed = s.error();
    }

    // The head, past any interim 1xx answers.
    std::string buf;
    size_t start = 0;
    Head h;
    std::vector<Header::Field> fields;
    bool retry = false;
    std::optional<Error> failed;
    for (;;) {
      size_t end = buf.find("\r\n\r\n", start);
      size_t sep = 4;
      if (end == std::string::npos) {
        end = buf.find("\n\n", start);
        sep = 2;
      }
      if (end != std::string::npos) {
        if (!ParseHead(std::string_view(buf).substr(start, end - start), h, fields)) {
          failed = Failure(names, "Unsupported HTTP version in response");
          break;
        }
        start = end + sep;
        if (h.status >= 100 && h.status < 200 && h.status != 101) continue;
        break;
      }
      if (buf.size() - start > kMaxHead) {
        failed = Failure(names, "Too large response headers");
        break;
      }
      // The answer cannot be there the moment the request left: wait first, then read.
      if (buf.empty()) {
        if (auto w = WaitFor(lease->fd(), POLLIN, deadline, *cancel, names, 0); !w) {
          failed = w.error();
          break;
        }
      }
      ReadArea area;
      auto n = Receive(lease->fd(), area, kReadStep, deadline, *cancel, names, 0);
      if (n) buf.append(area, *n);
      if (!n) {
        if (reused && attempt == 0 && buf.empty() && !cancel->Canceled() && Is(n.error(), ErrConnReset)) retry = true;
        failed = n.error();
        break;
      }
      if (*n == 0) {
        if (reused && attempt == 0 && buf.empty()) retry = true;
        failed = buf.empty() ? Failure(names, "Empty reply from server", &ErrUnexpectedEOF)
                             : Failure(names, "Connection closed before the response head ended", &ErrUnexpectedEOF);
        break;
      }
    }
    if (retry) {
      cancel->Detach();
      continue;
    }
    if (failed) {
      finish();
      return Fail(send_failed ? *send_failed : *failed);
    }
    if (h.status == 101) {
      finish();
      return Fail(Failure(names, "Protocol switch not supported"));
    }
    if (auto f = Frame(h, fields, head_request, names); !f) {
      finish();
      return Fail(f.error());
    }
    if (asks_close || send_failed) h.keep_alive = false;
    for (auto& [k, v] : fields) h.header.AddOwned(std::move(k), std::move(v));
    buf.erase(0, start);

    if (req.follow_redirects && IsRedirect(h.status)) {
      std::string location = h.header.Get("Location");
      if (!location.empty()) {
        if (hops >= kMaxRedirects) {
          finish();
          return Fail(Failure(names, Sprintf("Maximum (%d) redirects followed", kMaxRedirects)));
        }
        // The redirect's own body is read so its connection can be kept, when it is small.
        bool small = h.framing == Framing::kNone || (h.framing == Framing::kLength && h.length <= kDrainLimit) ||
                     h.framing == Framing::kChunked;
        PlainBody rest(std::move(lease), cancel, nullptr, names, deadline, h.framing, h.length,
                       h.keep_alive && small, std::move(buf));
        watch.reset();
        if (small) {
          size_t drained = 0;
          for (;;) {
            auto chunk = rest.Next();
            if (!chunk || !chunk->has_value()) break;
            drained += (*chunk)->size();
            if (drained > kDrainLimit) break;
          }
        }
        rest.Close();
        return next(Redirected(req, *target, h.status, location), hops + 1);
      }
    }

    auto resp_body = std::make_unique<PlainBody>(std::move(lease), cancel, std::move(watch), names, deadline,
                                                 h.framing, h.length, h.keep_alive, std::move(buf));
    auto resp = std::make_unique<ClientResponse>(std::move(resp_body));
    resp->status = h.status;
    resp->reason = std::move(h.reason);
    resp->proto = std::move(h.proto);
    resp->header = std::move(h.header);
    resp->url = target->url;
    return resp;
  }
}

}  // namespace

std::optional<Result<std::unique_ptr<ClientResponse>>> PlainRoundTrip(const std::shared_ptr<PlainPool>& pool,
                                                                      const TransportOptions& opts,
                                                                      const ClientRequest& req, int hops,
                                                                      const NextHop& next) {
  auto target = ServedTarget(req, opts);
  if (!target) return std::nullopt;
  return Exchange(pool, req, target.get(), hops, next);
}

}  // namespace deck::platform::http::internal
