/*
 * Talks to the account platform's JSON API for wallet, referral, subscription, plan and top-up
 * data. The public methods build a path and sometimes a body, and doJSON() sends it with the
 * bearer token and returns the raw text of a 2xx reply. Calls that need data pass this result
 * through decodeBody(), and most add the name of the operation with prefixed(). Errors travel as
 * Result values through the whole chain, so a failed request skips decoding and reaches the caller
 * with its cause wrapped inside.
 */
#include "app/billing/platform_client.h"

#include "auth/issuer.h"
#include "auth/oidc.h"
#include "auth/web.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"

namespace deck::app::billing {

namespace {

// Reply shapes that only carry a list or an account.
struct ReferrerAccount {
  // Optional so that an absent referrer can be told from an id; GetReferrerState() asks only
  // whether a value is there.
  std::optional<int64_t> referrer_id;
  std::string created_at;
  static constexpr std::string_view kTsName = "ReferrerAccount";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("referrer_id", &ReferrerAccount::referrer_id),
                      bind::Field("created_at", &ReferrerAccount::created_at)};
  }
};
struct ReferrerReply {
  std::optional<ReferrerAccount> account;
  static constexpr std::string_view kTsName = "ReferrerReply";
  static constexpr auto Fields() { return std::tuple{bind::Field("account", &ReferrerReply::account)}; }
};
struct SubscriptionsReply {
  std::vector<PlatformSubscription> subscriptions;
  static constexpr std::string_view kTsName = "SubscriptionsReply";
  static constexpr auto Fields() { return std::tuple{bind::Field("subscriptions", &SubscriptionsReply::subscriptions)}; }
};
struct PlansReply {
  std::vector<PlatformPlan> plans;
  static constexpr std::string_view kTsName = "PlansReply";
  static constexpr auto Fields() { return std::tuple{bind::Field("plans", &PlansReply::plans)}; }
};

// Takes the Result of doJSON() directly, so a failed request passes through with its error
// unchanged. An empty 2xx body counts as success and gives a default-built T, while bad JSON and a
// wrong field type both report "decode response".
template <class T>
Result<T> decodeBody(Result<std::string> body) {
  if (!body) return Fail(body.error());
  T out{};
  if (body->empty()) return out;
  auto j = json::Unmarshal(*body);
  if (!j) return Fail(Errorf("decode response: %w", j.error()));
  if (auto r = decodeRecord(*j, out); !r) return Fail(Errorf("decode response: %w", r.error()));
  return out;
}

// Wraps with %w, so the original error, such as a PlatformHTTPError, stays in the chain under the
// added text. A success is returned untouched.
template <class T>
Result<T> prefixed(Result<T> r, std::string_view prefix) {
  if (!r) return Fail(Errorf(std::string(prefix) + ": %w", r.error()));
  return r;
}

}  // namespace

PlatformClient::PlatformClient(std::string_view baseURL, std::string accessToken)
    : accessToken_(std::move(accessToken)) {
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.remove_suffix(1);
  baseURL_ = baseURL.empty() ? std::string(TrimRight(auth::DefaultIssuer(), "/")) : std::string(baseURL);
}

// The path goes into the URL as it stands, so callers must escape variable parts first. A null
// body sends neither content nor Content-Type, and an empty idempotencyKey sends no such header.
Result<std::string> PlatformClient::doJSON(const Context& ctx, std::string_view method, std::string_view path,
                                           std::string_view idempotencyKey, const Json* body) const {
  // The bearer token never travels in clear text to a remote host.
  if (auto r = auth::requireSecureBase(baseURL_); !r) return Fail(r.error());
  platform::http::ClientRequest req;
  req.method = std::string(method);
  req.url = baseURL_ + std::string(path);
  req.header.Set("Authorization", "Bearer " + accessToken_);
  req.header.Set("Accept", "application/json");
  if (body) {
    // The replace handler swaps invalid UTF-8 for the replacement character; with the default
    // handler dump() would throw on such input.
    req.body = body->dump(-1, ' ', false, Json::error_handler_t::replace);
    req.header.Set("Content-Type", "application/json");
  }
  if (!idempotencyKey.empty()) req.header.Set("Idempotency-Key", std::string(idempotencyKey));
  auto got = auth::roundTrip(ctx.WithTimeout(timeout_), std::move(req), kMaxReplyBytes);
  if (!got) {
    return Fail(auth::describe(got.error(), "create request: %w", "无法连接到平台计费服务，请检查网络: %w",
                               "read response body: %w"));
  }
  // Anything outside 200 to 299 is a failure, a redirect that gets this far included.
  if (got->status < 200 || got->status > 299) {
    PlatformHTTPError e{got->status, "", ""};
    // The error body is optional detail. If it is not a JSON object, or a field is not a string,
    // Message and Code stay empty and the status alone is reported.
    if (auto j = json::Unmarshal(got->body); j && j->is_object()) {
      if (auto m = j->find("message"); m != j->end() && m->is_string()) e.Message = m->get<std::string>();
      if (auto c = j->find("error"); c != j->end() && c->is_string()) e.Code = c->get<std::string>();
    }
    // Kept as a typed error, so that callers can read the status and code without parsing text.
    return Fail(Error::Typed(std::move(e)));
  }
  return std::move(got->body);
}

