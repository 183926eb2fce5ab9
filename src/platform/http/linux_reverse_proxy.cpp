// The reverse proxy over plain sockets: one upstream exchange per request on
// a kept connection, the request body streamed as it is read, the answer
// relayed as it arrives, upgrades handed to a byte pump.
#include "platform/http/reverse_proxy.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/url.h"
#include "platform/http/server_internal.h"

namespace deck::platform::http {

using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kMaxHead = 1 << 20;
constexpr size_t kStep = 32 * 1024;
// A member's body up to this size is kept, so a kept connection the upstream
// closed meanwhile can be tried again with it.
constexpr size_t kReplayMax = 1 << 20;

bool ListsToken(std::string_view value, std::string_view token) {
  for (const auto& item : Split(value, ",")) {
    if (EqualFoldASCII(TrimSpace(item), token)) return true;
  }
  return false;
}

bool HeaderListsToken(const Header& h, std::string_view name, std::string_view token) {
  for (const auto& v : h.Values(name)) {
    if (ListsToken(v, token)) return true;
  }
  return false;
}

// The protocol a request asks to switch to, "" when it asks none.
std::string UpgradeType(const Header& h) {
  if (!HeaderListsToken(h, "Connection", "upgrade")) return "";
  return h.Get("Upgrade");
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Result<void> SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("write: %s", ErrnoText(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Reads from the upstream connection into a buffer the parser consumes from.
struct Reader {
  int fd = -1;
  std::string buf;
  size_t pos = 0;

  std::string_view avail() const { return std::string_view(buf).substr(pos); }
  void consume(size_t n) {
    pos += n;
    if (pos == buf.size()) {
      buf.clear();
      pos = 0;
    }
  }
  // More bytes; false at the end of the stream.
  Result<bool> fill() {
    if (pos > 0 && pos == buf.size()) {
      buf.clear();
      pos = 0;
    }
    char tmp[kStep];
    for (;;) {
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Errorf("read: %s", ErrnoText(errno)));
      }
      if (n == 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
      return true;
    }
  }
  Result<std::string> line(size_t limit) {
    for (;;) {
      auto a = avail();
      if (auto nl = a.find('\n'); nl != std::string_view::npos) {
        std::string out(a.substr(0, nl));
        if (!out.empty() && out.back() == '\r') out.pop_back();
        consume(nl + 1);
        return out;
      }
      if (a.size() > limit) return Fail(Error("line too long"));
      auto more = fill();
      if (!more) return Fail(more.error());
      if (!*more) return Fail(Error("unexpected EOF"));
    }
  }
};

struct Head {
  int status = 0;
  bool http10 = false;  // an HTTP/1.0 answer closes the connection unless it says keep-alive
  Header header;
};

Result<Head> ReadHead(Reader& r) {
  Head h;
  size_t total = 0;
  auto status = r.line(kMaxHead);
  if (!status) return Fail(status.error());
  // "HTTP/1.1 200 OK"
  auto parts = SplitN(*status, " ", 3);
  if (parts.size() < 2 || !parts[0].starts_with("HTTP/1.") || parts[1].size() != 3) {
    return Fail(Errorf("malformed status line %q", *status));
  }
  h.status = std::atoi(parts[1].c_str());
  h.http10 = parts[0] == "HTTP/1.0";
  if (h.status < 100) return Fail(Errorf("malformed status line %q", *status));
  for (;;) {
    auto l = r.line(kMaxHead);
    if (!l) return Fail(l.error());
    total += l->size();
    if (total > kMaxHead) return Fail(Error("answer head too large"));
    if (l->empty()) break;
    auto colon = l->find(':');
    if (colon == std::string::npos || colon == 0) continue;
    h.header.Add(std::string(TrimSpace(std::string_view(*l).substr(0, colon))),
                 std::string(TrimSpace(std::string_view(*l).substr(colon + 1))));
  }
  return h;
}

struct IdleConn {
  int fd;
  Clock::time_point since;
};

// Whether a kept connection is still good: nothing to read, not closed.
bool StillOpen(int fd) {
  pollfd p{fd, POLLIN, 0};
  int r = ::poll(&p, 1, 0);
  return r == 0;
}

}  // namespace

void RemoveHopByHop(Header& h) {
  for (const auto& v : h.Values("Connection")) {
    for (const auto& item : Split(v, ",")) {
      auto name = TrimSpace(item);
      if (!name.empty()) h.Del(name);
    }
  }
  for (const char* name : {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
                           "Te", "Trailer", "Transfer-Encoding", "Upgrade"}) {
    h.Del(name);
  }
}

class ReverseProxy::Impl {
 public:
  explicit Impl(ReverseProxyOptions o) : opt(std::move(o)) {
    reaper = std::jthread([this](std::stop_token st) { reap(st); });
  }
  ~Impl() {
    reaper.request_stop();
    cv.notify_all();
    reaper.join();
    std::lock_guard lock(mu);
    for (auto& [k, list] : idle) {
      for (auto& c : list) ::close(c.fd);
    }
  }

  ReverseProxyOptions opt;
  mutable std::mutex mu;
  std::condition_variable_any cv;
  std::map<std::string, std::deque<IdleConn>> idle;
  size_t idleTotal = 0;
  std::jthread reaper;

  void reap(std::stop_token st) {
    std::unique_lock lock(mu);
    while (!st.stop_requested()) {
      cv.wait_for(lock, st, std::chrono::seconds(1), [] { return false; });
      const auto now = Clock::now();
      for (auto it = idle.begin(); it != idle.end();) {
        auto& list = it->second;
        while (!list.empty() && now - list.front().since >= opt.idle_conn_timeout) {
          ::close(list.front().fd);
          list.pop_front();
          --idleTotal;
        }
        it = list.empty() ? idle.erase(it) : std::next(it);
      }
    }
  }

  // A kept connection to the host, newest first, or -1.
  int takeIdle(const std::string& key) {
    std::lock_guard lock(mu);
    auto it = idle.find(key);
    while (it != idle.end() && !it->second.empty()) {
      IdleConn c = it->second.back();
      it->second.pop_back();
      --idleTotal;
      if (Clock::now() - c.since < opt.idle_conn_timeout && StillOpen(c.fd)) return c.fd;
      ::close(c.fd);
    }
    return -1;
  }

  void putIdle(const std::string& key, int fd) {
    std::lock_guard lock(mu);
    auto& list = idle[key];
    if (idleTotal >= opt.max_idle_conns || list.size() >= opt.max_idle_conns_per_host) {
      ::close(fd);
      return;
    }
    list.push_back({fd, Clock::now()});
    ++idleTotal;
  }

  Result<int> dial(const std::string& authority, std::stop_token stop) {
    auto hp = SplitHostPort(authority);
    std::string host = hp ? hp->first : authority;
    std::string port = hp ? hp->second : "80";
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
      return Fail(Errorf("dial tcp %s: %s", authority, std::string(::gai_strerror(rc))));
    }
    std::string lastErr = "no address";
    const auto deadline = Clock::now() + opt.dial_timeout;
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
      if (fd < 0) {
        lastErr = ErrnoText(errno);
        continue;
      }
      int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
      if (rc < 0 && errno == EINPROGRESS) {
        for (;;) {
          if (stop.stop_requested()) {
            ::close(fd);
            ::freeaddrinfo(res);
            return Fail(Errorf("dial tcp %s: canceled", authority));
          }
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
          if (left <= 0) {
            errno = ETIMEDOUT;
            break;
          }
          pollfd p{fd, POLLOUT, 0};
          int pr = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 50)));
          if (pr > 0) {
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            errno = err;
            rc = err == 0 ? 0 : -1;
            break;
          }
        }
      }
      if (rc == 0) {
        ::freeaddrinfo(res);
        int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
        int secs = static_cast<int>(opt.keep_alive.count());
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
        return fd;
      }
      lastErr = ErrnoText(errno);
      ::close(fd);
    }
    ::freeaddrinfo(res);
    return Fail(Errorf("dial tcp %s: %s", authority, lastErr));
  }

  void serve(Request& in, ResponseWriter& w, BodyReader body, const std::any& call);
  void pump(Request& in, int member, int upstream, const std::string& toMember, const std::string& toUpstream);
};

