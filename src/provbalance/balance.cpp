#include "provbalance/balance.h"

#include <cmath>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "modelcatalog/samehost.h"
#include "platform/http/client.h"
#include "provbalance/decode.h"
#include "provider/preset.h"

namespace deck::provbalance {

namespace http = platform::http;
using Json = nlohmann::ordered_json;

namespace {

// The maker's own domain, which carries its relay hosts.
#ifndef DECK_MAKER_DOMAIN
#define DECK_MAKER_DOMAIN "kavra.ai"
#endif

// Where each provider's billing API lives, from the providers' public documentation. The first
// host of a row is the default root's host; every host takes part in KindFor, in table order.
struct kindSetting {
  std::string_view kind;
  std::string_view root;  // empty: a base URL is required
  std::vector<std::string_view> hosts;
};

const std::vector<kindSetting>& kindTable() {
  static const std::vector<kindSetting> table = {
      {kDeepSeek, "https://api.deepseek.com", {"api.deepseek.com"}},
      {kMoonshot, "https://api.moonshot.cn", {"api.moonshot.cn", "api.moonshot.ai"}},
      {kSiliconFlow, "https://api.siliconflow.cn", {"api.siliconflow.cn", "api.siliconflow.com"}},
      {kOpenRouter, "https://openrouter.ai", {"openrouter.ai"}},
      {kStepFun, "https://api.stepfun.com", {"api.stepfun.com", "api.stepfun.ai"}},
      {kAiHubMix, "https://aihubmix.com", {"aihubmix.com"}},
      {kNewAPI, "", {DECK_MAKER_DOMAIN}},
  };
  return table;
}

std::mutex clock_mu;
ClockFn clock_fn;

const std::vector<Template>& builtinTemplates() {
  static const std::vector<Template> list = {
      {"newapi-token", "New API / One API 令牌额度", "/api/usage/token", "$data.total_available / 500000",
       "只用渠道 Key 查询该 Key 自己的剩余额度(500000 额度 = 1 美元)"},
      {"sub2api-usage", "Sub2API 用量接口", "/v1/usage", "$remaining", "只用渠道 Key 查询剩余额度(美元)"},
      {"credit-grants", "旧式 credit_grants 接口", "/dashboard/billing/credit_grants", "$total_available",
       "不少中转仍兼容的老式额度查询(美元)"},
  };
  return list;
}

constexpr std::string_view kMsgUnsupported = "该渠道暂不支持自动查询余额,请到厂商控制台手动确认余额后再分享";
constexpr std::string_view kMsgNoKey = "未填写 API Key,无法查询余额:请先在渠道里填好 Key 再重试";
constexpr std::string_view kMsgBadJSON = "余额接口返回的不是有效 JSON:请确认 Base URL 指向厂商官方地址后重试";
constexpr std::string_view kMsgFailedStatus = "厂商余额接口返回失败状态:请稍后重试,或到厂商控制台手动查看余额";

std::string lowerHostOfRoot(std::string_view root) { return hostOf(root); }

// Amount fields read with the house decoding rules; any decoding fault makes the whole
// answer count as invalid JSON.
fetchErr badJSON() { return userErr(std::string(kMsgBadJSON)); }

using ReadFn = std::optional<fetchErr> (*)(const fetcher&, const std::string&, Result&);

std::string currencyByTLD(const std::string& root) {
  std::string h = lowerHostOfRoot(root);
  return HasSuffix(h, ".ai") || HasSuffix(h, ".com") ? "USD" : "CNY";
}

std::string stepFunCurrency(const std::string& root) {
  return HasSuffix(lowerHostOfRoot(root), ".ai") ? "USD" : "CNY";
}

std::optional<fetchErr> checkDeepSeek(const fetcher& f, const std::string& root, Result& r) {
  auto doc = f.getJSON(root + "/user/balance");
  if (!doc) return doc.error();
  decoder d;
  const Json& top = d.root(*doc);
  std::optional<bool> available = d.boolean(top, "is_available");
  struct entry {
    std::string currency;
    flexFloat total, granted, topped;
  };
  std::vector<entry> infos;
  if (const Json* list = d.array(top, "balance_infos")) {
    for (const Json& item : *list) {
      const Json& o = d.element(item);
      infos.push_back({d.str(o, "currency"), d.flex(o, "total_balance"), d.flex(o, "granted_balance"),
                       d.flex(o, "topped_up_balance")});
    }
  }
  if (d.bad) return badJSON();
  if (infos.empty()) return userErr(missingField("balance_infos"));
  const entry* chosen = nullptr;
  for (const auto& e : infos) {
    if (EqualFold(TrimSpace(e.currency), "CNY")) {
      chosen = &e;
      break;
    }
  }
  if (!chosen) {
    for (const auto& e : infos) {
      if (EqualFold(TrimSpace(e.currency), "USD")) {
        chosen = &e;
        break;
      }
    }
  }
  if (!chosen) return userErr("余额接口没有返回人民币或美元余额:请到厂商控制台手动查看余额");
  if (!chosen->total.Valid) return userErr(missingField("total_balance"));
  r.Balance = chosen->total.V;
  r.Granted = chosen->granted.or0();
  r.Topped = chosen->topped.or0();
  r.Currency = ToUpperASCII(TrimSpace(chosen->currency));
  if (available && !*available) r.Err = "账号不可用(余额不足或账号受限):请到厂商控制台充值或查看账号状态后重试";
  return std::nullopt;
}

// Moonshot and SiliconFlow answer alike: a status envelope around a data object.
std::optional<fetchErr> readEnvelope(const fetcher& f, const std::string& url, int64_t ok_code,
                                     std::string_view total_key, std::string_view granted_key,
                                     std::string_view topped_key, const std::string& root, Result& r) {
  auto doc = f.getJSON(url);
  if (!doc) return doc.error();
  decoder d;
  const Json& top = d.root(*doc);
  std::optional<int64_t> code = d.integer(top, "code");
  std::optional<bool> status = d.boolean(top, "status");
  const Json* data = d.object(top, "data");
  flexFloat total, granted, topped;
  if (data) {
    total = d.flex(*data, total_key);
    granted = d.flex(*data, granted_key);
    topped = d.flex(*data, topped_key);
  }
  if (d.bad) return badJSON();
  if ((code && *code != ok_code) || (status && !*status)) return userErr(std::string(kMsgFailedStatus));
  if (!data) return userErr(missingField("data"));
  if (!total.Valid) return userErr(missingField(total_key));
  r.Balance = total.V;
  r.Granted = granted.or0();
  r.Topped = topped.or0();
  r.Currency = currencyByTLD(root);
  return std::nullopt;
}

std::optional<fetchErr> checkMoonshot(const fetcher& f, const std::string& root, Result& r) {
  return readEnvelope(f, root + "/v1/users/me/balance", 0, "available_balance", "voucher_balance", "cash_balance",
                      root, r);
}

std::optional<fetchErr> checkSiliconFlow(const fetcher& f, const std::string& root, Result& r) {
  return readEnvelope(f, root + "/v1/user/info", 20000, "totalBalance", "balance", "chargeBalance", root, r);
}

std::optional<fetchErr> checkOpenRouter(const fetcher& f, const std::string& root, Result& r) {
  auto doc = f.getJSON(root + "/api/v1/credits");
  if (!doc) return doc.error();
  decoder d;
  const Json* data = d.object(d.root(*doc), "data");
  flexFloat credits, usage;
  if (data) {
    credits = d.flex(*data, "total_credits");
    usage = d.flex(*data, "total_usage");
  }
  if (d.bad) return badJSON();
  if (!data) return userErr(missingField("data"));
  if (!credits.Valid) return userErr(missingField("total_credits"));
  if (!usage.Valid) return userErr(missingField("total_usage"));
  r.Balance = credits.V - usage.V;
  r.Topped = credits.V;
  r.Currency = "USD";
  return std::nullopt;
}

std::string localDate(const Time& t, int add_days) {
  Time local = t.Local();
  CivilTime c = local.Civil();
  c.day += add_days;
  c.hour = 12;  // away from midnight so a zone change cannot move the day
  CivilTime out = Time::FromCivil(c, local.Offset()).WithOffset(local.Offset()).Civil();
  return Sprintf("%04d-%02d-%02d", out.year, out.month, out.day);
}

std::optional<fetchErr> checkNewAPI(const fetcher& f, const std::string& root, Result& r) {
  auto sub = f.getJSON(root + "/v1/dashboard/billing/subscription");
  if (!sub) return sub.error();
  decoder d;
  flexFloat limit = d.flex(d.root(*sub), "hard_limit_usd");
  if (d.bad) return badJSON();
  if (!limit.Valid) return userErr(missingField("hard_limit_usd"));
  r.Currency = "USD";
  if (limit.V >= 100000000) {
    r.Balance = limit.V;
    r.Err = "额度无上限,无法判断真实余额:请到中转站控制台确认账户真实余额后再分享";
    return std::nullopt;
  }
  Time now = clockNow();
  std::string url = root + "/v1/dashboard/billing/usage?end_date=" + localDate(now, 1) +
                    "&start_date=" + localDate(now, -100);
  auto use = f.getJSON(url);
  if (!use) return use.error();
  decoder d2;
  flexFloat used = d2.flex(d2.root(*use), "total_usage");
  if (d2.bad) return badJSON();
  if (!used.Valid) return userErr(missingField("total_usage"));
  r.Balance = limit.V - used.V / 100;
  return std::nullopt;
}

std::optional<fetchErr> checkStepFun(const fetcher& f, const std::string& root, Result& r) {
  auto doc = f.getJSON(root + "/v1/accounts");
  if (!doc) return doc.error();
  decoder d;
  const Json& top = d.root(*doc);
  flexFloat balance = d.flex(top, "balance");
  flexFloat voucher = d.flex(top, "total_voucher_balance");
  flexFloat cash = d.flex(top, "total_cash_balance");
  if (d.bad) return badJSON();
  if (!balance.Valid) return userErr(missingField("balance"));
  r.Balance = balance.V;
  r.Granted = voucher.or0();
  r.Topped = cash.or0();
  r.Currency = stepFunCurrency(root);
  return std::nullopt;
}

std::optional<fetchErr> checkAiHubMix(const fetcher& f, const std::string& root, Result& r) {
  auto doc = f.getJSON(root + "/dashboard/billing/remain");
  if (!doc) return doc.error();
  decoder d;
  flexFloat remain = d.flex(d.root(*doc), "total_usage");
  if (d.bad) return badJSON();
  if (!remain.Valid) return userErr(missingField("total_usage"));
  if (remain.V < 0) {
    return userErr(
        "这个 Key 没有设置额度上限,厂商只能按 Key 报告它剩余的额度:请到厂商控制台为 Key "
        "设置额度上限,或直接在控制台查看账户总余额");
  }
  r.Balance = remain.V;
  r.Currency = "USD";
  return std::nullopt;
}

ReadFn readerFor(std::string_view kind) {
  if (kind == kDeepSeek) return checkDeepSeek;
  if (kind == kMoonshot) return checkMoonshot;
  if (kind == kSiliconFlow) return checkSiliconFlow;
  if (kind == kOpenRouter) return checkOpenRouter;
  if (kind == kNewAPI) return checkNewAPI;
  if (kind == kStepFun) return checkStepFun;
  if (kind == kAiHubMix) return checkAiHubMix;
  return nullptr;
}

// Where the authority of an absolute URL text ends and its path, query and fragment begin.
std::pair<std::string_view, std::string_view> splitAuthority(std::string_view text) {
  size_t start = text.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = text.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = text.size();
  std::string_view rest = text.substr(end);
  rest = rest.substr(0, rest.find_first_of("?#"));
  return {text.substr(start, end - start), rest};
}

}  // namespace

bool supported(std::string_view kind) { return readerFor(kind) != nullptr; }

fetchErr userErr(std::string msg) { return fetchErr{std::move(msg), ""}; }
fetchErr classedErr(std::string msg, std::string cls) { return fetchErr{std::move(msg), std::move(cls)}; }

void SetClockForTest(ClockFn fn) {
  std::lock_guard lock(clock_mu);
  clock_fn = std::move(fn);
}

Time clockNow() {
  std::lock_guard lock(clock_mu);
  return clock_fn ? clock_fn() : Now();
}

std::vector<Template> Templates() { return builtinTemplates(); }

std::string DefaultRoot(std::string_view kind) {
  for (const auto& row : kindTable()) {
    if (row.kind == kind) return std::string(row.root);
  }
  return "";
}

std::string missingField(std::string_view name) {
  return Sprintf("余额接口响应缺少 %s 字段:厂商接口可能已变更,请到厂商控制台手动查看余额", name);
}

std::optional<fetchErr> statusErr(int status) {
  if (status >= 200 && status <= 299) return std::nullopt;
  if (status == 401 || status == 403) {
    return userErr(Sprintf("%s:请到厂商控制台核对 API Key 是否正确、未过期且有余额查询权限后重试",
                           "key 无效或没有查询余额的权限"));
  }
  if (status == 404) {
    return userErr("余额接口不存在(HTTP 404):请确认 Base URL 与渠道类型匹配,或到厂商控制台手动查看余额");
  }
  if (status == 429) return userErr("余额查询过于频繁(HTTP 429):请稍等一分钟后重试");
  return userErr(Sprintf("余额接口返回 HTTP %d:请稍后重试,或到厂商控制台手动查看余额", status));
}

fetchErr classifyTransportErr(const Context& ctx, const Error& err) {
  if (err.Is(ErrRedirectRefused())) {
    return classedErr(
        "余额接口把请求重定向到了其他站点,已拒绝跟随(防止 Key 外泄):请把查询地址改成最终的真实地址后重试",
        "crosshost");
  }
  auto done = ctx.Err();
  if ((done && done->Is(ErrContextCanceled())) || err.Is(ErrContextCanceled()) || err.Is(http::ErrCanceled)) {
    return classedErr("余额查询已取消:如需结果请重新发起查询", "canceled");
  }
  if ((done && done->Is(ErrContextDeadlineExceeded())) || err.Is(ErrContextDeadlineExceeded()) ||
      err.Is(http::ErrTimeout)) {
    return classedErr("查询余额超时:请检查网络或代理设置后重试", "timeout");
  }
  return userErr("无法连接厂商余额接口:请检查网络、代理设置或 Base URL 后重试");
}

const Error& ErrRedirectRefused() {
  static const Error& err = *new Error("redirect refused");
  return err;
}

bool isLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "::1" || h == "0:0:0:0:0:0:0:1") return true;
  // An IPv4 literal in 127.0.0.0/8: four decimal parts, the first 127.
  auto parts = Split(h, ".");
  if (parts.size() != 4) return false;
  for (const auto& p : parts) {
    if (p.empty() || p.size() > 3) return false;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
    }
    if (std::stoi(p) > 255) return false;
  }
  return parts[0] == "127";
}

