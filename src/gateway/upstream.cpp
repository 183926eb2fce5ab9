#include "gateway/upstream.h"

#include <condition_variable>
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
#include "platform/http/server.h"
#include "relay/classifier.h"

namespace deck::gateway {

using namespace std::chrono_literals;
using ns = std::chrono::nanoseconds;

const Error& errHeaderTimeout() {
  static const Error e("upstream response header timeout");
  return e;
}
const Error& errStreamIdle() {
  static const Error e("upstream stream idle timeout");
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

// One thread keeps the deadlines of every attempt's timers, so an attempt
// costs no thread of its own. Callbacks run on that thread and must be
// short (they only raise flags and cancel transfers).
class timerService {
 public:
  using tp = std::chrono::steady_clock::time_point;

  static timerService& get() {
    // Never destroyed: timers may still be disarmed while the process exits.
    static timerService* service = new timerService();
    return *service;
  }

  uint64_t add(tp deadline, std::function<void()> fire) {
    std::lock_guard lock(mu_);
    const uint64_t id = ++next_;
    entries_.emplace(id, entry{deadline, std::move(fire)});
    heap_.push({deadline, id});
    if (deadline < wakeAt_) cv_.notify_one();
    return id;
  }

  // Deadlines only ever move later, so the waiting thread need not wake.
  void reset(uint64_t id, tp deadline) {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(id); it != entries_.end()) it->second.deadline = deadline;
  }

  // After it returns the callback is not running and will not run.
  void cancel(uint64_t id) {
    std::unique_lock lock(mu_);
    if (entries_.erase(id) > 0) {
      compactLocked();
      return;
    }
    if (std::this_thread::get_id() == thread_.get_id()) return;
    done_.wait(lock, [&] { return firing_ != id; });
  }

 private:
  struct entry {
    tp deadline;
    std::function<void()> fire;
  };
  using slot = std::pair<tp, uint64_t>;

  timerService() : thread_([this] { run(); }) {}

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (heap_.empty()) {
        wakeAt_ = tp::max();
        cv_.wait(lock);
        continue;
      }
      const auto [at, id] = heap_.top();
      auto it = entries_.find(id);
      if (it == entries_.end()) {
        heap_.pop();
        continue;
      }
      if (it->second.deadline != at) {
        heap_.pop();
        heap_.push({it->second.deadline, id});
        continue;
      }
      if (std::chrono::steady_clock::now() < at) {
        wakeAt_ = at;
        cv_.wait_until(lock, at);
        continue;
      }
      heap_.pop();
      std::function<void()> fire = std::move(it->second.fire);
      entries_.erase(it);
      firing_ = id;
      lock.unlock();
      fire();
      lock.lock();
      firing_ = 0;
      done_.notify_all();
    }
  }

  // A cancelled timer leaves its slot in the heap until that deadline comes
  // up; with long time-outs and many requests a second those slots would
  // pile up, so the heap is rebuilt from the live timers once they are few.
  void compactLocked() {
    if (heap_.size() <= 2 * entries_.size() + 1024) return;
    std::vector<slot> live;
    live.reserve(entries_.size());
    for (const auto& [id, e] : entries_) live.emplace_back(e.deadline, id);
    heap_ = decltype(heap_)(std::greater<slot>(), std::move(live));
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_;
  std::unordered_map<uint64_t, entry> entries_;
  std::priority_queue<slot, std::vector<slot>, std::greater<slot>> heap_;
  tp wakeAt_ = tp::max();
  uint64_t next_ = 0;
  uint64_t firing_ = 0;
  std::thread thread_;
};

// Fires `fire` once when `d` passes without a reset; stop() disarms it.
class cutTimer {
 public:
  cutTimer(ns d, std::function<void()> fire) : d_(d) {
    id_ = timerService::get().add(std::chrono::steady_clock::now() + d_, std::move(fire));
  }
  ~cutTimer() { stop(); }
  cutTimer(const cutTimer&) = delete;
  cutTimer& operator=(const cutTimer&) = delete;
  void reset() { timerService::get().reset(id_, std::chrono::steady_clock::now() + d_); }
  void stop() {
    if (!stopped_.exchange(true)) timerService::get().cancel(id_);
  }

 private:
  const ns d_;
  uint64_t id_ = 0;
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

struct primeState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::string consumed;
  std::optional<translator::UpstreamStreamError> first;
  std::optional<Error> err;
  std::atomic<bool> stop{false};
  std::unique_ptr<http::ClientResponse> resp;
};