namespace {

// Turns a cancellation into a shut socket so a blocked read or write ends.
// Disarmed before the descriptor is closed or kept, so a late cancellation
// never reaches a number the system has handed out again.
class Interrupt {
 public:
  void arm(std::stop_token st, int fd) {
    fd_ = fd;
    cb_.emplace(std::move(st), [this] {
      fired_.store(true);
      ::shutdown(fd_, SHUT_RDWR);
    });
  }
  void disarm() { cb_.reset(); }
  bool fired() const { return fired_.load(); }

 private:
  int fd_ = -1;
  std::atomic<bool> fired_{false};
  std::optional<std::stop_callback<std::function<void()>>> cb_;
};

// Thrown to drop the member's connection once an answer has begun.
struct AbortAnswer : std::exception {
  const char* what() const noexcept override { return "reverse proxy: answer cut off upstream"; }
};

}  // namespace

void ReverseProxy::Impl::serve(Request& in, ResponseWriter& w, BodyReader body, const std::any& call) {
  ProxyRequest out;
  out.method = in.method;
  out.path = in.path;
  out.raw_query = in.raw_query;
  out.header = in.header;
  const std::string upgrade = UpgradeType(in.header);
  RemoveHopByHop(out.header);
  if (opt.rewrite) opt.rewrite(in, out, call);
  if (!upgrade.empty()) {
    out.header.Set("Connection", "Upgrade");
    out.header.Set("Upgrade", upgrade);
  }
  auto fail = [&](const Error& err) {
    if (opt.error_handler) return opt.error_handler(in, w, err, call);
    w.WriteHeader(502);
  };
  if (!body) body = [&in](char* b, size_t n) { return in.Read(b, n); };

  const bool hasBody = in.content_length != 0;
  const bool chunked = in.content_length < 0;
  std::string head = out.method + " " + (out.path.empty() ? "/" : out.path);
  if (!out.raw_query.empty()) head += "?" + out.raw_query;
  head += " HTTP/1.1\r\nHost: " + out.host + "\r\n";
  out.header.Del("Host");
  out.header.Del("Content-Length");
  for (const auto& [k, v] : out.header.fields()) head += k + ": " + v + "\r\n";
  if (hasBody && chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (hasBody || out.method == "POST" || out.method == "PUT" || out.method == "PATCH") {
    head += "Content-Length: " + std::to_string(std::max<int64_t>(in.content_length, 0)) + "\r\n";
  }
  head += "\r\n";
  const bool expectContinue = hasBody && HeaderListsToken(out.header, "Expect", "100-continue");

  // A kept connection may have been closed by the upstream meanwhile; the
  // exchange is tried afresh while nothing of the member's body was used, or
  // while all of it was small enough to keep and send again.
  int fd = -1;
  Interrupt stop;
  auto drop = [&] {
    stop.disarm();
    CloseFd(fd);
  };
  bool reused = false;
  bool bodyStarted = false;
  std::string kept;        // the member's body as read, while it stays small
  bool keptWhole = false;  // kept holds all of it
  bool keptOver = false;
  std::optional<Result<Head>> answer;
  Reader rd;
  for (int attempt = 0; attempt < 2; ++attempt) {
    fd = takeIdle(out.host);
    reused = fd >= 0;
    if (!reused) {
      auto d = dial(out.host, in.StopToken());
      if (!d) return fail(d.error());
      fd = *d;
    }
    rd = Reader{};
    rd.fd = fd;
    stop.arm(in.StopToken(), fd);
    auto sent = SendAll(fd, head);
    bool skipBody = false;
    if (sent && expectContinue) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(opt.expect_continue_timeout.count())) > 0) {
        auto h = ReadHead(rd);
        if (h && h->status == 100) {
        } else {
          skipBody = true;
          answer = std::move(h);
        }
      }
    }
    if (sent && hasBody && !skipBody && keptWhole) {
      if (chunked) {
        char size[24];
        std::snprintf(size, sizeof size, "%zx\r\n", kept.size());
        if (!kept.empty()) {
          sent = SendAll(fd, size);
          if (sent) sent = SendAll(fd, kept);
          if (sent) sent = SendAll(fd, "\r\n");
        }
        if (sent) sent = SendAll(fd, "0\r\n\r\n");
      } else {
        sent = SendAll(fd, kept);
      }
    } else if (sent && hasBody && !skipBody) {
      char buf[kStep];
      for (;;) {
        auto n = body(buf, sizeof buf);
        bodyStarted = true;
        if (!n) {
          drop();
          return fail(n.error());
        }
        if (*n == 0) {
          keptWhole = !keptOver;
          break;
        }
        std::string_view chunk(buf, *n);
        if (!keptOver && kept.size() + chunk.size() <= kReplayMax) {
          kept.append(chunk);
        } else if (!keptOver) {
          keptOver = true;
          std::string().swap(kept);
        }
        if (chunked) {
          char size[24];
          std::snprintf(size, sizeof size, "%zx\r\n", *n);
          sent = SendAll(fd, size);
          if (sent) sent = SendAll(fd, chunk);
          if (sent) sent = SendAll(fd, "\r\n");
        } else {
          sent = SendAll(fd, chunk);
        }
        if (!sent) break;
      }
      if (sent && chunked) sent = SendAll(fd, "0\r\n\r\n");
    }
    if (sent && !answer) {
      for (;;) {
        answer = ReadHead(rd);
        // Informational answers other than a switch are not relayed.
        if (*answer && (*answer)->status >= 100 && (*answer)->status < 200 && (*answer)->status != 101) continue;
        break;
      }
    }
    if (!sent) answer = Result<Head>(Fail(sent.error()));
    if (stop.fired()) {
      drop();
      return fail(Error("canceled"));
    }
    if (*answer) break;
    drop();
    if (!reused || (bodyStarted && !keptWhole) || attempt == 1) return fail(answer->error());
    answer.reset();
  }
  Head h = std::move(**answer);
  const bool closeAfter = HeaderListsToken(h.header, "Connection", "close") ||
                          (h.http10 && !HeaderListsToken(h.header, "Connection", "keep-alive"));

  if (h.status == 101) {
    if (upgrade.empty() || !EqualFoldASCII(UpgradeType(h.header), upgrade)) {
      drop();
      return fail(Error("upstream switched protocols unasked"));
    }
    auto* source = dynamic_cast<detail::HijackableSource*>(in.source_);
    if (source == nullptr) {
      drop();
      return fail(Error("the member's connection cannot be taken over"));
    }
    ProxyAnswer a{101, h.header};
    RemoveHopByHop(a.header);
    if (opt.modify_response) opt.modify_response(a);
    std::string reply = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: " + UpgradeType(h.header) + "\r\n";
    for (const auto& [k, v] : w.header().fields()) reply += k + ": " + v + "\r\n";
    for (const auto& [k, v] : a.header.fields()) {
      if (!w.header().Has(k)) reply += k + ": " + v + "\r\n";
    }

    reply += "\r\n";
    auto taken = source->Hijack();
    if (!taken) {
      drop();
      return fail(taken.error());
    }
    reply.append(rd.avail());
    stop.disarm();
    pump(in, taken->fd, fd, reply, taken->buffered);
    return;
  }

  ProxyAnswer a{h.status, h.header};
  // The body's framing before the fields that told it go.
  const bool upChunked = HeaderListsToken(h.header, "Transfer-Encoding", "chunked");
  int64_t length = -1;
  if (!upChunked) {
    if (auto cl = h.header.Get("Content-Length"); !cl.empty()) {
      char* end = nullptr;
      long long v = std::strtoll(cl.c_str(), &end, 10);
      if (end != nullptr && *end == '\0' && v >= 0) length = v;
    }
  }
  const bool noBody = in.method == "HEAD" || h.status == 204 || h.status == 304;
  RemoveHopByHop(a.header);
  if (opt.modify_response) opt.modify_response(a);
  // The handler's own fields stand; the upstream's join the rest.
  Header mine = w.header();
  for (const auto& [k, v] : a.header.fields()) {
    if (!mine.Has(k)) w.header().Add(k, v);
  }
  if (upChunked) w.header().Del("Content-Length");
  w.WriteHeader(a.status);

  bool reusable = !closeAfter;
  auto relay = [&](std::string_view data) {
    if (data.empty()) return true;
    if (!w.Write(data) || !w.Flush()) return false;
    return true;
  };
  bool ok = true;
  if (noBody) {
  } else if (upChunked) {
    for (;;) {
      auto sizeLine = rd.line(4096);
      if (!sizeLine) {
        ok = false;
        break;
      }
      size_t size = std::strtoull(sizeLine->c_str(), nullptr, 16);
      if (size == 0) {
        // Trailer fields, up to the blank line: not relayed.
        for (;;) {
          auto t = rd.line(kMaxHead);
          if (!t) {
            ok = false;
            break;
          }
          if (t->empty()) break;
        }
        break;
      }
      while (size > 0 && ok) {
        if (rd.avail().empty()) {
          auto more = rd.fill();
          if (!more || !*more) {
            ok = false;
            break;
          }
        }
        auto take = rd.avail().substr(0, size);
        if (!relay(take)) {
          drop();
          return;  // the member went away
        }
        size -= take.size();
        rd.consume(take.size());
      }
      if (!ok) break;
      auto crlf = rd.line(16);
      if (!crlf || !crlf->empty()) {
        ok = false;
        break;
      }
    }
  } else if (length >= 0) {
    int64_t left = length;
    while (left > 0) {
      if (rd.avail().empty()) {
        auto more = rd.fill();
        if (!more || !*more) {
          ok = false;
          break;
        }
      }
      auto take = rd.avail().substr(0, static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(rd.avail().size()))));
      if (!relay(take)) {
        drop();
        return;
      }
      left -= static_cast<int64_t>(take.size());
      rd.consume(take.size());
    }
  } else {
    // Until the upstream closes.
    reusable = false;
    for (;;) {
      if (!relay(rd.avail())) {
        drop();
        return;
      }
      rd.consume(rd.avail().size());
      auto more = rd.fill();
      if (!more) {
        ok = false;
        break;
      }
      if (!*more) break;
    }
  }
  if (!ok || stop.fired()) {
    drop();
    throw AbortAnswer();
  }
  if (reusable && rd.avail().empty()) {
    stop.disarm();
    putIdle(out.host, fd);
  } else {
    drop();
  }
}