std::string queryEscape(std::string_view s) { return modelcatalog::QueryEscape(s); }

std::string pathEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' || c == '+' ||
        c == '=' || c == ':' || c == '@') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string hostOf(std::string_view url) {
  std::string text(TrimSpace(url));
  if (text.empty()) return "";
  if (!Contains(text, "://")) text = "https://" + text;
  auto u = ParseURL(text);
  if (!u) return "";
  std::string h = ToLowerASCII(u->Hostname());
  if (HasSuffix(h, ".")) h.pop_back();
  return h;
}

bool hostIs(std::string_view host, std::string_view api_host) {
  return host == api_host || HasSuffix(host, "." + std::string(api_host));
}

Fetched<std::string> normalizeRoot(std::string_view kind, std::string_view base_url) {
  std::string_view text = TrimSpace(base_url);
  if (text.empty()) {
    std::string root = DefaultRoot(kind);
    if (root.empty()) {
      return std::unexpected(userErr(
          "缺少 Base URL,无法查询余额:请在渠道里填写中转站地址(例如 https://relay.example.com)后重试"));
    }
    return root;
  }
  auto u = ParseURL(text);
  std::string scheme = u ? ToLowerASCII(u->scheme) : "";
  if (!u || (scheme != "http" && scheme != "https") || u->host.empty()) {
    return std::unexpected(userErr("Base URL 格式不正确:请填写以 http:// 或 https:// 开头的完整地址后重试"));
  }
  auto [authority, raw_path] = splitAuthority(text);
  std::string_view path = TrimRight(raw_path, "/");
  path = TrimSuffix(path, "/v1");
  if (kind == kDeepSeek) path = TrimSuffix(path, "/beta");
  if (kind == kOpenRouter) path = TrimSuffix(path, "/api");
  if (kind == kStepFun) path = "";
  path = TrimRight(path, "/");
  return scheme + "://" + std::string(authority) + std::string(path);
}

