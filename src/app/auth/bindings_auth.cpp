// The sign-in methods of the page and the audit principal that follows the
// signed-in user.
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/auth/register.h"
#include "app/memory/memory_service.h"
#include "app/neighbours.h"
#include "app/orgsync/register.h"
#include "app/services.h"
#include "applog/applog.h"
#include "appconfig/settings.h"
#include "auth/issuer.h"
#include "auth/platform.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "capability/capability.h"
#include "uiruntime/uiruntime.h"

namespace deck::bind {

template <>
struct TsRecord<auth::AuthState> {
  static constexpr std::string_view kName = "AuthState";
  static std::string Declaration() {
    return "export interface AuthUserInfo {\n"
           "  sub: string\n"
           "  name: string\n"
           "  email: string\n"
           "  picture: string\n"
           "}\n"
           "export interface AuthPlatformAccount {\n"
           "  account_id: number\n"
           "  kavra_id: string\n"
           "  display_name?: string\n"
           "  email?: string\n"
           "  vip_level: number\n"
           "  wallet_balance: number\n"
           "  wallet_frozen: number\n"
           "}\n"
           "export interface AuthState {\n"
           "  is_logged_in: boolean\n"
           "  user?: AuthUserInfo\n"
           "  platform?: AuthPlatformAccount\n"
           "  expires_at?: string\n"
           "  has_gateway_token: boolean\n"
           "  unreadable: boolean\n"
           "}\n";
  }
};

}  // namespace deck::bind

