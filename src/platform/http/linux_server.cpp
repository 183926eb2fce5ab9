// The server's socket side on Linux.
//
// A few event loops (epoll, edge-triggered) read requests and run handlers
// inline, so a quick answer costs one recv and one send and no thread
// handoff. Handlers that wait (ServerOptions::handlers_wait) run on fibers of
// their loop instead, which switch back to the loop at each socket wait and
// are resumed on the socket's event, so a loop's thread takes many requests
// from one epoll_wait instead of sleeping and waking once per wait.
// Handlers are still free to block: whenever a loop's thread sits in
// a handler or a socket wait for more than a millisecond or two, the monitor
// hands the loop to another pool thread. The stuck thread keeps serving its
// own connection until that has nothing more to do, hands it back to its loop
// and returns to the pool (the way Go's scheduler retakes a processor from a
// blocked system call). A loop also watches the sockets of connections whose
// handlers run elsewhere, so a client that hangs up cancels its request.
// Beast parses.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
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
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "base/fmt.h"
#include "platform/http/fiber.h"
#include "platform/http/server.h"
#include "platform/http/server_internal.h"

namespace deck::platform::http {

namespace {

namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;
using boost::beast::error_code;
using BeastView = boost::beast::string_view;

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
// Monitor ticks a loop on fibers may keep computing before its other
// connections move to another thread.
constexpr int kRunnableTicks = 4;
// How long a pool thread that answered a request waits on its connection for
// the next one before handing the connection back to its loop. A client that
// sends its requests back to back (an SDK in a tool loop, a benchmark) then
// costs one wake-up per request instead of three thread hand-offs.
constexpr int kNextRequestWaitMs = 2;
// Pool threads get their stack size set here rather than inherited from
// RLIMIT_STACK, so a small ulimit does not shrink the stack handlers run on.
constexpr size_t kThreadStackBytes = size_t{8} << 20;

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
  auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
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

// A joinable thread with an explicit stack size (std::thread cannot set one).
class PoolThread {
 public:
  PoolThread() = default;
  PoolThread(const PoolThread&) = delete;
  PoolThread& operator=(const PoolThread&) = delete;
  ~PoolThread() {
    if (joinable()) join();
  }

  // Throws std::system_error as std::thread does when no thread can start.
  void Start(std::function<void()> fn, size_t stack_bytes) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack_bytes);
    auto* owned = new std::function<void()>(std::move(fn));
    int rc = pthread_create(&id_, &attr, &PoolThread::Run, owned);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      delete owned;
      throw std::system_error(rc, std::generic_category(), "pthread_create");
    }
    started_ = true;
  }
  bool joinable() const { return started_; }
  void join() {
    pthread_join(id_, nullptr);
    started_ = false;
  }

 private:
  static void* Run(void* arg) {
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
    (*fn)();
    return nullptr;
  }
  pthread_t id_{};
  bool started_ = false;
};

struct Slot;
struct Fiber;

// What an epoll event of a loop points at, besides the listener and the
// wake-up: a connection, or a fiber waiting on a descriptor of its own.
struct Pollee {
  bool is_fiber = false;
};

struct Conn : Pollee {
  Slot* slot = nullptr;
  int fd = -1;
  std::list<std::unique_ptr<Conn>>::iterator self;

  // Touched only by the thread serving the connection: the loop's thread, or
  // whoever has `busy` set.
  std::vector<char> buf = std::vector<char>(kReadBufferSize);
  size_t beg = 0, end = 0;
  size_t scanned = 0;              // bytes after beg already searched for the end of the header
  bool drained = false;            // the last read emptied the socket
  Clock::time_point idle_since;    // last answer, or the accept
  Clock::time_point header_since;  // first byte of the request being read
  int last_errno = 0;
  std::string remote;
  Request req;
  Header resp_header;
  std::string out;
  std::string body;

  // Set while a thread serves the connection; its loop then only watches the
  // socket for a hang-up.
  std::atomic<bool> busy{false};
  std::atomic<bool> closed{false};
  // Taken over by its handler (a WebSocket): the server writes nothing more
  // and closes its descriptor after the handler.
  bool hijacked = false;
  // The fiber serving the connection while it waits on the connection's own
  // socket; the loop resumes it on the socket's next event.
  Fiber* waiter = nullptr;
  // The socket had an event while the connection was busy: its serving
  // thread reads again before handing it back, since the edge is spent.
  std::atomic<bool> stirred{false};

  // Guards closing the fd against other threads' use of it, and the running
  // request's cancellation.
  std::mutex mu;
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

// One event loop: an epoll instance and its connections. One thread runs it
// at a time; the monitor moves it to another thread when the current one is
// stuck.
struct Slot {
  int epfd = -1;
  int wakefd = -1;
  // The batch being worked through; a thread taking the loop over goes on
  // where the stuck one left.
  epoll_event events[64];
  int n = 0, next = 0;
  Clock::time_point now;  // when the batch arrived: the loop's clock for timeouts
  Clock::time_point next_scan;
  Clock::time_point accept_resume;
  bool accept_paused = false;
  // Nonzero while the loop's thread is inside a handler or a wait; the
  // monitor takes the loop over by swapping it back to zero.
  std::atomic<uint64_t> busy_token{0};
  uint64_t next_token = 0;
  std::atomic<bool> stop{false};
  std::atomic<bool> handback_pending{false};
  std::atomic<pid_t> runner{0};  // the thread running the loop

  std::mutex mu;  // the lists below
  std::list<std::unique_ptr<Conn>> conns;
  std::vector<Conn*> dead;      // closed; freed between batches
  std::vector<Conn*> handback;  // served elsewhere, returned to the loop

  // Touched only by the thread running the loop.
  std::vector<Fiber*> timed;        // fibers waiting with a time-out
  std::vector<Fiber*> idle_fibers;  // finished, their stacks kept for the next