Fetched<std::pair<std::string, int>> fetcher::doGet(const std::string& url) const {
  constexpr std::string_view kBuildFail = "无法构造余额查询请求:请检查 Base URL 是否正确后重试";
  auto first = ParseURL(url);
  if (!first || first->host.empty()) return std::unexpected(userErr(std::string(kBuildFail)));
  http::ClientRequest req;
  req.method = "GET";
  req.url = url;
  if (!noAuth) req.header.Set("Authorization", rawKey ? key : "Bearer " + key);
  req.header.Set("Accept", "application/json");
  req.cancel = ctx.token();
  req.follow_redirects = !client.checkRedirect;
  http::Client hc(client.transport ? client.transport : http::DefaultTransport());
  for (int made = 1;; ++made) {
    auto left = ctx.Remaining();
    std::chrono::milliseconds budget = client.timeout;
    if (left && (budget.count() == 0 || *left < budget)) budget = *left;
    if (left && left->count() == 0) {
      return std::unexpected(classifyTransportErr(ctx, ErrContextDeadlineExceeded()));
    }
    req.timeout = budget;
    auto resp = hc.Do(req);
    if (!resp) return std::unexpected(classifyTransportErr(ctx, resp.error()));
    auto& rp = **resp;
    if (client.checkRedirect && rp.status >= 300 && rp.status <= 399 && rp.status != 304 &&
        rp.header.Has("Location")) {
      std::string next_text = modelcatalog::ResolveReference(req.url, rp.header.Get("Location"));
      rp.Close();
      auto next = ParseURL(next_text);
      if (!next) return std::unexpected(classifyTransportErr(ctx, Error("bad redirect location")));
      if (auto refused = client.checkRedirect(*next, *first, made)) {
        return std::unexpected(classifyTransportErr(ctx, *refused));
      }
      req.url = next_text;
      continue;
    }
    auto body = rp.ReadAll(kMaxBody);
    if (!body) {
      if (body.error().Is(http::ErrBodyTooLarge)) {
        return std::unexpected(classedErr(
            "余额接口响应过大(超过 1MB),已放弃解析:请确认 Base URL 指向厂商官方地址后重试", "toolarge"));
      }
      return std::unexpected(classifyTransportErr(ctx, body.error()));
    }
    return std::make_pair(std::move(*body), rp.status);
  }
}

