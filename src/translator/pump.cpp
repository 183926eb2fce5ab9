#include "translator/pump.h"

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include <re2/re2.h>

#include "base/rawjson.h"
#include "base/strings.h"
#include "translator/jsonio.h"

namespace deck::translator {

const Error ErrIncompleteStream("upstream stream ended before completion");
const Error ErrUndecodableStream("upstream stream sent no readable event");

const std::string_view kUndecodableStreamMessage =
    "上游返回的流式数据无法解析(没有一个可读的事件),请重试;若反复出现请检查该渠道地址与协议是否正确";

const std::string_view kDefaultStreamErrorMessage =
    "上游在流式输出中返回了错误,请稍后重试;若反复出现请检查该渠道的状态与额度";

namespace {

class StringBody final : public UpstreamBody {
 public:
  StringBody(std::string data, size_t piece) : data_(std::move(data)), piece_(piece) {}
  Result<std::optional<std::string>> Next() override {
    if (pos_ >= data_.size()) return std::optional<std::string>();
    const size_t n = piece_ == 0 ? data_.size() - pos_ : std::min(piece_, data_.size() - pos_);
    std::string out = data_.substr(pos_, n);
    pos_ += n;
    return std::optional<std::string>(std::move(out));
  }
  void Close() override { pos_ = data_.size(); }

 private:
  std::string data_;
  size_t piece_;
  size_t pos_ = 0;
};

class RealTicker final : public Ticker {
 public:
  RealTicker(std::chrono::nanoseconds interval, std::function<void()> tick)
      : thread_([interval, tick = std::move(tick)](std::stop_token st) {
          std::mutex mu;
          std::condition_variable_any cv;
          std::unique_lock lk(mu);
          auto next = std::chrono::steady_clock::now() + interval;
          while (!st.stop_requested()) {
            cv.wait_until(lk, st, next, [] { return false; });
            if (st.stop_requested()) break;
            tick();
            next += interval;
          }
        }) {}

 private:
  std::jthread thread_;
};

struct lineMsg {
  std::string line;
  std::optional<Error> err;
};

// The queue between the reading thread and the pump, with the tick flag.
struct LineQueue {
  static constexpr size_t kCapacity = 16;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<lineMsg> items;
  bool closed = false;    // the reading thread ended
  bool done = false;      // the pump returned
  bool tick = false;      // a tick is waiting

  // False when the pump has gone.
  bool Put(lineMsg m) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return items.size() < kCapacity || done; });
    if (done) return false;
    items.push_back(std::move(m));
    cv.notify_all();
    return true;
  }
};

void readLines(UpstreamBody& body, size_t maxLine, LineQueue& q) {
  std::string buf;
  auto finish = [&] {
    std::lock_guard lk(q.mu);
    q.closed = true;
    q.cv.notify_all();
  };
  auto deliver = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return q.Put(lineMsg{std::string(line), std::nullopt});
  };
  for (;;) {
    {
      std::lock_guard lk(q.mu);
      if (q.done) break;
    }
    Result<std::optional<std::string>> chunk = std::optional<std::string>();
    try {
      chunk = body.Next();
    } catch (const std::exception& e) {
      chunk = Fail(Error(e.what()));
    }
    if (!chunk) {
      q.Put(lineMsg{{}, chunk.error()});
      break;
    }
    if (!*chunk) {
      if (!buf.empty()) deliver(buf);
      break;
    }
    buf += **chunk;
    size_t start = 0;
    bool gone = false;
    bool too_long = false;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (nl - start + 1 > maxLine) {
        too_long = true;
        break;
      }
      if (!deliver(std::string_view(buf).substr(start, nl - start))) {
        gone = true;
        break;
      }
    }
    if (gone) break;
    buf.erase(0, start);
    if (too_long || buf.size() >= maxLine) {
      q.Put(lineMsg{{}, Error("bufio.Scanner: token too long")});
      break;
    }
  }
  finish();
}

}  // namespace

std::unique_ptr<UpstreamBody> NewStringBody(std::string data, size_t piece) {
  return std::make_unique<StringBody>(std::move(data), piece);
}

