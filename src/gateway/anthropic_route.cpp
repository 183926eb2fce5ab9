#include "gateway/roadkit.h"
#include "gateway/chat.h"
#include "gateway/anthropic_route.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include "base/fmt.h"
#include "base/rawjson.h"
#include "base/strings.h"
#include "budget/budget.h"
#include "gateway/anthropic_native.h"
#include "gateway/appauth.h"
#include "gateway/auth.h"
#include "gateway/errors.h"
#include "gateway/reqops.h"
#include "gateway/routes.h"
#include "gateway/server.h"
#include "gateway/tidy.h"
#include "translator/anthropic.h"
#include "translator/stream_anthropic.h"
#include "translator/thinking.h"

namespace deck::gateway {

namespace http = deck::platform::http;

namespace {

constexpr std::string_view kChatPath = "/v1/chat/completions";
constexpr size_t kErrorPeek = 8192;

// "HHMMSS" of the local time of day.
std::string clockDigits(const Time& t) {
  const CivilTime c = t.Local().Civil();
  return Sprintf("%02d%02d%02d", c.hour, c.minute, c.second);
}

}  // namespace

std::string shortReqID(std::string_view id) {
  std::string out;
  for (char c : id) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
  }
  if (out.size() > 12) out.erase(0, out.size() - 12);
  return out;
}

bool anthropicNewTurn(std::string_view body) {
  auto v = json::ParseValue(body);
  if (!v || !v->is_object()) return false;
  const json::Value* msgs = v->FindLast("messages");
  if (msgs == nullptr || !msgs->is_array() || msgs->items().empty()) return false;
  const json::Value& last = msgs->items().back();
  if (!last.is_object()) return false;
  const json::Value* role = last.FindLast("role");
  if (role == nullptr || !role->is_string() || role->text() != "user") return false;
  const json::Value* content = last.FindLast("content");
  if (content != nullptr && content->is_array()) {
    for (const json::Value& block : content->items()) {
      if (!block.is_object()) continue;
      const json::Value* t = block.FindLast("type");
      if (t != nullptr && t->is_string() && t->text() == "tool_result") return false;
    }
  }
  return true;
}

void bufferedAnthropic(Server& s, http::ResponseWriter& w, http::ClientResponse& resp, RequestMeta* meta,
                       const std::string& model, budget::Guard* guard) {
  if (meta != nullptr) {
    meta->FirstTokenAt = meta->LastTokenAt = s.now();
    meta->Streamed = false;
  }
  auto fail = [&](const std::string& message, const std::string& recorded) {
    writeAnthropicError(w, 502, "api_error", message);
    s.routes().forgetRoute(meta);
    s.recordError(meta, model, recorded);
  };
  auto body = resp.ReadAll(kMaxRequestBody);
  if (!body) {
    const std::string m = Is(body.error(), http::ErrBodyTooLarge) ? Sprintf(kUpstreamBodyLimitFormat, 128)
                                                                  : "read upstream body: " + body.error().message();
    fail(m, m);
    return;
  }
  translator::OpenAIResponse completion;
  if (auto r = translator::Unmarshal(*body, completion); !r) {
    fail("decode upstream OpenAI response: " + r.error().message(), r.error().message());
    return;
  }
  const translator::AnthropicResponse answer = translator::ResponseToAnthropic(completion, model);
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(translator::Marshal(answer));
  if (meta != nullptr) meta->ResponseID = answer.ID;

  const translator::OpenAIUsage& u = completion.Usage;
  s.recordTranslatedUsage(meta, TranslatedUsage{.model = model,
                                                .status = resp.status,
                                                .streamed = false,
                                                .operation = "messages",
                                                .prompt = u.PromptTokens,
                                                .completion = u.CompletionTokens,
                                                .cached = u.PromptTokensDetails.CachedTokens,
                                                .cacheWrite = u.PromptTokensDetails.CacheWriteTokens,
                                                .reasoning = u.CompletionTokensDetails.ReasoningTokens}, guard);
}