namespace deck::app {

namespace {

using Json = nlohmann::ordered_json;

cancelSlot& loginSlot() {
  static cancelSlot slot;
  return slot;
}

const Error& errNoSession() {
  static const Error& e = *new Error("auth session not initialized");
  return e;
}

void emit(const std::string& name, const Json& payload) {
  if (App* app = ActiveApp()) uiruntime::EventsEmit(app->Context(), name, payload);
}

std::string subjectOf(const auth::TokenResponse& resp) {
  if (resp.User) return resp.User->Sub;
  if (!resp.IDToken.empty()) {
    if (auto u = auth::decodeIDToken(resp.IDToken)) return u->Sub;
  }
  return "";
}

}  // namespace

std::string auditPrincipalFor(const std::optional<auth::UserInfo>& user) {
  if (!user) return std::string(capability::kDesktopUser);
  if (!TrimSpace(user->Email).empty() || !TrimSpace(user->Sub).empty()) {
    return capability::UserPrincipal(user->Email, user->Sub);
  }
  return std::string(capability::kDesktopUser);
}

void syncAuditPrincipal() {
  std::string principal(capability::kDesktopUser);
  if (auth::Session* s = Core().authSession.get()) {
    auth::AuthState st = s->GetAuthState();
    if (st.IsLoggedIn) principal = auditPrincipalFor(st.User);
  }
  capability::SetCurrent(capability::WildcardToken(principal));
  // The memory server's user follows the signed-in account.
  memoryIdentityChanged();
}

auth::Config getAuthConfig() {
  auth::Config cfg = auth::DefaultConfig();
  if (auto s = appconfig::LoadAppSettings()) {
    if (!s->authClientId.empty()) cfg.ClientID = s->authClientId;
    if (!s->authIssuer.empty()) cfg.Issuer = s->authIssuer;
  }
  return cfg;
}

std::string platformURLFromSettings() {
  if (auto s = appconfig::LoadAppSettings(); s && !TrimSpace(s->authPlatformUrl).empty()) return s->authPlatformUrl;
  return auth::DefaultIssuer();
}

std::function<void()>& siteEnrollAfterAuthHook() {
  static std::function<void()> hook;
  return hook;
}

void goTask(std::string name, std::function<void()> fn) {
  if (App* app = ActiveApp()) {
    app->Go(std::move(name), [fn = std::move(fn)](std::stop_token) { fn(); });
    return;
  }
  std::thread([name = std::move(name), fn = std::move(fn)] { App::SafeGo(name, fn); }).detach();
}

Result<void> storeSignIn(auth::Session& session, const auth::TokenResponse& tok) {
  // Another account (or one this answer does not name) must not inherit the
  // previous user's gateway token, profile or billing client.
  std::string subject = subjectOf(tok);
  auth::AuthState before = session.GetAuthState();
  std::string previous = before.User ? before.User->Sub : "";
  if (subject.empty() || subject != previous) {
    session.ForgetPreviousUser();
    resetBillingClient();
  }
  return session.StoreTokens(tok);
}

Result<auth::AuthState> Login() {
  auth::Session* session = Core().authSession.get();
  if (!session) return Fail(errNoSession());
  auth::Config cfg = getAuthConfig();
  if (cfg.ClientID.empty()) return Fail(Error("auth client_id not configured — please set it in Settings > Auth Client ID"));
  cancelSlot::Op op = loginSlot().begin(AppContext(std::chrono::minutes(5)), std::chrono::minutes(5));
  struct Release {
    std::function<void()>& fn;
    ~Release() { fn(); }
  } release{op.release};

  auto onURL = [](const std::string& url) { emit("auth:login-url", Json{{"url", url}}); };
  auto onFallback = [](int preferred, int actual) {
    emit("auth:login-port-fallback", Json{{"preferred", std::to_string(preferred)}, {"actual", std::to_string(actual)}});
  };
  auto tok = auth::LoginWithPKCEOpts(op.ctx, cfg, onURL, onFallback);
  if (!tok) {
    Error err = tok.error();
    if (op.ctx.Done() && !err.Is(auth::ErrLoginCancelled()) && !err.Is(auth::ErrLoginTimedOut())) {
      err = auth::ctxLoginError(op.ctx);
    }
    if (err.Is(auth::ErrLoginCancelled())) return Fail(Error(Sprintf("%s 已取消登录", "cancelled:"), err));
    if (err.Is(auth::ErrLoginTimedOut())) {
      return Fail(Error(Sprintf("%s 5 分钟内没有在浏览器里完成登录，请重新点「登录」", "login-timeout:"), err));
    }
    return Fail(Errorf("login failed: %w", err));
  }

  if (auto r = storeSignIn(*session, *tok); !r) return Fail(Errorf("store tokens: %w", r.error()));
  syncAuditPrincipal();
  if (auto st = session->GetAuthState(); st.User) {
    if (auto r = bindSignedInEmployee(st.User->Sub, st.User->Email); !r) {
      applog::Printf("[auth] org chart subject binding failed (non-fatal): %v", r.error());
    }
  }

  auto account = auth::FetchPlatformAccount(AppContext(std::chrono::seconds(30)), platformURLFromSettings(),
                                            session->GetAccessToken());
  if (!account) {
    applog::Printf("[auth] platform account fetch failed (non-fatal): %v", account.error());
    emit("auth:platform-fetch-failed", Json{{"message", account.error().message()}});
  } else {
    (void)session->SetPlatformAccount(*account);
    applog::Printf("[auth] platform account loaded: kavra_id=%s balance=%.2f", account->KavraID,
                   account->WalletBalance);
  }
  goTask("provision-gateway", provisionGateway);
  if (std::function<void()> site = siteEnrollAfterAuthHook()) goTask("site-enroll", std::move(site));
  return session->GetAuthState();
}

bool CancelLogin() { return loginSlot().cancelCurrent(); }

auth::AuthState GetAuthState() {
  auth::Session* s = Core().authSession.get();
  return s ? s->GetAuthState() : auth::AuthState{};
}

bool IsSessionUnreadable() {
  auth::Session* s = Core().authSession.get();
  return s && s->IsUnreadable();
}

Result<void> Logout() {
  resetBillingClient();
  auth::Session* s = Core().authSession.get();
  if (!s) return {};
  auto cleared = s->Clear();
  syncAuditPrincipal();
  return cleared;
}

Result<auth::AuthState> RefreshAuth() {
  auth::Session* s = Core().authSession.get();
  if (!s) return Fail(errNoSession());
  std::string refresh = s->GetRefreshToken();
  if (refresh.empty()) return auth::AuthState{};
  auto tok = auth::RefreshAccessToken(AppContext(std::chrono::seconds(30)), refresh, getAuthConfig());
  if (!tok) {
    // Only the issuer's refusal ends the session; an unreachable or failing
    // issuer says nothing about it.
    if (!auth::IsDefiniteRefusal(tok.error())) return Fail(Errorf("refresh failed: %w", tok.error()));
    (void)s->Clear();
    syncAuditPrincipal();
    emit("auth:session-expired", Json{{"message", "登录已过期，请重新登录"}});
    return auth::AuthState{};
  }
  if (auto r = s->StoreTokens(*tok); !r) return Fail(Errorf("store refreshed tokens: %w", r.error()));
  syncAuditPrincipal();
  return s->GetAuthState();
}

Result<auth::AuthState> RefreshPlatformAccount() {
  auth::Session* s = Core().authSession.get();
  if (!s) return Fail(errNoSession());
  auth::AuthState st = s->GetAuthState();
  if (!st.IsLoggedIn) return st;
  std::string token = s->GetAccessToken();
  if (token.empty()) return Fail(Error("no access token"));
  auto account = auth::FetchPlatformAccount(AppContext(std::chrono::seconds(10)), platformURLFromSettings(), token);
  if (!account) return Fail(Errorf("refresh platform account: %w", account.error()));
  (void)s->SetPlatformAccount(*account);
  return s->GetAuthState();
}

Result<void> RetryGatewayProvision() {
  auth::Session* s = Core().authSession.get();
  if (!s) return Fail(errNoSession());
  if (!s->GetAuthState().IsLoggedIn) return Fail(Error("not-logged-in: 请先登录账号"));
  goTask("provision-gateway-retry", provisionGateway);
  return {};
}

Result<void> RegisterAuthBindings(bind::BindingTable& table) {
  if (auto r = table.Register("Login", [] { return Login(); }); !r) return r;
  if (auto r = table.Register("CancelLogin", [] { return CancelLogin(); }); !r) return r;
  if (auto r = table.Register("GetAuthState", [] { return GetAuthState(); }); !r) return r;
  if (auto r = table.Register("IsSessionUnreadable", [] { return IsSessionUnreadable(); }); !r) return r;
  if (auto r = table.Register("Logout", [] { return Logout(); }); !r) return r;
  if (auto r = table.Register("RefreshAuth", [] { return RefreshAuth(); }); !r) return r;
  if (auto r = table.Register("RefreshPlatformAccount", [] { return RefreshPlatformAccount(); }); !r) return r;
  return table.Register("RetryGatewayProvision", [] { return RetryGatewayProvision(); });
}

}  // namespace deck::app