std::unique_ptr<Ticker> NewRealTicker(std::chrono::nanoseconds interval, std::function<void()> tick) {
  return std::make_unique<RealTicker>(interval, std::move(tick));
}

Result<void> stampWriter::Write(std::string_view data) {
  auto r = w_.Write(data);
  last_ = clock_.Now();
  return r;
}

void TokenClock::Mark() {
  const Time now = clock_->Now();
  if (first_.IsZero()) first_ = now;
  last_ = now;
}

PumpResult pumpLines(UpstreamBody& body, size_t maxLine, const stampWriter& w, const std::function<Result<void>()>& ping,
                     const std::function<Result<void>(std::string_view)>& handle, const StreamEnv& env) {
  const Clock& clock = env.clock ? *env.clock : SystemClock();
  LineQueue q;
  // The upstream's silence counts from before the ticker exists, so no tick
  // can be judged against a start time taken after it.
  Time last_line = clock.Now();
  std::thread reader([&] { readLines(body, maxLine, q); });
  std::unique_ptr<Ticker> ticker;
  if (ping) {
    ticker = (env.ticker ? env.ticker : TickerFactory(NewRealTicker))(kKeepAliveInterval, [&q] {
      std::lock_guard lk(q.mu);
      q.tick = true;
      q.cv.notify_all();
    });
  }

  PumpResult result;
  for (;;) {
    std::unique_lock lk(q.mu);
    q.cv.wait(lk, [&] { return !q.items.empty() || q.closed || q.tick; });
    // A waiting tick goes first, so a keep-alive is judged on the times as
    // they were when it fell due.
    if (q.tick) {
      q.tick = false;
      lk.unlock();
      const Time now = clock.Now();
      if (now - last_line < kKeepAliveUpstreamWindow && now - w.last() >= kKeepAliveIdle) {
        if (auto r = ping(); !r) {
          result.handleErr = r.error();
          break;
        }
      }
      continue;
    }
    if (q.items.empty()) break;  // closed and drained
    lineMsg m = std::move(q.items.front());
    q.items.pop_front();
    q.cv.notify_all();
    lk.unlock();
    if (m.err) {
      result.readErr = std::move(m.err);
      break;
    }
    const Time noted = clock.Now();
    if (auto r = handle(m.line); !r) {
      result.handleErr = r.error();
      break;
    }
    last_line = noted;
  }

  ticker.reset();
  bool reader_running;
  {
    std::lock_guard lk(q.mu);
    q.done = true;
    reader_running = !q.closed;
    q.cv.notify_all();
  }
  // A read blocked inside the body ends only when the body is closed.
  if (reader_running) body.Close();
  reader.join();
  return result;
}

Result<void> writeSSE(ClientWriter& w, const FlushFn& flush, std::string_view event, std::string_view json) {
  std::string frame;
  frame.reserve(event.size() + json.size() + 16);
  frame += "event: ";
  frame += event;
  frame += "\ndata: ";
  frame += json;
  frame += "\n\n";
  if (auto r = w.Write(frame); !r) return r;
  if (flush) return flush();
  return {};
}

Result<void> writeSSEComment(ClientWriter& w, const FlushFn& flush, std::string_view text) {
  std::string frame = ": ";
  frame += text;
  frame += '\n';
  if (auto r = w.Write(frame); !r) return r;
  if (flush) return flush();
  return {};
}

// ---- in-stream errors ----

namespace {

std::string rawToString(std::string_view raw) {
  const std::string_view t = TrimSpace(raw);
  if (t.empty() || t == "null") return {};
  if (auto v = json::ParseValue(t); v && v->is_string()) return v->text();
  return std::string(t);
}

std::string LowerT(const UpstreamStreamError& e) {
  return ToLower(e.Type + " " + e.Code + " " + e.Message);
}

bool HasAny(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (Contains(s, w)) return true;
  }
  return false;
}

}  // namespace

std::string UpstreamStreamError::Error() const {
  return Message.empty() ? "upstream stream error" : "upstream stream error: " + Message;
}

