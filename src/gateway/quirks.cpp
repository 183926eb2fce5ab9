#include "gateway/quirks.h"

#include <re2/re2.h>

#include "base/encoding.h"
#include "base/last_answer.h"
#include "base/fmt.h"
#include "base/rawjson.h"
#include "base/strings.h"
#include "platform/http/server.h"
#include "translator/pump.h"
#include "translator/thinking.h"
#include "translator/toolschema.h"

namespace deck::gateway {

namespace {

constexpr std::string_view kHealKind = "upstream-heal";

// Zhipu's GLM coding-plan keys are refused on the pay-as-you-go path with
// 429 / "1113" and accepted on the coding path of the same host.
const std::vector<planQuirk>& planQuirks() {
  static const std::vector<planQuirk> rows{
      {{"open.bigmodel.cn"}, "/api/paas/v4", "/api/coding/paas/v4", 429, "1113", "open.bigmodel.cn"},
      {{"api.z.ai"}, "/api/paas/v4", "/api/coding/paas/v4", 429, "1113", "z.ai"},
  };
  return rows;
}

constexpr std::string_view kBothAuthPhrases[] = {
    "同时",          "并存",        "共存",          "只能使用一个",       "只能选择一个",    "只能有一个",
    "cannot both",   "can't both",  "can not both",  "cannot be both",     "not both",        "together",
    "at the same time", "simultaneous", "mutually exclusive", "only one of", "only one auth", "only one header",
    "both present",  "both be present", "both provided", "both be provided"};

bool contains(std::string_view s, std::string_view w) { return s.find(w) != std::string_view::npos; }

void record(const Forwarder& f, const std::string& detail) {
  if (f.lifecycle) f.lifecycle(kHealKind, detail);
}

// The lower-cased top-level "model" string of a body; empty otherwise.
std::string lowerModel(std::string_view body) {
  auto v = json::ParseValue(body);
  if (!v || !v->is_object()) return "";
  const json::Value* m = v->FindLast("model");
  if (m == nullptr || !m->is_string()) return "";
  return ToLower(m->text());
}

bool hasTopLevel(std::string_view body, std::string_view key) {
  auto v = json::ParseValue(body);
  return v && v->is_object() && v->Find(key) != nullptr;
}

// The response with its body replaced by `body` (headers and status kept).
void replaceBody(std::unique_ptr<http::ClientResponse>& resp, const std::string& body) {
  auto out = std::make_unique<http::ClientResponse>(http::NewStringBody(body));
  out->status = resp->status;
  out->reason = resp->reason;
  out->proto = resp->proto;
  out->header = resp->header;
  out->url = resp->url;
  out->header.Set("Content-Length", std::to_string(body.size()));
  resp->Close();
  resp = std::move(out);
}

// Takes over a resend's answer: its error body is buffered when refused.
void takeOver(IssueResult& r, std::unique_ptr<http::ClientResponse>& resp, std::string& body, int64_t& latencyMs) {
  body = r.resp->status >= 400 ? bufferErrBody(r.resp) : std::string();
  if (resp) resp->Close();
  resp = std::move(r.resp);
  latencyMs = r.latencyMs;
}

}  // namespace

std::string keyFingerprint(std::string_view key) {
  // Asked on every request, nearly always for the same key.
  thread_local LastAnswer last;
  return last.Get(key, [](std::string_view in) {
    const Sha256Digest d = Sha256(in);
    return HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), 6));
  });
}

std::string learnedKey(std::string_view baseURL, std::string_view rest) {
  std::string k(baseURL);
  k.push_back('\0');
  k.append(rest);
  return k;
}

bool hasPathPrefix(std::string_view path, std::string_view prefix) {
  const size_t at = path.find(prefix);
  if (at == std::string_view::npos) return false;
  const size_t end = at + prefix.size();
  return end == path.size() || path[end] == '/';
}