Fetched<Json> fetcher::getJSON(const std::string& url) const {
  auto got = doGet(url);
  if (!got) return std::unexpected(got.error());
  if (auto bad = statusErr(got->second)) return std::unexpected(*bad);
  auto doc = json::Unmarshal(got->first);
  if (!doc) return std::unexpected(badJSON());
  return std::move(*doc);
}

HTTPClient guardedClient(const HTTPClient* client) {
  HTTPClient out = client ? *client : HTTPClient{};
  out.checkRedirect = [](const URL& next, const URL& first, int via) -> std::optional<Error> {
    if (via > 3) return ErrRedirectRefused();
    std::string next_host = ToLowerASCII(next.Hostname());
    if (next_host != ToLowerASCII(first.Hostname())) return ErrRedirectRefused();
    std::string scheme = ToLowerASCII(next.scheme);
    if (scheme != "https" && !isLoopbackHost(next_host)) return ErrRedirectRefused();
    auto port = [](const URL& u) {
      if (!u.Port().empty()) return u.Port();
      return std::string(ToLowerASCII(u.scheme) == "http" ? "80" : "443");
    };
    if (port(next) != port(first)) return ErrRedirectRefused();
    return std::nullopt;
  };
  return out;
}

Result Check(const Context& ctx_in, const HTTPClient* client, std::string_view kind, std::string_view base_url,
             std::string_view key) {
  Result r;
  r.kind = std::string(kind);
  r.CheckedAt = clockNow();
  ReadFn reader = readerFor(kind);
  if (!reader) {
    r.Err = std::string(kMsgUnsupported);
    return r;
  }
  r.Supported = true;
  std::string k(TrimSpace(key));
  if (k.empty()) {
    r.Err = std::string(kMsgNoKey);
    return r;
  }
  auto root = normalizeRoot(kind, base_url);
  if (!root) {
    r.Err = root.error().Msg;
    return r;
  }
  fetcher f;
  f.ctx = ctx_in.deadline() ? ctx_in : ctx_in.WithTimeout(std::chrono::seconds(15));
  if (client) f.client = *client;
  f.key = k;
  if (auto failed = reader(f, *root, r)) {
    r.OK = false;
    r.Balance = 0;
    r.Currency.clear();
    r.Granted = 0;
    r.Topped = 0;
    r.Err = failed->Msg;
    return r;
  }
  r.OK = true;
  return r;
}

