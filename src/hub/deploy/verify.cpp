// Waiting for a freshly deployed hub: its status path is probed until it
// answers 2xx. A hub that never does is an outcome ("timeout"), not an error.
#include <thread>

#include "base/fmt.h"
#include "base/strings.h"
#include "hub/deploy/deploy.h"

namespace deck::hub::deploy {

namespace {

using std::chrono::nanoseconds;

constexpr std::chrono::seconds kProbeLimit{10};
constexpr std::chrono::seconds kDefaultTimeout{90};
constexpr std::chrono::seconds kDefaultInterval{3};

class defaultDoer final : public HTTPDoer {
 public:
  deck::Result<std::unique_ptr<platform::http::ClientResponse>> Do(
      const platform::http::ClientRequest& req) const override {
    platform::http::ClientRequest r = req;
    if (r.timeout.count() == 0 || r.timeout > kProbeLimit) r.timeout = kProbeLimit;
    return platform::http::Client().Do(r);
  }
};

nanoseconds steadyNow() {
  return std::chrono::duration_cast<nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

// Sleeps d in short slices so that a cancelled context ends the wait soon.
bool sleepFor(const Context& ctx, nanoseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (!ctx.Done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<nanoseconds>(until - now, std::chrono::milliseconds(50)));
  }
  return false;
}

std::string compact(nanoseconds d) {
  return FormatDuration(std::chrono::round<std::chrono::milliseconds>(d));
}

}  // namespace

std::shared_ptr<const HTTPDoer> Verifier::client() const {
  if (HTTP) return HTTP;
  static const auto doer = std::make_shared<const defaultDoer>();
  return doer;
}

std::string Verifier::healthPath() const {
  std::string p(TrimSpace(HealthPath));
  return p.empty() ? "/api/status" : p;
}

nanoseconds Verifier::timeout() const { return Timeout.count() > 0 ? Timeout : nanoseconds(kDefaultTimeout); }

nanoseconds Verifier::interval() const { return Interval.count() > 0 ? Interval : nanoseconds(kDefaultInterval); }

std::pair<VerifyResult, std::optional<Error>> Verifier::Verify(const Context& ctx, std::string_view hubURL) const {
  VerifyResult r;
  const std::string base(TrimRight(TrimSpace(hubURL), "/"));
  if (base.empty()) {
    r.Outcome = std::string(VerifyError);
    r.Message = "hub URL is empty";
    return {r, Error("verify: hub URL is required")};
  }
  const std::string url = base + healthPath();
  const std::function<nanoseconds()> now = Now ? Now : std::function<nanoseconds()>(steadyNow);
  const std::function<bool(const Context&, nanoseconds)> wait =
      Sleep ? Sleep : std::function<bool(const Context&, nanoseconds)>(sleepFor);
  const auto doer = client();
  const nanoseconds limit = timeout();
  const nanoseconds every = interval();
  const nanoseconds start = now();
  const nanoseconds deadline = start + limit;
  r.Outcome = std::string(VerifyTimeout);
  for (;;) {
    ++r.Attempts;
    platform::http::ClientRequest req;
    req.method = "GET";
    req.url = url;
    req.cancel = ctx.token();
    if (auto left = ctx.Remaining()) req.timeout = std::max(*left, std::chrono::milliseconds(1));
    int status = 0;
    if (auto resp = doer->Do(req)) {
      status = (*resp)->status;
      (*resp)->Close();  // the body is never read
    }
    if (status > 0) r.HTTPStatus = status;
    if (status >= 200 && status <= 299) {
      r.Outcome = std::string(VerifyHealthy);
      r.Healthy = true;
      r.Elapsed = (now() - start).count();
      r.Message = Sprintf("Hub healthy (HTTP %d) after %d attempt(s) in %s", status, r.Attempts,
                          compact(nanoseconds(r.Elapsed)));
      return {r, std::nullopt};
    }
    if (auto err = ctx.Err()) {
      r.Outcome = std::string(VerifyError);
      r.Elapsed = (now() - start).count();
      r.Message = Sprintf("verification cancelled after %d attempt(s): %v", r.Attempts, *err);
      return {r, Errorf("verify: %w", *err)};
    }
    if (now() + every > deadline) {
      r.Elapsed = (now() - start).count();
      r.Message = Sprintf("Hub did not become healthy within %s (%d attempt(s), last HTTP %d)", limit, r.Attempts,
                          r.HTTPStatus);
      return {r, std::nullopt};
    }
    if (!wait(ctx, every)) {
      const Error err = ctx.Err().value_or(ErrContextCanceled());
      r.Outcome = std::string(VerifyError);
      r.Elapsed = (now() - start).count();
      r.Message = Sprintf("verification cancelled: %v", err);
      return {r, Errorf("verify: %w", err)};
    }
  }
}

}  // namespace deck::hub::deploy
