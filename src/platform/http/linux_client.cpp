// The libcurl transport. Every transport has a few curl multi handles ("loops"), each driven by
// the threads that wait on its transfers; a waiter sees only its own transfer's state, which the
// driver fills from curl's callbacks. Body
// bytes queue per transfer up to a bound, then the transfer is paused until the reader drains it,
// so a slow reader holds back the sender instead of growing memory.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/fmt.h"
#include "platform/http/client.h"
#include "platform/http/client_internal.h"
#include "platform/http/fiber.h"

namespace deck::platform::http {

namespace internal {

std::string Redacted(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "xxxxx";
  out += url.substr(start + at);
  return out;
}

std::string HeaderProblem(std::string_view name, std::string_view value) {
  if (!IsToken(name)) return Sprintf("invalid header name %q", name);
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return Sprintf("invalid value for header %q", name);
  return "";
}

}  // namespace internal

namespace {

using namespace internal;

// Answers up to this size are handed to the caller once complete.
constexpr size_t kSmallAnswer = 64 * 1024;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// The bypass list in curl's no-proxy syntax; nullopt when it bypasses every host.
std::optional<std::string> NoProxyList(const std::vector<std::string>& bypass, bool with_loopback) {
  std::string out = with_loopback ? "localhost,127.0.0.0/8,::1" : "";
  for (const auto& raw : bypass) {
    std::string_view e = Trim(raw);
    if (e.empty()) continue;
    if (e == "*") return std::nullopt;
    if (e.starts_with("*.")) e.remove_prefix(1);
    if (e.size() > 2 && e.front() == '[' && e.back() == ']') e = e.substr(1, e.size() - 2);
    if (!out.empty()) out += ',';
    out += Lower(e);
  }
  return out;
}

Result<std::string> CheckProxyUrl(const std::string& url) {
  size_t sep = url.find("://");
  if (sep == std::string::npos) return Fail(Errorf("http: proxy %q: missing scheme", Redacted(url)));
  std::string scheme = Lower(std::string_view(url).substr(0, sep));
  static constexpr std::string_view kSchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
  if (std::find(std::begin(kSchemes), std::end(kSchemes), scheme) == std::end(kSchemes)) {
    return Fail(Errorf("http: proxy %q: unsupported scheme %q", Redacted(url), scheme));
  }
  if (url.size() == sep + 3) return Fail(Errorf("http: proxy %q: missing host", Redacted(url)));
  return url;
}

// One transfer's state, shared by the loop's driver (callbacks) and the reader.
struct Stream {
  ~Stream() {
    // Only a handle that never reached the loop is still here.
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }

  // Fixed before the transfer starts.
  std::string method;
  std::string url;  // redacted, for messages
  std::string body;
  std::string proxy_url;
  std::string no_proxy;
  std::string ca_file;
  curl_slist* headers = nullptr;
  CURL* easy = nullptr;  // the loop's once submitted
  char errbuf[CURL_ERROR_SIZE] = {};
  bool follow = true;
  size_t body_buffer = 0;

  // The header block being received; the driver only.
  bool in_block = false;
  bool published = false;
  // A small answer with a Content-Length is handed over whole, when it is
  // complete: the caller then wakes once, not for the head, the body and
  // the end one after another.
  bool defer_publish = false;
  int block_status = 0;
  std::string block_proto;
  std::string block_reason;
  std::vector<Header::Field> block_fields;

  std::mutex mu;
  std::condition_variable cv;
  bool headers_ready = false;
  bool done = false;
  bool closed = false;
  bool paused = false;
  bool lead = false;  // the loop was handed to this transfer's waiting thread
  int status = 0;
  std::string proto;
  std::string reason;
  std::string effective_url;
  Header header;
  std::deque<std::string> chunks;
  size_t buffered = 0;
  std::optional<Error> error;

