#include "gateway/roadkit.h"
#include "gateway/chat.h"
#include "gateway/responses_route.h"

#include <memory>
#include <optional>
#include <string>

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
#include "translator/responses.h"
#include "translator/stream_responses.h"

namespace deck::gateway {

namespace http = platform::http;
namespace tr = translator;

namespace {

constexpr std::string_view kResponsesPath = "/v1/responses";
constexpr std::string_view kChatPath = "/v1/chat/completions";
constexpr size_t kErrorHeadBytes = 8192;

// Whether the client's request opens a new turn: it ends with something the
// user said rather than with the output of a tool the model called.
bool responsesNewTurn(std::string_view body) {
  auto doc = json::ParseValue(body);
  if (!doc || !doc->is_object()) return false;
  const json::Value* input = doc->Find("input");
  if (input == nullptr) return false;
  if (!input->is_array()) return true;
  if (input->items().empty()) return false;
  const json::Value& last = input->items().back();
  const json::Value* type = last.is_object() ? last.Find("type") : nullptr;
  if (type == nullptr || !type->is_string()) return true;
  for (std::string_view output :
       {"function_call_output", "computer_call_output", "custom_tool_call_output", "local_shell_call_output"}) {
    if (type->text() == output) return false;
  }
  return true;
}

// The head of a text cut at most at n bytes, never inside a character.
std::string cutUTF8(std::string s, size_t n) {
  if (s.size() <= n) return s;
  size_t end = n;
  size_t back = 0;
  while (end > 0 && back < 3 && (static_cast<unsigned char>(s[end - 1]) & 0xC0) == 0x80) {
    --end;
    ++back;
  }
  if (end > 0) {
    const auto lead = static_cast<unsigned char>(s[end - 1]);
    const size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // A complete character ends at n; an incomplete one is dropped.
    end = (len > 1 && len - 1 > back) ? end - 1 : n;
  }
  s.resize(end);
  return s;
}

void startEventStream(http::ResponseWriter& w) {
  w.header().Set("Content-Type", "text/event-stream");
  w.header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
}

void recordResponsesUsage(Server& s, const RequestMeta* meta, const std::string& model, bool streamed,
                          budget::Guard* guard, int64_t prompt, int64_t completion, int64_t cached,
                          int64_t cacheWrite, int64_t reasoning) {
  s.recordTranslatedUsage(meta, TranslatedUsage{.model = model,
                                                .status = 200,
                                                .streamed = streamed,
                                                .operation = "responses",
                                                .prompt = prompt,
                                                .completion = completion,
                                                .cached = cached,
                                                .cacheWrite = cacheWrite,
                                                .reasoning = reasoning}, guard);
}

void bufferedResponses(Server& s, http::ResponseWriter& w, http::ClientResponse& resp, RequestMeta* meta,
                       const std::string& model, const tr::ResponsesToolMap& tools, budget::Guard* guard,
                       bool asEventStream) {
  if (meta != nullptr) {
    meta->FirstTokenAt = meta->LastTokenAt = s.now();
    meta->Streamed = false;
  }
  auto body = resp.ReadAll(kMaxRequestBody);
  if (!body) {
    const std::string message =
        Is(body.error(), http::ErrBodyTooLarge)
            ? Sprintf("上游响应体超过网关上限(%d MB),已放弃读取。请改用流式请求,或缩小单次输出。", 128)
            : "read upstream body: " + body.error().message();
    writeOpenAIError(w, 502, "upstream_error", message);
    s.routes().forgetRoute(meta);
    s.recordError(meta, model, message);
    return;
  }
  tr::OpenAIResponse chat;
  if (auto r = tr::Unmarshal(*body, chat); !r) {
    writeOpenAIError(w, 502, "upstream_error", "decode upstream OpenAI response: " + r.error().message());
    s.routes().forgetRoute(meta);
    s.recordError(meta, model, r.error().message());
    return;
  }
  const tr::ResponsesResponse out = tr::ResponsesFromOpenAI(chat, model, tools);
  if (asEventStream) {
    startEventStream(w);
    ClientSink sink(w);
    // A client that went away mid-replay is not our failure to report: the
    // answer was complete and is metered below.
    (void)tr::WriteResponsesAsSSE(sink, [&w] { return w.Flush(); }, out);
  } else {
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(tr::Marshal(out));
  }
  if (meta != nullptr) meta->ResponseID = out.ID;
  const tr::OpenAIUsage& u = chat.Usage;
  recordResponsesUsage(s, meta, model, asEventStream, guard, u.PromptTokens, u.CompletionTokens,
                       u.PromptTokensDetails.CachedTokens, u.PromptTokensDetails.CacheWriteTokens,
                       u.CompletionTokensDetails.ReasoningTokens);
}

// Every writer of the platform server can flush, so a stream is always
// translated as it arrives.
void streamResponses(Server& s, http::ResponseWriter& w, http::ClientResponse& resp, RequestMeta* meta,
                     const std::string& model, const tr::ResponsesToolMap& tools, budget::Guard* guard) {
  startEventStream(w);
  (void)w.Flush();

  tr::ResponsesStreamTranslator t = tr::NewResponsesStreamTranslator(model, tools);
  UpstreamReader upstream(resp);
  ClientSink sink(w);
  auto run = t.Run(upstream, sink, [&w] { return w.Flush(); });

  if (meta != nullptr) {
    meta->ResponseID = t.ResponseID();
    if (!t.FirstTokenAt().IsZero()) {
      meta->FirstTokenAt = t.FirstTokenAt();
      meta->LastTokenAt = t.LastTokenAt();
      meta->Streamed = true;
    }
  }
  auto [prompt, completion] = t.Usage();
  auto [cached, reasoning] = t.CacheUsage();
  int64_t cacheWrite = t.CacheWriteUsage();

  if (!run) {
    s.routes().forgetRoute(meta);
    if (prompt > 0 || completion > 0) {
      s.recordTranslatedUsage(meta, TranslatedUsage{.model = model,
                                                    .status = 502,
                                                    .streamed = true,
                                                    .operation = "responses",
                                                    .prompt = prompt,
                                                    .completion = completion,
                                                    .cached = cached,
                                                    .cacheWrite = cacheWrite,
                                                    .reasoning = reasoning}, guard);
    } else {
      s.recordError(meta, model, "responses stream: " + run.error().message());
    }
    return;
  }
  if (prompt == 0 && completion == 0) cached = cacheWrite = reasoning = 0;
  recordResponsesUsage(s, meta, model, true, guard, prompt, completion, cached, cacheWrite, reasoning);
}

}  // namespace

std::string responsesToolFromRequest(const http::Request& req) {
  if (HasPrefix(ToLowerASCII(req.header.Get("Originator")), "codex")) return "codex";
  if (HasPrefix(ToLowerASCII(req.header.Get("User-Agent")), "codex")) return "codex";
  return toolFromRequest(req);
}

void handleResponses(Server& s, http::Request& req, http::ResponseWriter& w) {
  const std::string path = req.Path();
  if (path != kResponsesPath) {
    writeOpenAIError(w, 404, "not_found_error", "not supported by the Kavra Deck gateway: " + path);
    return;
  }
  if (req.method != "POST") {
    writeOpenAIError(w, 405, "invalid_request_error", "method not allowed: use POST /v1/responses");
    return;
  }
  // The body first: a client that stalls it must not sit on a slot.
  auto read = readOpenAIBody(req, w, "invalid_request_error");
  if (!read) return;
  if (!s.concurrencySem().TryAcquire()) {
    writeOpenAIError(w, 429, "rate_limit_exceeded", kConcurrencyLimitMessage);
    return;
  }
  RequestSlot slot(s);
  s.totalReqs().fetch_add(1);
  std::shared_ptr<RequestMeta> metaPtr = getMeta(req);
  RequestMeta* meta = metaPtr.get();

  DLPOutcome screened = s.dlpScreen().applyDLPRequest(std::move(*read), path);
  if (screened.blocked) {
    writeDLPBlocked(w, Dialect::kOpenAI, screened.reason);
    s.recordError(meta, "", screened.reason, 451);
    return;
  }
  const std::string body = std::move(screened.body);

  tr::ResponsesRequest rreq;
  if (auto r = tr::Unmarshal(body, rreq); !r) {
    writeOpenAIError(w, 400, "invalid_request_error", "malformed Responses request body: " + r.error().message());
    return;
  }
  const std::string model = rreq.Model;
  if (meta != nullptr) meta->Model = model;

  budget::Guard* guard = s.budgetGuard();
  const Server::UpstreamSnapshot up = s.upstreamSnapshot();
  if (guard != nullptr) {
    budget::Verdict v = checkBudget(*guard, model, s.budgetWarned(), [&s](std::string_view kind, std::string_view detail) {
      s.recordLifecycle(kind, detail);
    });
    if (!v.Allowed) {
      writeOpenAIError(w, 429, "budget_exceeded", budgetWallMessage(v.Reason));
      s.recordError(meta, model, v.Reason, 429);
      return;
    }
  }
  if (up.url.empty() && !up.channels) {
    writeOpenAIError(w, 503, "upstream_not_configured", kNotConfiguredMessage);
    return;
  }
  if (up.token.empty() && !up.channels) {
    writeOpenAIError(w, 402, "missing_upstream_key", kNoUpstreamKeyMessage);
    return;
  }

  auto conv = tr::ResponsesRequestToOpenAI(&rreq);
  if (!conv) {
    const bool stateful = Is(conv.error(), tr::ErrPreviousResponseUnsupported);
    writeOpenAIError(w, 400, stateful ? "unsupported_parameter" : "invalid_request_error", conv.error().message());
    return;
  }
  // The record writer cannot fail, so there is no marshal error to answer.
  const std::string chatBody = tr::Marshal(conv->Request);

  http::Header header;
  copyRequestHeaders2(header, req);
  header.Del("Content-Length");
  header.Set("Content-Type", "application/json");
  if (rreq.Stream) header.Set("Accept", "text/event-stream");

  const std::string tool = responsesToolFromRequest(req);
  if (meta != nullptr) meta->Tool = tool;
  if (ContextObserver observer = s.contextObserver(); observer && !body.empty()) observer(tool, body);

  s.signalStart(meta);
  auto [ctx, session] = s.routes().beginRoute(req, metaPtr, model);
  RouteGuard routeGuard(s.routes(), meta);

  const bool hasTools = bodyHasTools(chatBody);
  const bool newTurn = responsesNewTurn(body);
  const auto estimate = static_cast<int64_t>(chatBody.size() / 4);
  RouteTable::ChainPick pick =
      s.routes().buildChainFromRouter(tool, model, estimate, hasTools, up.token, session, newTurn);
  if (pick.routed && meta != nullptr) meta->MatchedBy = pick.matchedBy;
  const std::vector<FallbackEntry> entries =
      s.chainFor(pick.routed, std::move(pick.entries), NormalizeChannelBaseURL(up.url), up.token);

  auto walked = s.forwardUpstream(ctx, "POST", std::string(kChatPath), "", chatBody, header, entries);
  if (!walked) {
    const std::string message = walked.error().message();
    writeOpenAIError(w, 502, "upstream_error", "upstream error: " + message);
    s.recordError(meta, model, message);
    return;
  }
  // Declared after the route guard, so the body is closed before the route ends.
  std::unique_ptr<http::ClientResponse> resp = std::move(walked->resp);
  if (meta != nullptr) meta->ServedBy = walked->served;

  if (resp->status >= 400) {
    // One byte past the limit tells a cut from a body that just fits.
    std::string head(kErrorHeadBytes + 1, '\0');
    size_t got = 0;
    while (got < head.size()) {
      auto n = resp->Read(head.data() + got, head.size() - got);
      if (!n || *n == 0) break;
      got += *n;
    }
    head.resize(got);
    head = cutUTF8(std::move(head), kErrorHeadBytes);
    s.recordError(meta, model, head, writeUpstreamRefusal(w, Dialect::kOpenAI, *resp, head));
    return;
  }
  if (rreq.Stream && Contains(resp->header.Get("Content-Type"), "text/event-stream")) {
    streamResponses(s, w, *resp, meta, model, conv->Tools, guard);
  } else {
    bufferedResponses(s, w, *resp, meta, model, conv->Tools, guard, rreq.Stream);
  }
}

}  // namespace deck::gateway