  ~Slot();
};

// A handler's own stack, run by whichever thread runs its loop. It leaves the
// loop's thread at each socket wait (WaitReady) and comes back on the event.
struct Fiber : Pollee {
  Slot* slot = nullptr;
  Conn* conn = nullptr;
  Server::Impl* server = nullptr;
  fiber::Stack stack;
  void* sp = nullptr;  // saved while it is not running
  bool done = false;
  int depth = 0;  // its Waiting depth while away
  // The wait in progress.
  bool on_conn = false;  // the connection's own socket, already in the loop's epoll
  bool timed = false;
  Clock::time_point deadline;
  uint32_t revents = 0;
};

// A handler on a fiber uses no more stack than one on a pool thread.
constexpr size_t kFiberStackBytes = size_t{8} << 20;
// Finished fibers a loop keeps for reuse; more are unmapped.
constexpr size_t kIdleFibers = 64;

Slot::~Slot() {
  if (epfd >= 0) ::close(epfd);
  if (wakefd >= 0) ::close(wakefd);
  for (Fiber* f : idle_fibers) {
    fiber::FreeStack(f->stack);
    delete f;
  }
}

char kListenTag;
char kWakeTag;

}  // namespace

class Server::Impl {
 public:
  explicit Impl(ServerOptions opt) : opt_(std::move(opt)) {
    int cores = static_cast<int>(std::thread::hardware_concurrency());
    loops_ = opt_.io_threads > 0 ? opt_.io_threads : std::clamp(cores / 2, 1, 4);
    fibers_ = opt_.handlers_wait && fiber::Supported();
  }
  ~Impl() {
    if (listen_fd_ >= 0) ::close(listen_fd_);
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
    ServerStats st;
    {
      std::lock_guard lock(count_mu_);
      st.connections = conn_count_;
    }
    std::lock_guard lock(pool_mu_);
    st.threads = threads_;
    return st;
  }

  void Log(std::string_view msg) {
    if (opt_.error_log) {
      opt_.error_log(msg);
    } else {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(msg.size()), msg.data());
    }
  }
  bool closing() const { return closing_.load(); }
  int body_timeout_ms() const {
    auto ms = opt_.read_body_timeout.count();
    return ms > 0 ? static_cast<int>(std::min<int64_t>(ms, INT32_MAX)) : -1;
  }

  // Connection I/O for the body reader and the writer; both may block.
  // ReadSome: >0 bytes, 0 end of stream, -1 timed out, -2 error (c.last_errno).
  ssize_t ReadSome(Conn& c, int timeout_ms);
  bool SendAll(Conn& c, std::string_view a, std::string_view b = {}, std::string_view d = {});

  // Brackets code that may block, so the monitor can move the loop away.
  void EnterWait();
  void LeaveWait();

  // A socket wait of the fiber running on this thread (WaitReady).
  int FiberWait(Fiber& f, int fd, short events, int timeout_ms, short* revents);
  // The loop this thread runs goes to another thread (BlockingAhead).
  void HandOff(Slot& s);
  // Clears the loop's busy token, so the monitor cannot give the loop away;
  // false when it already has, and this thread goes on without the loop.
  bool KeepLoop(Slot& s);
  // Sets a fresh busy token: the monitor may move the loop if it stays.
  void MarkBusy(Slot& s);
  static void FiberMain(void* arg);

 private:
  enum class HeaderScan { kComplete, kNeedMore, kTooLarge };

  void RunSlot(Slot& s);
  void Accept(Slot& s);
  void OnReady(Conn& c, uint32_t events);
  void Watch(Conn& c);
  void WatchFor(Conn& c, uint32_t events);
  void ServeConn(Conn& c);
  bool ServeRequest(Conn& c);
  HeaderScan ScanHeader(Conn& c);
  ssize_t TryRead(Conn& c);
  bool AwaitNext(Conn& c);
  void Release(Conn& c);
  void CloseConn(Conn& c);
  void LingerClose(Conn& c);
  void SendPlainError(Conn& c, int code, std::string_view text);
  void Sweep(Slot& s);
  void NoteDeadline(Slot& s, const Conn& c);
  void TakeHandbacks(Slot& s);
  void FreeDead(Slot& s);
  void WakeSlot(Slot& s);
  Clock::time_point Now() const;

  // Serves the connection on a fiber of its loop.
  void RunInFiber(Conn& c);
  void ResumeFiber(Fiber& f);
  void ResumeExpired(Slot& s);
  int FiberTimeoutMs(const Slot& s) const;

  void MonitorLoop();
  void WakeMonitor();
  void Submit(Slot* s);
  // A connection whose request is ready, to be served by a pool thread.
  void SubmitConn(Conn* c);
  void Push(Slot* s, Conn* c);
  void WorkerLoop(std::list<PoolThread>::iterator self);

  const ServerOptions opt_;
  int loops_ = 1;
  // Handlers that wait run on fibers of their loop rather than pool threads.
  bool fibers_ = false;

  mutable std::mutex state_mu_;  // lifecycle
  int listen_fd_ = -1;
  int port_ = 0;
  bool serving_ = false;
  bool shut_ = false;
  std::atomic<bool> closing_{false};
  std::vector<std::unique_ptr<Slot>> slots_;

  std::mutex count_mu_;
  std::condition_variable count_cv_;
  int64_t conn_count_ = 0;

  std::mutex pool_mu_;
  std::condition_variable pool_cv_;
  // A loop to run, or a connection to serve off its loop.
  struct Task {
    Slot* slot = nullptr;
    Conn* conn = nullptr;
  };
  std::deque<Task> tasks_;
  int idle_workers_ = 0;
  int64_t threads_ = 0;
  bool pool_stop_ = false;
  std::list<PoolThread> workers_;
  std::vector<std::list<PoolThread>::iterator> finished_;

  std::mutex mon_mu_;
  std::condition_variable mon_cv_;
  bool mon_stop_ = false;
  std::atomic<bool> mon_sleeping_{false};
  std::thread monitor_;
};