  Error CurlError(CURLcode code) const {
    std::string detail = errbuf[0] ? std::string(Trim(errbuf)) : curl_easy_strerror(code);
    const Error* kind = nullptr;
    switch (code) {
      case CURLE_OPERATION_TIMEDOUT: kind = &ErrTimeout; break;
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY: kind = &ErrNameResolution; break;
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH: kind = &ErrCertificate; break;
      case CURLE_COULDNT_CONNECT: kind = &ErrConnRefused; break;
      case CURLE_RECV_ERROR:
      case CURLE_SEND_ERROR: kind = &ErrConnReset; break;
      case CURLE_GOT_NOTHING:
      case CURLE_PARTIAL_FILE: kind = &ErrUnexpectedEOF; break;
      default: break;
    }
    if (kind != nullptr) return Errorf("http: %s %s: %w", method, url, Error(detail, *kind));
    return Errorf("http: %s %s: %s", method, url, detail);
  }

  // Makes the received header block the response's; mu held.
  void PublishLocked() {
    if (published) return;
    published = true;
    status = block_status;
    reason = block_reason;
    if (block_proto == "HTTP/2")
      proto = "HTTP/2.0";
    else if (block_proto == "HTTP/3")
      proto = "HTTP/3.0";
    else
      proto = block_proto;
    header.Clear();
    for (auto& [k, v] : block_fields) header.Add(k, std::move(v));
    block_fields.clear();
    char* u = nullptr;
    if (easy && curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &u) == CURLE_OK && u) effective_url = u;
    headers_ready = true;
    cv.notify_all();
  }

  void OnHeaderLine(std::string_view line) {
    if (published) return;  // trailers
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      in_block = true;
      block_fields.clear();
      block_status = 0;
      block_reason.clear();
      size_t sp = line.find(' ');
      block_proto = std::string(line.substr(0, sp));
      if (sp != std::string_view::npos) {
        std::string_view rest = line.substr(sp + 1);
        size_t sp2 = rest.find(' ');
        std::string_view code = rest.substr(0, sp2);
        for (char c : code) {
          if (c < '0' || c > '9') break;
          block_status = block_status * 10 + (c - '0');
        }
        if (sp2 != std::string_view::npos) block_reason = std::string(Trim(rest.substr(sp2 + 1)));
      }
      return;
    }
    if (!in_block) return;
    if (line.empty()) {
      in_block = false;
      if (block_status >= 100 && block_status < 200) return;  // interim answer, the real one follows
      if (follow && block_status >= 300 && block_status < 400) {
        for (const auto& [k, v] : block_fields) {
          if (Lower(k) == "location" && !v.empty()) return;  // curl follows it
        }
      }
      std::lock_guard lock(mu);
      if (SmallWholeBody()) {
        defer_publish = true;
        return;
      }
      PublishLocked();
      return;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !block_fields.empty()) {
      // Obsolete line folding: the value continues.
      auto& v = block_fields.back().second;
      v += ' ';
      v += Trim(line);
      return;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    block_fields.emplace_back(std::string(Trim(line.substr(0, colon))),
                              std::string(Trim(line.substr(colon + 1))));
  }

