#include "gateway/upstream.h"

#include <condition_variable>
#include <limits>
#include <mutex>
#include <queue>
#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/json.h"
#include "base/rawjson.h"
#include "base/strings.h"
#include "gateway/auth.h"
#include "gateway/quirks.h"
#include "platform/http/fiber.h"
#include "platform/http/server.h"
#include "relay/classifier.h"

namespace deck::gateway {

using namespace std::chrono_literals;
using ns = std::chrono::nanoseconds;

const Error& errHeaderTimeout() {
  static const Error& e = *new Error("upstream response header timeout");
  return e;
}
const Error& errStreamIdle() {
  static const Error& e = *new Error("upstream stream idle timeout");
  return e;
}

UpstreamTimings& upstreamTimings() {
  static UpstreamTimings t;
  return t;
}

Result<void> sleepCtx(const std::stop_token& ctx, ns d) {
  const Error canceled("context canceled");
  if (d <= ns::zero()) {
    if (ctx.stop_requested()) return Fail(canceled);
    return {};
  }
  // A retry's pause: the loop of a request's fiber goes on without it.
  http::fiber::BlockingAhead();
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  std::stop_token tok = ctx;
  const bool stopped = cv.wait_for(lock, tok, d, [] { return false; });
  (void)stopped;
  if (ctx.stop_requested()) return Fail(canceled);
  return {};
}

// ---------------------------------------------------------------- retry policy

std::optional<ns> parseRetryAfter(const http::Header* h, const Time& now) {
  if (h == nullptr) return std::nullopt;
  const std::string v(TrimSpace(h->Get("Retry-After")));
  if (v.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const double secs = std::strtod(v.c_str(), &end);
  if (end != v.c_str() && *end == '\0' && std::isfinite(secs)) {
    if (secs < 0) return std::nullopt;
    // Clamped before conversion: a huge value must not overflow the duration.
    constexpr double kMaxSecs = 100.0 * 365 * 24 * 3600;
    return std::chrono::duration_cast<ns>(std::chrono::duration<double>(std::min(secs, kMaxSecs)));
  }
  if (auto t = relay::parseHTTPDate(v)) {
    const ns d = t->Sub(now);
    return d < ns::zero() ? ns::zero() : d;
  }
  return std::nullopt;
}

RetryDecision retryWaitFor(const http::Header* h, const Time& now, ns backoff, ns cap) {
  const auto ra = parseRetryAfter(h, now);
  if (!ra) return {true, backoff, ns::zero()};
  if (*ra > cap) return {false, ns::zero(), *ra};
  return {true, *ra, *ra};
}

bool retryableTransportErr(const std::optional<Error>& err) {
  if (!err) return false;
  const Error& e = *err;
  if (Is(e, http::ErrCanceled) || Is(e, errHeaderTimeout())) return false;
  if (Is(e, errStreamIdle()) || Is(e, http::ErrNameResolution) || Is(e, http::ErrCertificate) ||
      Is(e, http::ErrConnRefused))
    return false;
  if (Is(e, http::ErrTimeout) || Is(e, http::ErrConnReset) || Is(e, http::ErrUnexpectedEOF)) return true;
  const std::string text = ToLower(e.message());
  for (const char* w : {"could not resolve", "couldn't resolve", "name resolution", "no such host",
                        "connection refused", "certificate", "ssl peer", "x509"})
    if (text.find(w) != std::string::npos) return false;
  if (Is(e, http::ErrTimeout) || text.find("timed out") != std::string::npos ||
      text.find("timeout") != std::string::npos)
    return true;
  for (const char* w : {"connection reset", "broken pipe", "unexpected eof", "server closed idle connection",
                        "forcibly closed", "recv failure", "send failure", "empty reply", "eof"})
    if (text.find(w) != std::string::npos) return true;
  return false;
}

RetryDecision decideRetry(int status, const http::Header* h, std::string_view body, const std::optional<Error>& err,
                          int attempt, int retryBudget, int budget429, const UpstreamTimings& t, const Time& now) {
  ns backoff = attempt >= 64 || attempt < 0 ? ns::zero() : t.backoffBase;
  for (int i = 0; i < attempt && i < 64 && backoff < t.backoffCap; ++i) backoff *= 2;
  if (backoff > t.backoffCap) backoff = t.backoffCap;
  if (!err) {
    switch (status) {
      case 408: case 500: case 502: case 503: case 504: case 529:
        if (attempt < retryBudget) return retryWaitFor(h, now, backoff, t.backoffCap);
        return {};
      case 429:
        if (attempt < budget429 && !balanceLike(body)) return retryWaitFor(h, now, backoff, t.backoffCap);
        return {};
      default:
        return {};
    }
  }
  if (retryableTransportErr(err) && attempt < retryBudget) return {true, backoff, ns::zero()};
  return {};
}

std::pair<int, int> retryBudgets(int n) {
  if (n < 0) return {0, 0};
  if (n == 0) n = 2;
  if (n > 5) n = 5;
  return {n, n + 1};
}

// ---------------------------------------------------------------- one attempt

namespace {

struct urlParts {
  std::string scheme, authority, host, rest;
  std::string port;  // as written; empty for the scheme's default

  // The port a connection goes to, the scheme's default filled in.
  std::string effectivePort() const {
    if (!port.empty()) return port;
    if (scheme == "https") return "443";
    if (scheme == "http") return "80";
    return "";
  }
  // The same server: scheme, host and port all equal.
  bool sameOrigin(const urlParts& o) const {
    return scheme == o.scheme && host == o.host && effectivePort() == o.effectivePort();
  }
};
std::optional<urlParts> splitURL(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  urlParts p;
  p.scheme = ToLower(url.substr(0, sep));
  std::string_view after = url.substr(sep + 3);
  const size_t slash = after.find_first_of("/?#");
  std::string_view auth = after.substr(0, slash);
  p.rest = slash == std::string_view::npos ? "" : std::string(after.substr(slash));
  p.authority = std::string(auth);
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  std::string_view host = auth;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (close + 1 < host.size() && host[close + 1] == ':') port = host.substr(close + 2);
    host = host.substr(1, close - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  p.host = ToLower(host);
  p.port = std::string(port);
  return p;
}

// Whether splitURL takes the address apart, without taking it apart.
bool urlParses(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  std::string_view auth = url.substr(sep + 3);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  return auth.empty() || auth.front() != '[' || auth.find(']') != std::string_view::npos;
}

// One thread keeps the deadlines of every attempt's timers, so an attempt
// costs no thread of its own. Callbacks run on that thread and must be
// short (they only raise flags and cancel transfers).
//
// Nearly every timer is disarmed long before its deadline (an answer takes
// milliseconds, the limits minutes), so arming and disarming must be cheap:
// a timer is a node inside its owner, linked into one of several lists with
// a lock each, never allocated, and the thread is woken only when a timer
// comes due before the time it already sleeps to.
class timerService {
 public:
  using tp = std::chrono::steady_clock::time_point;

  struct node {
    std::atomic<int64_t> deadline{0};  // steady-clock nanoseconds
    std::function<void()> fire;
    node* prev = nullptr;
    node* next = nullptr;
    size_t shard = 0;
    bool linked = false;
  };

  static timerService& get() {
    // Never destroyed: timers may still be disarmed while the process exits.
    static timerService* service = new timerService();
    return *service;
  }

  static int64_t ticks(tp t) { return std::chrono::duration_cast<ns>(t.time_since_epoch()).count(); }

  void add(node& n, tp deadline) {
    const int64_t at = ticks(deadline);
    n.deadline.store(at, std::memory_order_relaxed);
    thread_local const size_t home = nextHome_.fetch_add(1, std::memory_order_relaxed) % kShards;
    n.shard = home;
    shard& sh = shards_[home];
    {
      std::lock_guard lock(sh.mu);
      n.prev = nullptr;
      n.next = sh.head;
      if (sh.head != nullptr) sh.head->prev = &n;
      sh.head = &n;
      n.linked = true;
    }
    if (at < wakeAt_.load(std::memory_order_acquire)) {
      std::lock_guard lock(mu_);
      if (at < wakeAt_.load(std::memory_order_relaxed)) {
        wakeAt_.store(at, std::memory_order_release);
        cv_.notify_one();
      }
    }
  }

  // Deadlines only ever move later, so the waiting thread need not wake.
  static void reset(node& n, tp deadline) { n.deadline.store(ticks(deadline), std::memory_order_relaxed); }

  // After it returns the callback is not running and will not run.
  void cancel(node& n) {
    shard& sh = shards_[n.shard];
    std::unique_lock lock(sh.mu);
    if (n.linked) {
      unlinkLocked(sh, n);
      return;
    }
    if (std::this_thread::get_id() == thread_.get_id()) return;
    sh.done.wait(lock, [&] { return sh.firing != &n; });
  }

 private:
  static constexpr size_t kShards = 16;
  struct shard {
    std::mutex mu;
    std::condition_variable done;
    node* head = nullptr;
    node* firing = nullptr;
  };

  timerService() : thread_([this] { run(); }) {}

  static void unlinkLocked(shard& sh, node& n) {
    if (n.prev != nullptr) n.prev->next = n.next;
    if (n.next != nullptr) n.next->prev = n.prev;
    if (sh.head == &n) sh.head = n.next;
    n.prev = n.next = nullptr;
    n.linked = false;
  }

  // Fires what is due in every list, then sleeps until the earliest deadline
  // left. While it scans, wakeAt_ says "never", so a timer armed meanwhile
  // lowers it under mu_ and the sleep below accounts for it.
  void run() {
    for (;;) {
      wakeAt_.store(kNever, std::memory_order_release);
      int64_t earliest = kNever;
      for (shard& sh : shards_) {
        std::unique_lock lock(sh.mu);
        for (node* n = sh.head; n != nullptr;) {
          const int64_t at = n->deadline.load(std::memory_order_relaxed);
          if (at > ticks(std::chrono::steady_clock::now())) {
            earliest = std::min(earliest, at);
            n = n->next;
            continue;
          }
          unlinkLocked(sh, *n);
          sh.firing = n;
          std::function<void()> fire = std::move(n->fire);
          lock.unlock();
          fire();
          lock.lock();
          sh.firing = nullptr;
          sh.done.notify_all();
          n = sh.head;  // the list may have changed while unlocked
        }
      }
      std::unique_lock lock(mu_);
      const int64_t target = std::min(earliest, wakeAt_.load(std::memory_order_relaxed));
      wakeAt_.store(target, std::memory_order_release);
      auto sooner = [&] { return wakeAt_.load(std::memory_order_relaxed) < target; };
      if (target == kNever) {
        cv_.wait(lock, sooner);
      } else {
        cv_.wait_until(lock, tp(std::chrono::duration_cast<tp::duration>(ns(target))), sooner);
      }
    }
  }

  static constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
  shard shards_[kShards];
  std::atomic<size_t> nextHome_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  // When the thread means to look next (kNever: no timer armed).
  std::atomic<int64_t> wakeAt_{kNever};
  std::thread thread_;
};

// Fires `fire` once when `d` passes without a reset; stop() disarms it.
class cutTimer {
 public:
  cutTimer(ns d, std::function<void()> fire) : d_(d) {
    node_.fire = std::move(fire);
    timerService::get().add(node_, std::chrono::steady_clock::now() + d_);
  }
  ~cutTimer() { stop(); }
  cutTimer(const cutTimer&) = delete;
  cutTimer& operator=(const cutTimer&) = delete;
  void reset() { timerService::reset(node_, std::chrono::steady_clock::now() + d_); }
  void stop() {
    if (!stopped_.exchange(true)) timerService::get().cancel(node_);
  }

 private:
  const ns d_;
  timerService::node node_;
  std::atomic<bool> stopped_{false};
};

// The attempt's own cancellation, linked to the client's.
struct attemptCtx {
  std::stop_source src;
  std::optional<std::stop_callback<std::function<void()>>> link;
  explicit attemptCtx(const std::stop_token& parent) {
    std::stop_source s = src;
    link.emplace(parent, std::function<void()>([s]() mutable { s.request_stop(); }));
  }
  void cancel() { src.request_stop(); }
};

std::unique_ptr<http::ClientResponse> withBody(const http::ClientResponse& like,
                                               std::unique_ptr<http::ResponseBody> body) {
  auto out = std::make_unique<http::ClientResponse>(std::move(body));
  out->status = like.status;
  out->reason = like.reason;
  out->proto = like.proto;
  out->header = like.header;
  out->url = like.url;
  return out;
}

// Cuts a body that sends nothing for the idle limit.
class idleBody final : public http::ResponseBody {
 public:
  idleBody(std::unique_ptr<http::ClientResponse> rc, std::shared_ptr<attemptCtx> actx, ns d)
      : rc_(std::move(rc)), actx_(std::move(actx)), d_(d) {
    timer_ = std::make_unique<cutTimer>(d_, [this] {
      fired_ = true;
      actx_->cancel();
    });
  }
  ~idleBody() override { Close(); }
  Result<std::optional<std::string>> Next() override {
    auto r = rc_->ReadChunk();
    if (r && r->has_value() && !(*r)->empty()) timer_->reset();
    if (!r) {
      if (fired_) {
        return Fail(Errorf("上游连续 %s 没有发来任何数据,网关已断开(可能是上游卡死):%w",
                           FormatDuration(d_), Error(r.error().message(), errStreamIdle())));
      }
      return r;
    }
    if (!r->has_value()) timer_->stop();
    return r;
  }
  bool Wait(std::chrono::steady_clock::time_point until) override { return rc_->WaitReadable(until); }
  void Close() override {
    if (closed_.exchange(true)) return;
    timer_->stop();
    rc_->Close();
    actx_->cancel();
  }

 private:
  std::unique_ptr<http::ClientResponse> rc_;
  std::shared_ptr<attemptCtx> actx_;
  const ns d_;
  std::atomic<bool> fired_{false};
  std::atomic<bool> closed_{false};
  std::unique_ptr<cutTimer> timer_;
};

constexpr size_t kErrBodyLimit = 64 * 1024;
constexpr int kMaxRequests = 10;

}  // namespace

std::string hostOnly(std::string_view url) {
  auto p = splitURL(url);
  return p ? p->host : std::string();
}

std::string attemptSpec::target() const {
  std::string base = baseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string out = base + path;
  if (planPath) out = swapToPlanPath(out);
  if (!rawQuery.empty()) out += "?" + rawQuery;
  return out;
}

namespace {

// Gives the bytes read ahead again, then the rest of the response.
class replayedBody final : public http::ResponseBody {
 public:
  replayedBody(std::string head, std::unique_ptr<http::ClientResponse> rest, std::function<void()> on_close)
      : head_(std::move(head)), rest_(std::move(rest)), on_close_(std::move(on_close)) {}
  ~replayedBody() override { Close(); }
  Result<std::optional<std::string>> Next() override {
    if (!head_.empty()) return std::optional<std::string>(std::exchange(head_, std::string()));
    return rest_->ReadChunk();
  }
  bool Wait(std::chrono::steady_clock::time_point until) override {
    return !head_.empty() || rest_->WaitReadable(until);
  }
  void Close() override {
    if (closed_) return;
    closed_ = true;
    rest_->Close();
    if (on_close_) on_close_();
  }

 private:
  std::string head_;
  std::unique_ptr<http::ClientResponse> rest_;
  std::function<void()> on_close_;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<http::ClientResponse> replayed(std::string head, std::unique_ptr<http::ClientResponse> rest,
                                               std::function<void()> on_close) {
  // The head moves over; the response inside is only read from after this.
  http::ClientResponse& inner = *rest;
  auto out = std::make_unique<http::ClientResponse>(
      std::make_unique<replayedBody>(std::move(head), std::move(rest), std::move(on_close)));
  out->status = inner.status;
  out->reason = std::move(inner.reason);
  out->proto = std::move(inner.proto);
  out->header = std::move(inner.header);
  out->url = std::move(inner.url);
  return out;
}

// Read on the calling thread, as the bytes come: the first event goes on to
// the client the moment it is in. A stream that says nothing within `wait`
// is passed on as it is, so the relay can keep the client's line alive.
PrimeResult primeSSE(std::unique_ptr<http::ClientResponse> resp, size_t limit, ns wait, std::function<void()> cancel) {
  const auto until = std::chrono::steady_clock::now() + wait;
  PrimeResult out;
  std::string consumed, event;
  size_t pos = 0;  // start of the next unscanned line in consumed
  bool decided = false;
  while (!decided && consumed.size() <= limit && resp->WaitReadable(until)) {
    auto chunk = resp->ReadChunk();
    if (!chunk) {
      resp->Close();
      if (cancel) cancel();
      out.err = chunk.error();
      return out;
    }
    if (!chunk->has_value()) break;
    consumed += **chunk;
    for (;;) {
      const size_t nl = consumed.find('\n', pos);
      if (nl == std::string::npos) break;
      std::string_view line(consumed.data() + pos, nl - pos);
      pos = nl + 1;
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
      if (line.empty() || line.front() == ':') continue;
      if (line.starts_with("event:")) {
        event = std::string(TrimSpace(line.substr(6)));
        continue;
      }
      if (line.starts_with("data:")) {
        const std::string payload(TrimSpace(line.substr(5)));
        if (payload.empty()) continue;
        if (payload != "[DONE]") out.first = translator::parseStreamError(payload, event);
        decided = true;
        break;
      }
    }
  }
  out.resp = replayed(std::move(consumed), std::move(resp), std::move(cancel));
  return out;
}

std::unique_ptr<http::ClientResponse> syntheticErrorResponse(const http::ClientResponse& resp,
                                                             const translator::UpstreamStreamError& e) {
  const int status = e.Status();
  nlohmann::ordered_json j{{"error", {{"code", e.Code}, {"message", e.MessageText()}, {"type", e.Type}}}};
  std::string body = json::Marshal(j, {.indent = ""});
  auto out = std::make_unique<http::ClientResponse>(http::NewStringBody(body));
  out->status = status;
  out->reason = std::string(http::StatusText(status));
  out->proto = resp.proto;
  out->url = resp.url;
  out->header.Set("Content-Type", "application/json");
  return out;
}

std::string bufferErrBody(std::unique_ptr<http::ClientResponse>& resp) {
  if (!resp) return "";
  std::string got;
  char buf[8192];
  while (got.size() < kErrBodyLimit) {
    auto n = resp->Read(buf, std::min(sizeof buf, kErrBodyLimit - got.size()));
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  auto out = withBody(*resp, http::NewStringBody(got));
  out->header.Set("Content-Length", std::to_string(got.size()));
  resp->Close();
  resp = std::move(out);
  return got;
}

IssueResult issueOnce(const std::stop_token& ctx, const attemptSpec& spec,
                      const std::shared_ptr<http::Transport>& transport) {
  const UpstreamTimings& t = upstreamTimings();
  auto actx = std::make_shared<attemptCtx>(ctx);
  // What the guard touches lives here, and the guard is stopped before this
  // returns: one pointer to capture keeps the timer free of allocations.
  struct guardState {
    std::atomic<bool> fired{false};
    attemptCtx* actx;
  } gs{.actx = actx.get()};
  std::optional<cutTimer> guard(std::in_place, t.headerTimeout, [g = &gs] {
    g->fired = true;
    g->actx->cancel();
  });
  std::atomic<bool>& guardFired = gs.fired;

  http::ClientRequest req;
  req.method = spec.method;
  req.url = spec.target();
  req.body = spec.body;
  req.follow_redirects = false;  // our own loop below decides
  req.cancel = actx->src.get_token();
  for (const auto& f : spec.header.fields()) {
    if (EqualFold(f.first, "Content-Length")) continue;
    req.header.Add(f.first, f.second);
  }
  if (!spec.key.empty()) {
    switch (spec.auth) {
      case authMode::kAPIKeyOnly:
        req.header.Del("Authorization");
        req.header.Set("X-Api-Key", spec.key);
        break;
      case authMode::kBearerOnly:
        req.header.Del("X-Api-Key");
        req.header.Set("Authorization", "Bearer " + spec.key);
        break;
      case authMode::kDefault:
        req.header.Set("Authorization", "Bearer " + spec.key);
        break;
    }
  }

  http::Client client(transport ? transport : http::DefaultTransport());
  // The channel's own address in parts, taken apart at the first redirect
  // (while req.url is still that address): most answers come without one.
  std::optional<urlParts> first;
  const auto started = std::chrono::steady_clock::now();
  Result<std::unique_ptr<http::ClientResponse>> sent = Fail(Error("no request"));
  const bool parses = urlParses(req.url);
  if (!parses) sent = Fail(Errorf("parse %q: invalid upstream URL", req.url));
  for (int made = 0; parses; ++made) {
    sent = client.Do(req);
    if (!sent) break;
    const int st = (*sent)->status;
    if (st < 300 || st > 399 || st == 304) break;
    const std::string loc = (*sent)->header.Get("Location");
    if (loc.empty()) break;
    if (!first) first = splitURL(req.url);
    if (made + 1 >= kMaxRequests) {
      (*sent)->Close();
      sent = Fail(Errorf("%s %q: stopped after 10 redirects", req.method, req.url));
      break;
    }
    std::string next = loc;
    if (loc.starts_with("/")) next = first->scheme + "://" + splitURL(req.url)->authority + loc;
    auto np = splitURL(next);
    (*sent)->Close();
    if (!np) {
      sent = Fail(Errorf("upstream redirect to %q: invalid address", loc));
      break;
    }
    // The body and the key carry the user's prompts, code and credentials:
    // they only go to the very server the channel names (scheme, host and
    // port), so never to another service on the same host either.
    if (!np->sameOrigin(*first)) {
      sent = Fail(Errorf("上游把请求重定向到了 %s,网关不会把请求内容发往其他主机或未加密的地址;请把渠道地址改为最终地址",
                         next));
      break;
    }
    if (st == 301 || st == 302 || st == 303) {
      if (req.method != "GET" && req.method != "HEAD") req.method = "GET";
      req.body.clear();
      req.header.Del("Content-Type");
    }
    req.url = next;
  }
  const int64_t latency =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  guard.reset();

  IssueResult out;
  out.latencyMs = latency;
  if (!sent) {
    actx->cancel();
    if (guardFired) {
      out.err = Errorf("上游 %s 在 %s 内没有返回响应头,网关已放弃(上游可能卡死或网络中断):%w", hostOnly(spec.baseURL),
                       FormatDuration(t.headerTimeout), errHeaderTimeout());
    } else {
      out.err = sent.error();
    }
    return out;
  }
  // The head moves over to the wrapping response: the one inside is only
  // read from after this.
  http::ClientResponse& raw = **sent;
  auto resp = std::make_unique<http::ClientResponse>(std::make_unique<idleBody>(std::move(*sent), actx, t.idleLimit));
  resp->status = raw.status;
  resp->reason = std::move(raw.reason);
  resp->proto = std::move(raw.proto);
  resp->header = std::move(raw.header);
  resp->url = std::move(raw.url);

  if (resp->status == 200 && ToLower(resp->header.Get("Content-Type")).find("text/event-stream") != std::string::npos) {
    auto pr = primeSSE(std::move(resp), t.primerLimit, t.primerWait, [actx] { actx->cancel(); });
    if (pr.err) {
      out.err = Errorf("读取上游流的首个事件失败:%w", *pr.err);
      return out;
    }
    if (pr.first) {
      auto synth = syntheticErrorResponse(*pr.resp, *pr.first);
      pr.resp->Close();
      out.resp = std::move(synth);
      return out;
    }
    resp = std::move(pr.resp);
  }
  out.resp = std::move(resp);
  return out;
}

}  // namespace deck::gateway
