#include "gateway/relay.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "base/fmt.h"
#include "base/files.h"
#include "base/rawjson.h"
#include "base/strings.h"
#include "budget/budget.h"
#include "gateway/dialect.h"
#include "gateway/errors.h"
#include "gateway/reqops.h"
#include "gateway/server.h"
#include "gateway/speed.h"
#include "gateway/tidy.h"
#include "gateway/upstream.h"
#include "translator/pump.h"
#include "translator/wire.h"

namespace deck::gateway {

namespace http = deck::platform::http;

namespace {

// {"model": text, "usage": usage}; nullopt when the text is not such an
// object (a member of the wrong type included).
struct modelUsage {
  std::string model;
  bool hasUsage = false;
  UsageFromResponse usage;
};

std::optional<modelUsage> parseModelUsage(std::string_view text) {
  // Of an answer (its text, its choices) only these two are read.
  static constexpr std::string_view kWanted[] = {"model", "usage"};
  auto v = json::ParseMembers(text, kWanted);
  if (!v || !v->is_object()) return std::nullopt;
  modelUsage out;
  if (const json::Value* m = v->FindLast("model"); m != nullptr && !m->is_null()) {
    if (!m->is_string()) return std::nullopt;
    out.model = m->text();
  }
  if (const json::Value* u = v->FindLast("usage"); u != nullptr && !u->is_null()) {
    translator::OpenAIUsage ou;
    if (!translator::Unmarshal(u->raw(text), ou)) return std::nullopt;
    out.hasUsage = true;
    out.usage.PromptTokens = ou.PromptTokens;
    out.usage.CompletionTokens = ou.CompletionTokens;
    out.usage.TotalTokens = ou.TotalTokens;
    out.usage.CachedTokens = ou.PromptTokensDetails.CachedTokens;
    out.usage.CacheWriteTokens = ou.PromptTokensDetails.CacheWriteTokens;
    out.usage.ReasoningTokens = ou.CompletionTokensDetails.ReasoningTokens;
  }
  out.usage.Model = out.model;
  return out;
}

int64_t msSince(const Time& start, const Time& now) {
  return start.IsZero() ? 0 : (now - start) / std::chrono::milliseconds(1);
}

std::string bodyLimitMessage() {
  return Sprintf("上游响应体超过网关上限(%d MB),已放弃读取。请改用流式请求,或缩小单次输出。", 128);
}

// One read of the upstream body as the reader task queues it.
struct chunk {
  std::string bytes;
  std::optional<Error> err;  // set on the last chunk; kEOF marks a clean end
  bool eof = false;
};

// The bounded hand-over between the reader task and the relay loop.
class chunkQueue {
 public:
  static constexpr size_t kCap = 8;

