/*
 * Sends the hub's user API calls over HTTP and turns the answers into typed records or errors. One
 * helper adds the headers and the time limit. Enveloped answers then pass through doRequest, which
 * checks and unwraps them, and dataAs, which decodes the data; the presets and the identity
 * overview decode the raw body themselves. ensureBillingClient chooses the credentials and caches
 * one client under the holder's lock, and that client keeps the token it was built with until the
 * holder is cleared or replaced.
 */
#include "app/gateway/billing_client.h"

#include <cctype>

#include "app/services.h"
#include "auth/issuer.h"
#include "auth/oidc.h"
#include "auth/web.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"

namespace deck::app::billing {

namespace {

const char* const kConnectFailed = "无法连接到 Hub，请检查网络: %w";

// Method, URL, optional JSON body and credentials to one answer of at most
// kMaxReplyBytes, under the client's time limit.
Result<auth::Answer> send(const Context& parent, std::chrono::seconds limit, std::string_view method,
                          const std::string& url, const Json* body, const Client* credentials) {
  platform::http::ClientRequest req;
  req.method = std::string(method);
  req.url = url;
  if (body) {
    // Invalid UTF-8 in the body is replaced by U+FFFD; with the JSON library's default strict
    // handler, dump would throw instead.
    req.body = body->dump(-1, ' ', false, Json::error_handler_t::replace);
    req.header.Set("Content-Type", "application/json");
  }
  // Null credentials send neither header, which keeps FetchPresets anonymous. A client with an
  // empty tenant slug, as the gateway-token path builds it, sends the bearer token alone.
  if (credentials) {
    req.header.Set("Authorization", "Bearer " + credentials->token);
    if (!credentials->tenantSlug.empty()) req.header.Set("X-Tenant-Slug", credentials->tenantSlug);
  }
  auto got = auth::roundTrip(parent.WithTimeout(limit), std::move(req), kMaxReplyBytes);
  // Only a failed exchange becomes an error here. The status is not judged, so callers must test
  // it with success() before they decode the body.
  if (!got) return Fail(auth::describe(got.error(), "create request: %w", kConnectFailed, "read response body: %w"));
  return std::move(*got);
}

bool success(int status) { return status >= 200 && status <= 299; }

}  // namespace

std::string classifyHTTPStatus(int status) {
  switch (status) {
    case 401: return Sprintf("登录已过期或 Token 无效，请重新登录或更换 Token (HTTP %d)", status);
    case 403: return Sprintf("无权限或账户受限 (HTTP %d)", status);
    case 404: return Sprintf("接口不存在，Hub 版本可能过旧 (HTTP %d)", status);
    case 429: return Sprintf("请求过于频繁，请稍后重试 (HTTP %d)", status);
    default: break;
  }
  // Runs after the exact matches, so 503 gets the unavailable text, while what is left, such as
  // 302 or 422, gets the generic one.
  if (status >= 500) return Sprintf("Hub 服务暂时不可用，请稍后重试 (HTTP %d)", status);
  return Sprintf("Hub 返回异常状态 (HTTP %d)", status);
}

// Blank input gets its own message before the parser is asked, so an empty 200 answer is reported
// as a cut-off document.
Result<Json> parseJSON(std::string_view body) {
  if (TrimSpace(body).empty()) return Fail(Error("unexpected end of JSON input"));
  return json::Unmarshal(body);
}

std::string pathSegment(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  // A dot is harmless inside a name, so "v1.2" stays as it is, but ".." becomes "%2E%2E".
  bool dotsOnly = !s.empty() && s.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  // The unsigned type matters: a negative char would be undefined for isalnum and a bad index into
  // hex. Multi-byte characters are encoded byte by byte, so the bytes C3 A9 give "%C3%A9", and
  // "a/b" gives "a%2Fb".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '~' || (c == '.' && !dotsOnly)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The path is appended to baseURL as it stands, so it must begin with a slash.
Result<Json> Client::doRequest(const Context& ctx, std::string_view method, std::string_view path,
                               const Json* body) const {
  auto got = send(ctx, httpTimeout, method, baseURL + std::string(path), body, this);
  if (!got) return Fail(got.error());
  if (!success(got->status)) {
    std::string text = classifyHTTPStatus(got->status);
    // The hub's own message is added when the error body has one: a 403 with the message "x" ends
    // in "(HTTP 403): x". A body that is not a JSON object leaves the status text alone and raises
    // no second error.
    if (auto env = json::Unmarshal(got->body); env && env->is_object()) {
      auto m = env->find("message");
      if (m != env->end() && m->is_string() && !m->get<std::string>().empty()) {
        text += ": " + m->get<std::string>();
      }
    }
    return Fail(Error(text));
  }
  auto env = parseJSON(got->body);
  if (!env) return Fail(Errorf("decode response envelope: %w", env.error()));
  if (!env->is_object()) return Fail(Errorf("decode response envelope: %s", "the answer is not an object"));
  // Success must be proven: a missing flag, or a non-boolean such as 1 or "true", leaves ok false
  // and fails the call despite the 2xx status.
  bool ok = false;
  if (auto s = env->find("success"); s != env->end() && s->is_boolean()) ok = s->get<bool>();
  if (!ok) {
    std::string message;
    if (auto m = env->find("message"); m != env->end() && m->is_string()) message = m->get<std::string>();
    return Fail(Errorf("Hub 返回错误: %s", message));
  }
  auto data = env->find("data");
  if (data == env->end()) return Json(nullptr);
  return *data;
}

namespace {

// The redeem call's data, and the preset list's own envelope.
struct Credited {
  int64_t quota = 0;
  static constexpr std::string_view kTsName = "Credited";
  static constexpr auto Fields() { return std::tuple{bind::Field("quota", &Credited::quota)}; }
};
struct PresetReply {
  bool success = false;
  std::vector<ConfigPreset> data;
  static constexpr std::string_view kTsName = "PresetReply";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("success", &PresetReply::success), bind::Field("data", &PresetReply::data)};
  }
};

// Takes the whole Result so that a doRequest call can be nested in it; an error passes through
// unchanged for the caller to prefix. Null data gives a zero record, not a failure.
template <class T>
Result<T> dataAs(Result<Json> data) {
  if (!data) return Fail(data.error());
  T out{};
  if (data->is_null()) return out;
  if (auto r = decodeRecord(*data, out); !r) return Fail(Errorf("decode response data: %w", r.error()));
  return out;
}

}  // namespace

