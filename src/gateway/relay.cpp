#include "gateway/relay.h"

#include <optional>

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

void setUsage(modelUsage& out, const translator::OpenAIUsage& ou) {
  out.hasUsage = true;
  out.usage.PromptTokens = ou.PromptTokens;
  out.usage.CompletionTokens = ou.CompletionTokens;
  out.usage.TotalTokens = ou.TotalTokens;
  out.usage.CachedTokens = ou.PromptTokensDetails.CachedTokens;
  out.usage.CacheWriteTokens = ou.PromptTokensDetails.CacheWriteTokens;
  out.usage.ReasoningTokens = ou.CompletionTokensDetails.ReasoningTokens;
}

// parseModelUsage without building anything, for the answers upstreams send:
// nullopt when it cannot tell, else what parseModelUsage gives.
std::optional<std::optional<modelUsage>> quickModelUsage(std::string_view text) {
  struct member {
    bool seen = false;
    json::Kind kind = json::Kind::kNull;
    json::Span at;
  } model, usage;
  const bool skimmed = json::SkimObject(text, [&](std::string_view k, json::Kind kind, json::Span v) {
    if (k == "model") model = {true, kind, v};
    if (k == "usage") usage = {true, kind, v};
  });
  if (!skimmed) return std::nullopt;
  modelUsage out;
  if (model.seen && model.kind != json::Kind::kNull) {
    if (model.kind != json::Kind::kString) return std::optional<modelUsage>();
    const std::string_view raw = text.substr(model.at.begin + 1, model.at.size() - 2);
    // Escapes and bytes past ASCII are the decoder's to read.
    for (unsigned char c : raw) {
      if (c == '\\' || c >= 0x80) return std::nullopt;
    }
    out.model = std::string(raw);
  }
  if (usage.seen && usage.kind != json::Kind::kNull) {
    auto ou = translator::QuickUsage(text.substr(usage.at.begin, usage.at.size()));
    if (!ou) return std::nullopt;
    setUsage(out, *ou);
  }
  out.usage.Model = out.model;
  return std::optional<modelUsage>(std::move(out));
}

std::optional<modelUsage> parseModelUsage(std::string_view text) {
  if (auto quick = quickModelUsage(text)) return std::move(*quick);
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
    setUsage(out, ou);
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

  // Read on this thread: each event goes out the moment it is in, and a
  // silent upstream gets the client a keep-alive at every tick.
  for (;;) {
    if (!resp.WaitReadable(nextTick)) {
      const auto now = clock::now();
      nextTick += tick;
      if (nextTick <= now) nextTick = now + tick;
      if (now - lastData < timings.silenceLimit && now - lastWrite >= tick / 2) emit(": keepalive\n");
      continue;
    }
    auto got = resp.ReadChunk();
    if (!got) {
      broken = got.error();
      break;
    }
    if (!got->has_value()) break;
    const std::string& bytes = **got;
    lastData = clock::now();
    scanner.feed(bytes, s.now());
    emit(tidy.write(bytes));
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
}

}  // namespace deck::gateway
