// The team hub's user API as the container keeps it: where to reach the hub,
// for which tenant, with whose token, and the calls made with them. Saving
// the endpoint settings replaces it (or drops it when no one is signed in);
// ensureBillingClient builds it again on the next use.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "bind/bind.h"

namespace deck::app::billing {

using Json = nlohmann::ordered_json;

struct SubscriptionInfo {
  int id = 0;
  std::string plan_code, plan_name, status, expires_at;
  bool auto_renew = false;
  int64_t daily_quota = 0, total_quota = 0;
  static constexpr std::string_view kTsName = "BillingSubscriptionInfo";
  static constexpr auto Fields() {
    using S = SubscriptionInfo;
    return std::tuple{bind::Field("id", &S::id),
                      bind::Field("plan_code", &S::plan_code),
                      bind::Field("plan_name", &S::plan_name),
                      bind::Field("status", &S::status),
                      bind::Field("expires_at", &S::expires_at),
                      bind::Field("auto_renew", &S::auto_renew),
                      bind::Field("daily_quota", &S::daily_quota),
                      bind::Field("total_quota", &S::total_quota)};
  }
};

struct UserInfo {
  int64_t quota = 0, used_quota = 0, remaining_quota = 0, daily_quota = 0, daily_used = 0;
  std::string group, username, display_name, aff_code;
  int role = 0;
  std::optional<SubscriptionInfo> subscription;
  static constexpr std::string_view kTsName = "BillingUserInfo";
  static constexpr auto Fields() {
    using U = UserInfo;
    return std::tuple{bind::Field("quota", &U::quota),
                      bind::Field("used_quota", &U::used_quota),
                      bind::Field("remaining_quota", &U::remaining_quota),
                      bind::Field("daily_quota", &U::daily_quota),
                      bind::Field("daily_used", &U::daily_used),
                      bind::Field("group", &U::group),
                      bind::Field("username", &U::username),
                      bind::Field("display_name", &U::display_name),
                      bind::Field("aff_code", &U::aff_code),
                      bind::Field("role", &U::role),
                      bind::Field("subscription", &U::subscription)};
  }
};

struct QuotaSummary {
  int64_t quota = 0, used_quota = 0, remaining_quota = 0, daily_quota = 0, daily_used = 0;
  std::string username;
  static constexpr std::string_view kTsName = "BillingQuotaSummary";
  static constexpr auto Fields() {
    using Q = QuotaSummary;
    return std::tuple{bind::Field("quota", &Q::quota),           bind::Field("used_quota", &Q::used_quota),
                      bind::Field("remaining_quota", &Q::remaining_quota),
                      bind::Field("daily_quota", &Q::daily_quota), bind::Field("daily_used", &Q::daily_used),
                      bind::Field("username", &Q::username)};
  }
};

struct AffiliateStats {
  int total_referrals = 0;
  double total_earned = 0, pending_earned = 0;
  static constexpr std::string_view kTsName = "BillingAffiliateStats";
  static constexpr auto Fields() {
    using A = AffiliateStats;
    return std::tuple{bind::Field("total_referrals", &A::total_referrals),
                      bind::Field("total_earned", &A::total_earned),
                      bind::Field("pending_earned", &A::pending_earned)};
  }
};

// One ready-made configuration of a tool, as the hub offers it.
struct ConfigPreset {
  std::string id, tool, name, description, category;
  std::map<std::string, Json> config_json;
  bool is_official = false;
  static constexpr std::string_view kTsName = "BillingConfigPreset";
  static constexpr auto Fields() {
    using C = ConfigPreset;
    return std::tuple{bind::Field("id", &C::id),
                      bind::Field("tool", &C::tool),
                      bind::Field("name", &C::name),
                      bind::Field("description", &C::description),
                      bind::Field("category", &C::category),
                      bind::Field("config_json", &C::config_json),
                      bind::Field("is_official", &C::is_official)};
  }
};

struct IdentityAccount {
  int64_t id = 0;
  std::string kavra_id, display_name, avatar_url;
  static constexpr std::string_view kTsName = "BillingIdentityAccount";
  static constexpr auto Fields() {
    using A = IdentityAccount;
    return std::tuple{bind::Field("id", &A::id), bind::Field("kavra_id", &A::kavra_id),
                      bind::Field("display_name", &A::display_name), bind::Field("avatar_url", &A::avatar_url)};
  }
};

struct IdentityVIP {
  int16_t level = 0;
  std::string level_name, level_en;
  int64_t points = 0;
  std::optional<std::string> level_expires_at;
  static constexpr std::string_view kTsName = "BillingIdentityVIP";
  static constexpr auto Fields() {
    using V = IdentityVIP;
    return std::tuple{bind::Field("level", &V::level), bind::Field("level_name", &V::level_name),
                      bind::Field("level_en", &V::level_en), bind::Field("points", &V::points),
                      bind::Field("level_expires_at", &V::level_expires_at)};
  }
};

struct IdentityWallet {
  double balance = 0, frozen = 0;
  static constexpr std::string_view kTsName = "BillingIdentityWallet";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("balance", &IdentityWallet::balance),
                      bind::Field("frozen", &IdentityWallet::frozen)};
  }
};

