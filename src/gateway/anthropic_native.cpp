#include "gateway/anthropic_native.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/fmt.h"
#include "base/rawjson.h"
#include "base/strings.h"
#include "budget/budget.h"
#include "gateway/errors.h"
#include "gateway/routes.h"
#include "gateway/server.h"

namespace deck::gateway {

namespace http = deck::platform::http;

NativeRelayEnv& nativeRelayEnv() {
  static NativeRelayEnv env;
  return env;
}

Result<std::string_view> rawLineReader::fill() {
  if (pos_ < len_) return std::string_view(buf_).substr(pos_, len_ - pos_);
  pos_ = len_ = 0;
  auto n = resp_.Read(buf_.data(), buf_.size());
  if (!n) return Fail(n.error());
  len_ = *n;
  return std::string_view(buf_).substr(0, len_);
}

rawLine readRawLine(rawLineReader& r) {
  rawLine out;
  for (;;) {
    auto got = r.fill();
    if (!got) {
      out.err = got.error();
      return out;
    }
    if (got->empty()) {
      out.eof = true;
      return out;
    }
    const size_t nl = got->find('\n');
    const size_t take = nl == std::string_view::npos ? got->size() : nl + 1;
    if (out.b.size() + take > kNativeMaxLine) {
      // Keep what fits so the relay can still write it before giving up.
      const size_t room = kNativeMaxLine - out.b.size();
      out.b.append(got->substr(0, room));
      r.consume(room);
      out.err = Error("upstream SSE line too long");
      return out;
    }
    out.b.append(got->substr(0, take));
    r.consume(take);
    if (nl != std::string_view::npos) return out;
  }
}

TranslatedUsage nativeUsage(const translator::AnthropicWireUsage& u) {
  const int64_t write = u.cacheWrite();
  TranslatedUsage t;
  t.prompt = u.InputTokens + u.CacheReadInputTokens + write;
  t.completion = u.OutputTokens;
  t.cached = u.CacheReadInputTokens;
  t.cacheWrite = write;
  t.reasoning = 0;
  return t;
}

namespace {

// A member that must be text when present (null counts as absent).
Result<std::string> textMember(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.FindLast(key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return Fail(Errorf("json: cannot unmarshal non-string into field %s of type string", key));
  return v->text();
}

Result<translator::AnthropicWireUsage> usageMember(const json::Value& obj, std::string_view src) {
  translator::AnthropicWireUsage u;
  const json::Value* v = obj.FindLast("usage");
  if (v == nullptr || v->is_null()) return u;
  if (auto r = translator::Unmarshal(v->raw(src), u); !r) return Fail(r.error());
  return u;
}

struct bufferedAnswer {
  std::string id, type, model;
  translator::AnthropicWireUsage usage;
};

Result<bufferedAnswer> decodeBuffered(std::string_view body) {
  auto v = json::ParseValue(body);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail(Error("json: cannot unmarshal non-object into a Messages answer"));
  bufferedAnswer a;
  auto id = textMember(*v, "id");
  if (!id) return Fail(id.error());
  auto type = textMember(*v, "type");
  if (!type) return Fail(type.error());
  auto model = textMember(*v, "model");
  if (!model) return Fail(model.error());
  auto usage = usageMember(*v, body);
  if (!usage) return Fail(usage.error());
  a.id = std::move(*id);
  a.type = std::move(*type);
  a.model = std::move(*model);
  a.usage = *usage;
  return a;
}

void book(Server& s, RequestMeta* meta, const std::string& model, int status, bool streamed,
          const translator::AnthropicWireUsage& u, budget::Guard* guard) {
  TranslatedUsage t = nativeUsage(u);
  t.model = model;
  t.status = status;
  t.streamed = streamed;
  t.operation = "messages";
  s.recordTranslatedUsage(meta, t, guard);
}

// Refuses a buffered answer: 502, the session may pick another channel.
void refuse(Server& s, http::ResponseWriter& w, RequestMeta* meta, const std::string& model,
            const std::string& message) {
  writeAnthropicError(w, 502, "api_error", message);
  s.routes().forgetRoute(meta);
  s.recordError(meta, model, message);
}

std::string bookedModel(const std::string& seen, const std::string& requested) {
  return TrimSpace(seen).empty() ? requested : seen;
}

// The reader task's side of one stream.
struct lineQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<rawLine> items;
  bool closed = false;  // the reader stopped
  bool stop = false;    // the relay ended
  int ticks = 0;
};

void readInto(http::ClientResponse& resp, lineQueue& q) {
  rawLineReader r(resp);
  for (;;) {
    rawLine l = readRawLine(r);
    const bool last = l.err.has_value() || l.eof;
    {
      std::unique_lock lk(q.mu);
      q.cv.wait(lk, [&] { return q.items.size() < kNativeQueue || q.stop; });
      if (q.stop) break;
      q.items.push_back(std::move(l));
      q.cv.notify_all();
    }
    if (last) break;
  }
  std::lock_guard lk(q.mu);
  q.closed = true;
  q.cv.notify_all();
}

}  // namespace

void scanNativeLine(std::string_view line, RequestMeta* meta, nativeScan& st) {
  if (!HasPrefix(line, "data:")) return;
  const std::string_view data = TrimSpace(line.substr(5));
  if (!HasPrefix(data, "{")) return;
  auto v = json::ParseValue(data);
  if (!v || !v->is_object()) return;
  auto type = textMember(*v, "type");
  if (!type) return;
  // The members the relay reads must decode, or the event is left alone.
  const json::Value* msg = v->FindLast("message");
  const json::Value* delta = v->FindLast("delta");
  if (msg != nullptr && !msg->is_null() && !msg->is_object()) return;
  if (delta != nullptr && !delta->is_null() && !delta->is_object()) return;
  auto usage = usageMember(*v, data);
  if (!usage) return;
  std::string msgID, msgModel, deltaType;
  translator::AnthropicWireUsage msgUsage;
  if (msg != nullptr && msg->is_object()) {
    auto id = textMember(*msg, "id");
    auto model = textMember(*msg, "model");
    auto u = usageMember(*msg, data);
    if (!id || !model || !u) return;
    msgID = std::move(*id);
    msgModel = std::move(*model);
    msgUsage = *u;
  }
  if (delta != nullptr && delta->is_object()) {
    auto t = textMember(*delta, "type");
    if (!t) return;
    deltaType = std::move(*t);
  }

  if (*type == "error") {
    st.sawError = true;
  } else if (*type == "message_stop") {
    st.sawStop = true;
  } else if (*type == "message_start") {
    if (!msgID.empty() && meta != nullptr) meta->ResponseID = msgID;
    if (!msgModel.empty()) st.model = msgModel;
    st.usage = st.usage.Merge(msgUsage);
  } else if (*type == "message_delta") {
    st.usage = st.usage.Merge(*usage);
  } else if (*type == "content_block_delta") {
    if (deltaType == "text_delta" || deltaType == "thinking_delta" || deltaType == "input_json_delta") st.clock.Mark();
  }
}

void passthroughHeaders(http::ResponseWriter& w, const http::ClientResponse& resp) {
  for (std::string_view key : {"Request-Id", "X-Request-Id", "Retry-After"}) {
    if (std::string v = resp.header.Get(key); !v.empty()) w.header().Set(key, std::move(v));
  }
}

void bufferedAnthropicNative(Server& s, http::ResponseWriter& w, http::ClientResponse& resp, RequestMeta* meta,
                             const std::string& model, budget::Guard* guard) {
  if (meta != nullptr) {
    meta->FirstTokenAt = meta->LastTokenAt = s.now();
    meta->Streamed = false;
  }
  auto body = resp.ReadAll(kMaxRequestBody);
  if (!body) {
    if (Is(body.error(), http::ErrBodyTooLarge)) {
      refuse(s, w, meta, model, Sprintf(kUpstreamBodyLimitFormat, 128));
    } else {
      refuse(s, w, meta, model, "read upstream body: " + body.error().message());
    }
    return;
  }
  auto answer = decodeBuffered(*body);
  if (!answer) {
    refuse(s, w, meta, model, std::string(kNativeNotAnthropic) + ":" + answer.error().message());
    return;
  }
  if (!answer->type.empty() && answer->type != "message") {
    refuse(s, w, meta, model, std::string(kNativeNotAnthropic));
    return;
  }
  passthroughHeaders(w, resp);
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(*body);
  if (meta != nullptr) meta->ResponseID = answer->id;
  book(s, meta, bookedModel(answer->model, model), resp.status, false, answer->usage, guard);
}

void streamAnthropicNative(Server& s, http::ResponseWriter& w, http::ClientResponse& resp, RequestMeta* meta,
                           const std::string& model, budget::Guard* guard) {
  const NativeRelayEnv env = nativeRelayEnv();
  const Clock& clock = env.clock != nullptr ? *env.clock : SystemClock();

  passthroughHeaders(w, resp);
  w.header().Set("Content-Type", "text/event-stream");
  w.header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  (void)w.Flush();

  nativeScan st;
  st.clock.SetClock(&clock);
  lineQueue q;
  std::thread reader([&] { readInto(resp, q); });
  auto ticker = (env.ticker ? env.ticker : translator::TickerFactory(translator::NewRealTicker))(env.tick, [&q] {
    std::lock_guard lk(q.mu);
    ++q.ticks;
    q.cv.notify_all();
  });

  Time lastLine = clock.Now();
  Time lastWrite = lastLine;
  bool boundary = true;
  std::optional<Error> loopErr;
  for (;;) {
    std::unique_lock lk(q.mu);
    q.cv.wait(lk, [&] { return q.ticks > 0 || !q.items.empty() || q.closed; });
    // A waiting tick goes first: it is judged on the times as they were
    // when it fell due.
    if (q.ticks > 0) {
      q.ticks = 0;
      lk.unlock();
      const Time now = clock.Now();
      if (boundary && now - lastLine < env.upstreamWindow && now - lastWrite >= env.tick / 2) {
        (void)w.Write(kNativePing);
        (void)w.Flush();
        lastWrite = clock.Now();
      }
      continue;
    }
    if (q.items.empty()) break;  // the reader stopped and everything was relayed
    rawLine item = std::move(q.items.front());
    q.items.pop_front();
    q.cv.notify_all();
    lk.unlock();
    if (!item.b.empty()) {
      lastLine = clock.Now();
      (void)w.Write(item.b);
      lastWrite = clock.Now();
      const std::string_view trimmed = TrimRight(item.b, "\r\n");
      if (trimmed.empty()) (void)w.Flush();
      scanNativeLine(trimmed, meta, st);
      boundary = trimmed.empty();
    }
    if (item.eof) break;
    if (item.err) {
      loopErr = std::move(item.err);
      break;
    }
  }
  ticker.reset();
  {
    std::lock_guard lk(q.mu);
    q.stop = true;
    q.cv.notify_all();
  }
  reader.join();

  if (meta != nullptr && !st.clock.FirstTokenAt().IsZero()) {
    meta->FirstTokenAt = st.clock.FirstTokenAt();
    meta->LastTokenAt = st.clock.LastTokenAt();
    meta->Streamed = true;
  }
  const bool failed = loopErr.has_value() || !st.sawStop || st.sawError;
  if (failed && !st.sawError) {
    const std::string m =
        loopErr ? "上游流在中途中断:" + loopErr->message() + "。请重试;若反复出现请检查该渠道的稳定性"
                : std::string("上游流在完成前中断(未收到 message_stop),请重试;若反复出现请检查该渠道的稳定性");
    const std::string event = "{\"error\":{\"message\":" + json::QuoteJSONString(m) +
                              ",\"type\":\"api_error\"},\"type\":\"error\"}";
    (void)w.Write("event: error\ndata: " + event + "\n\n");
  }
  (void)w.Flush();
  if (failed) s.routes().forgetRoute(meta);

  const std::string booked = bookedModel(st.model, model);
  const TranslatedUsage u = nativeUsage(st.usage);
  if (!failed) {
    book(s, meta, booked, 200, true, st.usage, guard);
  } else if (u.prompt > 0 || u.completion > 0) {
    book(s, meta, booked, 502, true, st.usage, guard);
  } else {
    s.recordError(meta, booked,
                  loopErr ? "anthropic stream: " + loopErr->message() : std::string("anthropic stream: no message_stop"));
  }
}

}  // namespace deck::gateway