Result<UserInfo> Client::GetUserInfo(const Context& ctx) const {
  auto info = dataAs<UserInfo>(doRequest(ctx, "GET", "/api/v2/deck/user/info", nullptr));
  if (!info) return Fail(Errorf("get user info: %w", info.error()));
  return info;
}

Result<QuotaSummary> Client::GetQuotaSummary(const Context& ctx) const {
  auto info = GetUserInfo(ctx);
  // Not wrapped again, as GetUserInfo has already prefixed the error.
  if (!info) return Fail(info.error());
  // Filled by position: the order must match the members of QuotaSummary, since swapping two of
  // the int64_t values would still compile.
  return QuotaSummary{info->quota,       info->used_quota, info->remaining_quota,
                      info->daily_quota, info->daily_used, info->username};
}

Result<int64_t> Client::RedeemCode(const Context& ctx, std::string_view code) const {
  Json body = {{"key", std::string(code)}};
  auto got = dataAs<Credited>(doRequest(ctx, "POST", "/api/v2/deck/user/topup", &body));
  if (!got) return Fail(Errorf("redeem code: %w", got.error()));
  return got->quota;
}

Result<std::vector<ConfigPreset>> Client::FetchPresets(const Context& ctx, std::string_view tool) const {
  std::string url = baseURL + "/api/v2/deck/presets";
  if (!tool.empty()) url += "?tool=" + auth::queryEscape(tool);
  auto got = send(ctx, httpTimeout, "GET", url, nullptr, nullptr);
  if (!got) return Fail(got.error());
  if (!success(got->status)) return Fail(Error(classifyHTTPStatus(got->status)));
  auto j = parseJSON(got->body);
  if (!j) return Fail(Errorf("decode response: %w", j.error()));
  PresetReply reply;
  if (auto r = decodeRecord(*j, reply); !r) return Fail(Errorf("decode response: %w", r.error()));
  // The flag starts false in PresetReply, so the list is returned only when the reply set it to
  // true.
  if (!reply.success) return Fail(Error("api returned unsuccessful response"));
  return reply.data;
}