void streamAnthropic(Server& s, http::ResponseWriter& w, http::ClientResponse& resp, RequestMeta* meta,
                     const std::string& model, budget::Guard* guard) {
  w.header().Set("Content-Type", "text/event-stream");
  w.header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  (void)w.Flush();

  std::string id;
  if (meta != nullptr) {
    id = meta->AppID + "-" + clockDigits(s.now()) + "-" + shortReqID(meta->RequestID);
  } else {
    id = "-" + clockDigits(s.now()) + "-";
  }
  id = "msg_" + id;
  std::erase_if(id, [](unsigned char c) { return std::isspace(c) != 0; });
  if (meta != nullptr) meta->ResponseID = id;

  translator::StreamTranslator tr;
  tr.ID = id;
  tr.Model = model;
  UpstreamReader body(resp);
  ClientSink out(w);
  const Result<void> run = tr.Run(body, out, [&w]() { return w.Flush(); });

  if (meta != nullptr && !tr.Clock.FirstTokenAt().IsZero()) {
    meta->FirstTokenAt = tr.Clock.FirstTokenAt();
    meta->LastTokenAt = tr.Clock.LastTokenAt();
    meta->Streamed = true;
  }
  TranslatedUsage u{.model = model,
                    .status = 200,
                    .streamed = true,
                    .operation = "messages",
                    .prompt = tr.InputTokens,
                    .completion = tr.OutputTokens,
                    .cached = tr.CacheReadTokens,
                    .cacheWrite = tr.CacheWriteTokens,
                    .reasoning = tr.ReasoningTokens};
  if (!run) {
    s.routes().forgetRoute(meta);
    if (u.prompt > 0 || u.completion > 0) {
      u.status = 502;
      s.recordTranslatedUsage(meta, u, guard);
    } else {
      s.recordError(meta, model, "anthropic stream: " + run.error().message());
    }
    return;
  }
  s.recordTranslatedUsage(meta, u, guard);
}

std::shared_ptr<const NativeAnthropic> nativeOffer(const std::vector<FallbackEntry>& entries, std::string_view body,
                                                   const http::Header& clientHeader) {
  // One Anthropic-protocol entry anywhere in the chain is enough; whether
  // the native body is really sent is the attempt's decision per entry.
  if (std::none_of(entries.begin(), entries.end(), [](const FallbackEntry& e) { return e.Protocol == "anthropic"; }))
    return nullptr;
  auto native = std::make_shared<NativeAnthropic>();
  native->body = translator::DropForeignThinking(body).first;
  native->version = clientHeader.Get("Anthropic-Version");
  native->beta = clientHeader.Get("Anthropic-Beta");
  return native;
}

void answerUpstreamError(Server& s, http::ResponseWriter& w, RequestMeta* meta, const std::string& model,
                         http::ClientResponse& resp) {
  const std::string head = readResponseHead(resp, kErrorPeek).bytes;
  NormalizedError e = normalizeUpstreamError(Dialect::kAnthropic, resp.status, head);
  // A context overflow keeps the wording clients recognise; any other
  // Anthropic error keeps the upstream's own type and message.
  if (e.code != "context_length_exceeded") {
    if (AnthropicErrorInfo info = anthropicErrorOf(head); info.ok) {
      if (!info.type.empty()) e.type = info.type;
      e.message = Sprintf("upstream %d: %s", resp.status, info.message);
    }
  }
  keepRetryAfter(w, resp);
  writeNormalized(w, Dialect::kAnthropic, e);
  s.recordError(meta, model, head, e.status);
}

