// The sign-in client of the maker's identity platform: the OpenID Connect
// authorization-code flow for a public client with PKCE (S256), a one-shot
// loopback listener for the browser's redirect, the code exchange, the
// profile read and token renewal. It keeps no state between calls.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"

namespace deck::auth {

struct Config {
  std::string Issuer;
  std::string ClientID;
  // Its port is adjusted to the port the listener actually took.
  std::string RedirectURI;
  std::vector<std::string> Scopes;
};

struct UserInfo {
  std::string Sub{}, Name{}, Email{}, Picture{};
};

struct TokenResponse {
  std::string AccessToken, TokenType;
  std::optional<int64_t> ExpiresIn;
  std::string RefreshToken, IDToken, Scope;
  // The profile read after the code exchange; never serialised.
  std::optional<UserInfo> User;
};

struct oidcEndpoints {
  std::string authorization, token, userinfo;
};

inline constexpr std::string_view kCallbackPath = "/auth/callback";

// "login cancelled" and "login timed out".
const Error& ErrLoginCancelled();
const Error& ErrLoginTimedOut();

// The client identifier built into this program.
std::string DefaultClientID();
// The four loopback ports tried in order; KAVRA_AUTH_CALLBACK_PORT moves the first.
std::vector<int> callbackPorts();
Config DefaultConfig();

using OnURL = std::function<void(const std::string& url)>;
using OnPortFallback = std::function<void(int preferred, int actual)>;

// Opens a URL in the user's browser; tests replace it.
using BrowserOpener = std::function<Result<void>(const std::string& url)>;
BrowserOpener SetBrowserOpenerForTest(BrowserOpener fn);

// Runs one whole sign-in; blocks until it ends or ctx is done.
Result<TokenResponse> LoginWithPKCEOpts(const Context& ctx, const Config& cfg, const OnURL& onURL,
                                        const OnPortFallback& onPortFallback);
// Only cfg's Issuer and ClientID are used.
Result<TokenResponse> RefreshAccessToken(const Context& ctx, const std::string& refreshToken, const Config& cfg);

// A token endpoint's refusal of a renewal: its status and body.
struct RefreshRefusal {
  int status = 0;
  std::string body;
  std::string Error() const { return "token refresh refused"; }
};
// True only for an answer that says the refresh token is no good (HTTP 400
// or 401, or the OAuth code invalid_grant); a transport failure, a time-out
// or a 5xx may pass and says nothing about the session.
bool IsDefiniteRefusal(const Error& err);
// The OAuth "error" member of a JSON body, or "".
std::string oauthErrorCode(std::string_view body);

// Internal steps, exposed for their tests.
Result<std::string> generateCodeVerifier();
Result<std::string> generateState();
std::string generateCodeChallenge(std::string_view verifier);
Result<oidcEndpoints> discoverEndpoints(const Context& ctx, std::string_view issuer);
std::string redirectForPort(std::string_view redirectURI, int port);
Result<TokenResponse> exchangeCode(const Context& ctx, const oidcEndpoints& ep, const std::string& code,
                                   const std::string& verifier, const Config& cfg);
Result<UserInfo> fetchUserInfo(const Context& ctx, const std::string& url, const std::string& accessToken);
Error ctxLoginError(const Context& ctx);
std::string oauthErrorMessage(std::string_view body);
std::string oauthErrorDetail(std::string_view body);
// The query string of key/value pairs, keys in ascending order.
std::string formEncode(std::vector<std::pair<std::string, std::string>> kv);
std::string queryEscape(std::string_view s);
// https for any host; http only for localhost, 127.0.0.1 and ::1.
Result<void> requireSecureBase(std::string_view base);

void to_json(nlohmann::ordered_json& j, const UserInfo& u);
void from_json(const nlohmann::ordered_json& j, UserInfo& u);

}  // namespace deck::auth
