// The promoter view: the user's affiliate code, share link and referral
// figures, read from the maker's account platform (the signed-in account,
// amounts in CNY) or else from the hub the endpoint settings point at
// (amounts in USD); the last good figures and a history of earnings changes
// kept in promoter-cache.json so the view has something to show offline; and
// the one-time binding of the promoter who invited a new account.
//
// The package knows neither the billing clients nor the sign-in: the
// application hands it small interfaces over them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "bind/bind.h"

namespace deck::promoter {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kCacheFile = "promoter-cache.json";
// The history keeps the newest this many earnings changes.
inline constexpr size_t kMaxHistory = 500;

// What the page shows; every key is always written.
struct PromoterInfo {
  std::string AffCode;
  std::string ShareLink;
  std::string GatewayURL;  // no source fills it
  int64_t TotalReferrals = 0;
  double TotalEarned = 0;
  double PendingEarned = 0;  // only the hub reports it
  bool StatsUnavailable = false;
  std::string Currency;  // "CNY" (platform), "USD" (hub), "" (needs login)
  bool NeedsLogin = false;
  static constexpr std::string_view kTsName = "PromoterInfo";
  static constexpr auto Fields() {
    using P = PromoterInfo;
    return std::tuple{bind::Field("aff_code", &P::AffCode),
                      bind::Field("share_link", &P::ShareLink),
                      bind::Field("gateway_url", &P::GatewayURL),
                      bind::Field("total_referrals", &P::TotalReferrals),
                      bind::Field("total_earned", &P::TotalEarned),
                      bind::Field("pending_earned", &P::PendingEarned),
                      bind::Field("stats_unavailable", &P::StatsUnavailable),
                      bind::Field("currency", &P::Currency),
                      bind::Field("needs_login", &P::NeedsLogin)};
  }
};

// Neither source gave a code: sign in (or set up the hub) first.
PromoterInfo NeedsLoginMarker();

struct HistoryEntry {
  Time Timestamp;          // in the local zone, written with its offset
  double TotalEarned = 0;  // the new total
  double Delta = 0;        // the new total minus the previous one
};
// A history entry as the cache file and the page carry it.
struct HistoryRecord {
  std::string timestamp;  // RFC 3339 with the fraction of a second
  double total_earned = 0;
  double delta = 0;
  static constexpr std::string_view kTsName = "PromoterHistoryEntry";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("timestamp", &HistoryRecord::timestamp),
                      bind::Field("total_earned", &HistoryRecord::total_earned),
                      bind::Field("delta", &HistoryRecord::delta)};
  }
};
HistoryRecord ToRecord(const HistoryEntry& h);

struct ReferrerStatus {
  bool Eligible = false;
  std::string Reason;  // empty when eligible
  int DaysLeft = 0;    // 1 to 7 when eligible
  static constexpr std::string_view kTsName = "PromoterReferrerStatus";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("eligible", &ReferrerStatus::Eligible),
                      bind::Field("reason", &ReferrerStatus::Reason),
                      bind::Field("days_left", &ReferrerStatus::DaysLeft)};
  }
};

struct BindResult {
  bool Bound = false;
  std::string Reason;  // empty when bound
  static constexpr std::string_view kTsName = "PromoterBindResult";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("bound", &BindResult::Bound), bind::Field("reason", &BindResult::Reason)};
  }
};

// "not signed in to a Kavra account": the sources answer it when nobody is
// signed in; recognised by identity.
const Error& ErrNotSignedIn();

// The platform's answer outside 2xx as the referrer functions read it. The
// application's adapter over the platform client wraps every such failure in
// this record, keeping the client's own text.
struct PlatformStatusError {
  int Status = 0;
  std::string Code;  // the answer's "error" member when it is a string
  std::string Text;
  std::string Error() const { return Text; }
};

// --- the sources ---

// The hub account as the promoter view reads it.
struct HubUser {
  std::string AffCode;
};
struct AffiliateStats {
  int64_t TotalReferrals = 0;
  double TotalEarned = 0;
  double PendingEarned = 0;
};
class BillingClient {
 public:
  virtual ~BillingClient() = default;
  virtual Result<HubUser> GetUserInfo(const Context& ctx) const = 0;
  virtual Result<AffiliateStats> GetAffiliateStats(const Context& ctx) const = 0;
};
using BillingClientFactory = std::function<Result<std::shared_ptr<const BillingClient>>()>;