void scanFirstEvent(primeState& st, size_t limit) {
  std::string event;
  size_t pos = 0;  // start of the next unscanned line in consumed
  auto finish = [&](std::optional<translator::UpstreamStreamError> first, std::optional<Error> err) {
    std::lock_guard lock(st.mu);
    st.first = std::move(first);
    st.err = std::move(err);
    st.done = true;
    st.cv.notify_all();
  };
  for (;;) {
    auto chunk = st.resp->ReadChunk();
    if (!chunk) {
      if (st.stop) return finish(std::nullopt, std::nullopt);
      return finish(std::nullopt, chunk.error());
    }
    if (!chunk->has_value()) return finish(std::nullopt, std::nullopt);
    {
      std::lock_guard lock(st.mu);
      st.consumed += **chunk;
    }
    for (;;) {
      const size_t nl = st.consumed.find('\n', pos);
      if (nl == std::string::npos) break;
      std::string_view line(st.consumed.data() + pos, nl - pos);
      pos = nl + 1;
      if (st.stop) return finish(std::nullopt, std::nullopt);
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
      if (line.empty() || line.front() == ':') continue;
      if (line.starts_with("event:")) {
        event = std::string(TrimSpace(line.substr(6)));
        continue;
      }
      if (line.starts_with("data:")) {
        const std::string payload(TrimSpace(line.substr(5)));
        if (payload.empty()) continue;
        if (payload == "[DONE]") return finish(std::nullopt, std::nullopt);
        return finish(translator::parseStreamError(payload, event), std::nullopt);
      }
    }
    if (st.consumed.size() > limit) return finish(std::nullopt, std::nullopt);
  }
}

// Replays what the primer read, then the rest of the body.
class primedBody final : public http::ResponseBody {
 public:
  primedBody(std::shared_ptr<primeState> st, std::function<void()> cancel)
      : st_(std::move(st)), cancel_(std::move(cancel)) {}
  void start(size_t limit) {
    th_ = std::thread([st = st_, limit] { scanFirstEvent(*st, limit); });
  }
  ~primedBody() override {
    Close();
    if (th_.joinable()) th_.join();
    st_->resp->Close();
  }
  Result<std::optional<std::string>> Next() override {
    if (!replayed_) {
      std::unique_lock lock(st_->mu);
      st_->cv.wait(lock, [&] { return st_->done; });
      replayed_ = true;
      if (!st_->consumed.empty()) return std::optional<std::string>(std::exchange(st_->consumed, std::string()));
    }
    return st_->resp->ReadChunk();
  }
  void Close() override {
    if (closed_.exchange(true)) return;
    st_->stop = true;
    if (cancel_) cancel_();
  }

 private:
  std::shared_ptr<primeState> st_;
  std::function<void()> cancel_;
  std::thread th_;
  bool replayed_ = false;
  std::atomic<bool> closed_{false};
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

PrimeResult primeSSE(std::unique_ptr<http::ClientResponse> resp, size_t limit, ns wait, std::function<void()> cancel) {
  auto st = std::make_shared<primeState>();
  const http::ClientResponse& like = *resp;
  auto shell = std::make_unique<http::ClientResponse>(http::NewStringBody(""));
  shell->status = like.status;
  shell->reason = like.reason;
  shell->proto = like.proto;
  shell->header = like.header;
  shell->url = like.url;
  st->resp = std::move(resp);
  auto body = std::make_unique<primedBody>(st, std::move(cancel));
  body->start(limit);
  bool ended;
  {
    std::unique_lock lock(st->mu);
    ended = st->cv.wait_for(lock, wait, [&] { return st->done; });
  }
  PrimeResult out;
  if (!ended) st->stop = true;
  if (ended && st->err) {
    out.err = st->err;
    body.reset();
    return out;
  }
  if (ended) out.first = st->first;
  out.resp = withBody(*shell, std::move(body));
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
  std::atomic<bool> guardFired{false};
  auto guard = std::make_unique<cutTimer>(t.headerTimeout, [&guardFired, actx] {
    guardFired = true;
    actx->cancel();
  });

  http::ClientRequest req;
  req.method = spec.method;
  req.url = spec.target();
  req.body = spec.body;
  req.follow_redirects = false;  // our own loop below decides
  req.cancel = actx->src.get_token();
  for (const auto& f : spec.header.fields()) {
    if (EqualFold(f.first, "Content-Length")) continue;
    req.header.Add(http::Header::CanonicalKey(f.first), f.second);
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
  const auto first = splitURL(req.url);
  const auto started = std::chrono::steady_clock::now();
  Result<std::unique_ptr<http::ClientResponse>> sent = Fail(Error("no request"));
  for (int made = 0;; ++made) {
    if (!first) {
      sent = Fail(Errorf("parse %q: invalid upstream URL", req.url));
      break;
    }
    sent = client.Do(req);
    if (!sent) break;
    const int st = (*sent)->status;
    const std::string loc = (*sent)->header.Get("Location");
    if (st < 300 || st > 399 || st == 304 || loc.empty()) break;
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
  guard->stop();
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
  std::unique_ptr<http::ClientResponse> raw = std::move(*sent);
  const http::ClientResponse& like = *raw;
  auto shell = withBody(like, http::NewStringBody(""));
  auto resp = withBody(*shell, std::make_unique<idleBody>(std::move(raw), actx, t.idleLimit));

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