void ReverseProxy::Impl::pump(Request& in, int member, int upstream, const std::string& toMember,
                              const std::string& toUpstream) {
  std::stop_callback cancel(in.StopToken(), [member, upstream] {
    ::shutdown(member, SHUT_RDWR);
    ::shutdown(upstream, SHUT_RDWR);
  });
  // A side that finished sending has its direction half-closed; the pump
  // ends when both directions are done or either side breaks.
  bool ok = SendAll(member, toMember) && SendAll(upstream, toUpstream);
  bool fromMemberOpen = ok, fromUpstreamOpen = ok;
  char buf[kStep];
  while (fromMemberOpen || fromUpstreamOpen) {
    pollfd p[2] = {{member, static_cast<short>(fromMemberOpen ? POLLIN : 0), 0},
                   {upstream, static_cast<short>(fromUpstreamOpen ? POLLIN : 0), 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto move = [&](int from, int to, bool& open) {
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0) {
        open = false;
        ::shutdown(to, SHUT_WR);
        return n == 0;
      }
      if (!SendAll(to, std::string_view(buf, static_cast<size_t>(n)))) return false;
      return true;
    };
    if (fromMemberOpen && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) && !move(member, upstream, fromMemberOpen)) break;
    if (fromUpstreamOpen && (p[1].revents & (POLLIN | POLLHUP | POLLERR)) && !move(upstream, member, fromUpstreamOpen)) break;
  }
  ::close(member);
  ::close(upstream);
}

ReverseProxy::ReverseProxy(ReverseProxyOptions opts) : impl_(std::make_shared<Impl>(std::move(opts))) {}
ReverseProxy::~ReverseProxy() = default;

void ReverseProxy::Serve(Request& in, ResponseWriter& w, BodyReader body, std::any call) {
  impl_->serve(in, w, std::move(body), call);
}

size_t ReverseProxy::IdleConns() const {
  std::lock_guard lock(impl_->mu);
  return impl_->idleTotal;
}

}  // namespace deck::platform::http