namespace {
struct splitURL {
  std::string head;  // scheme and authority
  std::string path;
  std::string tail;  // "?query" and "#fragment"
  std::string host;  // lower-cased, no port
};
std::optional<splitURL> split(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  const size_t authStart = sep + 3;
  const size_t pathStart = url.find_first_of("/?#", authStart);
  splitURL s;
  std::string_view auth = url.substr(authStart, pathStart == std::string_view::npos ? url.npos : pathStart - authStart);
  s.head = std::string(url.substr(0, authStart + auth.size()));
  if (pathStart != std::string_view::npos) {
    const std::string_view rest = url.substr(pathStart);
    const size_t q = rest.find_first_of("?#");
    s.path = std::string(rest.substr(0, q));
    if (q != std::string_view::npos) s.tail = std::string(rest.substr(q));
  }
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  if (!auth.empty() && auth.front() == '[') {
    const size_t close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    auth = auth.substr(1, close - 1);
  } else if (auto colon = auth.rfind(':'); colon != std::string_view::npos) {
    auth = auth.substr(0, colon);
  }
  if (auth.empty()) return std::nullopt;
  s.host = ToLower(auth);
  return s;
}
}  // namespace

const planQuirk* planQuirkFor(std::string_view url) {
  auto s = split(url);
  if (!s) return nullptr;
  for (const auto& row : planQuirks()) {
    for (const auto& h : row.hosts)
      if (h == s->host && hasPathPrefix(s->path, row.payPrefix)) return &row;
  }
  return nullptr;
}

std::string swapToPlanPath(const std::string& url) {
  const planQuirk* row = planQuirkFor(url);
  auto s = split(url);
  if (row == nullptr || !s) return url;
  std::string path = s->path;
  path.replace(path.find(row->payPrefix), row->payPrefix.size(), row->planPrefix);
  return s->head + path + s->tail;
}

bool bothAuthRefused(std::string_view body) {
  const std::string b = ToLower(body);
  if (!contains(b, "x-api-key") || !contains(b, "authorization")) return false;
  for (std::string_view p : kBothAuthPhrases)
    if (contains(b, p)) return true;
  return false;
}

std::string refusalCode(std::string_view body) {
  auto v = json::ParseValue(body);
  if (!v || !v->is_object()) return "";
  auto text = [&](const json::Value& c) -> std::string {
    if (c.is_string() || c.is_number()) return c.text();
    if (c.is_null()) return "";
    return std::string(c.raw(body));
  };
  if (const json::Value* e = v->FindLast("error"); e != nullptr && e->is_object()) {
    if (const json::Value* c = e->FindLast("code"); c != nullptr) return text(*c);
  }
  if (const json::Value* c = v->FindLast("code"); c != nullptr) return text(*c);
  return "";
}

std::string planRefusalHint(const planQuirk& row, const attemptSpec& spec, std::string_view detail) {
  std::string base = spec.baseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string planBase = base;
  if (auto at = planBase.find(row.payPrefix); at != std::string::npos)
    planBase.replace(at, row.payPrefix.size(), row.planPrefix);
  return Sprintf(
      "该密钥所属账户没有可用的按量余额(%s),而编码套餐端点(%s)也没有接受它(%s)。若这是编码套餐的密钥:请把该渠道的地址改为 "
      "%s,并到 %s 确认套餐仍在有效期;若这是按量计费的密钥:请到 %s 充值后再试。",
      base, planBase, std::string(detail), planBase, row.console, row.console);
}

std::string withMessage(std::string_view body, std::string_view message) {
  json::Value root = json::Value::Object();
  if (auto v = json::ParseValue(body); v && v->is_object()) root = std::move(*v);
  json::Value* e = root.FindLast("error");
  if (e == nullptr || !e->is_object()) e = &root.Set("error", json::Value::Object());
  e->Set("message", json::Value::String(std::string(message)));
  return json::Encode(root, {.sort_keys = true, .float64_numbers = true});
}

bool effortRefused(std::string_view body) {
  const std::string b = ToLower(body);
  return contains(b, "reasoning_effort") || contains(b, "reasoning effort");
}