std::string UpstreamStreamError::MessageText() const {
  return Message.empty() ? std::string(kDefaultStreamErrorMessage) : Message;
}

int UpstreamStreamError::Status() const {
  if (!Code.empty() && Code.size() <= 4) {
    int n = 0;
    bool digits = true;
    for (char ch : Code) {
      if (ch < '0' || ch > '9') {
        digits = false;
        break;
      }
      n = n * 10 + (ch - '0');
    }
    if (digits && n >= 400 && n <= 599) return n;
  }
  const std::string t = LowerT(*this);
  if (IsContextOverflow(400, Message)) return 400;
  if (Contains(t, "overload")) return 529;
  if (HasAny(t, {"rate_limit", "rate limit", "too many requests"})) return 429;
  if (HasAny(t, {"invalid_request", "invalid request"})) return 400;
  if (HasAny(t, {"authentication", "invalid api key", "unauthorized"})) return 401;
  return 502;
}

std::string UpstreamStreamError::anthropicErrorType() const {
  const std::string t = LowerT(*this);
  if (IsContextOverflow(400, Message)) return "invalid_request_error";
  if (Contains(t, "overload")) return "overloaded_error";
  if (HasAny(t, {"rate_limit", "rate limit", "too many requests"})) return "rate_limit_error";
  if (HasAny(t, {"invalid_request", "invalid request"})) return "invalid_request_error";
  if (HasAny(t, {"authentication", "invalid api key", "unauthorized"})) return "authentication_error";
  return "api_error";
}

std::optional<UpstreamStreamError> parseStreamError(std::string_view data, std::string_view event) {
  std::string error_raw, message, type, code_raw;
  static constexpr std::array<std::string_view, 4> keys{"error", "message", "type", "code"};
  auto decoded = jsonio::Decode(data, [&](const json::Value& root, jsonio::Ctx& c) {
    jsonio::Fields(root, c, "streamError", keys, [&](int i, const json::Value& m) {
      switch (i) {
        case 0: jsonio::ReadRaw(m, c, error_raw); break;
        case 1: jsonio::ReadString(m, c, "streamError.message", message); break;
        case 2: jsonio::ReadString(m, c, "streamError.type", type); break;
        case 3: jsonio::ReadRaw(m, c, code_raw); break;
      }
    });
  });
  if (!decoded) {
    if (event == "error") return UpstreamStreamError{{}, {}, std::string(TrimSpace(data))};
    return std::nullopt;
  }
  if (!error_raw.empty() && error_raw != "null") {
    auto ev = json::ParseValue(error_raw);
    if (ev && ev->is_string()) return UpstreamStreamError{{}, {}, ev->text()};
    std::string emsg, etype, ecode;
    static constexpr std::array<std::string_view, 3> ekeys{"message", "type", "code"};
    auto inner = jsonio::Decode(error_raw, [&](const json::Value& root, jsonio::Ctx& c) {
      jsonio::Fields(root, c, "streamError.error", ekeys, [&](int i, const json::Value& m) {
        if (i == 0) jsonio::ReadString(m, c, "error.message", emsg);
        if (i == 1) jsonio::ReadString(m, c, "error.type", etype);
        if (i == 2) jsonio::ReadRaw(m, c, ecode);
      });
    });
    if (inner && ev && ev->is_object()) return UpstreamStreamError{etype, rawToString(ecode), emsg};
    return UpstreamStreamError{{}, {}, error_raw};
  }
  if (event == "error") {
    return UpstreamStreamError{type, rawToString(code_raw), message.empty() ? std::string(TrimSpace(data)) : message};
  }
  return std::nullopt;
}

// ---- error classification ----

