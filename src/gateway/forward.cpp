// Forwarding one request over its chain: the attempt function the chain
// walk calls per entry and key, the retry loop against one endpoint, and
// the final error with what the retries saw.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/json.h"
#include "base/rawjson.h"
#include "base/strings.h"
#include "gateway/anthropic_attempt.h"
#include "gateway/auth.h"
#include "gateway/quirks.h"
#include "gateway/roadkit.h"
#include "gateway/route.h"
#include "gateway/upstream.h"
#include "platform/http/server.h"
#include "translator/anthropic_upstream.h"
#include "translator/toolschema.h"

namespace deck::gateway {

using ns = std::chrono::nanoseconds;

namespace {

constexpr std::string_view kChatPath = "/v1/chat/completions";

// The walk's error with what the retries of the last endpoint saw.
Error retriedError(const Error& err, const std::string& extra) { return Error(err.message() + extra, err); }

bool wirePath(std::string_view p) {
  return p == "/v1/messages" || p == "/v1/responses" || p == "/v1/completions" || p == kChatPath;
}

// The body with its top-level "model" string renamed; the rest stays byte for byte.
std::string renameModel(const FallbackEntry& e, const std::string& body) {
  if (e.Wire.WireNames.empty()) return body;
  auto v = json::ParseValue(body);
  if (!v || !v->is_object()) return body;
  const json::Value* m = v->FindLast("model");
  if (m == nullptr || !m->is_string()) return body;
  const std::string wire = e.Wire.WireName(m->text());
  if (wire == m->text() || TrimSpace(wire).empty()) return body;
  const json::Span sp = m->span();
  return body.substr(0, sp.begin) + json::QuoteJSONString(wire) + body.substr(sp.end);
}

// Tool schemas in the flavour the channel's host and model accept (and the
// object roots it was seen to need); a body without tools is never touched.
std::string adaptBody(const Forwarder& f, const std::string& baseURL, const std::string& toolsModel,
                      const std::string& body) {
  if (toolsModel.empty()) return body;
  auto flavors = translator::CompatFlavors(hostOnly(baseURL), toolsModel);
  if (f.up != nullptr && !f.up->foldRoots.empty() && f.up->foldRoots.get(learnedKey(baseURL, ToLower(toolsModel))))
    flavors.push_back(translator::kFlavorObjectRoot);
  return translator::SanitizeToolSchemas(body, flavors);
}

// The walk ended on a rate limit (or, for an Anthropic client, on an
// overloaded upstream): the client is told so, so that it backs off.
bool rateRefusal(int status, const ReqContext& ctx) { return status == 429 || (status == 529 && ctx.anthropicCaller); }

// The upstream's Retry-After as the client is told it: capped as the retry
// policy caps its own waits, whole seconds, at least one; none when absent.
void capRetryAfter(http::Header& h) {
  const UpstreamTimings& t = upstreamTimings();
  const auto ra = parseRetryAfter(&h, t.now ? t.now() : Now());
  h.Del("Retry-After");
  if (!ra) return;
  const auto secs = std::chrono::ceil<std::chrono::seconds>(std::min(*ra, t.backoffCap)).count();
  h.Set("Retry-After", std::to_string(std::max<int64_t>(1, secs)));
}

}  // namespace

std::unique_ptr<http::ClientResponse> failedAttempt::response() const {
  auto out = std::make_unique<http::ClientResponse>(http::NewStringBody(body));
  out->status = status;
  out->reason = std::string(http::StatusText(status));
  out->header = header;
  out->header.Set("Content-Length", std::to_string(body.size()));
  return out;
}

std::vector<FallbackEntry> chainFor(bool routed, std::vector<FallbackEntry> routerChain, const std::string& upstreamURL,
                                    const std::string& userToken) {
  FallbackEntry primary{.Name = "primary", .URL = upstreamURL, .Token = userToken};
  if (!routed) return {std::move(primary)};
  // An empty routed chain is a refusal (a private channel is down): the
  // request must not leave for the configured upstream then.
  if (routerChain.empty()) return routerChain;
  // Otherwise the configured upstream stays the last resort of every chain,
  // unless a channel already is that same upstream with that same key.
  const bool listed = std::any_of(routerChain.begin(), routerChain.end(), [&](const FallbackEntry& e) {
    return e.URL == upstreamURL && e.Token == userToken && e.Tokens.empty() && e.Protocol.empty();
  });
  if (!listed && !upstreamURL.empty()) routerChain.push_back(std::move(primary));
  return routerChain;
}

attemptOutcome tryEndpoint(const Forwarder& f, const std::stop_token& ctx, attemptSpec& spec, int retryBudget,
                           int budget429) {
  const UpstreamTimings& t = upstreamTimings();
  int attempt = 0;
  ns lastRetryAfter{0};
  for (;;) {
    IssueResult r = issueOnce(ctx, spec, f.transport);
    std::string body;
    int status = r.resp ? r.resp->status : 0;
    if (r.resp && status >= 400) {
      body = bufferErrBody(r.resp);
      if (healQuirks(f, ctx, spec, r.resp, body, r.latencyMs)) status = r.resp->status;
    }
    const Time now = t.now ? t.now() : Now();
    const RetryDecision d = decideRetry(status, r.resp ? &r.resp->header : nullptr, body, r.err, attempt, retryBudget,
                                        budget429, t, now);
    if (d.retryAfter > ns::zero()) lastRetryAfter = d.retryAfter;
    if (!d.retry) {
      return attemptOutcome{std::move(r.resp), r.latencyMs, std::move(r.err), attempt, lastRetryAfter, std::move(body),
                            spec.hinted};
    }
    if (r.resp) {
      drainAndClose(*r.resp);
      r.resp.reset();
    }
    if (f.retryCounter != nullptr) f.retryCounter->fetch_add(1);
    auto slept = t.sleep ? t.sleep(ctx, d.wait) : sleepCtx(ctx, d.wait);
    if (!slept) return attemptOutcome{nullptr, r.latencyMs, slept.error(), attempt, lastRetryAfter, "", false};
    ++attempt;
  }
}

Result<WalkResult> forwardUpstream(const Forwarder& f, const ReqContext& ctx, const std::string& method,
                                   const std::string& path, const std::string& rawQuery, const std::string& body,
                                   const http::Header& header, const std::vector<FallbackEntry>& chain) {
  // Only the chat road can be converted for Anthropic-protocol channels.
  std::vector<FallbackEntry> entries;
  if (path == kChatPath) {
    entries = chain;
  } else {
    for (const auto& e : chain)
      if (e.Protocol != "anthropic") entries.push_back(e);
    if (entries.empty() && !chain.empty()) {
      return Fail(Errorf(
          "请求路径 %s 只有 OpenAI 协议的渠道能服务,而当前可用渠道都声明为 Anthropic 协议;请再添加一个 OpenAI "
          "协议的渠道,或改用对话接口",
          path));
    }
  }
  const auto [retryBudget, budget429Single] = retryBudgets(f.upstreamRetries);

  // The road's view when it has one (the chat road parses its body once).
  const BodyView view = ctx.body != nullptr ? *ctx.body : viewBody(body);
  std::string requestModel = view.model, toolsModel;
  if (view.modelIsString && body.find("\"tools\"") != std::string::npos) toolsModel = std::string(TrimSpace(view.model));
  const bool includeUsage = ctx.body != nullptr ? view.includeUsage : translator::ChatIncludesUsage(body);
  const std::string session = sessionFrom(&ctx, header);
  // The client's key is for this gateway only; the channel's key replaces it.
  const std::string query = stripClientCredentials(rawQuery);

  struct shared {
    const FallbackEntry* served = nullptr;  // an element of entries, which outlives the walk
    bool native = false;
    std::string wireModel;
    int retries = 0;
    ns retryAfter{0};
    std::optional<failedAttempt> failed;
  } sh;

  AttemptFunc fn = [&](const std::string& key, const FallbackEntry& e) -> Attempt {
    sh.served = &e;
    sh.native = false;
    sh.wireModel.clear();
    attemptSpec spec{.method = method, .path = path, .rawQuery = query, .baseURL = e.URL, .header = header, .key = key};
    std::string tm = toolsModel;
    std::string upstreamModel = requestModel;
    std::shared_ptr<const NativeAnthropic> native = ctx.native;
    const bool anthropic = e.Protocol == "anthropic" && path == kChatPath;
    const bool wired = !e.Wire.empty() && wirePath(path);
    // The attempt's own copy of the body: the one copy a plain attempt makes.
    std::string b = wired ? renameModel(e, body) : body;
    if (wired) {
      if (!tm.empty() && !e.Wire.WireNames.empty()) tm = e.Wire.WireName(tm);
      if (!requestModel.empty() && !e.Wire.WireNames.empty()) {
        upstreamModel = e.Wire.WireName(requestModel);
        if (upstreamModel != requestModel) sh.wireModel = upstreamModel;
      }
      if (native) {
        auto renamed = std::make_shared<NativeAnthropic>(*native);
        renamed->body = renameModel(e, native->body);
        native = std::move(renamed);
      }
    }
    if (anthropic && native) {
      b = native->body;
      spec.path = "/v1/messages";
      spec.anthropic = true;
      spec.native = true;
      sh.native = true;
      spec.header = anthropicHeaders(&header, key, native.get());
      // The client's own Messages request goes out as Anthropic's API expects
      // it: the channel's key in x-api-key alone, never also as a Bearer token.
      spec.auth = authMode::kAPIKeyOnly;
    } else if (anthropic) {
      auto converted = translator::ChatToAnthropicRequest(adaptBody(f, e.URL, tm, b));
      if (!converted) {
        Attempt a;
        a.Resp = localErrorResponse(400, "请求无法翻译成 Anthropic 协议:" + converted.error().message());
        return a;
      }
      b = std::move(*converted);
      spec.path = "/v1/messages";
      spec.anthropic = true;
      spec.header = anthropicHeaders(&header, key, nullptr);
    } else {
      spec.body = tm.empty() ? std::move(b) : adaptBody(f, e.URL, tm, b);
      dropLearnedEffort(f, spec, upstreamModel);
      b = std::move(spec.body);
    }
    if (wired && !e.Wire.ExtraBody.empty()) b = e.Wire.ApplyExtraBody(b, session);
    spec.body = std::move(b);
    applyLearned(f, spec, e.URL);
    const int budget429 = e.Tokens.size() <= 1 ? budget429Single : 0;
    attemptOutcome o = tryEndpoint(f, ctx.stop, spec, retryBudget, budget429);
    if (spec.anthropic && !spec.native) convertAnthropicOutcome(o, requestModel, includeUsage);
    sh.retries = o.retries;
    sh.retryAfter = o.retryAfter;
    sh.failed.reset();
    if (o.resp && o.resp->status >= 400)
      sh.failed = failedAttempt{e.Name, o.resp->status, o.resp->header, o.body, o.hinted};
    Attempt a;
    a.Resp = std::move(o.resp);
    a.Err = std::move(o.err);
    a.LatencyMs = o.latencyMs;
    return a;
  };

  if (f.chain == nullptr) return Fail(Error("gateway: no fallback chain"));
  auto walked = f.chain->Walk(&ctx, entries, body, session, fn);
  if (ctx.trace && (walked || sh.failed)) {
    ctx.trace->setServed(sh.served == nullptr ? std::string() : sh.served->ID.empty() ? sh.served->Name : sh.served->ID);
    ctx.trace->setNative(walked && sh.native);
    ctx.trace->setWireModel(sh.wireModel);
  }
  if (walked) return walked;
  if (sh.failed && (sh.failed->hinted || sh.failed->status == 400 || sh.failed->status == 404 ||
                    sh.failed->status == 413 || sh.failed->status == 422)) {
    return WalkResult{sh.failed->response(), sh.failed->name};
  }
  if (sh.failed && rateRefusal(sh.failed->status, ctx)) {
    capRetryAfter(sh.failed->header);
    return WalkResult{sh.failed->response(), sh.failed->name};
  }
  std::string suffix;
  if (sh.retries > 0) suffix += Sprintf("; 已在同一端点重试 %d 次", sh.retries);
  if (sh.retryAfter > ns::zero()) {
    const auto secs = std::chrono::round<std::chrono::seconds>(sh.retryAfter);
    suffix += Sprintf("; 上游要求 %s 后再试", FormatDuration(secs));
  }
  if (!suffix.empty()) return Fail(retriedError(walked.error(), suffix));
  return walked;
}

}  // namespace deck::gateway