bool effortFieldRejected(std::string_view body) {
  const std::string b = ToLower(body);
  for (std::string_view w : {"value", "must be", "one of", "allowed values", "valid options", "invalid reasoning"})
    if (contains(b, w)) return false;
  return true;
}

std::optional<std::string> removeTopLevel(std::string_view body, std::string_view key) {
  std::string out(body);
  bool removed = false;
  // One member per pass; the body is read again so the spans stay true.
  for (;;) {
    auto v = json::ParseValue(out);
    if (!v || !v->is_object()) return std::nullopt;
    const auto& ms = v->members();
    size_t i = 0;
    while (i < ms.size() && ms[i].key != key) ++i;
    if (i == ms.size()) break;
    size_t from = ms[i].key_span.begin;
    size_t to = ms[i].value.span().end;
    if (i + 1 < ms.size()) {
      to = ms[i + 1].key_span.begin;  // with the comma after it
    } else if (i > 0) {
      from = ms[i - 1].value.span().end;  // with the comma before it
    }
    out.erase(from, to - from);
    removed = true;
  }
  if (!removed) return std::nullopt;
  return out;
}

bool healQuirks(const Forwarder& f, const std::stop_token& ctx, attemptSpec& spec,
                std::unique_ptr<http::ClientResponse>& resp, std::string& body, int64_t& latencyMs) {
  if (!resp) return false;
  const int status = resp->status;
  const std::string host = hostOnly(spec.baseURL);

  // 1. Two credential headers at once.
  if (!spec.authHealed && status == 401 && !spec.key.empty() && spec.header.Get("X-Api-Key") == spec.key &&
      spec.auth == authMode::kDefault && bothAuthRefused(body)) {
    spec.authHealed = true;
    for (authMode mode : {authMode::kAPIKeyOnly, authMode::kBearerOnly}) {
      spec.auth = mode;
      IssueResult r = issueOnce(ctx, spec, f.transport);
      if (r.err || !r.resp) break;
      const int st = r.resp->status;
      if (st != 401 && st != 403) {
        if (f.up != nullptr) f.up->authModes.put(spec.baseURL, mode);
        record(f, Sprintf("%s 不接受同时携带两种鉴权头,已改为单头并记住", host));
        takeOver(r, resp, body, latencyMs);
        return true;
      }
      r.resp->Close();
    }
    spec.auth = authMode::kDefault;
    return false;
  }

  // 2. A coding-plan key on the pay-as-you-go path.
  if (!spec.planTried && !spec.planPath) {
    const planQuirk* row = planQuirkFor(spec.target());
    if (row != nullptr && status == row->status && refusalCode(body) == row->code) {
      spec.planTried = true;
      spec.planPath = true;
      IssueResult r = issueOnce(ctx, spec, f.transport);
      if (r.err || !r.resp) {
        spec.planPath = false;
        return false;
      }
      const int st = r.resp->status;
      if (st < 300) {
        if (f.up != nullptr) f.up->planEndpoint.put(learnedKey(spec.baseURL, keyFingerprint(spec.key)), true);
        record(f, Sprintf("%s 的按量端点拒绝了该密钥,编码套餐端点接受,已改走套餐端点并记住", host));
        if (resp) resp->Close();
        resp = std::move(r.resp);
        body.clear();
        latencyMs = r.latencyMs;
        return true;
      }
      std::string detail = std::to_string(st);
      if (st >= 400) detail += " " + translator::UpstreamErrorMessage(bufferErrBody(r.resp));
      r.resp->Close();
      spec.planPath = false;
      body = withMessage(body, translator::UpstreamErrorMessage(body) + " — " + planRefusalHint(*row, spec, detail));
      replaceBody(resp, body);
      spec.hinted = true;
      return true;
    }
  }

  // 3. Tool schemas whose root is a union.
  if (!spec.rootsFolded && status == 400 && RE2::PartialMatch(body, translator::ToolRootRefusal()) &&
      spec.body.find("\"tools\"") != std::string::npos) {
    auto [folded, changed] = translator::FoldToolRoots(spec.body);
    if (changed) {
      spec.rootsFolded = true;
      spec.body = std::move(folded);
      IssueResult r = issueOnce(ctx, spec, f.transport);
      if (r.err || !r.resp) return false;
      if (r.resp->status < 400) {
        if (f.up != nullptr) f.up->foldRoots.put(learnedKey(spec.baseURL, lowerModel(spec.body)), true);
        record(f, Sprintf("%s 拒绝联合类型的工具参数,已折叠为对象根并记住该模型", host));
      }
      takeOver(r, resp, body, latencyMs);
      return true;
    }
  }

  // 4. History thinking blocks whose signatures the upstream does not accept.
  if (!spec.thinkingDropped && spec.native && status == 400 && translator::AnthropicThinkingSignatureRefused(body)) {
    auto [dropped, changed] = translator::DropAllThinking(spec.body);
    if (changed) {
      spec.thinkingDropped = true;
      spec.body = std::move(dropped);
      IssueResult r = issueOnce(ctx, spec, f.transport);
      if (r.err || !r.resp) return false;
      if (r.resp->status < 400)
        record(f, Sprintf("%s 不接受历史里的思考块(签名对不上),已去掉历史思考块重试", host));
      takeOver(r, resp, body, latencyMs);
      return true;
    }
  }

  // 5. A thinking budget the upstream refuses.
  if (!spec.budgetRectified && spec.native && status == 400 && f.budget.should && f.budget.rectify &&
      f.budget.should(body)) {
    auto [rectified, changed] = f.budget.rectify(spec.body);
    if (changed) {
      spec.budgetRectified = true;
      spec.body = std::move(rectified);
      IssueResult r = issueOnce(ctx, spec, f.transport);
      if (r.err || !r.resp) return false;
      takeOver(r, resp, body, latencyMs);
      return true;
    }
  }

  // 6. "reasoning_effort" refused by an OpenAI-protocol upstream.
  if (!spec.effortDropped && !spec.anthropic && status == 400 && effortRefused(body) &&
      hasTopLevel(spec.body, "reasoning_effort")) {
    if (auto without = removeTopLevel(spec.body, "reasoning_effort")) {
      spec.effortDropped = true;
      spec.body = std::move(*without);
      IssueResult r = issueOnce(ctx, spec, f.transport);
      if (r.err || !r.resp) return false;
      if (r.resp->status < 400) {
        if (effortFieldRejected(body)) {
          if (f.up != nullptr) f.up->noEffort.put(learnedKey(spec.baseURL, lowerModel(spec.body)), true);
          record(f, Sprintf("%s 拒绝 reasoning_effort 字段,已去掉重试并记住该模型", host));
        } else {
          record(f, Sprintf("%s 不接受这次的 reasoning_effort 取值,已去掉该字段重试(不记忆)", host));
        }
      }
      takeOver(r, resp, body, latencyMs);
      return true;
    }
  }
  return false;
}

void applyLearned(const Forwarder& f, attemptSpec& spec, const std::string& baseURL) {
  if (f.up == nullptr) return;
  if (auto mode = f.up->authModes.empty() ? std::nullopt : f.up->authModes.get(baseURL);
      mode && !spec.key.empty() && spec.header.Get("X-Api-Key") == spec.key && spec.auth == authMode::kDefault)
    spec.auth = *mode;
  if (!f.up->planEndpoint.empty() && f.up->planEndpoint.get(learnedKey(baseURL, keyFingerprint(spec.key))))
    spec.planPath = true;
}

void dropLearnedEffort(const Forwarder& f, attemptSpec& spec, const std::string& upstreamModel) {
  // The learned table first: the body is parsed only for a model known to refuse.
  if (f.up == nullptr || upstreamModel.empty() || f.up->noEffort.empty()) return;
  if (!f.up->noEffort.get(learnedKey(spec.baseURL, ToLower(upstreamModel)))) return;
  if (!hasTopLevel(spec.body, "reasoning_effort")) return;
  if (auto without = removeTopLevel(spec.body, "reasoning_effort")) spec.body = std::move(*without);
}

}  // namespace deck::gateway
