// The delivery lane and hub connection methods. Each call reads the settings
// fresh and saves through the one settings writer; the endpoint settings go
// through their manager.
#include <mutex>

#include "app/app.h"
#include "app/delivery/register.h"
#include "app/gateway/endpoint_settings.h"
#include "app/services.h"
#include "appconfig/settings.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "platform/http/client.h"
#include "platform/http/server.h"

namespace deck::app {

namespace {

using Json = nlohmann::ordered_json;

constexpr size_t kProbeBodyLimit = size_t{1} << 20;
constexpr std::chrono::seconds kProbeTimeout{10};

bool isBlank(std::string_view s) { return TrimSpace(s).empty(); }

std::string cutTrailingSlashes(std::string_view s) { return std::string(TrimRight(s, "/")); }

proxy::ProxySettings currentEndpoint() {
  if (proxy::ProxyManager* mgr = Core().proxyMgr.get()) return mgr->GetSettings();
  return {};
}

bool signedIn() {
  auth::Session* s = Core().authSession.get();
  return s && s->GetAuthState().IsLoggedIn;
}

// Reads up to limit bytes of the body; the rest is left unread.
Result<std::string> readCapped(platform::http::ClientResponse& resp, size_t limit) {
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    auto n = resp.Read(buf, std::min(sizeof buf, limit - out.size()));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

}  // namespace

void to_json(Json& j, const DeliveryStatus& s) {
  j = Json::object();
  j["lane"] = s.lane;
  j["effectiveLane"] = s.effectiveLane;
  j["hasHubAdmin"] = s.hasHubAdmin;
  if (!s.hubUrl.empty()) j["hubUrl"] = s.hubUrl;
  if (!s.tenantSlug.empty()) j["tenantSlug"] = s.tenantSlug;
  if (!s.displayName.empty()) j["displayName"] = s.displayName;
  j["hasAdminToken"] = s.hasAdminToken;
  j["islandHint"] = s.islandHint;
  if (!s.newApiEndpoint.empty()) j["newApiEndpoint"] = s.newApiEndpoint;
  j["hasNewApiKey"] = s.hasNewApiKey;
  j["defaultHubImage"] = s.defaultHubImage;
}

// The refusal applies only to readable settings in the end-user mode; the
// method's own read reports unreadable ones.
Result<void> refuseInEndUser(std::string_view message) {
  auto s = appconfig::LoadAppSettings();
  if (s && s->appMode == appconfig::ModeEndUser.String()) return Fail(Error(std::string(message)));
  return {};
}

SiteAfterHubSave& siteAfterResellerProvisionHook() {
  static SiteAfterHubSave hook;
  return hook;
}

Result<DeliveryStatus> GetDeliveryStatus() {
  auto s = appconfig::LoadAppSettings();
  if (!s) return Fail(s.error());
  const proxy::ProxySettings ep = currentEndpoint();
  DeliveryStatus out;
  out.lane = std::string(TrimSpace(s->deliveryLane));
  out.effectiveLane = s->EffectiveDeliveryLane().String();
  out.hasHubAdmin = s->HasHubAdmin();
  out.hubUrl = s->reseller.hubUrl;
  out.tenantSlug = s->reseller.tenantSlug;
  out.displayName = s->reseller.displayName;
  out.hasAdminToken = !isBlank(s->reseller.adminToken);
  // A hub nobody on the platform signed in to runs on its own local quota.
  out.islandHint = out.effectiveLane == appconfig::LaneHostedHub.String() && !signedIn();
  out.newApiEndpoint = ep.APIEndpoint;
  out.hasNewApiKey = !isBlank(ep.APIKey);
  out.defaultHubImage = std::string(kDefaultHubImage);
  return out;
}

Result<DeliveryStatus> SetDeliveryLane(const std::string& lane) {
  if (auto r = refuseInEndUser("白标模式下不能更改交付车道"); !r) return Fail(r.error());
  appconfig::DeliveryLane parsed = appconfig::ParseDeliveryLane(lane);
  if (!isBlank(lane) && parsed.empty()) return Fail(Errorf("unknown delivery lane %q", lane));
  {
    std::lock_guard lock(appconfig::AppSettingsMu());
    auto s = appconfig::LoadAppSettings();
    if (!s) return Fail(s.error());
    s->deliveryLane = parsed.String();
    if (auto r = appconfig::SaveAppSettings(&*s); !r) return Fail(r.error());
  }
  return GetDeliveryStatus();
}

Result<DeliveryStatus> SaveHubEndpoint(const std::string& hub_url, const std::string& admin_token,
                                       const std::string& tenant_slug, const std::string& display_name) {
  if (auto r = refuseInEndUser("白标模式下不能更改 Hub 连接"); !r) return Fail(r.error());
  const std::string url = cutTrailingSlashes(TrimSpace(hub_url));
  const std::string token(TrimSpace(admin_token));
  const std::string slug(TrimSpace(tenant_slug));
  const std::string name(TrimSpace(display_name));
  if (url.empty() || token.empty()) return Fail(Error("Hub URL 与 Admin Token 均为必填"));
  {
    std::lock_guard lock(appconfig::AppSettingsMu());
    auto s = appconfig::LoadAppSettings();
    if (!s) return Fail(s.error());
    s->reseller.hubUrl = url;
    s->reseller.adminToken = token;
    s->reseller.tenantSlug = slug;
    s->reseller.displayName = name;
    if (s->deliveryLane.empty() || s->deliveryLane == appconfig::LaneKavraHub.String()) {
      s->deliveryLane = appconfig::LaneHostedHub.String();
    }
    if (auto r = appconfig::SaveAppSettings(&*s); !r) return Fail(r.error());
  }
  if (const SiteAfterHubSave& site = siteAfterResellerProvisionHook()) {
    if (App* app = ActiveApp()) {
      app->Go("site-after-hub-save", [site, url, slug, name](std::stop_token) { site(url, slug, name); });
    }
  }
  return GetDeliveryStatus();
}

Result<void> ClearResellerConfig() {
  std::lock_guard lock(appconfig::AppSettingsMu());
  auto s = appconfig::LoadAppSettings();
  if (!s) return Fail(Wrap(s.error(), "load app settings"));
  s->reseller = {};
  return appconfig::SaveAppSettings(&*s);
}

Result<DeliveryStatus> ClearHubEndpoint() {
  if (auto r = refuseInEndUser("白标模式下不能清除 Hub 连接"); !r) return Fail(r.error());
  if (auto r = ClearResellerConfig(); !r) return Fail(r.error());
  return GetDeliveryStatus();
}

Result<bool> HasHubAdmin() {
  auto s = appconfig::LoadAppSettings();
  if (!s) return Fail(s.error());
  return s->HasHubAdmin();
}

Result<DeliveryStatus> ConnectNewAPILane(const std::string& base_url, const std::string& api_key) {
  if (auto r = refuseInEndUser("白标模式下不能切换到独立 newapi"); !r) return Fail(r.error());
  const std::string url = cutTrailingSlashes(TrimSpace(base_url));
  const std::string key(TrimSpace(api_key));
  if (url.empty() || key.empty()) return Fail(Error("newapi Base URL 与 API Key 均为必填"));
  // The endpoint first: when it cannot be saved the lane keeps its old value.
  proxy::ProxySettings ep = currentEndpoint();
  ep.APIEndpoint = url;
  ep.APIKey = key;
  if (auto r = SaveProxySettings(ep); !r) return Fail(r.error());
  {
    std::lock_guard lock(appconfig::AppSettingsMu());
    auto s = appconfig::LoadAppSettings();
    if (!s) return Fail(s.error());
    s->deliveryLane = appconfig::LaneNewAPI.String();
    if (auto r = appconfig::SaveAppSettings(&*s); !r) return Fail(r.error());
  }
  return GetDeliveryStatus();
}

Result<Json> ProbeNewAPI(const std::string& base_url, const std::string& api_key) {
  const std::string url = cutTrailingSlashes(TrimSpace(base_url));
  if (url.empty()) return Fail(Error("empty base URL"));
  platform::http::ClientRequest req;
  req.method = "GET";
  req.url = url + "/v1/models";
  req.timeout = kProbeTimeout;
  if (App* app = ActiveApp()) req.cancel = app->StopToken();
  const std::string key(TrimSpace(api_key));
  if (!key.empty()) req.header.Set("Authorization", "Bearer " + key);
  auto resp = platform::http::Client().Do(req);
  if (!resp) return Fail(resp.error());
  auto body = readCapped(**resp, kProbeBodyLimit);
  if (!body) return Fail(body.error());
  const int code = (*resp)->status;
  Json out = Json::object();
  const bool ok = code >= 200 && code < 300;
  out["ok"] = ok;
  out["statusCode"] = code;
  if (!ok) {
    std::string text(TrimSpace(*body));
    if (text.empty()) {
      std::string reason = (*resp)->reason;
      if (reason.empty()) reason = std::string(platform::http::StatusText(code));
      text = Sprintf("%d %s", code, reason);
    }
    out["error"] = text;
    return out;
  }
  Json decoded = Json::parse(*body, nullptr, false);
  if (!decoded.is_discarded()) out["body"] = std::move(decoded);
  return out;
}

std::string DefaultNewAPIPreset() { return std::string(kDefaultNewAPIBaseURL); }

Result<void> RegisterDeliveryBindings(bind::BindingTable& table) {
  if (auto r = table.Register("GetDeliveryStatus", [] { return GetDeliveryStatus(); }); !r) return r;
  if (auto r = table.Register("SetDeliveryLane", [](const std::string& lane) { return SetDeliveryLane(lane); }); !r) {
    return r;
  }
  if (auto r = table.Register("SaveHubEndpoint",
                              [](const std::string& url, const std::string& token, const std::string& slug,
                                 const std::string& name) { return SaveHubEndpoint(url, token, slug, name); });
      !r) {
    return r;
  }
  if (auto r = table.Register("ClearHubEndpoint", [] { return ClearHubEndpoint(); }); !r) return r;
  if (auto r = table.Register("HasHubAdmin", [] { return HasHubAdmin(); }); !r) return r;
  if (auto r = table.Register(
          "ConnectNewAPILane",
          [](const std::string& url, const std::string& key) { return ConnectNewAPILane(url, key); });
      !r) {
    return r;
  }
  if (auto r = table.Register("ProbeNewAPI",
                              [](const std::string& url, const std::string& key) { return ProbeNewAPI(url, key); });
      !r) {
    return r;
  }
  if (auto r = table.Register("DefaultNewAPIPreset", [] { return DefaultNewAPIPreset(); }); !r) return r;
  if (auto r = RegisterResellerBindings(table); !r) return r;
  return RegisterHubSSHBindings(table);
}

}  // namespace deck::app
