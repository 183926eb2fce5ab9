#include "gateway/roadkit.h"
#include "gateway/chat.h"
#include "gateway/gemini_route.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "base/fmt.h"
#include "base/rawjson.h"
#include "base/strings.h"
#include "budget/budget.h"
#include "gateway/appauth.h"
#include "gateway/auth.h"
#include "gateway/dlpscreen.h"
#include "gateway/errors.h"
#include "gateway/reqops.h"
#include "gateway/routes.h"
#include "gateway/server.h"
#include "gateway/tidy.h"
#include "translator/gemini.h"
#include "translator/pump.h"
#include "translator/stream_gemini.h"

namespace deck::gateway {

namespace http = platform::http;
namespace tr = translator;

namespace {

constexpr int kLimitMB = static_cast<int>(kMaxRequestBody >> 20);

std::string errText(const Error& e) { return Sprintf("%v", e); }

// The 413 or 400 answer to a request body that could not be read.
void writeBodyReadFailure(http::ResponseWriter& w, const Error& err) {
  if (Is(err, ErrBodyLimit())) {
    writeGeminiError(w, 413, Sprintf(kBodyLimitMessageFormat, kLimitMB));
  } else {
    writeGeminiError(w, 400, kBodyReadMessage);
  }
}

// What the usage and failure steps need of one generate request.
struct GenCall {
  Server& s;
  RequestMeta* meta;
  std::string model;
  budget::Guard* guard;
  bool sse = false;  // a stream asked for with alt=sse
};

// Whether the query asks for server-sent events (alt=sse).
bool wantsSSE(std::string_view rawQuery) {
  for (std::string_view rest = rawQuery; !rest.empty();) {
    const size_t amp = rest.find('&');
    if (rest.substr(0, amp) == "alt=sse") return true;
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return false;
}

// A stream without alt=sse is one JSON array, "[{...},\n{...}]", each
// element written as its event arrives; the translator's events come in
// as "data: {...}\n\n".
class jsonArraySink final : public tr::ClientWriter {
 public:
  explicit jsonArraySink(http::ResponseWriter& w) : w_(w) {}
  Result<void> Write(std::string_view data) override {
    pending_.append(data);
    for (size_t end; (end = pending_.find("\n\n")) != std::string::npos;) {
      std::string payload;
      for (std::string_view line : Split(std::string_view(pending_).substr(0, end), "\n")) {
        if (HasPrefix(line, "data:")) payload += TrimSpace(line.substr(5));
      }
      pending_.erase(0, end + 2);
      if (payload.empty()) continue;
      if (auto r = w_.Write((opened_ ? ",\n" : "[") + payload); !r) return r;
      opened_ = true;
    }
    return {};
  }
  // Ends the array, also after a broken stream, so what arrived still parses.
  Result<void> Finish() { return w_.Write(opened_ ? "]" : "[]"); }

 private:
  http::ResponseWriter& w_;
  std::string pending_;
  bool opened_ = false;
};

void failUpstreamRead(const GenCall& c, http::ResponseWriter& w, const std::string& message,
                      const std::string& recorded) {
  c.s.routes().forgetRoute(c.meta);
  writeGeminiError(w, 502, message);
  c.s.recordError(c.meta, c.model, recorded);
}

void bufferedGemini(const GenCall& c, http::ResponseWriter& w, http::ClientResponse& resp, bool streaming) {
  if (c.meta != nullptr) {
    const Time t = c.s.now();
    c.meta->FirstTokenAt = t;
    c.meta->LastTokenAt = t;
    c.meta->Streamed = false;
  }
  auto raw = resp.ReadAll(kMaxRequestBody);
  if (!raw) {
    std::string message =
        Is(raw.error(), http::ErrBodyTooLarge)
            ? Sprintf("上游响应体超过网关上限(%d MB),已放弃读取。请改用流式请求,或缩小单次输出。", kLimitMB)
            : "read upstream body: " + errText(raw.error());
    failUpstreamRead(c, w, message, message);
    return;
  }
  tr::OpenAIResponse completion;
  if (auto r = tr::Unmarshal(*raw, completion); !r) {
    failUpstreamRead(c, w, "decode upstream OpenAI response: " + errText(r.error()), errText(r.error()));
    return;
  }
  tr::GeminiResponse answer = tr::GeminiResponseFromOpenAI(completion, c.model);
  const std::string json = tr::Marshal(answer);
  if (streaming && c.sse) {
    w.header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    (void)w.Write("data: " + json + "\n\n");
  } else if (streaming) {
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write("[" + json + "]");
  } else {
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(json);
  }
  if (c.meta != nullptr) c.meta->ResponseID = answer.ResponseID;
  const tr::OpenAIUsage& u = completion.Usage;
  recordGeminiUsage(c.s, c.meta, c.model, false, c.guard, u.PromptTokens, u.CompletionTokens,
                    u.PromptTokensDetails.CachedTokens, u.PromptTokensDetails.CacheWriteTokens,
                    u.CompletionTokensDetails.ReasoningTokens);
}

void streamGemini(const GenCall& c, http::ResponseWriter& w, http::ClientResponse& resp) {
  w.header().Set("Content-Type", c.sse ? "text/event-stream" : "application/json");
  w.header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  (void)w.Flush();

  tr::GeminiStreamTranslator t(c.model);
  UpstreamReader body(resp);
  ClientSink events(w);
  jsonArraySink array(w);
  tr::ClientWriter& out = c.sse ? static_cast<tr::ClientWriter&>(events) : array;
  auto run = t.Run(body, out, [&w] { return w.Flush(); });
  if (!c.sse) {
    (void)array.Finish();
    (void)w.Flush();
  }

  if (c.meta != nullptr) {
    c.meta->ResponseID = t.ResponseID();
    if (!t.FirstTokenAt().IsZero()) {
      c.meta->FirstTokenAt = t.FirstTokenAt();
      c.meta->LastTokenAt = t.LastTokenAt();
      c.meta->Streamed = true;
    }
  }
  const auto [prompt, completion] = t.Usage();
  const auto [cached, reasoning] = t.CacheUsage();
  const int64_t cacheWrite = t.CacheWriteUsage();
  if (!run) {
    c.s.routes().forgetRoute(c.meta);
    if (prompt > 0 || completion > 0) {
      // The usage the upstream reported before the stream broke is still spent.
      c.s.recordTranslatedUsage(c.meta, TranslatedUsage{.model = c.model,
                                                        .status = 502,
                                                        .streamed = true,
                                                        .operation = "generateContent",
                                                        .prompt = prompt,
                                                        .completion = completion,
                                                        .cached = cached,
                                                        .cacheWrite = cacheWrite,
                                                        .reasoning = reasoning}, c.guard);
    } else {
      c.s.recordError(c.meta, c.model, "gemini stream: " + errText(run.error()));
    }
    return;
  }
  recordGeminiUsage(c.s, c.meta, c.model, true, c.guard, prompt, completion, cached, cacheWrite, reasoning);
}

}  // namespace

std::string geminiToolFromRequest(const http::Request& req) {
  if (ToLowerASCII(req.header.Get("User-Agent")).find("geminicli") != std::string::npos) return "gemini";
  return toolFromRequest(req);
}

bool contentsNewTurn(std::string_view body) {
  auto v = json::ParseValue(body);
  if (!v || !v->is_object()) return false;
  const json::Value* contents = v->FindLast("contents");
  if (contents == nullptr || !contents->is_array() || contents->items().empty()) return false;
  const json::Value& last = contents->items().back();
  if (!last.is_object()) return false;
  if (const json::Value* role = last.FindLast("role"); role != nullptr && !role->is_null()) {
    if (!role->is_string()) return false;
    if (!role->text().empty() && role->text() != "user") return false;
  }
  if (const json::Value* parts = last.FindLast("parts"); parts != nullptr && parts->is_array()) {
    for (const json::Value& p : parts->items()) {
      if (!p.is_object()) continue;
      if (p.FindLast("functionResponse") != nullptr || p.FindLast("function_response") != nullptr) return false;
    }
  }
  return true;
}

void recordGeminiUsage(Server& s, const RequestMeta* meta, const std::string& model, bool streamed,
                       budget::Guard* guard, int64_t prompt, int64_t completion, int64_t cached, int64_t cacheWrite,
                       int64_t reasoning) {
  s.recordTranslatedUsage(meta, TranslatedUsage{.model = model,
                                                .status = 200,
                                                .streamed = streamed,
                                                .operation = "generateContent",
                                                .prompt = prompt,
                                                .completion = completion,
                                                .cached = cached,
                                                .cacheWrite = cacheWrite,
                                                .reasoning = reasoning}, guard);
}

void handleV1Models(Server& s, http::Request& req, http::ResponseWriter& w) {
  if (isGeminiPath(req.Path())) {
    handleGemini(s, req, w);
    return;
  }
  if (http::Handler proxy = s.roadHandlers().handleProxy) {
    proxy(req, w);
    return;
  }
  writeOpenAIError(w, 501, "not_implemented", "the OpenAI road is not available in this build of the gateway");
}

void handleGemini(Server& s, http::Request& req, http::ResponseWriter& w) {
  const std::string path = req.Path();
  GeminiModelPath p = parseGeminiModelPath(path);
  if (!p.ok || p.model.empty()) {
    writeGeminiError(w, 404, "unsupported Gemini path: " + path);
    return;
  }
  if (req.method != "POST") {
    writeGeminiError(w, 405, "method not allowed");
    return;
  }
  // The method name decides streaming; "alt=sse" decides its form (events or a JSON array).
  if (p.method == "generateContent") {
    handleGeminiGenerate(s, req, w, p.model, false);
  } else if (p.method == "streamGenerateContent") {
    handleGeminiGenerate(s, req, w, p.model, true);
  } else if (p.method == "countTokens") {
    handleGeminiCountTokens(s, req, w);
  } else {
    writeGeminiError(w, 501, Sprintf("Gemini method %q is not supported by the Kavra Deck gateway", p.method));
  }
}

void handleGeminiCountTokens(Server&, http::Request& req, http::ResponseWriter& w) {
  auto body = readRequestBody(req);
  if (!body) {
    writeBodyReadFailure(w, body.error());
    return;
  }
  tr::GeminiCountTokensRequest ct;
  if (auto r = tr::Unmarshal(*body, ct); !r) {
    writeGeminiError(w, 400, "malformed countTokens body: " + errText(r.error()));
    return;
  }
  tr::GeminiCountTokensResponse answer{.TotalTokens = tr::EstimateGeminiTokens(&ct)};
  w.header().Set("Content-Type", "application/json");
  w.header().Set("X-Kavra-Token-Count", "estimate");
  w.WriteHeader(200);
  (void)w.Write(tr::Marshal(answer) + "\n");
}

void handleGeminiGenerate(Server& s, http::Request& req, http::ResponseWriter& w, const std::string& model,
                          bool streaming) {
  // The body first: a client that stalls it must not sit on a slot.
  auto raw = readRequestBody(req);
  if (!raw) {
    writeBodyReadFailure(w, raw.error());
    return;
  }
  if (!s.concurrencySem().TryAcquire()) {
    writeGeminiError(w, 429, kConcurrencyLimitMessage);
    return;
  }
  RequestSlot slot(s);
  s.totalReqs().fetch_add(1);
  std::shared_ptr<RequestMeta> meta = getMeta(req);
  if (meta) meta->Model = model;
  DLPOutcome screened = s.dlpScreen().applyDLPRequest(std::move(*raw), req.Path());
  if (screened.blocked) {
    writeDLPBlocked(w, Dialect::kGemini, screened.reason);
    s.recordError(meta.get(), model, screened.reason, 451);
    return;
  }
  tr::GeminiRequest greq;
  if (auto r = tr::Unmarshal(screened.body, greq); !r) {
    writeGeminiError(w, 400, "malformed Gemini request body: " + errText(r.error()));
    return;
  }

  budget::Guard* guard = s.budgetGuard();
  const Server::UpstreamSnapshot up = s.upstreamSnapshot();
  if (guard != nullptr) {
    budget::Verdict v = checkBudget(*guard, model, s.budgetWarned(),
                                    [&s](std::string_view kind, std::string_view detail) {
                                      s.recordLifecycle(kind, detail);
                                    });
    if (!v.Allowed) {
      writeGeminiError(w, 429, budgetWallMessage(v.Reason));
      s.recordError(meta.get(), model, v.Reason, 429);
      return;
    }
  }
  if (up.url.empty() && !up.channels) {
    writeGeminiError(w, 503, kNotConfiguredMessage);
    return;
  }
  if (up.token.empty() && !up.channels) {
    writeGeminiError(w, 402, kNoUpstreamKeyMessage);
    return;
  }

  auto chat = tr::GeminiRequestToOpenAI(model, &greq, streaming);
  if (!chat) {
    writeGeminiError(w, 400, errText(chat.error()));
    return;
  }
  const std::string chatBody = tr::Marshal(*chat);

  http::Header headers;
  copyRequestHeaders2(headers, req);
  headers.Del("Content-Length");
  headers.Set("Content-Type", "application/json");
  if (streaming) headers.Set("Accept", "text/event-stream");

  const std::string tool = geminiToolFromRequest(req);
  if (meta) meta->Tool = tool;
  if (ContextObserver observer = s.contextObserver(); observer && !screened.body.empty()) {
    observer(tool, screened.body);
  }

  s.signalStart(meta.get());
  auto [ctx, session] = s.routes().beginRoute(req, meta, model);
  RouteGuard route(s.routes(), meta.get());

  RouteTable::ChainPick pick =
      s.routes().buildChainFromRouter(tool, model, static_cast<int64_t>(chatBody.size() / 4), bodyHasTools(chatBody),
                                      up.token, session, contentsNewTurn(screened.body));
  if (pick.routed && meta) meta->MatchedBy = pick.matchedBy;
  std::vector<FallbackEntry> entries =
      s.chainFor(pick.routed, std::move(pick.entries), NormalizeChannelBaseURL(up.url), up.token);

  auto walked = s.forwardUpstream(ctx, "POST", "/v1/chat/completions", "", chatBody, headers, entries);
  if (!walked) {
    const std::string text = errText(walked.error());
    writeGeminiError(w, 502, "upstream error: " + text);
    s.recordError(meta.get(), model, text);
    return;
  }
  std::unique_ptr<http::ClientResponse> resp = std::move(walked->resp);
  if (meta) meta->ServedBy = walked->served;
  if (!resp) {
    writeGeminiError(w, 502, "upstream error: no answer");
    s.recordError(meta.get(), model, "no answer");
    return;
  }

  const GenCall call{s, meta.get(), model, guard, wantsSSE(req.raw_query)};
  if (resp->status < 400) {
    if (streaming && resp->header.Get("Content-Type").find("text/event-stream") != std::string::npos) {
      streamGemini(call, w, *resp);
    } else {
      bufferedGemini(call, w, *resp, streaming);
    }
    return;
  }
  const std::string head = readResponseHead(*resp, kPeekBytes).bytes;
  s.recordError(meta.get(), model, head, writeUpstreamRefusal(w, Dialect::kGemini, *resp, head));
}

}  // namespace deck::gateway