// The signed-in account's referral record on the platform.
struct PlatformReferral {
  std::string AffCode;
  int64_t TotalReferrals = 0;
  double TotalRewarded = 0;
};
// No record (nullopt) counts like an empty code.
using ReferralSource = std::function<Result<std::optional<PlatformReferral>>(const Context&)>;

struct ReferrerState {
  bool HasReferrer = false;
  std::optional<Time> CreatedAt;  // absent: unknown
};
class ReferrerClient {
 public:
  virtual ~ReferrerClient() = default;
  virtual Result<void> BindReferrer(const Context& ctx, std::string_view code) const = 0;
  virtual Result<ReferrerState> GetReferrerState(const Context& ctx) const = 0;
};
using ReferrerClientFactory = std::function<Result<std::shared_ptr<const ReferrerClient>>()>;

// --- the cache ---

// The last recorded snapshot and the history of earnings changes, over
// promoter-cache.json.
class Cache {
 public:
  // Nothing is read here; see NewCache.
  Cache(std::string path, std::function<Time()> now = {});

  // A missing file is no error and changes nothing.
  Result<void> Load();
  // Its own temporary file and rename; one save at a time.
  Result<void> Save();
  // Replaces the snapshot; a changed total adds a history entry. Nothing
  // happens for an absent snapshot.
  void Record(const std::optional<PromoterInfo>& info);
  std::optional<PromoterInfo> Info() const;
  std::vector<HistoryEntry> History() const;
  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  std::function<Time()> now_;
  mutable std::shared_mutex mu_;
  std::mutex saveMu_;
  std::optional<PromoterInfo> info_;
  std::vector<HistoryEntry> history_;
};

// A cache over promoter-cache.json in dir, loaded; a failed load leaves it
// empty and is not reported.
std::shared_ptr<Cache> NewCache(std::string_view dir, std::function<Time()> now = {});

// --- the service ---

// The product's landing page on the maker's web site ("/deck" of the site
// address this build was configured with).
std::string LandingPage();
// LandingPage() + "?ref=" + code as it is; empty for an empty code.
std::string GenerateShareLink(std::string_view affCode);

class Service {
 public:
  Service(BillingClientFactory billing, std::shared_ptr<Cache> cache);

  void SetReferralSource(ReferralSource source);
  // Installs the factory and forgets the last probe of the binding.
  void SetReferrerClient(ReferrerClientFactory factory);
  // The clock of the referrer window (the wall clock by default).
  void SetClock(std::function<Time()> now);

  // The figures of the first source that has a code; on failure the cached
  // snapshot when there is one.
  Result<PromoterInfo> GetInfo(const Context& ctx);
  std::vector<HistoryEntry> History() const;
  // Never fails: every failure is a reason.
  promoter::ReferrerStatus ReferrerStatus(const Context& ctx);
  Result<promoter::BindResult> BindReferrer(const Context& ctx, std::string_view code);
  std::string GenerateShareLink(std::string_view affCode) const { return promoter::GenerateShareLink(affCode); }
  Cache& cache() { return *cache_; }

 private:
  Result<PromoterInfo> fetch(const Context& ctx);
  // `asked` tells whether a hub client existed to ask.
  Result<PromoterInfo> fetchHub(const Context& ctx, bool& asked);
  Result<std::shared_ptr<const ReferrerClient>> referrerClient();
  bool endpointAvailable(const Context& ctx, const ReferrerClient& client);
  Time now() const;

  BillingClientFactory billingClientFn_;
  std::shared_ptr<Cache> cache_;
  mutable std::mutex srcMu_;
  ReferralSource referralFn_;

  // The referrer state: the factory, the last probe's answer and its time.
  mutable std::mutex refMu_;
  ReferrerClientFactory clientFn_;
  bool available_ = false;
  std::optional<Time> checkedAt_;
  std::function<Time()> now_;
};

std::unique_ptr<Service> NewService(BillingClientFactory billing, std::shared_ptr<Cache> cache);

}  // namespace deck::promoter