namespace {

// What a pool thread is doing: which loop it runs, and how deep it is in
// code that may block.
struct ThreadState {
  Server::Impl* server = nullptr;
  Slot* slot = nullptr;
  int depth = 0;
  uint64_t token = 0;
  bool stolen = false;
  Fiber* fiber = nullptr;   // the fiber this thread is running
  void* home_sp = nullptr;  // where that fiber switches back to
};
thread_local ThreadState tl_state;

// A fiber can move to another thread at a wait (when the monitor hands its
// loop on), so code that may span a wait reaches the thread's state through a
// call the compiler cannot fold, never through an address it kept.
[[gnu::noinline, gnu::noipa]] ThreadState& Tl() { return tl_state; }

// poll for one descriptor, with what it is ready for in *revents.
int PollOne(int fd, short events, int timeout_ms, short* revents) {
  pollfd p{fd, events, 0};
  int rc = ::poll(&p, 1, timeout_ms);
  if (rc > 0 && revents != nullptr) *revents = p.revents;
  return rc;
}

class Waiting {
 public:
  explicit Waiting(Server::Impl& srv) : srv_(srv) { srv_.EnterWait(); }
  ~Waiting() { srv_.LeaveWait(); }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

 private:
  Server::Impl& srv_;
};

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
  bool BodyAllowed() const {
    return !((status_ >= 100 && status_ < 200) || status_ == 204 || status_ == 304);
  }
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
class ConnSource final : public detail::HijackableSource {
 public:
  ConnSource(Server::Impl& srv, Conn& c, RequestParser& p, bool expect_continue)
      : srv_(srv), c_(c), p_(p), expect_continue_(expect_continue), done_(p.is_done()) {}

  // RequestSource
  Result<size_t> ReadBody(char* buf, size_t n) override;
  bool Cancelled() override;
  std::stop_token StopToken() override;

  void BodyTooLarge() override { too_large_ = true; }
  // detail::HijackableSource
  Result<detail::HijackedConn> Hijack() override;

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
  if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_)
    return Fail(ErrContentLength);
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
  if (c_.hijacked) return;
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
    ssize_t r = srv_.ReadSome(c_, srv_.body_timeout_ms());
    if (r > 0) continue;
    if (r == -1) {
      // A stalled body: the answer still goes out, then the connection closes.
      error_ = Error("http: read body: i/o timeout");
      return Fail(*error_);
    }
    error_ = r == 0 ? Error("http: read body: unexpected EOF")
                    : Errorf("http: read body: %s", ErrnoText(c_.last_errno));
    c_.Cancel();
    return Fail(*error_);
  }
}

Result<detail::HijackedConn> ConnSource::Hijack() {
  if (c_.hijacked) return Fail(Error("http: connection already taken over"));
  if (writer != nullptr && writer->headers_sent()) return Fail(Error("http: hijack after the answer started"));
  if (!done_ && !p_.is_done()) return Fail(Error("http: hijack with an unread request body"));
  // Out of the loop's watch first: the descriptor number goes away after the
  // handler while the connection lives on in the duplicate.
  ::epoll_ctl(c_.slot->epfd, EPOLL_CTL_DEL, c_.fd, nullptr);
  int fd = ::fcntl(c_.fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("http: hijack: %s", ErrnoText(errno)));
  detail::HijackedConn h;
  h.fd = fd;
  h.buffered.assign(c_.buf.data() + c_.beg, c_.end - c_.beg);
  c_.beg = c_.end = 0;
  c_.hijacked = true;
  // The taker's reads and writes are its own: a fiber leaves its loop first.
  fiber::BlockingAhead();
  return h;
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
  }
  if (fire.stop_possible()) fire.request_stop();
  return token;
}

}  // namespace

void Server::Impl::EnterWait() {
  ThreadState& t = Tl();
  if (t.depth++ > 0 || t.slot == nullptr) return;
  MarkBusy(*t.slot);
}

void Server::Impl::MarkBusy(Slot& s) {
  ThreadState& t = Tl();
  t.token = ++s.next_token;
  s.busy_token.store(t.token);
  // Pairs with the monitor's check before it sleeps: one of us sees the other.
  if (mon_sleeping_.load()) WakeMonitor();
}

void Server::Impl::LeaveWait() {
  ThreadState& t = Tl();
  if (--t.depth > 0 || t.slot == nullptr) return;
  uint64_t token = t.token;
  if (!t.slot->busy_token.compare_exchange_strong(token, 0)) {
    // The loop went on without us: finish the connection at hand, then leave.
    t.slot = nullptr;
    t.stolen = true;
  }
}

Clock::time_point Server::Impl::Now() const { return Tl().slot != nullptr ? Tl().slot->now : Clock::now(); }

ssize_t Server::Impl::TryRead(Conn& c) {
  if (c.beg == c.end) {
    c.beg = c.end = 0;
    c.scanned = 0;
  }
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
  const size_t room = c.buf.size() - c.end;
  for (;;) {
    ssize_t n = ::recv(c.fd, c.buf.data() + c.end, room, 0);
    if (n > 0) {
      if (c.beg == c.end) c.header_since = Now();
      c.end += static_cast<size_t>(n);
      c.drained = static_cast<size_t>(n) < room;
      return n;
    }
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      c.drained = true;
      return -1;
    }
    c.last_errno = errno;
    return -2;
  }
}