struct IdentitySubscription {
  std::string product_id, plan_code, status;
  std::optional<std::string> expires_at;
  bool auto_renew = false;
  static constexpr std::string_view kTsName = "BillingIdentitySubscription";
  static constexpr auto Fields() {
    using S = IdentitySubscription;
    return std::tuple{bind::Field("product_id", &S::product_id), bind::Field("plan_code", &S::plan_code),
                      bind::Field("status", &S::status), bind::Field("expires_at", &S::expires_at),
                      bind::Field("auto_renew", &S::auto_renew)};
  }
};

struct IdentityOverview {
  IdentityAccount account;
  IdentityVIP vip;
  IdentityWallet wallet;
  std::optional<IdentitySubscription> subscription;
  std::string topup_url;
  static constexpr std::string_view kTsName = "BillingIdentityOverview";
  static constexpr auto Fields() {
    using O = IdentityOverview;
    return std::tuple{bind::Field("account", &O::account), bind::Field("vip", &O::vip),
                      bind::Field("wallet", &O::wallet), bind::Field("subscription", &O::subscription),
                      bind::Field("topup_url", &O::topup_url)};
  }
};

// The status texts every non-2xx answer of the hub (and of the account
// platform) is reported with.
std::string classifyHTTPStatus(int status);

// Largest answer read from the hub or the platform; longer ones are cut.
inline constexpr size_t kMaxReplyBytes = size_t{10} << 20;

// Decodes a reply into a record with the page's decoding rules (null keeps
// the zero value, unknown keys are ignored).
template <class T>
Result<void> decodeRecord(const Json& j, T& out) {
  if (auto err = bind::detail::DecodeInto(j, out)) {
    return Fail(Error(err->path.empty() ? err->message : err->path + ": " + err->message));
  }
  return {};
}
Result<Json> parseJSON(std::string_view body);

// Percent-encodes one path segment (a segment of dots only is encoded too,
// so it cannot climb the path); query values go through auth::queryEscape.
std::string pathSegment(std::string_view s);

struct Client {
  std::string baseURL;  // trailing slashes removed
  std::string tenantSlug;
  std::string token;
  std::chrono::seconds httpTimeout{15};

  Result<UserInfo> GetUserInfo(const Context& ctx) const;
  Result<QuotaSummary> GetQuotaSummary(const Context& ctx) const;
  // The credited quota.
  Result<int64_t> RedeemCode(const Context& ctx, std::string_view code) const;
  // Sent without credentials: the hub's catalogue is public.
  Result<std::vector<ConfigPreset>> FetchPresets(const Context& ctx, std::string_view tool) const;
  Result<AffiliateStats> GetAffiliateStats(const Context& ctx) const;
  Result<IdentityOverview> GetIdentityOverview(const Context& ctx, std::string_view productID) const;

 private:
  // The enveloped call: the answer's data (null when it carried none).
  Result<Json> doRequest(const Context& ctx, std::string_view method, std::string_view path,
                         const Json* body) const;
};

std::shared_ptr<const Client> NewClient(std::string_view base_url, std::string_view tenant_slug, std::string_view token);

// The container's client and the lock that guards it.
struct Holder {
  std::shared_ptr<const Client> Get() const {
    std::lock_guard lock(mu);
    return client;
  }
  void Set(std::shared_ptr<const Client> c) {
    std::lock_guard lock(mu);
    client = std::move(c);
  }

  mutable std::mutex mu;
  std::shared_ptr<const Client> client;
};

// The hub address used with a hosted-gateway token when the endpoint
// settings name none: KAVRA_API_URL when set, else the built-in one.
std::string defaultAPIEndpoint();

}  // namespace deck::app::billing

namespace deck::app {

// The container's hub client, built from the current credentials when none
// is cached; a failure to build is not remembered.
Result<std::shared_ptr<const billing::Client>> ensureBillingClient();
// Drops the cached client so the next use builds it from the credentials then.
void resetBillingClient();

}  // namespace deck::app