  // The head just read announces a body of at most kSmallAnswer bytes.
  bool SmallWholeBody() const {
    bool small = false;
    for (const auto& [k, v] : block_fields) {
      const std::string name = Lower(k);
      if (name == "transfer-encoding") return false;
      if (name != "content-length") continue;
      if (v.empty() || v.size() > 6 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
      small = std::stoul(v) <= kSmallAnswer;
    }
    return small;
  }

  size_t OnBody(const char* data, size_t len) {
    std::lock_guard lock(mu);
    if (closed || done) return 0;  // aborts the transfer
    if (!headers_ready && (!defer_publish || buffered + len >= body_buffer)) PublishLocked();
    if (buffered >= body_buffer && !chunks.empty()) {
      paused = true;
      return CURL_WRITEFUNC_PAUSE;  // curl keeps these bytes and offers them again on resume
    }
    chunks.emplace_back(data, len);
    buffered += len;
    // Before the head is out nobody reads chunks; a wake-up would be for nothing.
    if (headers_ready) cv.notify_all();
    return len;
  }

  // The transfer ended (or failed to start); mu not held.
  void Complete(CURLcode code) {
    std::lock_guard lock(mu);
    if (!done) {
      done = true;
      if (code == CURLE_OK) {
        PublishLocked();
      } else {
        if (!error) error = CurlError(code);
        // A head already read still reaches the caller; the body's read fails.
        if (defer_publish) PublishLocked();
      }
    }
    cv.notify_all();
  }

  void FailWith(Error err) {
    std::lock_guard lock(mu);
    if (!done) {
      done = true;
      error = std::move(err);
      chunks.clear();
      buffered = 0;
    }
    cv.notify_all();
  }
};

size_t HeaderCallback(char* data, size_t size, size_t n, void* user) {
  try {
    static_cast<Stream*>(user)->OnHeaderLine(std::string_view(data, size * n));
    return size * n;
  } catch (...) {
    return 0;
  }
}

size_t WriteCallback(char* data, size_t size, size_t n, void* user) {
  try {
    return static_cast<Stream*>(user)->OnBody(data, size * n);
  } catch (...) {
    return 0;
  }
}

// A curl multi handle and its connection cache, driven by the callers themselves: a thread that
// waits for its transfer runs the multi until the transfer has what it waits for, so a quick
// answer costs no thread hand-off at all. Only one thread drives at a time; the others wait on
// their own transfer, which the driver's callbacks fill, and the driver, once its own transfer
// is served, hands the multi to one of them. Only the driver touches the multi, the share or a
// submitted easy handle; other threads talk to it through the command queue.
class Loop {
 public:
  // per_host (zero: no limit) and idle are this loop's share of the transport's limits.
  Loop(long per_host, long idle) : room_(per_host > 0 ? static_cast<int>(per_host) : kRoom) {
    multi_ = curl_multi_init();
    share_ = curl_share_init();
    if (!multi_ || !share_) return;
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, per_host);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, idle);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  ~Loop() {
    // Nobody waits any more (waiters hold the loop), so what is left here is abandoned.
    for (auto& [p, s] : active_) {
      s->FailWith(Errorf("http: %s %s: transport closed", s->method, s->url));
      Drop(*s);
    }
    active_.clear();
    for (auto& c : queue_) {
      if (c.op == Op::kAdd)
        c.stream->FailWith(Errorf("http: %s %s: transport closed", c.stream->method, c.stream->url));
    }
    queue_.clear();
    if (multi_) curl_multi_cleanup(multi_);
    if (share_) curl_share_cleanup(share_);
  }

  bool ok() const { return multi_ != nullptr && share_ != nullptr; }

  // Transfers handed to this loop and not yet dropped.
  int load() const { return load_.load(std::memory_order_relaxed); }
  // Transfers it takes before the next loop is asked: its host limit, else one.
  int room() const { return room_; }
  void Claim() { load_.fetch_add(1, std::memory_order_relaxed); }

  void Submit(std::shared_ptr<Stream> s) { Post(Op::kAdd, std::move(s)); }
  void Resume(std::shared_ptr<Stream> s) { Post(Op::kResume, std::move(s)); }
  // An abandoned transfer is taken off at once, by this thread when nobody drives, so its
  // connection and buffers do not wait for the next request.
  void Abort(std::shared_ptr<Stream> s) {
    Post(Op::kAbort, std::move(s));
    {
      std::lock_guard lock(mu_);
      if (driving_) return;
      driving_ = true;
    }
    RunOnce();
    HandOff();
  }

  // Blocks until ready() holds, or until `until` when given (false then); ready reads s under
  // s.mu, which the caller does not hold.
  template <class Ready>
  bool WaitFor(Stream& s, Ready ready, std::optional<std::chrono::steady_clock::time_point> until = std::nullopt) {
    using SteadyClock = std::chrono::steady_clock;
    for (;;) {
      {
        std::lock_guard sl(s.mu);
        if (ready()) return true;
      }
      if (until && SteadyClock::now() >= *until) return false;
      bool lead = false;
      {
        std::lock_guard lock(mu_);
        if (!driving_) {
          driving_ = true;
          lead = true;
        } else {
          waiters_.push_back(&s);
        }
      }
      if (!lead) {
        {
          std::unique_lock sl(s.mu);
          auto woken = [&] { return s.lead || ready(); };
          if (until) {
            s.cv.wait_until(sl, *until, woken);
          } else {
            s.cv.wait(sl, woken);
          }
        }
        {
          std::lock_guard lock(mu_);
          auto it = std::find(waiters_.begin(), waiters_.end(), &s);
          if (it != waiters_.end()) waiters_.erase(it);
        }
        // Off the list nobody can pass the multi to us any more.
        {
          std::lock_guard sl(s.mu);
          lead = s.lead;
          s.lead = false;
        }
        if (!lead) continue;
      }
      bool got = true;
      for (;;) {
        RunOnce();
        {
          std::lock_guard sl(s.mu);
          if (ready()) break;
        }
        int ms = 1000;
        if (until) {
          const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - SteadyClock::now()).count();
          if (left <= 0) {
            got = false;
            break;
          }
          ms = static_cast<int>(std::min<long long>(left, ms));
        }
        curl_multi_poll(multi_, nullptr, 0, ms, nullptr);
      }
      HandOff();
      return got;
    }
  }