Result<Wallet> PlatformClient::GetWallet(const Context& ctx) const {
  return prefixed(decodeBody<Wallet>(doJSON(ctx, "GET", "/api/v1/wallet", "", nullptr)), "get wallet");
}

Result<PlatformReferral> PlatformClient::GetReferral(const Context& ctx) const {
  return prefixed(decodeBody<PlatformReferral>(doJSON(ctx, "GET", "/api/v1/account/me/referral", "", nullptr)),
                  "get referral");
}

Result<ReferrerState> PlatformClient::GetReferrerState(const Context& ctx) const {
  auto got = prefixed(decodeBody<ReferrerReply>(doJSON(ctx, "GET", "/api/v1/account/me", "", nullptr)), "get account");
  if (!got) return Fail(got.error());
  // Reached when the reply lacks an account and also when the body is empty, since decodeBody()
  // accepts that. Without this check the next lines would read an empty optional.
  if (!got->account) return Fail(Error("get account: response has no account"));
  ReferrerState out;
  out.HasReferrer = got->account->referrer_id.has_value();
  // A missing timestamp is no error and leaves CreatedAt at its default; a malformed one fails the
  // whole call.
  if (!got->account->created_at.empty()) {
    auto t = ParseRFC3339(got->account->created_at);
    // Wrapped twice to read "get account: decode response: ...", the same form a failure in
    // decodeBody() takes.
    if (!t) return Fail(Errorf("get account: %w", Errorf("decode response: %w", t.error())));
    out.CreatedAt = *t;
  }
  return out;
}

Result<void> PlatformClient::BindReferrer(const Context& ctx, std::string_view code) const {
  Json body = {{"aff_code", std::string(code)}};
  auto got = doJSON(ctx, "POST", "/api/v1/account/me/referrer", "", &body);
  // The error is passed on as doJSON() made it, with no operation prefix; on success the reply
  // body is ignored.
  if (!got) return Fail(got.error());
  return {};
}

Result<std::vector<PlatformSubscription>> PlatformClient::GetSubscriptions(const Context& ctx) const {
  auto got = prefixed(decodeBody<SubscriptionsReply>(doJSON(ctx, "GET", "/api/v1/subscriptions", "", nullptr)),
                      "get subscriptions");
  if (!got) return Fail(got.error());
  // A reply without the list, or with an empty body, gives an empty vector and not an error.
  return std::move(got->subscriptions);
}

Result<CheckoutResult> PlatformClient::Checkout(const Context& ctx, const CheckoutRequest& req,
                                                std::string_view idempotencyKey) const {
  // The idempotency key comes from the caller and travels as a header, not in this body. To repeat
  // the same purchase, a caller has to pass the same key again.
  Json body = {{"product_id", req.product_id}, {"plan_id", req.plan_id}, {"payment_method", req.payment_method}};
  // Left out when empty, so the platform sees no field at all and not an empty address.
  if (!req.return_url.empty()) body["return_url"] = req.return_url;
  return prefixed(
      decodeBody<CheckoutResult>(doJSON(ctx, "POST", "/api/v1/subscriptions/checkout", idempotencyKey, &body)),
      "checkout subscription");
}

Result<std::vector<PlatformPlan>> PlatformClient::GetPlans(const Context& ctx, std::string_view productID) const {
  // The id is escaped as one segment: "a/b" becomes "a%2Fb" and cannot lead to a different route.
  std::string path = "/api/v1/products/" + pathSegment(productID) + "/plans";
  auto got = prefixed(decodeBody<PlansReply>(doJSON(ctx, "GET", path, "", nullptr)), "get plans");
  if (!got) return Fail(got.error());
  return std::move(got->plans);
}

Result<PlatformTopUpInfo> PlatformClient::GetTopUpInfo(const Context& ctx) const {
  return prefixed(decodeBody<PlatformTopUpInfo>(doJSON(ctx, "GET", "/api/v1/wallet/topup/info", "", nullptr)),
                  "get top-up info");
}

Result<PlatformTopUpResult> PlatformClient::CreateTopUp(const Context& ctx, const PlatformTopUpRequest& req,
                                                        std::string_view idempotencyKey) const {
  // As in Checkout(), the body holds only the order itself, and the key goes in the header.
  Json body = {{"amount_cny", req.amount_cny}, {"payment_method", req.payment_method}};
  if (!req.return_url.empty()) body["return_url"] = req.return_url;
  return prefixed(
      decodeBody<PlatformTopUpResult>(doJSON(ctx, "POST", "/api/v1/wallet/topup", idempotencyKey, &body)),
      "create top-up");
}

Result<void> PlatformClient::CancelSubscription(const Context& ctx, std::string_view productID) const {
  std::string path = "/api/v1/subscriptions/" + pathSegment(productID) + "/cancel";
  auto got = doJSON(ctx, "POST", path, "", nullptr);
  // There is nothing to decode, so any 2xx reply counts as cancelled, and the prefix is added here
  // without prefixed().
  if (!got) return Fail(Errorf("cancel subscription: %w", got.error()));
  return {};
}

}  // namespace deck::app::billing