namespace {

constexpr std::array<std::string_view, 27> kOverflowFragments{
    "context_length_exceeded",
    "prompt is too long",
    "input is too long",
    R"(\b(exceeds?|exceeded|over|beyond)( the)?( model'?s?)?( maximum)? context)",
    "context (length|limit|window) (exceeded|is exceeded)",
    "maximum context length",
    "too many (input |prompt )?tokens",
    "exceeded (max |maximum )?context length",
    "context_window_exceeded",
    "prompt too long",
    "prompt exceeds max length",
    "token limit exceeded",
    "input token count.*exceeds the maximum",
    R"(maximum prompt length is \d)",
    "reduce the length of the messages",
    "maximum allowed input length",
    "longer than the model'?s context length",
    "available context size",
    "greater than the context length",
    R"(prompt token count of [\d,]+ exceeds the limit)",
    "context window exceeds limit",
    "exceeded model token limit",
    "configured context size",
    "range of input length should be",
    "input exceeds the context limit",
    "上下文(长度)?(超|过长)",
    "超(过|出)(了)?(模型)?(的)?(最大)?上下文",
};

constexpr std::array<std::string_view, 6> kThrottleFragments{
    "rate.?limit", "per (minute|hour|day)", R"(\bTP[MD]\b)", "please wait", "try again later", "throttl",
};

template <size_t N>
std::unique_ptr<RE2> Compile(const std::array<std::string_view, N>& fragments) {
  std::string pattern = "(?i)";
  for (size_t i = 0; i < N; ++i) {
    if (i > 0) pattern += '|';
    pattern += fragments[i];
  }
  RE2::Options opts;
  opts.set_log_errors(false);
  return std::make_unique<RE2>(pattern, opts);
}

const RE2& OverflowPattern() {
  static const auto re = Compile(kOverflowFragments);
  return *re;
}

const RE2& ThrottlePattern() {
  static const auto re = Compile(kThrottleFragments);
  return *re;
}

}  // namespace

bool IsContextOverflow(int status, std::string_view text) {
  if (status < 400 || status >= 500 || status == 429) return false;
  const std::string lower = ToLower(text);
  if (HasAny(lower, {"max_tokens", "max_output_tokens", "max_completion_tokens"})) return false;
  const re2::StringPiece piece(text.data(), text.size());
  if (RE2::PartialMatch(piece, ThrottlePattern())) return false;
  return RE2::PartialMatch(piece, OverflowPattern());
}

std::string UpstreamErrorMessage(std::string_view body) {
  std::string error_raw, message, msg, detail;
  static constexpr std::array<std::string_view, 4> keys{"error", "message", "msg", "detail"};
  auto decoded = jsonio::Decode(body, [&](const json::Value& root, jsonio::Ctx& c) {
    jsonio::Fields(root, c, "errorBody", keys, [&](int i, const json::Value& m) {
      switch (i) {
        case 0: jsonio::ReadRaw(m, c, error_raw); break;
        case 1: jsonio::ReadString(m, c, "errorBody.message", message); break;
        case 2: jsonio::ReadString(m, c, "errorBody.msg", msg); break;
        case 3: jsonio::ReadString(m, c, "errorBody.detail", detail); break;
      }
    });
  });
  if (!decoded) return std::string(TrimSpace(body));
  if (!error_raw.empty() && error_raw != "null") {
    auto ev = json::ParseValue(error_raw);
    if (ev && ev->is_string() && !ev->text().empty()) return ev->text();
    std::string emessage, emsg;
    static constexpr std::array<std::string_view, 2> ekeys{"message", "msg"};
    auto inner = jsonio::Decode(error_raw, [&](const json::Value& root, jsonio::Ctx& c) {
      jsonio::Fields(root, c, "error", ekeys, [&](int i, const json::Value& m) {
        if (i == 0) jsonio::ReadString(m, c, "error.message", emessage);
        if (i == 1) jsonio::ReadString(m, c, "error.msg", emsg);
      });
    });
    if (inner && ev && ev->is_object()) {
      if (!emessage.empty()) return emessage;
      if (!emsg.empty()) return emsg;
    }
  }
  for (const std::string* s : {&message, &msg, &detail}) {
    if (!s->empty()) return *s;
  }
  return std::string(TrimSpace(body));
}

std::string OverflowWords(std::string_view body) {
  std::string out(body);
  const std::string msg = UpstreamErrorMessage(body);
  if (!msg.empty() && msg != TrimSpace(body)) {
    out += '\n';
    out += msg;
  }
  return out;
}

}  // namespace deck::translator