 private:
  enum class Op { kAdd, kAbort, kResume };
  struct Command {
    Op op;
    std::shared_ptr<Stream> stream;
  };

  void Post(Op op, std::shared_ptr<Stream> s) {
    bool driven;
    {
      std::lock_guard lock(mu_);
      queue_.push_back(Command{op, std::move(s)});
      driven = driving_;
    }
    // A driver in its poll picks the command up now; otherwise the next driver does.
    if (driven) curl_multi_wakeup(multi_);
  }

  // One round: the queued commands, then curl's work on every ready socket. Driver only.
  void RunOnce() {
    std::vector<Command> cmds;
    {
      std::lock_guard lock(mu_);
      cmds.swap(queue_);
    }
    for (auto& c : cmds) Handle(c);
    cmds.clear();
    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      CURL* easy = m->easy_handle;
      CURLcode code = m->data.result;
      char* p = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &p);
      auto* s = reinterpret_cast<Stream*>(p);
      auto it = active_.find(s);
      if (it == active_.end()) continue;
      std::shared_ptr<Stream> keep = std::move(it->second);
      active_.erase(it);
      keep->Complete(code);
      Drop(*keep);
    }
  }

  // The driver leaves: the multi goes to a waiting thread, else it rests. Commands posted
  // while nobody waits are carried out first, without blocking.
  void HandOff() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!waiters_.empty()) {
          Stream* next = waiters_.front();
          waiters_.pop_front();
          std::lock_guard sl(next->mu);
          next->lead = true;
          next->cv.notify_all();
          return;
        }
        if (queue_.empty()) {
          driving_ = false;
          return;
        }
      }
      RunOnce();
    }
  }

  void Handle(Command& c) {
    Stream& s = *c.stream;
    switch (c.op) {
      case Op::kAdd: {
        bool gone;
        {
          std::lock_guard lock(s.mu);
          gone = s.done || s.closed;
        }
        if (gone) {
          Release();
          return;  // stream dtor frees the handle
        }
        curl_easy_setopt(s.easy, CURLOPT_SHARE, share_);
        CURLMcode rc = curl_multi_add_handle(multi_, s.easy);
        if (rc != CURLM_OK) {
          s.FailWith(Errorf("http: %s %s: %s", s.method, s.url, curl_multi_strerror(rc)));
          curl_easy_setopt(s.easy, CURLOPT_SHARE, static_cast<CURLSH*>(nullptr));
          Release();
          return;
        }
        active_[&s] = c.stream;
        return;
      }
      case Op::kAbort: {
        auto it = active_.find(&s);
        if (it == active_.end()) return;
        std::shared_ptr<Stream> keep = std::move(it->second);
        active_.erase(it);
        Drop(s);
        return;
      }
      case Op::kResume: {
        if (active_.count(&s)) curl_easy_pause(s.easy, CURLPAUSE_CONT);
        return;
      }
    }
  }

  // Detaches and frees a stream's handle; its connection returns to the cache only when the
  // transfer had finished.
  void Drop(Stream& s) {
    if (!s.easy) return;
    curl_multi_remove_handle(multi_, s.easy);
    curl_easy_cleanup(s.easy);
    s.easy = nullptr;
    Release();
  }

  void Release() { load_.fetch_sub(1, std::memory_order_relaxed); }

  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  std::mutex mu_;
  std::vector<Command> queue_;
  bool driving_ = false;
  std::deque<Stream*> waiters_;  // threads waiting for their transfer while another drives
  std::unordered_map<Stream*, std::shared_ptr<Stream>> active_;  // driver only
  static constexpr int kRoom = 1;
  const int room_;
  std::atomic<int> load_{0};
};

