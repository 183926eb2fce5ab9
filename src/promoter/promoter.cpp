#include "promoter/promoter.h"

#include "applog/applog.h"
#include "base/fmt.h"
#include "base/strings.h"

#ifndef DECK_WEBSITE_URL
#define DECK_WEBSITE_URL "https://kavra.ai"
#endif

namespace deck::promoter {

const Error& ErrNotSignedIn() {
  static const Error& e = *new Error("not signed in to a Kavra account");
  return e;
}

PromoterInfo NeedsLoginMarker() {
  PromoterInfo p;
  p.NeedsLogin = true;
  p.StatsUnavailable = true;
  return p;
}

std::string LandingPage() { return std::string(TrimRight(DECK_WEBSITE_URL, "/")) + "/deck"; }

std::string GenerateShareLink(std::string_view affCode) {
  if (affCode.empty()) return "";
  return LandingPage() + "?ref=" + std::string(affCode);
}

Service::Service(BillingClientFactory billing, std::shared_ptr<Cache> cache)
    : billingClientFn_(std::move(billing)), cache_(std::move(cache)) {
  if (!cache_) cache_ = std::make_shared<Cache>("");
}

std::unique_ptr<Service> NewService(BillingClientFactory billing, std::shared_ptr<Cache> cache) {
  return std::make_unique<Service>(std::move(billing), std::move(cache));
}

void Service::SetReferralSource(ReferralSource source) {
  std::lock_guard lock(srcMu_);
  referralFn_ = std::move(source);
}

std::vector<HistoryEntry> Service::History() const { return cache_->History(); }

Result<PromoterInfo> Service::GetInfo(const Context& ctx) {
  auto got = fetch(ctx);
  if (!got) {
    if (auto cached = cache_->Info()) {
      applog::Printf("promoter: API fetch failed (%v); serving cached snapshot", got.error());
      return *cached;
    }
    return got;
  }
  // Figures that were not read would overwrite good ones with zeros.
  if (!got->StatsUnavailable) {
    cache_->Record(*got);
    if (auto s = cache_->Save(); !s) applog::Printf("promoter: cache save failed: %v", s.error());
  }
  return got;
}

Result<PromoterInfo> Service::fetch(const Context& ctx) {
  ReferralSource source;
  {
    std::lock_guard lock(srcMu_);
    source = referralFn_;
  }
  std::optional<Error> platformErr;
  if (source) {
    auto ref = source(ctx);
    if (ref && *ref && !(*ref)->AffCode.empty()) {
      PromoterInfo out;
      out.AffCode = (*ref)->AffCode;
      out.ShareLink = GenerateShareLink(out.AffCode);
      out.TotalReferrals = (*ref)->TotalReferrals;
      out.TotalEarned = (*ref)->TotalRewarded;
      out.Currency = "CNY";
      return out;
    }
    if (!ref && !ref.error().Is(ErrNotSignedIn())) platformErr = ref.error();
  }
  bool hubAsked = false;
  auto hub = fetchHub(ctx, hubAsked);
  if (hub && !hub->AffCode.empty()) return hub;
  if (platformErr) return Fail(Errorf("get referral: %w", *platformErr));
  // A hub that is set up but does not answer is an outage, not a missing
  // sign-in: the last good figures are shown rather than "sign in".
  if (!hub && hubAsked && cache_->Info()) return hub;
  if (source) return NeedsLoginMarker();
  return hub;
}

Result<PromoterInfo> Service::fetchHub(const Context& ctx, bool& asked) {
  if (!billingClientFn_) return Fail(Errorf("billing client: %w", Error("no hub billing client")));
  auto client = billingClientFn_();
  if (!client) return Fail(Errorf("billing client: %w", client.error()));
  asked = true;
  auto user = (*client)->GetUserInfo(ctx);
  if (!user) return Fail(Errorf("get user info: %w", user.error()));
  PromoterInfo out;
  out.AffCode = user->AffCode;
  out.ShareLink = GenerateShareLink(out.AffCode);
  out.Currency = "USD";
  auto stats = (*client)->GetAffiliateStats(ctx);
  if (!stats) {
    applog::Printf("promoter: affiliate stats unavailable (non-fatal): %v", stats.error());
    out.StatsUnavailable = true;
  } else {
    out.TotalReferrals = stats->TotalReferrals;
    out.TotalEarned = stats->TotalEarned;
    out.PendingEarned = stats->PendingEarned;
  }
  return out;
}

}  // namespace deck::promoter