  // False when the relay gave the stop signal.
  bool push(chunk c) {
    std::unique_lock l(mu_);
    space_.wait(l, [&] { return stopped_ || q_.size() < kCap; });
    if (stopped_) return false;
    q_.push_back(std::move(c));
    ready_.notify_one();
    return true;
  }
  void close() {
    std::lock_guard l(mu_);
    closed_ = true;
    ready_.notify_all();
  }
  void stop() {
    std::lock_guard l(mu_);
    stopped_ = true;
    space_.notify_all();
  }
  enum class Got { kChunk, kClosed, kTimeout };
  Got pop(chunk& out, std::chrono::steady_clock::time_point until) {
    std::unique_lock l(mu_);
    if (!ready_.wait_until(l, until, [&] { return !q_.empty() || closed_; })) return Got::kTimeout;
    if (q_.empty()) return Got::kClosed;
    out = std::move(q_.front());
    q_.pop_front();
    space_.notify_one();
    return Got::kChunk;
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_, space_;
  std::deque<chunk> q_;
  bool closed_ = false;
  bool stopped_ = false;
};

RelayTimings initialTimings() {
  RelayTimings t;
  if (auto v = Getenv("KAVRA_GATEWAY_KEEPALIVE_TICK_MS"); v && !v->empty()) {
    char* end = nullptr;
    long long ms = std::strtoll(v->c_str(), &end, 10);
    if (end != nullptr && *end == '\0' && ms > 0) t.keepaliveTick = std::chrono::milliseconds(ms);
  }
  return t;
}

}  // namespace

RelayTimings& relayTimings() {
  static RelayTimings t = initialTimings();
  return t;
}

UsageFromResponse extractUsageFromBody(std::string_view body) {
  auto mu = parseModelUsage(body);
  if (!mu) return {};
  return mu->usage;
}

UsageFromResponse extractUsageFromSSEChunk(std::string_view lines) {
  for (std::string_view line : Split(lines, "\n")) {
    line = TrimSpace(line);
    if (line.size() < 5 || !HasPrefix(line, "data:")) continue;
    std::string_view rest = TrimSpace(line.substr(5));
    if (rest == "[DONE]") continue;
    auto mu = parseModelUsage(rest);
    if (mu && mu->hasUsage) return mu->usage;
  }
  return {};
}

void sseUsageScanner::feed(std::string_view chunk, Time now) {
  pending_.append(chunk);
  if (size_t nl = pending_.rfind('\n'); nl != std::string::npos) {
    std::string_view complete(pending_.data(), nl + 1);
    if (UsageFromResponse u = extractUsageFromSSEChunk(complete); u.counted()) usage_ = std::move(u);
    noteTokens(complete, now);
    pending_.erase(0, nl + 1);
  }
  if (pending_.size() > kMaxPending) pending_.clear();
}

UsageFromResponse sseUsageScanner::finish() {
  if (!pending_.empty()) {
    if (UsageFromResponse u = extractUsageFromSSEChunk(pending_); u.counted()) usage_ = std::move(u);
    pending_.clear();
  }
  return usage_;
}

void sseUsageScanner::noteTokens(std::string_view lines, Time now) {
  for (std::string_view line : Split(lines, "\n")) {
    line = TrimSpace(line);
    if (!HasPrefix(line, "data:")) continue;
    if (!deltaHasContent(line.substr(5))) continue;
    if (first_.IsZero()) first_ = now;
    last_ = now;
  }
}

void recordUsage(Server& s, const RequestMeta* meta, const std::string& model, int status, bool streamed,
                 const UsageFromResponse& usage) {
  const std::string recorded = usage.Model.empty() ? model : usage.Model;
  const int64_t fresh = usage.PromptTokens - usage.CachedTokens - usage.CacheWriteTokens;
  s.signalEnd(meta, recorded, fresh, usage.CompletionTokens, usage.CachedTokens);
  s.routes().reportRouteUsage(meta, usage.PromptTokens, usage.CompletionTokens, usage.CachedTokens,
                              usage.CacheWriteTokens, false, status);
  if (s.meter() != nullptr && meta != nullptr) {
    const Time now = s.now();
    metering::Record rec;
    rec.ID = meta->RequestID;
    rec.AppID = meta->AppID;
    rec.Model = recorded;
    rec.TokensIn = fresh < 0 ? 0 : fresh;
    rec.TokensOut = usage.CompletionTokens;
    rec.CacheReadTokens = usage.CachedTokens;
    rec.CacheCreateTokens = usage.CacheWriteTokens;
    rec.ReasoningTokens = usage.ReasoningTokens;
    rec.LatencyMs = msSince(meta->StartTime, now);
    rec.StatusCode = status;
    rec.Timestamp = now;
    rec.EmployeeID = meta->OwnerEmployeeID;
    rec.CostCenter = meta->CostCenter;
    rec.ServedBy = meta->ServedBy;
    rec.MatchedBy = meta->MatchedBy;
    applySpeed(rec, meta, now);
    // Error answers get an id of the store's own, so a retry under the same
    // request id cannot collide with them.
    if (status >= 400) rec.ID.clear();
    const int64_t in = rec.TokensIn, out = rec.TokensOut, latency = rec.LatencyMs;
    s.meter()->Record(std::move(rec));
    s.observe(obs::RequestObservation{.Operation = "chat",
                                      .Model = recorded,
                                      .ServedBy = meta->ServedBy,
                                      .MatchedBy = meta->MatchedBy,
                                      .TokensIn = in,
                                      .TokensOut = out,
                                      .StartTime = meta->StartTime,
                                      .LatencyMs = latency,
                                      .StatusCode = status,
                                      .Streaming = streamed,
                                      .Err = ""});
  }
  if (budget::Guard* g = s.budgetGuard()) g->RecordUsage(usage.PromptTokens, usage.CompletionTokens);
}

void recordStreamIncomplete(Server& s, const RequestMeta* meta, const std::string& model, const Error& err,
                            const UsageFromResponse& usage) {
  if (usage.counted()) {
    recordUsage(s, meta, model, 502, true, usage);
    return;
  }
  s.recordError(meta, model, "upstream stream interrupted: " + err.message());
}

void writeStreamError(http::ResponseWriter& w, const Error& err) {
  const std::string msg = "上游流在中途中断(upstream stream interrupted):" + err.message() +
                          "。请重试;若反复出现请检查该渠道的稳定性。";
  std::string out = "event: error\ndata: {\"error\":{\"message\":\"" + escapeJSON(msg) +
                    "\",\"type\":\"upstream_error\",\"code\":\"upstream_error\"}}\n\ndata: [DONE]\n\n";
  (void)w.Write(out);
  (void)w.Flush();
}

void proxyBuffered(Server& s, http::ResponseWriter& w, http::ClientResponse& resp, RequestMeta* meta,
                   const std::string& model) {
  if (meta != nullptr) {
    meta->FirstTokenAt = s.now();
    meta->LastTokenAt = meta->FirstTokenAt;
    meta->Streamed = false;
  }
  auto body = resp.ReadAll(kMaxUpstreamBody);
  if (!body) {
    std::string msg;
    if (Is(body.error(), http::ErrBodyTooLarge)) {
      msg = bodyLimitMessage();
    } else if (Is(body.error(), errStreamIdle())) {
      msg = errStreamIdle().message();
    } else {
      msg = "failed to read upstream response";
    }
    writeOpenAIError(w, 502, "upstream_read_error", msg);
    s.routes().forgetRoute(meta);
    s.recordError(meta, model, msg);
    return;
  }
  if ((resp.status == 413 || resp.status == 422) &&
      translator::IsContextOverflow(resp.status, translator::OverflowWords(*body))) {
    const NormalizedError e = normalizeUpstreamError(Dialect::kOpenAI, resp.status, *body);
    writeNormalized(w, Dialect::kOpenAI, e);
    s.recordError(meta, model, *body, e.status);
    return;
  }
  copyResponseHeaders(w, resp);
  w.WriteHeader(resp.status);
  (void)w.Write(*body);
  recordUsage(s, meta, model, resp.status, false, extractUsageFromBody(*body));
}

void proxyStreaming(Server& s, http::ResponseWriter& w, http::ClientResponse& resp, RequestMeta* meta,
                    const std::string& model) {
  copyResponseHeaders(w, resp);
  w.WriteHeader(resp.status);

  chunkQueue queue;
  std::thread reader([&queue, &resp] {
    for (;;) {
      chunk c;
      c.bytes.resize(4096);
      auto n = resp.Read(c.bytes.data(), c.bytes.size());
      if (!n) {
        c.bytes.clear();
        c.err = n.error();
      } else {
        c.bytes.resize(*n);
        c.eof = *n == 0;
      }
      const bool last = c.err.has_value() || c.eof;
      if (!queue.push(std::move(c)) || last) break;
    }
    queue.close();
  });

  const RelayTimings timings = relayTimings();
  const auto tick = timings.keepaliveTick;
  using clock = std::chrono::steady_clock;
  auto lastData = clock::now(), lastWrite = lastData;
  auto nextTick = lastData + tick;
  sseUsageScanner scanner;
  chatTidy tidy;
  std::optional<Error> broken;

  auto emit = [&](std::string_view bytes) {
    if (bytes.empty()) return;
    (void)w.Write(bytes);
    (void)w.Flush();
    lastWrite = clock::now();
  };

  for (;;) {
    chunk c;
    auto got = queue.pop(c, nextTick);
    if (got == chunkQueue::Got::kClosed) break;
    if (got == chunkQueue::Got::kTimeout) {
      const auto now = clock::now();
      nextTick += tick;
      if (nextTick <= now) nextTick = now + tick;
      if (now - lastData < timings.silenceLimit && now - lastWrite >= tick / 2) emit(": keepalive\n");
      continue;
    }
    if (!c.bytes.empty()) {
      lastData = clock::now();
      scanner.feed(c.bytes, s.now());
      emit(tidy.write(c.bytes));
    }
    if (c.err) {
      broken = *c.err;
      break;
    }
    if (c.eof) break;
  }
  emit(tidyLines(tidy.takePending()));

  if (scanner.sawContent() && meta != nullptr) {
    meta->FirstTokenAt = scanner.firstContent();
    meta->LastTokenAt = scanner.lastContent();
    meta->Streamed = true;
  }
  UsageFromResponse usage = scanner.finish();
  if (broken) {
    writeStreamError(w, *broken);
    s.routes().forgetRoute(meta);
    recordStreamIncomplete(s, meta, model, *broken, usage);
  } else {
    recordUsage(s, meta, model, resp.status, true, usage);
  }
  queue.stop();
  reader.join();
}

}  // namespace deck::gateway