ssize_t Server::Impl::ReadSome(Conn& c, int timeout_ms) {
  for (;;) {
    ssize_t r = TryRead(c);
    if (r != -1 || timeout_ms == 0) return r;
    int ready;
    {
      Waiting wait(*this);
      ready = fiber::WaitReady(c.fd, POLLIN, timeout_ms);
    }
    if (ready == 0) return -1;
    if (ready < 0 && errno != EINTR) {
      c.last_errno = errno;
      return -2;
    }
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
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        Waiting wait(*this);
        if (fiber::WaitReady(c.fd, POLLOUT, -1) < 0 && errno != EINTR) {
          c.last_errno = errno;
          return false;
        }
        continue;
      }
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
  std::vector<std::unique_ptr<Slot>> slots;
  for (int i = 0; i < loops_; ++i) {
    auto s = std::make_unique<Slot>();
    s->epfd = ::epoll_create1(EPOLL_CLOEXEC);
    if (s->epfd < 0) return Fail(Errorf("http: serve: epoll: %s", ErrnoText(errno)));
    s->wakefd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s->wakefd < 0) return Fail(Errorf("http: serve: eventfd: %s", ErrnoText(errno)));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &kWakeTag;
    ::epoll_ctl(s->epfd, EPOLL_CTL_ADD, s->wakefd, &ev);
    // Level-triggered, one waiting loop woken per connection.
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.ptr = &kListenTag;
    if (::epoll_ctl(s->epfd, EPOLL_CTL_ADD, listen_fd_, &ev) != 0) {
      return Fail(Errorf("http: serve: epoll_ctl: %s", ErrnoText(errno)));
    }
    s->now = Clock::now();
    slots.push_back(std::move(s));
  }
  slots_ = std::move(slots);
  try {
    monitor_ = std::thread([this] { MonitorLoop(); });
  } catch (const std::system_error& e) {
    return Fail(Errorf("http: serve: %s", e.what()));
  }
  serving_ = true;
  for (auto& s : slots_) Submit(s.get());
  return {};
}

void Server::Impl::Submit(Slot* s) { Push(s, nullptr); }

void Server::Impl::SubmitConn(Conn* c) { Push(nullptr, c); }

void Server::Impl::Push(Slot* s, Conn* c) {
  std::lock_guard lock(pool_mu_);
  if (pool_stop_) return;
  tasks_.push_back(Task{s, c});
  if (idle_workers_ >= static_cast<int>(tasks_.size())) {
    pool_cv_.notify_one();
    return;
  }
  for (auto it : finished_) {
    it->join();
    workers_.erase(it);
  }
  finished_.clear();
  // At the cap the task waits for a thread that comes free.
  if (opt_.max_threads > 0 && threads_ >= std::max(opt_.max_threads, loops_ + 1)) return;
  try {
    workers_.emplace_back();
    auto it = std::prev(workers_.end());
    it->Start([this, it] { WorkerLoop(it); }, kThreadStackBytes);
    ++threads_;
  } catch (const std::system_error& e) {
    workers_.pop_back();
    // The loop waits for the next thread that comes free.
    Log(Sprintf("http: cannot start a thread: %s", e.what()));
  }
}

void Server::Impl::WorkerLoop(std::list<PoolThread>::iterator self) {
  Tl().server = this;
  const int keep = loops_ + 2;
  std::unique_lock lock(pool_mu_);
  for (;;) {
    while (tasks_.empty()) {
      if (pool_stop_) {
        --threads_;
        return;
      }
      ++idle_workers_;
      bool woke = pool_cv_.wait_for(lock, kPoolThreadIdle, [&] { return !tasks_.empty() || pool_stop_; });
      --idle_workers_;
      if (!woke && threads_ > keep) {
        --threads_;
        finished_.push_back(self);
        return;
      }
    }
    const Task task = tasks_.front();
    tasks_.pop_front();
    lock.unlock();
    if (task.slot != nullptr) {
      RunSlot(*task.slot);
    } else {
      // Served here until it waits for its next request; Release then hands
      // it back to its loop.
      ServeConn(*task.conn);
    }
    lock.lock();
  }
}

void Server::Impl::WakeMonitor() {
  {
    std::lock_guard lock(mon_mu_);
    mon_sleeping_.store(false);
  }
  mon_cv_.notify_one();
}

// Whether the thread is running or waiting for a core rather than blocked.
static bool Runnable(pid_t tid) {
  if (tid <= 0) return false;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[256];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = 0;
  // "tid (name) S ...": the name may hold anything but ends at the last ')'.
  const char* close_paren = std::strrchr(buf, ')');
  return close_paren != nullptr && close_paren[1] == ' ' && close_paren[2] == 'R';
}

// Every millisecond: a loop whose thread has been in the same handler or wait
// since the last look is given to another thread. Sleeps while no loop is in
// a handler, so an idle server costs nothing.
void Server::Impl::MonitorLoop() {
  std::vector<uint64_t> seen(slots_.size(), 0);
  std::vector<int> runnable_ticks(slots_.size(), 0);
  int quiet = 0;
  std::unique_lock lock(mon_mu_);
  while (!mon_stop_) {
    if (quiet >= 200) {
      mon_sleeping_.store(true);
      bool any = false;
      for (auto& s : slots_) any = any || s->busy_token.load() != 0;
      if (!any) mon_cv_.wait(lock, [&] { return mon_stop_ || !mon_sleeping_.load(); });
      mon_sleeping_.store(false);
      quiet = 0;
      continue;
    }
    if (mon_cv_.wait_for(lock, std::chrono::milliseconds(1), [&] { return mon_stop_; })) break;
    bool any = false;
    for (size_t i = 0; i < slots_.size(); ++i) {
      Slot& s = *slots_[i];
      uint64_t token = s.busy_token.load();
      if (token != 0) {
        any = true;
        if (token == seen[i] && fibers_ && runnable_ticks[i] < kRunnableTicks && Runnable(s.runner.load())) {
          // Computing or waiting for a core, not blocked: another thread
          // would only compete with it for the same cores.
          ++runnable_ticks[i];
          continue;
        }
        if (token == seen[i] && s.busy_token.compare_exchange_strong(token, 0)) {
          seen[i] = 0;
          runnable_ticks[i] = 0;
          lock.unlock();
          Submit(&s);
          lock.lock();
          continue;
        }
      }
      if (token != seen[i]) runnable_ticks[i] = 0;
      seen[i] = token;
    }
    quiet = any ? 0 : quiet + 1;
  }
}

