#include "gateway/roadkit.h"
#include "gateway/chat.h"

#include <memory>

#include "base/fmt.h"
#include "base/strings.h"
#include "budget/budget.h"
#include "gateway/appauth.h"
#include "gateway/auth.h"
#include "gateway/dialect.h"
#include "gateway/errors.h"
#include "gateway/newturn.h"
#include "gateway/rectify.h"
#include "gateway/relay.h"
#include "gateway/reqops.h"
#include "gateway/routes.h"
#include "gateway/server.h"
#include "gateway/tidy.h"
#include "translator/pump.h"

namespace deck::gateway {

namespace http = deck::platform::http;

namespace {

}  // namespace

void handleProxy(Server& s, http::Request& req, http::ResponseWriter& w) {
  // The body first: a client that stalls it must not sit on a slot.
  auto read = readOpenAIBody(req, w, "invalid_request");
  if (!read) return;
  if (!s.concurrencySem().TryAcquire()) {
    writeOpenAIError(w, 429, "rate_limit_exceeded", kConcurrencyLimitMessage);
    return;
  }
  RequestSlot slot(s);
  s.totalReqs().fetch_add(1);

  std::shared_ptr<RequestMeta> meta = getMeta(req);
  RequestMeta* m = meta.get();
  std::string body = std::move(*read);

  DLPOutcome dlp = s.dlpScreen().applyDLPRequest(std::move(body), req.path);
  if (dlp.blocked) {
    writeDLPBlocked(w, Dialect::kOpenAI, dlp.reason);
    s.recordError(m, "", dlp.reason, 451);
    return;
  }
  // One parse for every wall below and for the forwarding.
  BodyView view = viewBody(dlp.body);
  body = ensureStreamUsage(std::move(dlp.body), view);

  const std::string model = view.modelIsString ? view.model : "";
  if (m != nullptr) m->Model = model;

  const Server::UpstreamSnapshot up = s.upstreamSnapshot();
  if (up.url.empty() && !up.channels) {
    writeOpenAIError(w, 503, "gateway_not_configured", kNotConfiguredMessage);
    return;
  }
  if (up.token.empty() && !up.channels) {
    writeOpenAIError(w, 402, "no_balance", kNoBalanceMessage);
    return;
  }

  if (budget::Guard* guard = s.budgetGuard()) {
    budget::Verdict v = checkBudget(*guard, model, s.budgetWarned(),
                                    [&s](std::string_view kind, std::string_view detail) {
                                      s.recordLifecycle(kind, detail);
                                    });
    if (!v.Allowed) {
      writeOpenAIError(w, 429, "spend_cap_reached", budgetWallMessage(v.Reason));
      s.recordError(m, model, v.Reason, 429);
      return;
    }
  }

  const std::string base = NormalizeChannelBaseURL(up.url);
  http::Header header;
  copyRequestHeaders2(header, req);

  const std::string tool = toolFromRequest(req);
  if (m != nullptr) m->Tool = tool;
  if (const ContextObserver& observer = s.hot().contextObserver; observer && !body.empty()) observer(tool, body);

  s.signalStart(m);

  auto [ctx, session] = s.routes().beginRoute(req, meta, model);
  RouteGuard route(s.routes(), m);
  ctx.body = &view;

  const bool hasTools = view.hasTools;
  const bool newTurn = view.newTurn;
  const auto estimate = static_cast<int64_t>(body.size() / 4);
  RouteTable::ChainPick pick =
      s.routes().buildChainFromRouter(tool, model, estimate, hasTools, up.token, session, newTurn);
  if (pick.routed && m != nullptr) m->MatchedBy = pick.matchedBy;
  const std::vector<FallbackEntry> entries = s.chainFor(pick.routed, std::move(pick.entries), base, up.token);

  auto walked = s.forwardUpstream(ctx, req.method, req.path, req.raw_query, body, header, entries);
  if (!walked) {
    const std::string text = walked.error().message();
    writeOpenAIError(w, 502, "upstream_error", "all upstreams failed: " + text);
    s.recordError(m, model, text);
    return;
  }
  // Declared after the route guard, so the bodies close before the route ends.
  std::unique_ptr<http::ClientResponse> first = std::move(walked->resp);
  std::unique_ptr<http::ClientResponse> resent;
  http::ClientResponse* resp = first.get();
  if (m != nullptr) m->ServedBy = walked->served;

  if (resp->status == 400) {
    const ResponseHead rejected = readResponseHead(*resp, kRejectedBodyBytes);
    resp->Close();
    if (rejected.ok && ShouldRectifyThinkingBudget(rejected.bytes)) {
      RectifiedBody fixed = RectifyThinkingBudget(body);
      if (fixed.changed) {
        if (auto again = s.forwardUpstream(ctx, req.method, req.path, req.raw_query, fixed.body, header, entries)) {
          resent = std::move(again->resp);
          resp = resent.get();
        }
      }
    }
    if (resent == nullptr) {
      const std::string& text = rejected.bytes;
      if (translator::IsContextOverflow(400, translator::OverflowWords(text))) {
        writeNormalized(w, Dialect::kOpenAI, normalizeUpstreamError(Dialect::kOpenAI, 400, text));
      } else {
        copyResponseHeaders(w, *resp);
        w.WriteHeader(400);
        (void)w.Write(text);
      }
      s.recordError(m, model, text, 400);
      return;
    }
  }
  if (resp->status == 429 || resp->status == 529) {
    const std::string head = readResponseHead(*resp, kRejectedBodyBytes).bytes;
    s.recordError(m, model, head, writeUpstreamRefusal(w, Dialect::kOpenAI, *resp, head));
    return;
  }

  if (Contains(resp->header.Get("Content-Type"), "text/event-stream")) {
    proxyStreaming(s, w, *resp, m, model);
  } else {
    proxyBuffered(s, w, *resp, m, model);
  }
}

}  // namespace deck::gateway
