// The promoter methods and the adapters that let the promoter service reach
// the hub billing client and the account platform without knowing either.
#include <chrono>

#include "app/app.h"
#include "app/auth/register.h"
#include "app/billing/platform_client.h"
#include "app/gateway/billing_client.h"
#include "app/neighbours.h"
#include "app/promoter/register.h"
#include "app/services.h"

namespace deck::app {

namespace {

// Bounds one front-end call; each request inside has its own shorter limit.
constexpr std::chrono::seconds kPromoterCallLimit{60};

class HubBilling final : public promoter::BillingClient {
 public:
  explicit HubBilling(std::shared_ptr<const billing::Client> c) : c_(std::move(c)) {}
  Result<promoter::HubUser> GetUserInfo(const Context& ctx) const override {
    auto u = c_->GetUserInfo(ctx);
    if (!u) return Fail(u.error());
    return promoter::HubUser{u->aff_code};
  }
  Result<promoter::AffiliateStats> GetAffiliateStats(const Context& ctx) const override {
    auto s = c_->GetAffiliateStats(ctx);
    if (!s) return Fail(s.error());
    return promoter::AffiliateStats{s->total_referrals, s->total_earned, s->pending_earned};
  }

 private:
  std::shared_ptr<const billing::Client> c_;
};

// The platform's status errors carried on in the record the promoter reads,
// with the client's own text.
Error withStatus(const Error& err) {
  if (const auto* st = err.As<billing::PlatformHTTPError>()) {
    return Error::Typed(promoter::PlatformStatusError{st->Status, st->Code, err.message()}, err);
  }
  return err;
}

class PlatformReferrer final : public promoter::ReferrerClient {
 public:
  explicit PlatformReferrer(billing::PlatformClient c) : c_(std::move(c)) {}
  Result<void> BindReferrer(const Context& ctx, std::string_view code) const override {
    auto r = c_.BindReferrer(ctx, code);
    if (!r) return Fail(withStatus(r.error()));
    return {};
  }
  Result<promoter::ReferrerState> GetReferrerState(const Context& ctx) const override {
    auto s = c_.GetReferrerState(ctx);
    if (!s) return Fail(withStatus(s.error()));
    return promoter::ReferrerState{s->HasReferrer, s->CreatedAt};
  }

 private:
  billing::PlatformClient c_;
};

// The signed-in user's platform client, or ErrNotSignedIn.
Result<billing::PlatformClient> signedInPlatform() {
  auth::Session* session = Core().authSession.get();
  std::string token = session ? session->GetAccessToken() : "";
  if (token.empty()) return Fail(promoter::ErrNotSignedIn());
  return billing::PlatformClient(platformURLFromSettings(), std::move(token));
}

const Error& errNoService() {
  static const Error& e = *new Error("promoter service not initialized");
  return e;
}

promoter::Service* service() { return Core().promoterSvc.get(); }

Context callContext() { return AppContext(kPromoterCallLimit); }

}  // namespace

std::shared_ptr<promoter::Service> newPromoterService(std::string_view dataDir) {
  std::shared_ptr<promoter::Service> svc = promoter::NewService(
      []() -> Result<std::shared_ptr<const promoter::BillingClient>> {
        auto c = ensureBillingClient();
        if (!c) return Fail(c.error());
        return std::make_shared<const HubBilling>(*c);
      },
      promoter::NewCache(dataDir));
  svc->SetReferralSource([](const Context& ctx) -> Result<std::optional<promoter::PlatformReferral>> {
    auto platform = signedInPlatform();
    if (!platform) return Fail(platform.error());
    auto ref = platform->GetReferral(ctx);
    if (!ref) return Fail(ref.error());
    return std::optional(
        promoter::PlatformReferral{ref->aff_code, ref->stats.total_referrals, ref->stats.total_rewarded_qx});
  });
  svc->SetReferrerClient([]() -> Result<std::shared_ptr<const promoter::ReferrerClient>> {
    auto platform = signedInPlatform();
    if (!platform) return Fail(platform.error());
    return std::make_shared<const PlatformReferrer>(std::move(*platform));
  });
  return svc;
}

Result<promoter::PromoterInfo> PromoterGetInfo() {
  promoter::Service* svc = service();
  if (!svc) return Fail(errNoService());
  return svc->GetInfo(callContext());
}

Result<std::string> PromoterGetShareLink() {
  auto info = PromoterGetInfo();
  if (!info) return Fail(info.error());
  return info->ShareLink;
}

promoter::ReferrerStatus PromoterReferrerStatus() {
  promoter::Service* svc = service();
  if (!svc) return {false, "error", 0};
  return svc->ReferrerStatus(callContext());
}

Result<promoter::BindResult> PromoterBindReferrer(const std::string& code) {
  promoter::Service* svc = service();
  if (!svc) return Fail(errNoService());
  return svc->BindReferrer(callContext(), code);
}

std::vector<promoter::HistoryRecord> PromoterGetHistory() {
  std::vector<promoter::HistoryRecord> out;
  if (promoter::Service* svc = service()) {
    for (const auto& h : svc->History()) out.push_back(promoter::ToRecord(h));
  }
  return out;
}

Result<void> RegisterPromoterBindings(bind::BindingTable& table) {
  if (auto r = table.Register("PromoterGetInfo", [] { return PromoterGetInfo(); }); !r) return r;
  if (auto r = table.Register("PromoterGetShareLink", [] { return PromoterGetShareLink(); }); !r) return r;
  if (auto r = table.Register("PromoterReferrerStatus", [] { return PromoterReferrerStatus(); }); !r) return r;
  if (auto r = table.Register("PromoterBindReferrer", [](const std::string& code) { return PromoterBindReferrer(code); });
      !r) {
    return r;
  }
  return table.Register("PromoterGetHistory", [] { return PromoterGetHistory(); });
}

}  // namespace deck::app
