// The sign-in area: signing the user in and out, token renewal, the
// platform account, the audit principal that follows the signed-in user,
// and hosted-gateway provisioning after each sign-in.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "app/bindings.h"
#include "app/cancel_slot.h"
#include "auth/oidc.h"
#include "auth/session.h"
#include "base/context.h"

namespace deck::app {

Result<void> RegisterAuthBindings(bind::BindingTable& table);

// "user:<email>" (else the subject) for a profile, else "desktop-user".
std::string auditPrincipalFor(const std::optional<auth::UserInfo>& user);
// Sets the process's principal from the session.
void syncAuditPrincipal();
auth::Config getAuthConfig();
std::string platformURLFromSettings();

// Records a sign-in's tokens; a different or unnamed subject first drops the
// previous user's gateway token, cached profile and account, and the billing client.
Result<void> storeSignIn(auth::Session& session, const auth::TokenResponse& tok);

// Front-end methods, callable directly by tests.
Result<auth::AuthState> Login();
bool CancelLogin();
auth::AuthState GetAuthState();
bool IsSessionUnreadable();
Result<void> Logout();
Result<auth::AuthState> RefreshAuth();
Result<auth::AuthState> RefreshPlatformAccount();
Result<void> RetryGatewayProvision();

// Hosted-gateway provisioning for the signed-in user (a background task).
void provisionGateway();
struct HubTarget {
  std::string url, tenant;
};
HubTarget hubProvisionTarget();
std::string subscribeURL();
std::string endpointOrDefault(std::string_view preferred, std::string_view fallback);

// Starts a named background task on the active application (else a thread of its own).
void goTask(std::string name, std::function<void()> fn);

// The site enrolment after a sign-in; empty until the site area installs it,
// then run as the background task "site-enroll".
std::function<void()>& siteEnrollAfterAuthHook();

}  // namespace deck::app