void Server::Impl::WakeSlot(Slot& s) {
  uint64_t one = 1;
  ssize_t n = ::write(s.wakefd, &one, sizeof one);
  (void)n;
}

void Server::Impl::RunSlot(Slot& s) {
  s.runner.store(static_cast<pid_t>(::gettid()));
  Tl().slot = &s;
  Tl().stolen = false;
  Tl().depth = 0;
  for (;;) {
    if (s.next >= s.n) {
      // Between batches no event of the last one refers to a closed connection.
      FreeDead(s);
      if (s.stop.load()) break;
      if (s.handback_pending.load()) TakeHandbacks(s);
      if (Tl().stolen) break;
      if (closing_.load() || s.now >= s.next_scan) Sweep(s);
      if (Tl().stolen) break;
      int timeout = -1;
      bool any_conns;
      {
        std::lock_guard lock(s.mu);
        any_conns = !s.conns.empty();
      }
      if (any_conns || s.accept_paused) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(s.next_scan - s.now).count();
        timeout = static_cast<int>(std::clamp<int64_t>(ms, 1, 1000));
      }
      if (closing_.load()) timeout = 50;
      if (!s.timed.empty()) {
        ResumeExpired(s);
        if (Tl().stolen) break;
        if (!s.timed.empty()) {
          int ms = FiberTimeoutMs(s);
          timeout = timeout < 0 ? ms : std::min(timeout, ms);
        }
      }
      int n = ::epoll_wait(s.epfd, s.events, static_cast<int>(std::size(s.events)), timeout);
      if (n < 0) {
        if (errno != EINTR) Log(Sprintf("http: epoll_wait: %s", ErrnoText(errno)));
        n = 0;
      }
      s.n = n;
      s.next = 0;
      s.now = Clock::now();
    }
    while (s.next < s.n) {
      epoll_event ev = s.events[s.next++];
      if (ev.data.ptr == &kListenTag) {
        Accept(s);
      } else if (ev.data.ptr == &kWakeTag) {
        uint64_t v;
        ssize_t r = ::read(s.wakefd, &v, sizeof v);
        (void)r;
      } else {
        auto* target = static_cast<Pollee*>(ev.data.ptr);
        if (target->is_fiber) {
          auto* f = static_cast<Fiber*>(target);
          f->revents = ev.events;
          ResumeFiber(*f);
        } else {
          OnReady(*static_cast<Conn*>(target), ev.events);
        }
      }
      if (Tl().stolen) break;
    }
    if (Tl().stolen) break;
  }
  Tl().slot = nullptr;
  Tl().stolen = false;
}

void Server::Impl::ResumeExpired(Slot& s) {
  const auto now = Clock::now();
  for (size_t i = 0; i < s.timed.size();) {
    Fiber* f = s.timed[i];
    if (f->deadline > now) {
      ++i;
      continue;
    }
    f->revents = 0;
    ResumeFiber(*f);  // takes it off the list
    if (Tl().stolen) return;
    i = 0;  // the list changed under the resumed fiber's feet
  }
}

int Server::Impl::FiberTimeoutMs(const Slot& s) const {
  auto first = Clock::time_point::max();
  for (const Fiber* f : s.timed) first = std::min(first, f->deadline);
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, 1000));
}

void Server::Impl::RunInFiber(Conn& c) {
  Slot& s = *c.slot;
  Fiber* f = nullptr;
  if (!s.idle_fibers.empty()) {
    f = s.idle_fibers.back();
    s.idle_fibers.pop_back();
  } else {
    auto fresh = std::make_unique<Fiber>();
    if (!fiber::NewStack(kFiberStackBytes, fresh->stack)) {
      // No memory for a stack: served the way handlers are without fibers.
      Log(Sprintf("http: cannot map a handler stack: %s", ErrnoText(errno)));
      WatchFor(c, EPOLLRDHUP);
      return SubmitConn(&c);
    }
    fresh->is_fiber = true;
    fresh->slot = &s;
    fresh->server = this;
    f = fresh.release();
  }
  f->conn = &c;
  f->done = false;
  f->depth = 0;
  f->sp = fiber::Prepare(f->stack, &Server::Impl::FiberMain, f);
  ResumeFiber(*f);
}

void Server::Impl::FiberMain(void* arg) {
  auto* f = static_cast<Fiber*>(arg);
  try {
    f->server->ServeConn(*f->conn);
  } catch (const std::exception& e) {
    f->server->Log(Sprintf("http: connection left its fiber with an exception: %s", e.what()));
    std::terminate();
  }
  f->done = true;
  void* unused = nullptr;
  fiber::Switch(&unused, Tl().home_sp);
  __builtin_trap();
}

// On the thread running the fiber's loop, outside any handler.
void Server::Impl::ResumeFiber(Fiber& f) {
  Slot& s = *f.slot;
  if (f.timed) {
    f.timed = false;
    s.timed.erase(std::find(s.timed.begin(), s.timed.end(), &f));
  }
  ThreadState& t = Tl();
  t.fiber = &f;
  t.depth = f.depth;
  if (t.depth > 0) MarkBusy(s);
  fiber::Switch(&t.home_sp, f.sp);
  // Back on this thread's own stack: the fiber waits again, or has finished.
  t.fiber = nullptr;
  t.depth = 0;
  if (!f.done) return;
  f.conn = nullptr;
  if (!t.stolen && s.idle_fibers.size() < kIdleFibers) {
    s.idle_fibers.push_back(&f);
    return;
  }
  // Finished after its loop went to another thread: the loop's lists are not ours.
  fiber::FreeStack(f.stack);
  delete &f;
}