Kind KindFor(std::string_view preset_id, std::string_view base_url) {
  std::string_view id = TrimSpace(preset_id);
  if (!id.empty()) {
    if (auto p = provider::PresetByID(id); p && supported(p->BalanceKind)) return p->BalanceKind;
  }
  std::string host = hostOf(base_url);
  if (host.empty()) return "";
  for (const auto& row : kindTable()) {
    for (auto h : row.hosts) {
      if (hostIs(host, h)) return std::string(row.kind);
    }
  }
  return "";
}

bool Meets(const Result& r, double min_cny, double min_usd) {
  if (!r.OK) return false;
  if (HasPrefix(r.Err, "账号不可用")) return false;
  std::string cur = ToUpperASCII(TrimSpace(r.Currency));
  if (cur == "CNY") return r.Balance >= min_cny;
  if (cur == "USD") return r.Balance >= min_usd;
  return false;
}

std::tuple<double, std::string, bool> Result::Trackable() const {
  if (!OK || !Err.empty() || Parts.size() > 1 || (Parts.size() == 1 && Parts[0].Percent) ||
      !std::isfinite(Balance)) {
    return {0, "", false};
  }
  return {Balance, Currency, true};
}

Json ToJSON(const Part& p) {
  Json j = Json::object();
  if (!p.Label.empty()) j["label"] = p.Label;
  if (!p.Sign.empty()) j["sign"] = p.Sign;
  j["value"] = p.Value;
  if (p.Percent) j["percent"] = true;
  j["text"] = p.Text;
  return j;
}

Json ToJSON(const Result& r) {
  Json j = Json::object();
  j["kind"] = r.kind;
  j["supported"] = r.Supported;
  j["ok"] = r.OK;
  j["balance"] = r.Balance;
  j["currency"] = r.Currency;
  j["granted"] = r.Granted;
  j["topped"] = r.Topped;
  if (!r.Err.empty()) j["err"] = r.Err;
  j["checkedAt"] = FormatRFC3339Nano(r.CheckedAt);
  if (!r.Parts.empty()) {
    Json parts = Json::array();
    for (const auto& p : r.Parts) parts.push_back(ToJSON(p));
    j["parts"] = parts;
  }
  return j;
}

Json ToJSON(const Template& t) {
  return Json{{"id", t.ID}, {"name", t.Name}, {"urlPath", t.URLPath}, {"path", t.Path}, {"note", t.Note}};
}

}  // namespace deck::provbalance