void handleAnthropicMessages(Server& s, http::Request& req, http::ResponseWriter& w) {
  ActiveRequest active(s.activeReqs());
  ++s.totalReqs();
  const std::shared_ptr<RequestMeta> metaPtr = getMeta(req);
  RequestMeta* meta = metaPtr.get();

  auto raw = readRequestBody(req);
  if (!raw) {
    if (Is(raw.error(), ErrBodyLimit())) {
      writeAnthropicError(w, 413, "request_too_large", Sprintf(kBodyLimitMessageFormat, 128));
    } else {
      writeAnthropicError(w, 400, "invalid_request_error", kBodyReadMessage);
    }
    return;
  }

  DLPOutcome screened = s.dlpScreen().applyDLPRequest(std::move(*raw), req.path);
  if (screened.blocked) {
    writeDLPBlocked(w, Dialect::kAnthropic, screened.reason);
    return;
  }
  const std::string& body = screened.body;

  translator::AnthropicRequest areq;
  if (auto r = translator::Unmarshal(body, areq); !r) {
    writeAnthropicError(w, 400, "invalid_request_error", "malformed Anthropic request body: " + r.error().message());
    return;
  }
  const std::string model = areq.Model;
  if (meta != nullptr) meta->Model = model;
  budget::Guard* guard = s.budgetGuard();
  const Server::UpstreamSnapshot up = s.upstreamSnapshot();

  // The budget comes before the configuration: a spent budget is the
  // answer the user can act on even when no upstream is set.
  if (guard != nullptr) {
    const budget::Verdict v = checkBudget(*guard, model, s.budgetWarned(),
                                          [&s](std::string_view kind, std::string_view detail) {
                                            s.recordLifecycle(kind, detail);
                                          });
    if (!v.Allowed) {
      writeAnthropicError(w, 429, "rate_limit_error", budgetWallMessage(v.Reason));
      s.recordError(meta, model, v.Reason, 429);
      return;
    }
  }
  if (up.url.empty() && !up.channels) {
    writeAnthropicError(w, 503, "api_error", kNotConfiguredMessage);
    return;
  }
  if (up.token.empty() && !up.channels) {
    writeAnthropicError(w, 402, "authentication_error", kNoUpstreamKeyMessage);
    return;
  }

  auto oreq = translator::RequestToOpenAI(&areq);
  if (!oreq) {
    writeAnthropicError(w, 400, "invalid_request_error", oreq.error().message());
    return;
  }
  const std::string chatBody = translator::Marshal(*oreq);

  const std::string baseURL = NormalizeChannelBaseURL(up.url);
  http::Header header;
  copyRequestHeaders2(header, req);
  header.Set("Content-Type", "application/json");
  // The client's length describes its own body, not the one sent upstream.
  header.Del("Content-Length");

  const std::string tool = toolFromRequest(req);
  if (meta != nullptr) meta->Tool = tool;
  if (ContextObserver observer = s.contextObserver(); observer && !body.empty()) observer(tool, body);

  s.signalStart(meta);
  auto [ctx, session] = s.routes().beginRoute(req, metaPtr, model);
  RouteGuard routeEnd(s.routes(), meta);

  RouteTable::ChainPick pick =
      s.routes().buildChainFromRouter(tool, model, static_cast<int64_t>(chatBody.size() / 4), bodyHasTools(chatBody),
                                      up.token, session, anthropicNewTurn(body));
  if (pick.routed && meta != nullptr) meta->MatchedBy = pick.matchedBy;
  const std::vector<FallbackEntry> entries = s.chainFor(pick.routed, std::move(pick.entries), baseURL, up.token);

  ctx.native = nativeOffer(entries, body, req.header);
  ctx.anthropicCaller = true;

  auto walked = s.forwardUpstream(ctx, "POST", std::string(kChatPath), "", chatBody, header, entries);
  if (!walked) {
    const std::string text = walked.error().message();
    writeAnthropicError(w, 502, "api_error", Sprintf("upstream error: %v", text));
    s.recordError(meta, model, text);
    return;
  }
  std::unique_ptr<http::ClientResponse> resp = std::move(walked->resp);
  if (!resp) {
    writeAnthropicError(w, 502, "api_error", "upstream error: no response");
    s.recordError(meta, model, "no response");
    return;
  }
  if (meta != nullptr) meta->ServedBy = walked->served;

  if (resp->status < 400) {
    const bool native = ctx.trace && ctx.trace->servedNative();
    const bool streaming = areq.Stream && resp->header.Get("Content-Type").find("text/event-stream") != std::string::npos;
    if (native && streaming) {
      streamAnthropicNative(s, w, *resp, meta, model, guard);
    } else if (native) {
      bufferedAnthropicNative(s, w, *resp, meta, model, guard);
    } else if (streaming) {
      streamAnthropic(s, w, *resp, meta, model, guard);
    } else {
      bufferedAnthropic(s, w, *resp, meta, model, guard);
    }
    return;
  }

  answerUpstreamError(s, w, meta, model, *resp);
}

}  // namespace deck::gateway
