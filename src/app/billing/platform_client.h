// The maker's account platform on behalf of the signed-in user: wallet,
// referral, subscriptions with checkout and cancellation, a product's plans
// and wallet top-ups. Built per use from the platform address and the
// session's access token; it keeps no state of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/gateway/billing_client.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace deck::app::billing {

// Every non-2xx answer of the platform. Its text names only the status
// class; callers that want the platform's reason read Code and Message.
struct PlatformHTTPError {
  int Status = 0;
  std::string Code;  // the answer's `error` member when it is a string
  std::string Message;
  std::string Error() const { return classifyHTTPStatus(Status); }
};

struct Wallet {
  double balance = 0, frozen = 0;
  int64_t credits_cents = 0;
  double discount_rate = 0;
  std::string discount_tier;
  static constexpr std::string_view kTsName = "BillingWallet";
  static constexpr auto Fields() {
    using W = Wallet;
    return std::tuple{bind::Field("balance", &W::balance), bind::Field("frozen", &W::frozen),
                      bind::Field("credits_cents", &W::credits_cents),
                      bind::Field("discount_rate", &W::discount_rate),
                      bind::Field("discount_tier", &W::discount_tier)};
  }
};

struct ReferralStats {
  int total_referrals = 0;
  double total_rewarded_qx = 0;
  static constexpr std::string_view kTsName = "BillingReferralStats";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("total_referrals", &ReferralStats::total_referrals),
                      bind::Field("total_rewarded_qx", &ReferralStats::total_rewarded_qx)};
  }
};

struct PlatformReferral {
  std::string aff_code;
  ReferralStats stats;
  static constexpr std::string_view kTsName = "BillingPlatformReferral";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("aff_code", &PlatformReferral::aff_code),
                      bind::Field("stats", &PlatformReferral::stats)};
  }
};

struct ReferrerState {
  bool HasReferrer = false;
  std::optional<Time> CreatedAt;
};

struct PlatformSubscription {
  int64_t id = 0, account_id = 0;
  std::string product_id, plan_code, status, expires_at;
  bool auto_renew = false;
  static constexpr std::string_view kTsName = "BillingPlatformSubscription";
  static constexpr auto Fields() {
    using S = PlatformSubscription;
    return std::tuple{bind::Field("id", &S::id),           bind::Field("account_id", &S::account_id),
                      bind::Field("product_id", &S::product_id), bind::Field("plan_code", &S::plan_code),
                      bind::Field("status", &S::status),   bind::Field("expires_at", &S::expires_at),
                      bind::Field("auto_renew", &S::auto_renew)};
  }
};

struct CheckoutRequest {
  std::string product_id, plan_id, payment_method, return_url;
};

struct CheckoutResult {
  std::optional<PlatformSubscription> subscription;
  std::string order_no, pay_url;
  static constexpr std::string_view kTsName = "BillingCheckoutResult";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("subscription", &CheckoutResult::subscription),
                      bind::Field("order_no", &CheckoutResult::order_no),
                      bind::Field("pay_url", &CheckoutResult::pay_url)};
  }
};

struct PlatformPlan {
  std::string id, product_id, name, plan_code;
  double price_cny = 0;
  int duration_days = 0;
  static constexpr std::string_view kTsName = "BillingPlatformPlan";
  static constexpr auto Fields() {
    using P = PlatformPlan;
    return std::tuple{bind::Field("id", &P::id),           bind::Field("product_id", &P::product_id),
                      bind::Field("name", &P::name),       bind::Field("plan_code", &P::plan_code),
                      bind::Field("price_cny", &P::price_cny), bind::Field("duration_days", &P::duration_days)};
  }
};

struct PlatformPaymentMethod {
  std::string id, name, provider, type;
  static constexpr std::string_view kTsName = "BillingPlatformPaymentMethod";
  static constexpr auto Fields() {
    using M = PlatformPaymentMethod;
    return std::tuple{bind::Field("id", &M::id), bind::Field("name", &M::name),
                      bind::Field("provider", &M::provider), bind::Field("type", &M::type)};
  }
};

struct PlatformTopUpInfo {
  std::vector<PlatformPaymentMethod> payment_methods;
  std::vector<int> amount_options;
  int min_topup = 0;
  double discount = 0;
  static constexpr std::string_view kTsName = "BillingPlatformTopUpInfo";
  static constexpr auto Fields() {
    using T = PlatformTopUpInfo;
    return std::tuple{bind::Field("payment_methods", &T::payment_methods),
                      bind::Field("amount_options", &T::amount_options), bind::Field("min_topup", &T::min_topup),
                      bind::Field("discount", &T::discount)};
  }
};

struct PlatformTopUpRequest {
  double amount_cny = 0;
  std::string payment_method, return_url;
};

struct PlatformTopUpResult {
  std::string order_no, pay_url;
  static constexpr std::string_view kTsName = "BillingPlatformTopUpResult";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("order_no", &PlatformTopUpResult::order_no),
                      bind::Field("pay_url", &PlatformTopUpResult::pay_url)};
  }
};

class PlatformClient {
 public:
  // A blank base (after trailing "/" are cut) means the built-in platform.
  PlatformClient(std::string_view baseURL, std::string accessToken);

  const std::string& baseURL() const { return baseURL_; }

  Result<Wallet> GetWallet(const Context& ctx) const;
  Result<PlatformReferral> GetReferral(const Context& ctx) const;
  Result<ReferrerState> GetReferrerState(const Context& ctx) const;
  Result<void> BindReferrer(const Context& ctx, std::string_view code) const;
  Result<std::vector<PlatformSubscription>> GetSubscriptions(const Context& ctx) const;
  Result<CheckoutResult> Checkout(const Context& ctx, const CheckoutRequest& req, std::string_view idempotencyKey) const;
  Result<std::vector<PlatformPlan>> GetPlans(const Context& ctx, std::string_view productID) const;
  Result<PlatformTopUpInfo> GetTopUpInfo(const Context& ctx) const;
  Result<PlatformTopUpResult> CreateTopUp(const Context& ctx, const PlatformTopUpRequest& req,
                                          std::string_view idempotencyKey) const;
  Result<void> CancelSubscription(const Context& ctx, std::string_view productID) const;

  // One call: the answer body (empty for none) or the failure.
  Result<std::string> doJSON(const Context& ctx, std::string_view method, std::string_view path,
                             std::string_view idempotencyKey, const Json* body) const;

 private:
  std::string baseURL_;
  std::string accessToken_;
  std::chrono::seconds timeout_{15};
};

}  // namespace deck::app::billing