int Server::Impl::FiberWait(Fiber& f, int fd, short events, int timeout_ms, short* revents) {
  if (timeout_ms == 0) return PollOne(fd, events, timeout_ms, revents);
  Slot& s = *f.slot;
  // Out of the monitor's reach first: it could otherwise give the loop to
  // another thread, which would resume this fiber on the wait's event before
  // it has switched away. Lost already, this thread carries on with the
  // connection at hand, waiting the plain way.
  if (!KeepLoop(s)) return PollOne(fd, events, timeout_ms, revents);
  uint32_t want = 0;
  if (events & POLLIN) want |= EPOLLIN;
  if (events & POLLOUT) want |= EPOLLOUT;
  if (events & POLLRDHUP) want |= EPOLLRDHUP;
  Conn* c = f.conn;
  f.on_conn = c != nullptr && fd == c->fd;
  if (f.on_conn) {
    // Already watched for input; output is added for the wait (the change
    // reports a socket that is ready now).
    if (want & EPOLLOUT) WatchFor(*c, EPOLLIN | EPOLLRDHUP | EPOLLOUT);
    c->waiter = &f;
  } else {
    // One-shot, so the event disarms it and a kept upstream connection is
    // re-armed next time with one call; its descriptor leaves the epoll set
    // when it is closed.
    epoll_event ev{};
    ev.events = want | EPOLLONESHOT;
    ev.data.ptr = static_cast<Pollee*>(&f);
    if (::epoll_ctl(s.epfd, EPOLL_CTL_MOD, fd, &ev) != 0 && ::epoll_ctl(s.epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
      // A descriptor epoll refuses: waited for on the thread, in the
      // monitor's sight again.
      if (Tl().depth > 0) MarkBusy(s);
      return PollOne(fd, events, timeout_ms, revents);
    }
  }
  f.depth = Tl().depth;
  if (timeout_ms > 0) {
    f.timed = true;
    f.deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    s.timed.push_back(&f);
  }
  f.revents = 0;
  fiber::Switch(&f.sp, Tl().home_sp);
  // Resumed by the loop, on whichever thread runs it now.
  if (f.on_conn) {
    c->waiter = nullptr;
    if (want & EPOLLOUT) WatchFor(*c, EPOLLIN | EPOLLRDHUP);
  } else if (f.revents == 0) {
    // Timed out still armed: off the set, before the event could come.
    ::epoll_ctl(s.epfd, EPOLL_CTL_DEL, fd, nullptr);
  }
  if (f.revents == 0) return 0;
  if (revents != nullptr) {
    short r = 0;
    if (f.revents & EPOLLIN) r |= POLLIN;
    if (f.revents & EPOLLOUT) r |= POLLOUT;
    if (f.revents & EPOLLRDHUP) r |= POLLRDHUP;
    if (f.revents & EPOLLHUP) r |= POLLHUP;
    if (f.revents & EPOLLERR) r |= POLLERR;
    *revents = r;
  }
  return 1;
}

void Server::Impl::Accept(Slot& s) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED || e == EPROTO || e == EPERM)
      return;
    if (closing_.load()) return;
    // Out of descriptors or memory: this loop stops accepting for a moment
    // rather than spin on the listener.
    Log(Sprintf("http: accept error: %s; retrying in 100ms", ErrnoText(e)));
    ::epoll_ctl(s.epfd, EPOLL_CTL_DEL, listen_fd_, nullptr);
    s.accept_paused = true;
    s.accept_resume = s.now + std::chrono::milliseconds(100);
    s.next_scan = std::min(s.next_scan, s.accept_resume);
    return;
  }
  if (closing_.load()) {
    ::close(fd);
    return;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto owned = std::make_unique<Conn>();
  Conn& c = *owned;
  c.slot = &s;
  c.fd = fd;
  c.remote = FormatSockaddr(ss);
  c.idle_since = s.now;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = static_cast<Pollee*>(&c);
  if (::epoll_ctl(s.epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    Log(Sprintf("http: epoll_ctl: %s", ErrnoText(errno)));
    ::close(fd);
    return;
  }
  {
    std::lock_guard lock(s.mu);
    s.conns.push_front(std::move(owned));
    c.self = s.conns.begin();
  }
  NoteDeadline(s, c);
  std::lock_guard lock(count_mu_);
  ++conn_count_;
}

void Server::Impl::OnReady(Conn& c, uint32_t events) {
  if (c.closed.load()) return;
  if (c.waiter != nullptr) {
    // Its fiber waits on the socket. Input that ends some other wait (for
    // room to write) is read after it.
    if (events & EPOLLIN) c.stirred.store(true);
    c.waiter->revents = events;
    return ResumeFiber(*c.waiter);
  }
  if (c.busy.load(std::memory_order_acquire)) {
    if (events & EPOLLIN) c.stirred.store(true);
    // Served by a thread of its own: only a hang-up matters here.
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) Watch(c);
    return;
  }
  c.busy.store(true, std::memory_order_relaxed);
  c.drained = false;
  ServeConn(c);
}

// Which of the socket's events the loop hears (edge-triggered; hang-ups and
// errors always).
void Server::Impl::WatchFor(Conn& c, uint32_t events) {
  epoll_event ev{};
  ev.events = events | EPOLLET;
  ev.data.ptr = static_cast<Pollee*>(&c);
  ::epoll_ctl(c.slot->epfd, EPOLL_CTL_MOD, c.fd, &ev);
}