// The body of a curl response. Holds the loop so a transport replaced while its responses are
// still streaming keeps running until they are done.
class CurlBody final : public ResponseBody {
 public:
  CurlBody(std::shared_ptr<Loop> loop, std::shared_ptr<Stream> stream)
      : loop_(std::move(loop)), stream_(std::move(stream)) {}

  ~CurlBody() override {
    cancel_.reset();
    Close();
  }

  void WatchCancel(const std::stop_token& token) {
    if (token.stop_possible()) cancel_.emplace(token, OnStop{this});
  }

  bool Wait(std::chrono::steady_clock::time_point until) override {
    Stream& s = *stream_;
    return loop_->WaitFor(s, [&] { return !s.chunks.empty() || s.done || s.closed; }, until);
  }

  Result<std::optional<std::string>> Next() override {
    Stream& s = *stream_;
    loop_->WaitFor(s, [&] { return !s.chunks.empty() || s.done || s.closed; });
    std::unique_lock lock(s.mu);
    if (s.closed) return Fail(ErrBodyClosed);
    if (!s.chunks.empty()) {
      std::string chunk = std::move(s.chunks.front());
      s.chunks.pop_front();
      s.buffered -= chunk.size();
      bool resume = s.paused && s.buffered <= s.body_buffer / 2;
      if (resume) s.paused = false;
      lock.unlock();
      if (resume) loop_->Resume(stream_);
      return std::optional<std::string>(std::move(chunk));
    }
    if (s.error) return Fail(*s.error);
    return std::optional<std::string>();
  }

  void Close() override {
    Stream& s = *stream_;
    bool running;
    {
      std::lock_guard lock(s.mu);
      if (s.closed) return;
      s.closed = true;
      s.chunks.clear();
      s.buffered = 0;
      running = !s.done;
      s.cv.notify_all();
    }
    if (running) loop_->Abort(stream_);
  }

 private:
  void Cancel() {
    {
      // A finished transfer has nothing left to stop (its handle is gone already).
      std::lock_guard lock(stream_->mu);
      if (stream_->done || stream_->closed) return;
    }
    stream_->FailWith(Errorf("http: %s %s: %w", stream_->method, stream_->url, ErrCanceled));
    loop_->Abort(stream_);
  }

  struct OnStop {
    CurlBody* self;
    void operator()() const noexcept {
      try {
        self->Cancel();
      } catch (...) {
      }
    }
  };

  std::shared_ptr<Loop> loop_;
  std::shared_ptr<Stream> stream_;
  std::optional<std::stop_callback<OnStop>> cancel_;
};

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(TransportOptions opts) : opts_(std::move(opts)), plain_(NewPlainPool(opts_)) {
    GlobalInit();
    if (opts_.proxy && !opts_.proxy->url.empty()) {
      auto checked = CheckProxyUrl(opts_.proxy->url);
      if (!checked) init_error_ = checked.error();
    }
    // One thread at a time drives a loop, and the others waiting on it are woken by its driver,
    // so concurrent transfers each get a loop of their own where they can: up to kMaxLoops,
    // made as concurrency first needs them. The connection limits are split between them (no
    // more loops than the host limit allows), so they hold in sum.
    long n = opts_.loops > 0 ? opts_.loops : kMaxLoops;
    per_host_ = std::max(0L, opts_.max_conns_per_host);
    idle_ = std::max(1L, opts_.max_idle_conns);
    if (per_host_ > 0) n = std::min(n, per_host_);
    n = std::min(n, idle_);
    max_loops_ = n;
    std::lock_guard lock(pick_mu_);
    if (!AddLoop() && !init_error_) init_error_ = Error("http: cannot start the transfer loop");
  }

  // Transport
  Result<std::unique_ptr<ClientResponse>> RoundTrip(const ClientRequest& req) override;

 private:
  // One exchange, after `hops` redirects another path followed.
  Result<std::unique_ptr<ClientResponse>> Carry(const ClientRequest& req, int hops);
  Result<std::shared_ptr<Stream>> Prepare(const ClientRequest& req, int hops) const;

  static constexpr long kMaxLoops = 32;

  long Share(long total, long i) const { return total / max_loops_ + (i < total % max_loops_ ? 1 : 0); }

  // The next loop, with its share of the limits; pick_mu_ held.
  bool AddLoop() {
    const long i = static_cast<long>(loops_.size());
    auto loop = std::make_shared<Loop>(per_host_ == 0 ? 0L : Share(per_host_, i), Share(idle_, i));
    if (!loop->ok()) return false;
    loops_.push_back(std::move(loop));
    return true;
  }

  // The first loop with room, else a new one, else the least busy one for its room. Each loop
  // has its own connection cache, so requests made one after another must stay on one loop to
  // reuse a connection; only concurrent ones spread.
  std::shared_ptr<Loop> PickLoop() {
    std::lock_guard lock(pick_mu_);
    size_t best = 0;
    bool found = false;
    for (size_t i = 0; i < loops_.size(); ++i) {
      const Loop& l = *loops_[i];
      if (l.load() < l.room()) {
        best = i;
        found = true;
        break;
      }
      const Loop& b = *loops_[best];
      if (static_cast<long>(l.load()) * b.room() < static_cast<long>(b.load()) * l.room()) best = i;
    }
    if (!found && static_cast<long>(loops_.size()) < max_loops_ && AddLoop()) best = loops_.size() - 1;
    loops_[best]->Claim();
    return loops_[best];
  }

  const TransportOptions opts_;
  const std::shared_ptr<PlainPool> plain_;
  long per_host_ = 0;
  long idle_ = 1;
  long max_loops_ = 1;
  std::mutex pick_mu_;
  std::vector<std::shared_ptr<Loop>> loops_;
  std::optional<Error> init_error_;
};

