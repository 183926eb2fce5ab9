// The billing methods of the account page: the team hub through the
// container's cached client, the account platform through a client made per
// call from the signed-in session.
#include <algorithm>

#include "app/app.h"
#include "app/auth/register.h"
#include "app/billing/register.h"
#include "app/neighbours.h"
#include "app/services.h"
#include "auth/oidc.h"
#include "base/encoding.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "uiruntime/uiruntime.h"

namespace deck::app {

namespace {

using namespace billing;

// Each call builds a new context, so every binding gets its own one-minute allowance. Calls made
// inside one withHub or withPlatform callback share that single allowance.
Context billingContext() { return AppContext(std::chrono::minutes(1)); }

// Gets the hub client and passes it to the callback together with a fresh context. When no client
// can be had, the callback doesn't run and the client's own error is returned unchanged. T has to
// be named by the caller because it appears only in the return type and can't be deduced.
template <class T, class F>
Result<T> withHub(F&& call) {
  auto client = ensureBillingClient();
  if (!client) return Fail(client.error());
  // Two dereferences: the first opens the Result, the second the pointer it holds.
  return call(**client, billingContext());
}

// The counterpart of withHub for the account platform. The client is a local value here, so a
// callback must not keep a reference to it after returning.
template <class T, class F>
Result<T> withPlatform(F&& call) {
  auto client = platformBilling();
  if (!client) return Fail(client.error());
  return call(*client, billingContext());
}

// Both payment flows end here, so an order number lands in trade_no and the payment address in
// payment_url the same way for each. The message stays blank.
PaymentResult paymentOf(std::string orderNo, std::string payURL) {
  return PaymentResult{std::move(orderNo), std::move(payURL), ""};
}

// Does nothing when there is no active app, and reports nothing either, so a caller's success
// means the address was accepted, not that a browser opened.
void openInBrowser(const std::string& url) {
  if (App* app = ActiveApp()) uiruntime::BrowserOpenURL(app->Context(), url);
}

// Value of one hex digit in either case, 'c' and 'C' both giving 12. The -1 for other characters
// lets unescapeQuery tell a broken escape from a zero digit.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query component decoded, or none when an escape is broken.
std::optional<std::string> unescapeQuery(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // An escape needs two more characters. In "a%2" the percent sign is at 1 and the size is 3,
      // so 1 + 2 >= 3 and the whole component is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%4a" gives 4 * 16 + 10 = 74, the letter J. The loop's own increment steps over the
      // percent sign, so only the two digits are skipped below.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The address with its scheme in lower case and everything else as written.
std::string withLowerScheme(std::string_view text) {
  size_t colon = text.find(':');
  // Text without a colon has no scheme to lower and comes back unchanged. Only the first colon
  // counts, so a port or a later colon isn't touched.
  if (colon == std::string_view::npos) return std::string(text);
  return ToLowerASCII(text.substr(0, colon)) + std::string(text.substr(colon));
}

}  // namespace

// Builds a client from the current session and settings on each call, so a new sign-in or a
// changed platform address applies from the next call on. The session pointer is borrowed from the
// container. The two messages separate "not signed in" from "session expired", which the account
// page can show as they are.
Result<PlatformClient> platformBilling() {
  auth::Session* session = Core().authSession.get();
  if (!session) return Fail(Error("未登录:请先用 Kavra 账户登录"));
  std::string token = session->GetAccessToken();
  if (token.empty()) {
    // A stored sign-in whose access token is gone has expired; no record at
    // all means no one signed in.
    if (!session->GetRefreshToken().empty()) return Fail(Error("会话已过期,请重新登录 Kavra 账户"));
    return Fail(Error("未登录:请先用 Kavra 账户登录"));
  }
  return PlatformClient(platformURLFromSettings(), std::move(token));
}

// Picks the model for a tool by plan. The tool must match a table row exactly, and an unknown tool
// gives no recommendation rather than a default.
std::optional<RecommendedConfig> recommendedConfigForPlan(std::string_view tool, std::string_view plan) {
  struct Models {
    std::string_view tool, premium, basic;
  };
  static constexpr Models kModels[] = {
      {"quarn", "glm-4.6", "glm-4-flash"},
      {"codex", "gpt-4o", "gpt-4o-mini"},
      {"claude", "claude-sonnet-4-5", "claude-haiku-4-5"},
      {"gemini", "gemini-2.5-pro", "gemini-2.0-flash"},
  };
  // The comparison is case-sensitive and covers just these two codes. "Pro", "free" and an empty
  // plan all lead to the basic model.
  bool premium = plan == "pro" || plan == "enterprise";
  for (const auto& m : kModels) {
    if (m.tool == tool) return RecommendedConfig{std::string(premium ? m.premium : m.basic)};
  }
  return std::nullopt;
}

Result<URL> safeExternalURL(std::string_view text, std::string_view kind) {
  auto u = ParseURL(text);
  if (!u) return Fail(Errorf("invalid %s URL: %w", kind, u.error()));
  std::string scheme = ToLowerASCII(u->scheme);
  if (scheme != "https" && scheme != "http") {
    return Fail(Errorf("unsupported URL scheme %q: only http and https are allowed", scheme));
  }
  if (u->host.empty()) return Fail(Errorf("%s URL must contain a host", kind));
  return u;
}

std::string topupBrowserURL(std::string_view text) {
  std::string_view rest = text;
  std::string fragment;
  // The fragment is cut off before the query is looked for, so a '?' after the '#' isn't taken for
  // the start of a query. It keeps its '#' and is appended last.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = std::string(rest.substr(hash));
    rest = rest.substr(0, hash);
  }
  std::string_view rawQuery;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    rawQuery = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // The map puts the keys in sorted order, while repeated values of one key keep the order they
  // came in.
  std::map<std::string, std::vector<std::string>> values;
  for (std::string_view pair : Split(rawQuery, "&")) {
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = unescapeQuery(pair.substr(0, eq));
    // A key without '=' counts as having an empty value, so "k" is written back as "k=".
    auto value = unescapeQuery(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // A pair with a broken escape in its key or value is dropped and the others are kept.
    if (!key || !value) continue;
    values[*key].push_back(*value);
  }
  // Assignment rather than push_back, so whatever "from" values the address carried are replaced.
  // It also means the query is never empty.
  values["from"] = {"kavra-deck"};
  std::string query;
  for (const auto& [key, list] : values) {
    for (const auto& v : list) {
      if (!query.empty()) query += '&';
      // Values were decoded above and are encoded again here, so an escaped "%26" stays part of
      // its value and doesn't split the pair.
      query += auth::queryEscape(key) + "=" + auth::queryEscape(v);
    }
  }
  return withLowerScheme(rest) + "?" + query + fragment;
}

Result<UserInfo> BillingGetUserInfo() {
  return withHub<UserInfo>([](const Client& c, const Context& ctx) { return c.GetUserInfo(ctx); });
}

Result<QuotaSummary> BillingGetQuotaSummary() {
  return withHub<QuotaSummary>([](const Client& c, const Context& ctx) { return c.GetQuotaSummary(ctx); });
}

Result<int64_t> BillingRedeemCode(const std::string& code) {
  return withHub<int64_t>([&](const Client& c, const Context& ctx) { return c.RedeemCode(ctx, code); });
}

Result<IdentityOverview> BillingGetIdentityOverview(const std::string& productID) {
  return withHub<IdentityOverview>(
      [&](const Client& c, const Context& ctx) { return c.GetIdentityOverview(ctx, productID); });
}

// Tries a token against the given endpoint with a throwaway client. The settings and the shared
// hub client aren't touched, so a failed try leaves the current sign-in as it was. The tenant and
// the product are left blank.
Result<IdentityOverview> BillingValidateToken(const std::string& endpoint, const std::string& token) {
  if (endpoint.empty()) return Fail(Error("endpoint is required"));
  if (token.empty()) return Fail(Error("token is required"));
  return NewClient(endpoint, "", token)->GetIdentityOverview(billingContext(), "");
}

// Presets are optional extras: a missing proxy manager, a blank endpoint and a failed request all
// come back as no value, with no error for the front end. An empty list is different and means the
// hub answered with none.
std::optional<std::vector<ConfigPreset>> FetchCloudPresets(const std::string& tool) {
  proxy::ProxyManager* mgr = Core().proxyMgr.get();
  if (!mgr) return std::nullopt;
  auto settings = mgr->GetSettings();
  if (settings.APIEndpoint.empty()) return std::nullopt;
  // The token argument is blank even when the settings hold one, so this request goes out without
  // it.
  auto list = NewClient(settings.APIEndpoint, settings.TenantSlug, "")->FetchPresets(billingContext(), tool);
  if (!list) return std::nullopt;
  return std::move(*list);
}

// Starts from the "free" plan and changes it only when the hub reports a subscription. No client,
// a failed request or an account without a subscription therefore yields the basic model instead
// of an error.
std::optional<RecommendedConfig> GetRecommendedConfig(const std::string& tool) {
  std::string plan = "free";
  if (auto client = ensureBillingClient()) {
    if (auto overview = (*client)->GetIdentityOverview(billingContext(), ""); overview && overview->subscription) {
      plan = overview->subscription->plan_code;
    }
  }
  return recommendedConfigForPlan(tool, plan);
}

// Copies the platform's plans into the shape the account page uses, keeping their order. The
// duration becomes text, 30 days reading "30 天". Fields not set here keep their defaults.
Result<std::vector<SubscriptionPlan>> BillingGetPlans() {
  return withPlatform<std::vector<SubscriptionPlan>>(
      [](const PlatformClient& c, const Context& ctx) -> Result<std::vector<SubscriptionPlan>> {
        auto plans = c.GetPlans(ctx, kBillingProduct);
        if (!plans) return Fail(plans.error());
        std::vector<SubscriptionPlan> out;
        for (const auto& p : *plans) {
          SubscriptionPlan s;
          s.code = p.plan_code;
          s.name = p.name;
          s.duration = Sprintf("%d 天", p.duration_days);
          s.price = p.price_cny;
          out.push_back(std::move(s));
        }
        return out;
      });
}

// Lists the subscriptions of every product the platform returns, without filtering by
// kBillingProduct. BillingCancelSubscription takes the id shown here.
Result<std::vector<SubscriptionInfo>> BillingGetSubscriptions() {
  return withPlatform<std::vector<SubscriptionInfo>>(
      [](const PlatformClient& c, const Context& ctx) -> Result<std::vector<SubscriptionInfo>> {
        auto subs = c.GetSubscriptions(ctx);
        if (!subs) return Fail(subs.error());
        std::vector<SubscriptionInfo> out;
        for (const auto& p : *subs) {
          SubscriptionInfo s;
          s.id = static_cast<int>(p.id);
          s.plan_code = p.plan_code;
          s.status = p.status;
          s.expires_at = p.expires_at;
          s.auto_renew = p.auto_renew;
          out.push_back(std::move(s));
        }
        return out;
      });
}

Result<PaymentResult> BillingSubscribe(const std::string& planID, const std::string& paymentMethod) {
  return withPlatform<PaymentResult>([&](const PlatformClient& c, const Context& ctx) -> Result<PaymentResult> {
    CheckoutRequest req{std::string(kBillingProduct), planID, paymentMethod, ""};
    // A new key for each call, so two clicks count as two separate requests and are not joined by
    // their key.
    auto got = c.Checkout(ctx, req, NewUUIDv4());
    if (!got) return Fail(got.error());
    return paymentOf(got->order_no, got->pay_url);
  });
}

Result<Wallet> BillingGetWallet() {
  return withPlatform<Wallet>([](const PlatformClient& c, const Context& ctx) { return c.GetWallet(ctx); });
}

// The front end knows a subscription by id, but the platform cancels by product. The list is
// fetched again to turn one into the other: with id 5 on product "deck", the cancel call gets
// "deck". An id not in the list ends in an error before any cancel request is sent.
Result<void> BillingCancelSubscription(int64_t id) {
  return withPlatform<void>([&](const PlatformClient& c, const Context& ctx) -> Result<void> {
    auto subs = c.GetSubscriptions(ctx);
    if (!subs) return Fail(subs.error());
    auto it = std::find_if(subs->begin(), subs->end(), [&](const PlatformSubscription& s) { return s.id == id; });
    if (it == subs->end()) return Fail(Errorf("未找到 ID 为 %d 的订阅，无法取消", id));
    return c.CancelSubscription(ctx, it->product_id);
  });
}

Result<TopUpInfo> BillingGetTopUpInfo() {
  return withPlatform<TopUpInfo>([](const PlatformClient& c, const Context& ctx) -> Result<TopUpInfo> {
    auto info = c.GetTopUpInfo(ctx);
    if (!info) return Fail(info.error());
    TopUpInfo out;
    // Each method becomes a map of its own with one entry, id to display name, so the list keeps
    // the platform's order.
    for (const auto& m : info->payment_methods) out.pay_methods.push_back({{m.id, m.name}});
    out.amount_options = info->amount_options;
    out.min_topup = info->min_topup;
    out.discount = info->discount;
    return out;
  });
}

Result<PaymentResult> BillingCreateTopUp(int64_t amountYuan, const std::string& paymentMethod) {
  return withPlatform<PaymentResult>([&](const PlatformClient& c, const Context& ctx) -> Result<PaymentResult> {
    // The amount comes in as whole yuan and is sent as a floating-point number, 50 becoming 50.0.
    PlatformTopUpRequest req{static_cast<double>(amountYuan), paymentMethod, ""};
    auto got = c.CreateTopUp(ctx, req, NewUUIDv4());
    if (!got) return Fail(got.error());
    return paymentOf(got->order_no, got->pay_url);
  });
}

// The address is checked before it is rewritten, and a refused one never reaches the browser.
Result<void> BillingOpenTopup(const std::string& url) {
  if (auto u = safeExternalURL(url, "topup"); !u) return Fail(u.error());
  openInBrowser(topupBrowserURL(url));
  return {};
}

Result<void> BillingOpenPaymentURL(const std::string& url) {
  if (auto u = safeExternalURL(url, "payment"); !u) return Fail(u.error());
  // Unlike a top-up address, a payment address keeps its query exactly as given. Only the scheme's
  // case may change.
  openInBrowser(withLowerScheme(url));
  return {};
}

// Puts the methods into the table under the names the front end calls, so renaming a string here
// breaks its callers. The first refused registration ends the function with that error, and the
// entries added before it are not taken out again.
Result<void> RegisterBillingBindings(bind::BindingTable& table) {
  if (auto r = table.Register("BillingGetUserInfo", [] { return BillingGetUserInfo(); }); !r) return r;
  if (auto r = table.Register("BillingGetQuotaSummary", [] { return BillingGetQuotaSummary(); }); !r) return r;
  if (auto r = table.Register("BillingRedeemCode", [](std::string code) { return BillingRedeemCode(code); }); !r) {
    return r;
  }
  if (auto r = table.Register("BillingGetIdentityOverview",
                              [](std::string product) { return BillingGetIdentityOverview(product); });
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "BillingValidateToken",
          [](std::string endpoint, std::string token) { return BillingValidateToken(endpoint, token); });
      !r) {
    return r;
  }
  if (auto r = table.Register("FetchCloudPresets", [](std::string tool) { return FetchCloudPresets(tool); }); !r) {
    return r;
  }
  if (auto r = table.Register("GetRecommendedConfig", [](std::string tool) { return GetRecommendedConfig(tool); });
      !r) {
    return r;
  }
  if (auto r = table.Register("BillingGetPlans", [] { return BillingGetPlans(); }); !r) return r;
  if (auto r = table.Register("BillingGetSubscriptions", [] { return BillingGetSubscriptions(); }); !r) return r;
  if (auto r = table.Register("BillingSubscribe",
                              [](std::string plan, std::string method) { return BillingSubscribe(plan, method); });
      !r) {
    return r;
  }
  if (auto r = table.Register("BillingGetWallet", [] { return BillingGetWallet(); }); !r) return r;
  if (auto r = table.Register("BillingCancelSubscription", [](int64_t id) { return BillingCancelSubscription(id); });
      !r) {
    return r;
  }
  if (auto r = table.Register("BillingGetTopUpInfo", [] { return BillingGetTopUpInfo(); }); !r) return r;
  if (auto r = table.Register(
          "BillingCreateTopUp",
          [](int64_t amount, std::string method) { return BillingCreateTopUp(amount, method); });
      !r) {
    return r;
  }
  if (auto r = table.Register("BillingOpenTopup", [](std::string url) { return BillingOpenTopup(url); }); !r) {
    return r;
  }
  return table.Register("BillingOpenPaymentURL", [](std::string url) { return BillingOpenPaymentURL(url); });
}

}  // namespace deck::app