Result<AffiliateStats> Client::GetAffiliateStats(const Context& ctx) const {
  auto got = dataAs<AffiliateStats>(doRequest(ctx, "GET", "/api/v2/user/aff", nullptr));
  if (!got) return Fail(Errorf("get affiliate stats: %w", got.error()));
  return got;
}

// This answer has no success/data envelope: the whole body is the record, so doRequest cannot be
// used, though the credentials are still sent.
Result<IdentityOverview> Client::GetIdentityOverview(const Context& ctx, std::string_view productID) const {
  std::string url = baseURL + "/api/v2/user/identity-overview";
  if (!productID.empty()) url += "?product_id=" + auth::queryEscape(productID);
  auto fail = [](const Error& e) { return Fail(Errorf("get identity overview: %w", e)); };
  auto got = send(ctx, httpTimeout, "GET", url, nullptr, this);
  if (!got) return fail(got.error());
  if (!success(got->status)) return fail(Error(classifyHTTPStatus(got->status)));
  auto j = parseJSON(got->body);
  if (!j) return fail(Errorf("decode response: %w", j.error()));
  IdentityOverview out;
  if (auto r = decodeRecord(*j, out); !r) return fail(Errorf("decode response: %w", r.error()));
  return out;
}

// Trailing slashes go because the call paths start with one: "host//" becomes "host", and the
// presets URL "host/api/v2/deck/presets".
std::shared_ptr<const Client> NewClient(std::string_view base_url, std::string_view tenant_slug, std::string_view token) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  // Filled while still mutable, then handed out as pointer to const, so holders can share it
  // without locking its fields.
  auto c = std::make_shared<Client>();
  c->baseURL = std::string(base_url);
  c->tenantSlug = std::string(tenant_slug);
  c->token = std::string(token);
  return c;
}

std::string defaultAPIEndpoint() { return auth::PlatformAPI(); }

}  // namespace deck::app::billing

namespace deck::app {

Result<std::shared_ptr<const billing::Client>> ensureBillingClient() {
  Services& core = Core();
  // Held through the whole build, so concurrent first callers get one client. Use the client field
  // directly below: Get and Set lock this same non-recursive mutex.
  std::lock_guard lock(core.billing.mu);
  if (core.billing.client) return core.billing.client;
  std::optional<proxy::ProxySettings> settings;
  if (core.proxyMgr) settings = core.proxyMgr->GetSettings();
  // A gateway token wins over a pasted user token. This branch also works without a proxy manager,
  // because a blank or absent endpoint falls back to the default one.
  if (auth::Session* session = core.authSession.get()) {
    if (std::string gw = session->GetGatewayToken(); !gw.empty()) {
      std::string endpoint = settings ? settings->APIEndpoint : "";
      if (TrimSpace(endpoint).empty()) endpoint = billing::defaultAPIEndpoint();
      core.billing.client = billing::NewClient(endpoint, "", gw);
      return core.billing.client;
    }
  }
  // The user-token path has no fallback: settings, token and endpoint must all be present. The
  // early returns leave the cache empty, so the next call tries again.
  if (!settings) return Fail(Error("proxy manager not initialized"));
  if (settings->UserToken.empty()) {
    return Fail(Error("user token not configured: login with your Kavra account or paste a token in Proxy Settings"));
  }
  if (settings->APIEndpoint.empty()) return Fail(Error("API endpoint not configured"));
  core.billing.client = billing::NewClient(settings->APIEndpoint, settings->TenantSlug, settings->UserToken);
  return core.billing.client;
}

// Callers that already hold the old client keep it alive through their shared_ptr and finish with
// the old token.
void resetBillingClient() { Core().billing.Set(nullptr); }

}  // namespace deck::app