Result<std::shared_ptr<Stream>> CurlTransport::Prepare(const ClientRequest& req, int hops) const {
  auto s = std::make_shared<Stream>();
  s->method = req.method.empty() ? "GET" : req.method;
  s->url = Redacted(req.url);
  if (!IsToken(s->method)) return Fail(Errorf("http: invalid method %q", s->method));
  if (req.url.empty()) return Fail(Errorf("http: %s: empty url", s->method));
  if (init_error_) return Fail(Errorf("http: %s %s: %w", s->method, s->url, *init_error_));
  s->follow = req.follow_redirects;
  s->body_buffer = std::max<size_t>(opts_.body_buffer, 1);

  s->easy = curl_easy_init();
  if (!s->easy) return Fail(Errorf("http: %s %s: cannot create a transfer", s->method, s->url));
  CURL* e = s->easy;
  auto fail_setopt = [&](CURLcode rc) {
    return Fail(Errorf("http: %s %s: %s", s->method, s->url, curl_easy_strerror(rc)));
  };

  if (CURLcode rc = curl_easy_setopt(e, CURLOPT_URL, req.url.c_str()); rc != CURLE_OK) return fail_setopt(rc);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_PRIVATE, static_cast<void*>(s.get()));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s->errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, HeaderCallback);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, static_cast<void*>(s.get()));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, WriteCallback);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, static_cast<void*>(s.get()));
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(std::max(0, kMaxRedirects - hops)));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(opts_.idle_conn_timeout.count()));
  if (req.timeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  auto connect_timeout = req.connect_timeout.count() > 0 ? req.connect_timeout : opts_.connect_timeout;
  if (connect_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  }
  if (!req.verify_tls) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!req.ca_file.empty()) {
    s->ca_file = req.ca_file;
    curl_easy_setopt(e, CURLOPT_CAINFO, s->ca_file.c_str());
  }

  // Method and body. POST goes through curl's own POST mode so redirects turn it into GET the
  // way browsers do; other methods are sent verbatim.
  bool sends_body = false;
  const std::string& m = s->method;
  if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (m == "GET" && req.body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    sends_body = !req.body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    if (sends_body) {
      s->body = req.body;
      if (m == "POST") curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s->body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, s->body.data());
    }
  }

  // Headers. curl's defaults that a caller did not ask for are removed so what goes out is what
  // the request says.
  bool has_ua = false, has_ct = false, has_expect = false, has_accept = false;
  for (const auto& [k, v] : req.header.fields()) {
    if (std::string problem = HeaderProblem(k, v); !problem.empty())
      return Fail(Errorf("http: %s %s: %s", s->method, s->url, problem));
    std::string lk = Lower(k);
    if (lk == "content-length" && sends_body) continue;  // curl sets it from the body
    has_ua |= lk == "user-agent";
    has_ct |= lk == "content-type";
    has_expect |= lk == "expect";
    has_accept |= lk == "accept";
    // "Name:" would remove the header; "Name;" sends it empty.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    curl_slist* next = curl_slist_append(s->headers, line.c_str());
    if (!next) return Fail(Errorf("http: %s %s: out of memory", s->method, s->url));
    s->headers = next;
  }
  std::vector<const char*> removals;
  if (sends_body && !has_ct) removals.push_back("Content-Type:");
  if (!has_expect) removals.push_back("Expect:");
  if (!has_accept) removals.push_back("Accept:");
  for (const char* r : removals) {
    curl_slist* next = curl_slist_append(s->headers, r);
    if (!next) return Fail(Errorf("http: %s %s: out of memory", s->method, s->url));
    s->headers = next;
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, s->headers);
  if (!has_ua && !opts_.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, opts_.user_agent.c_str());

  // Proxy. An empty CURLOPT_PROXY is set even without one: it stops curl from reading the
  // http_proxy family of environment variables.
  const Proxy* proxy = req.proxy ? &*req.proxy : (opts_.proxy ? &*opts_.proxy : nullptr);
  std::optional<std::string> no_proxy;
  if (proxy && !proxy->url.empty()) {
    auto checked = CheckProxyUrl(proxy->url);
    if (!checked) return Fail(Errorf("http: %s %s: %w", s->method, s->url, checked.error()));
    no_proxy = NoProxyList(proxy->bypass, /*with_loopback=*/!req.proxy);
  }
  if (no_proxy) {
    s->proxy_url = proxy->url;
    s->no_proxy = std::move(*no_proxy);
  }
  curl_easy_setopt(e, CURLOPT_PROXY, s->proxy_url.c_str());
  if (!s->proxy_url.empty()) curl_easy_setopt(e, CURLOPT_NOPROXY, s->no_proxy.c_str());
  return s;
}

