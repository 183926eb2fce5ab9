// The one-time referrer binding of a new account: whether it is still open
// to this account, and the binding itself with the platform's refusals as
// reason codes.
#include "base/strings.h"
#include "promoter/promoter.h"

namespace deck::promoter {

namespace {

constexpr auto kBindWindow = std::chrono::hours(24 * 7);
// A closed binding is probed again after this long; an open one never.
constexpr auto kProbeAgain = std::chrono::hours(1);

const PlatformStatusError* statusError(const Error& err) { return err.As<PlatformStatusError>(); }

// 1 to 32 letters, digits, "_" or "-".
bool validCode(std::string_view code) {
  if (code.empty() || code.size() > 32) return false;
  for (char c : code) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

void Service::SetReferrerClient(ReferrerClientFactory factory) {
  std::lock_guard lock(refMu_);
  clientFn_ = std::move(factory);
  checkedAt_.reset();
}

void Service::SetClock(std::function<Time()> now) {
  std::lock_guard lock(refMu_);
  now_ = std::move(now);
}

Time Service::now() const {
  std::function<Time()> fn;
  {
    std::lock_guard lock(refMu_);
    fn = now_;
  }
  return fn ? fn() : Now();
}

Result<std::shared_ptr<const ReferrerClient>> Service::referrerClient() {
  ReferrerClientFactory fn;
  {
    std::lock_guard lock(refMu_);
    fn = clientFn_;
  }
  if (!fn) return Fail(ErrNotSignedIn());
  return fn();
}

bool Service::endpointAvailable(const Context& ctx, const ReferrerClient& client) {
  {
    const Time at = now();
    std::lock_guard lock(refMu_);
    if (available_) return true;
    if (checkedAt_ && at.Sub(*checkedAt_) < kProbeAgain) return false;
  }
  // The platform refuses an empty code with 400 exactly when the binding is open.
  auto probe = client.BindReferrer(ctx, "");
  const PlatformStatusError* st = probe ? nullptr : statusError(probe.error());
  const bool open = st && st->Status == 400;
  const Time at = now();
  std::lock_guard lock(refMu_);
  available_ = open;
  checkedAt_ = at;
  return open;
}

promoter::ReferrerStatus Service::ReferrerStatus(const Context& ctx) {
  auto client = referrerClient();
  if (!client || !*client) return {false, "signed_out", 0};
  auto state = (*client)->GetReferrerState(ctx);
  if (!state) return {false, "error", 0};
  if (state->HasReferrer) return {false, "already_set", 0};
  if (!state->CreatedAt || state->CreatedAt->IsZero()) return {false, "window_closed", 0};
  const auto passed = now().Sub(*state->CreatedAt);
  if (passed >= kBindWindow) return {false, "window_closed", 0};
  if (!endpointAvailable(ctx, **client)) return {false, "unavailable", 0};
  const auto remaining = kBindWindow - passed;
  const int64_t days = std::chrono::duration_cast<std::chrono::hours>(remaining).count() / 24 + 1;
  return {true, "", static_cast<int>(std::min<int64_t>(days, 7))};
}

Result<promoter::BindResult> Service::BindReferrer(const Context& ctx, std::string_view code) {
  const std::string trimmed(TrimSpace(code));
  if (!validCode(trimmed)) return promoter::BindResult{false, "invalid"};
  auto client = referrerClient();
  if (!client || !*client) return promoter::BindResult{false, "signed_out"};
  auto bound = (*client)->BindReferrer(ctx, trimmed);
  if (bound) return promoter::BindResult{true, ""};
  const PlatformStatusError* st = statusError(bound.error());
  if (!st) return Fail(bound.error());
  struct Mapping {
    std::string_view code, reason;
  };
  static constexpr Mapping kByCode[] = {
      {"self_referral", "self"},           {"invalid_request", "invalid"},
      {"mutual_referral", "mutual"},       {"aff_code_not_found", "not_found"},
      {"bind_window_closed", "window_closed"}, {"referrer_already_set", "already_set"},
  };
  for (const auto& m : kByCode) {
    if (st->Code == m.code) return promoter::BindResult{false, std::string(m.reason)};
  }
  if (st->Code.empty() && st->Status == 404) return promoter::BindResult{false, "unavailable"};
  if (st->Status == 401) return promoter::BindResult{false, "signed_out"};
  return Fail(bound.error());
}

}  // namespace deck::promoter