// Looks before cancelling: a half-close after a pipelined request still has
// data to read.
void Server::Impl::Watch(Conn& c) {
  {
    std::lock_guard lock(c.mu);
    if (c.closed.load()) return;
    char b;
    ssize_t r = ::recv(c.fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r > 0 || (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) return;
  }
  c.Cancel();
}

Server::Impl::HeaderScan Server::Impl::ScanHeader(Conn& c) {
  // Stray line breaks between requests (after a POST body) are tolerated.
  while (c.beg < c.end && (c.buf[c.beg] == '\r' || c.buf[c.beg] == '\n')) {
    ++c.beg;
    c.scanned = 0;
  }
  std::string_view have(c.buf.data() + c.beg, c.end - c.beg);
  size_t from = c.scanned > 3 ? c.scanned - 3 : 0;
  if (have.find("\r\n\r\n", from) != std::string_view::npos) return HeaderScan::kComplete;
  c.scanned = have.size();
  return have.size() > opt_.max_header_bytes ? HeaderScan::kTooLarge : HeaderScan::kNeedMore;
}

// Serves requests while the connection has any, on the calling thread.
void Server::Impl::ServeConn(Conn& c) {
  for (;;) {
    if (closing_.load() && c.beg == c.end) return CloseConn(c);
    switch (ScanHeader(c)) {
      case HeaderScan::kComplete:
        if (opt_.handlers_wait && Tl().fiber == nullptr && Tl().slot == c.slot) {
          // On a fiber the loop goes on at each of the handler's waits.
          if (fibers_) return RunInFiber(c);
          // Without fibers the loop goes on at once; the connection stays
          // busy meanwhile, its socket watched for a hang-up only, so the
          // next request's bytes wake just the thread serving it.
          WatchFor(c, EPOLLRDHUP);
          return SubmitConn(&c);
        }
        if (!ServeRequest(c)) return;
        break;
      case HeaderScan::kTooLarge:
        SendPlainError(c, 431, "431 Request Header Fields Too Large");
        return LingerClose(c);
      case HeaderScan::kNeedMore: {
        // After a short read the socket is empty; more data raises a new event.
        if (c.drained && !c.stirred.exchange(false) && !AwaitNext(c)) return Release(c);
        ssize_t r = TryRead(c);
        if (r == -1 && !AwaitNext(c)) return Release(c);
        if (r == -1) break;
        if (r <= 0) return CloseConn(c);
        break;
      }
    }
  }
}

// Off its loop, between requests: a short wait on the socket itself. True
// when it became readable (or hung up) within the wait. Only before the first
// byte of a request, so a client that dribbles its head goes back to the loop
// and its header time-out.
bool Server::Impl::AwaitNext(Conn& c) {
  // A fiber that lost its loop to a stuck moment goes back to it at once.
  if (Tl().slot == c.slot || Tl().fiber != nullptr || c.beg != c.end || closing_.load()) return false;
  pollfd p{c.fd, POLLIN | POLLRDHUP, 0};
  for (;;) {
    int n = ::poll(&p, 1, kNextRequestWaitMs);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    c.drained = false;
    return true;
  }
}

// The connection waits for its next request in its loop again.
void Server::Impl::Release(Conn& c) {
  if (c.beg == c.end) c.idle_since = Now();
  if (Tl().slot == c.slot) {
    NoteDeadline(*c.slot, c);
    c.busy.store(false, std::memory_order_release);
    return;
  }
  // From another thread: the loop takes it back and reads again, since its
  // own events were ignored meanwhile.
  Slot& s = *c.slot;
  {
    std::lock_guard lock(s.mu);
    s.handback.push_back(&c);
    s.handback_pending.store(true);
  }
  WakeSlot(s);
}

void Server::Impl::TakeHandbacks(Slot& s) {
  for (;;) {
    Conn* c;
    {
      std::lock_guard lock(s.mu);
      if (s.handback.empty()) {
        s.handback_pending.store(false);
        return;
      }
      c = s.handback.back();
      s.handback.pop_back();
    }
    c->drained = false;
    WatchFor(*c, EPOLLIN | EPOLLRDHUP);
    ServeConn(*c);
    if (Tl().stolen) return;
  }
}

void Server::Impl::CloseConn(Conn& c) {
  {
    std::lock_guard lock(c.mu);
    if (c.closed.load()) return;
    c.closed.store(true);
    ::close(c.fd);
  }
  Slot& s = *c.slot;
  {
    std::lock_guard lock(s.mu);
    s.dead.push_back(&c);
  }
  if (Tl().slot != &s) WakeSlot(s);
  {
    std::lock_guard lock(count_mu_);
    --conn_count_;
  }
  count_cv_.notify_all();
}

void Server::Impl::FreeDead(Slot& s) {
  std::lock_guard lock(s.mu);
  for (Conn* c : s.dead) s.conns.erase(c->self);
  s.dead.clear();
}

// Brings the loop's next sweep forward to the connection's timeout.
void Server::Impl::NoteDeadline(Slot& s, const Conn& c) {
  if (c.beg < c.end) {
    if (opt_.read_header_timeout.count() > 0)
      s.next_scan = std::min(s.next_scan, c.header_since + opt_.read_header_timeout);
  } else if (opt_.idle_timeout.count() > 0) {
    s.next_scan = std::min(s.next_scan, c.idle_since + opt_.idle_timeout);
  }
}

// Timeouts of the connections waiting in the loop, and all of them once the
// server shuts down.
void Server::Impl::Sweep(Slot& s) {
  const auto now = s.now;
  auto next = now + std::chrono::seconds(1);
  if (s.accept_paused) {
    if (now >= s.accept_resume && !closing_.load()) {
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLEXCLUSIVE;
      ev.data.ptr = &kListenTag;
      ::epoll_ctl(s.epfd, EPOLL_CTL_ADD, listen_fd_, &ev);
      s.accept_paused = false;
    } else {
      next = std::min(next, s.accept_resume);
    }
  }
  const bool closing = closing_.load();
  // Only this thread changes the list; closing defers the unlinking.
  for (auto& owned : s.conns) {
    Conn& c = *owned;
    if (c.closed.load() || c.busy.load(std::memory_order_acquire)) continue;
    if (closing) {
      CloseConn(c);
      continue;
    }
    Clock::time_point deadline = Clock::time_point::max();
    if (c.beg < c.end) {
      if (opt_.read_header_timeout.count() > 0) deadline = c.header_since + opt_.read_header_timeout;
    } else if (opt_.idle_timeout.count() > 0) {
      deadline = c.idle_since + opt_.idle_timeout;
    }
    if (deadline <= now) {
      CloseConn(c);
    } else {
      next = std::min(next, deadline);
    }
  }
  s.next_scan = next;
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

// One request whose header is in the buffer; false once the connection is closed.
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
  c.scanned = 0;

  RequestParser p(req);
  p.header_limit(static_cast<std::uint32_t>(std::min<size_t>(opt_.max_header_bytes, UINT32_MAX)));
  p.body_limit(boost::none);
  error_code ec;
  c.beg += p.put(boost::asio::const_buffer(c.buf.data() + c.beg, c.end - c.beg), ec);
  auto reject = [&](int code, std::string_view text) {
    SendPlainError(c, code, text);
    LingerClose(c);
    return false;
  };
  if (ec == bhttp::error::header_limit) return reject(431, "431 Request Header Fields Too Large");
  if (ec == bhttp::error::bad_version && NewerMajorVersion(c.buf.data() + c.beg, c.end - c.beg)) {
    return reject(505, "505 HTTP Version Not Supported");
  }
  if (ec || !p.is_header_done()) return reject(400, "400 Bad Request");

  const int version = p.version();
  if (version == 11) {
    req.proto = "HTTP/1.1";
  } else if (version == 10) {
    req.proto = "HTTP/1.0";
  } else {
    req.proto = Sprintf("HTTP/%d.%d", version / 10, version % 10);
  }
  if (!p.host_ok()) return reject(400, "400 Bad Request: too many Host headers");
  if (version >= 11 && !req.header.Has("Host"))
    return reject(400, "400 Bad Request: missing required Host header");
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
  {
    Waiting wait(*this);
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
    w.Finish();
  }
  if (c.hijacked) {
    CloseConn(c);
    return false;
  }
  bool gone;
  {
    std::lock_guard lock(c.mu);
    gone = c.cancelled;
    c.cancelled = false;
    c.stop = std::stop_source(std::nostopstate);
  }
  if (w.broken() || gone) {
    CloseConn(c);
    return false;
  }
  const bool reuse = keep_alive && !w.close_after() && !closing_.load();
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
  c.idle_since = Now();
  return true;
}

Result<void> Server::Impl::Shutdown(std::chrono::milliseconds deadline) {
  if (Tl().server == this) return Fail(Error("http: shutdown: called from a handler of the same server"));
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
  // No more connections: out of every loop, then refused. The descriptor
  // stays open until the loops are gone so its number cannot be reused under
  // an accept in flight.
  for (auto& s : slots_) ::epoll_ctl(s->epfd, EPOLL_CTL_DEL, listen_fd_, nullptr);
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Loops close their idle connections; busy ones close after their answer.
  for (auto& s : slots_) WakeSlot(*s);

  Result<void> result;
  std::unique_lock lock(count_mu_);
  if (!count_cv_.wait_for(lock, deadline, [&] { return conn_count_ == 0; })) {
    lock.unlock();
    int forced = 0;
    for (auto& s : slots_) {
      std::lock_guard sl(s->mu);
      for (auto& owned : s->conns) {
        Conn& c = *owned;
        if (c.closed.load()) continue;
        ++forced;
        c.Cancel();
        std::lock_guard cl(c.mu);
        if (!c.closed.load()) ::shutdown(c.fd, SHUT_RDWR);
      }
    }
    result =
        Fail(Errorf("http: shutdown: deadline %v exceeded, closed %d active connections", deadline, forced));
    lock.lock();
    while (!count_cv_.wait_for(lock, std::chrono::seconds(5), [&] { return conn_count_ == 0; })) {
      Log(Sprintf("http: shutdown: waiting for %d handlers that ignore cancellation",
                  static_cast<int>(conn_count_)));
    }
  }
  lock.unlock();

  for (auto& s : slots_) {
    s->stop.store(true);
    WakeSlot(*s);
  }
  {
    std::lock_guard ml(mon_mu_);
    mon_stop_ = true;
  }
  mon_cv_.notify_all();
  monitor_.join();
  std::list<PoolThread> workers;
  {
    std::lock_guard pl(pool_mu_);
    pool_stop_ = true;
    workers = std::move(workers_);
    workers_.clear();
    finished_.clear();
  }
  pool_cv_.notify_all();
  for (auto& t : workers) {
    if (t.joinable()) t.join();
  }
  std::lock_guard sl(state_mu_);
  ::close(listen_fd_);
  listen_fd_ = -1;
  return result;
}

bool Server::Impl::KeepLoop(Slot& s) {
  ThreadState& t = Tl();
  if (t.depth == 0) return true;
  uint64_t token = t.token;
  if (s.busy_token.compare_exchange_strong(token, 0)) return true;
  t.slot = nullptr;
  t.stolen = true;
  return false;
}

void Server::Impl::HandOff(Slot& s) {
  // Lost to the monitor already, the loop is submitted.
  if (!KeepLoop(s)) return;
  ThreadState& t = Tl();
  t.slot = nullptr;
  t.stolen = true;
  Submit(&s);
}

namespace fiber {

void BlockingAhead() {
  ThreadState& t = Tl();
  if (t.fiber != nullptr && t.slot == t.fiber->slot) t.fiber->server->HandOff(*t.slot);
}

int WaitReady(int fd, short events, int timeout_ms, short* revents) {
  ThreadState& t = Tl();
  if (t.fiber != nullptr && t.slot == t.fiber->slot) {
    return t.fiber->server->FiberWait(*t.fiber, fd, events, timeout_ms, revents);
  }
  return PollOne(fd, events, timeout_ms, revents);
}

}  // namespace fiber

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
