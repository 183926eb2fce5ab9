// The account billing area: the team hub's quota, redeem codes and identity
// overview; the account platform's plans, subscriptions, wallet and top-ups;
// the hub's ready-made tool presets, the recommended model per tool, and the
// top-up and payment pages opened in the user's browser.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/billing/platform_client.h"
#include "app/bindings.h"
#include "base/url.h"

namespace deck::app {

Result<void> RegisterBillingBindings(bind::BindingTable& table);

namespace billing {

struct SubscriptionPlan {
  std::string code, name, currency, duration;
  double price = 0;
  int64_t daily_quota = 0, total_quota = 0;
  std::optional<std::vector<std::string>> features;
  static constexpr std::string_view kTsName = "BillingSubscriptionPlan";
  static constexpr auto Fields() {
    using P = SubscriptionPlan;
    return std::tuple{bind::Field("code", &P::code),         bind::Field("name", &P::name),
                      bind::Field("currency", &P::currency), bind::Field("duration", &P::duration),
                      bind::Field("price", &P::price),       bind::Field("daily_quota", &P::daily_quota),
                      bind::Field("total_quota", &P::total_quota), bind::Field("features", &P::features)};
  }
};

struct TopUpInfo {
  std::vector<std::map<std::string, std::string>> pay_methods;
  std::vector<int> amount_options;
  int min_topup = 0;
  double discount = 0;
  static constexpr std::string_view kTsName = "BillingTopUpInfo";
  static constexpr auto Fields() {
    using T = TopUpInfo;
    return std::tuple{bind::Field("pay_methods", &T::pay_methods), bind::Field("amount_options", &T::amount_options),
                      bind::Field("min_topup", &T::min_topup), bind::Field("discount", &T::discount)};
  }
};

struct PaymentResult {
  std::string trade_no, payment_url, message;
  static constexpr std::string_view kTsName = "BillingPaymentResult";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("trade_no", &PaymentResult::trade_no),
                      bind::Field("payment_url", &PaymentResult::payment_url),
                      bind::Field("message", &PaymentResult::message)};
  }
};

struct RecommendedConfig {
  std::string model;
  static constexpr std::string_view kTsName = "BillingRecommendedConfig";
  static constexpr auto Fields() { return std::tuple{bind::Field("model", &RecommendedConfig::model)}; }
};

}  // namespace billing

// The product this program is on the account platform.
inline constexpr std::string_view kBillingProduct = "deck";

Result<billing::PlatformClient> platformBilling();
std::optional<billing::RecommendedConfig> recommendedConfigForPlan(std::string_view tool, std::string_view plan);
// A plain web address (http or https with a host); kind names it in errors.
Result<URL> safeExternalURL(std::string_view text, std::string_view kind);
// The checked top-up address with from=kavra-deck, its query keys sorted.
std::string topupBrowserURL(std::string_view text);

// Front-end methods, callable directly by tests.
Result<billing::UserInfo> BillingGetUserInfo();
Result<billing::QuotaSummary> BillingGetQuotaSummary();
Result<int64_t> BillingRedeemCode(const std::string& code);
Result<billing::IdentityOverview> BillingGetIdentityOverview(const std::string& productID);
Result<billing::IdentityOverview> BillingValidateToken(const std::string& endpoint, const std::string& token);
std::optional<std::vector<billing::ConfigPreset>> FetchCloudPresets(const std::string& tool);
std::optional<billing::RecommendedConfig> GetRecommendedConfig(const std::string& tool);
Result<std::vector<billing::SubscriptionPlan>> BillingGetPlans();
Result<std::vector<billing::SubscriptionInfo>> BillingGetSubscriptions();
Result<billing::PaymentResult> BillingSubscribe(const std::string& planID, const std::string& paymentMethod);
Result<billing::Wallet> BillingGetWallet();
Result<void> BillingCancelSubscription(int64_t id);
Result<billing::TopUpInfo> BillingGetTopUpInfo();
Result<billing::PaymentResult> BillingCreateTopUp(int64_t amountYuan, const std::string& paymentMethod);
Result<void> BillingOpenTopup(const std::string& url);
Result<void> BillingOpenPaymentURL(const std::string& url);

}  // namespace deck::app