Result<std::unique_ptr<ClientResponse>> CurlTransport::RoundTrip(const ClientRequest& req) { return Carry(req, 0); }

Result<std::unique_ptr<ClientResponse>> CurlTransport::Carry(const ClientRequest& req, int hops) {
  const std::string method = req.method.empty() ? "GET" : req.method;
  if (req.cancel.stop_requested())
    return Fail(Errorf("http: %s %s: %w", method, Redacted(req.url), ErrCanceled));
  if (!init_error_) {
    auto carried =
        PlainRoundTrip(plain_, opts_, req, hops, [this](const ClientRequest& next, int h) { return Carry(next, h); });
    if (carried) return std::move(*carried);
  }
  auto prepared = Prepare(req, hops);
  if (!prepared) return Fail(prepared.error());
  std::shared_ptr<Stream> s = std::move(*prepared);
  // libcurl's waits are its own: a server loop's fiber leaves the loop first.
  fiber::BlockingAhead();

  std::shared_ptr<Loop> loop = PickLoop();
  auto body = std::make_unique<CurlBody>(loop, s);
  body->WatchCancel(req.cancel);
  loop->Submit(s);
  loop->WaitFor(*s, [&] { return s->headers_ready || s->done; });

  std::unique_lock lock(s->mu);
  if (!s->headers_ready) {
    Error err = s->error ? *s->error : Errorf("http: %s %s: no response", s->method, s->url);
    lock.unlock();
    return Fail(err);
  }
  int status = s->status;
  std::string reason = s->reason, proto = s->proto, url = s->effective_url;
  Header header = s->header;
  lock.unlock();
  auto resp = std::make_unique<ClientResponse>(std::move(body));
  resp->status = status;
  resp->reason = std::move(reason);
  resp->proto = std::move(proto);
  resp->header = std::move(header);
  resp->url = std::move(url);
  return resp;
}

}  // namespace

std::shared_ptr<Transport> NewCurlTransport(TransportOptions opts) {
  return std::make_shared<CurlTransport>(std::move(opts));
}

}  // namespace deck::platform::http
