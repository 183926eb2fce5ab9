// Hosted-gateway provisioning after a sign-in: the hub is chosen from the
// settings, the result is kept only while the same user is signed in, and
// the endpoint settings gain the token where they are still empty.
#include <nlohmann/json.hpp>

#include "app/auth/register.h"
#include "app/app.h"
#include "app/neighbours.h"
#include "app/services.h"
#include "applog/applog.h"
#include "appconfig/settings.h"
#include "auth/issuer.h"
#include "auth/provision.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "uiruntime/uiruntime.h"

namespace deck::app {

namespace {

using Json = nlohmann::ordered_json;

void emitProvision(const std::string& name, const Json& payload) {
  if (App* app = ActiveApp()) uiruntime::EventsEmit(app->Context(), name, payload);
}

void emitFailed(const std::string& message, const std::string& reason, const std::optional<Error>& err) {
  Json payload{{"message", message}, {"reason", reason}};
  if (reason == "no-subscription") {
    const auth::IneligiblePlanError* ip = err ? err->As<auth::IneligiblePlanError>() : nullptr;
    payload["plan_code"] = ip ? ip->Plan : "";
    payload["subscribe_url"] = subscribeURL();
  }
  emitProvision("auth:gateway-provision-failed", payload);
}

bool sameUser(const auth::AuthState& st, const std::string& subject) {
  return st.IsLoggedIn && st.User && st.User->Sub == subject;
}

}  // namespace

HubTarget hubProvisionTarget() {
  auto s = appconfig::LoadAppSettings();
  if (s) {
    std::string tenant(TrimSpace(s->reseller.tenantSlug));
    if (tenant.empty()) tenant = "deck";
    if (auto locked = TrimSpace(s->lockedHubUrl); !locked.empty()) return {std::string(locked), tenant};
    if (auto hub = TrimSpace(s->reseller.hubUrl); !hub.empty()) return {std::string(hub), tenant};
  }
  return {auth::DefaultHubURL(), "deck"};
}

std::string subscribeURL() {
  if (auto s = appconfig::LoadAppSettings()) {
    if (auto locked = TrimSpace(s->lockedHubUrl); !locked.empty()) return std::string(locked);
    if (auto hub = TrimSpace(s->reseller.hubUrl); !hub.empty()) return std::string(hub);
  }
  return auth::DefaultIssuer() + "/claude-code";
}

std::string endpointOrDefault(std::string_view preferred, std::string_view fallback) {
  auto p = TrimSpace(preferred);
  return std::string(p.empty() ? TrimSpace(fallback) : p);
}

void provisionGateway() {
  auth::Session* session = Core().authSession.get();
  if (!session) return;
  auth::AuthState st = session->GetAuthState();
  if (!st.IsLoggedIn || !st.User) return;
  const std::string subject = st.User->Sub;

  std::string token = session->GetAccessToken();
  if (token.empty()) {
    applog::Print("[auth] gateway provisioning skipped: no access token in session");
    emitFailed("no access token", "provision-failed", std::nullopt);
    return;
  }
  HubTarget target = hubProvisionTarget();
  auto out = auth::ProvisionGateway(AppContext(std::chrono::seconds(60)), platformURLFromSettings(), target.url,
                                    target.tenant, token, auth::MachineFingerprint());

  if (!sameUser(session->GetAuthState(), subject)) {
    applog::Print("[auth] gateway provisioning result discarded: session changed while provisioning");
    return;
  }
  if (out.err) {
    std::string reason = auth::ReasonFor(out.err);
    applog::Printf("[auth] gateway provisioning failed (%s): %v", reason, *out.err);
    emitFailed(out.err->message(), reason, out.err);
    return;
  }
  const auth::HubProvisionResult& res = out.result;
  if (res.GrantErr) {
    applog::Printf("[auth] plan quota claim failed (next login retries): %v", *res.GrantErr);
  } else if (res.Grant) {
    applog::Printf("[auth] plan quota claim: granted=%v replayed=%v amount=%d key=%s", res.Grant->granted,
                   res.Grant->replayed, res.Grant->amount, res.Grant->grant_key);
  }
  if (auto r = session->SetGatewayTokenFor(subject, res.token, res.user_id); !r) {
    if (r.error().Is(auth::ErrSessionChanged())) {
      applog::Print("[auth] gateway token discarded: session changed while provisioning");
      return;
    }
    applog::Printf("[auth] failed to save gateway token: %v", r.error());
    emitFailed(r.error().message(), "persist-failed", std::nullopt);
    return;
  }
  resetBillingClient();
  applog::Printf("[auth] gateway provisioned (user_id=%d plan=%s replayed=%t)", res.user_id, res.plan_code,
                 res.replayed);

  const std::string endpoint = endpointOrDefault(res.base_url, target.url);
  if (proxy::ProxyManager* mgr = Core().proxyMgr.get()) {
    auto r = mgr->UpdateSettings([&](proxy::ProxySettings& s) {
      bool changed = false;
      if (s.APIKey.empty() && s.UserToken.empty()) {
        s.UserToken = res.token;
        changed = true;
      }
      if (s.APIEndpoint.empty()) {
        s.APIEndpoint = endpoint;
        changed = true;
      }
      return changed;
    });
    if (!r) applog::Printf("[auth] failed to seed proxy settings with gateway token: %v", r.error());
  }
  emitProvision("auth:gateway-provisioned",
       Json{{"plan_code", res.plan_code}, {"base_url", endpoint}, {"replayed", res.replayed ? "true" : "false"}});
}

}  // namespace deck::app
