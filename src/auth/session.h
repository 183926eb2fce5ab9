// The sign-in session: the one place that knows whether a platform user is
// signed in on this machine. It holds the tokens, the hosted-gateway token
// and cached copies of the profile and platform account, sealed for the
// current user in auth.enc. A file it cannot read is kept and flagged so the
// page can ask the user to sign in again.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "auth/oidc.h"
#include "auth/platform.h"
#include "base/error.h"
#include "base/time.h"

namespace deck::auth {

inline constexpr std::string_view kSessionFile = "auth.enc";

const Error& ErrSessionUnreadable();
const Error& ErrSessionChanged();

struct AuthState {
  bool IsLoggedIn = false;
  std::optional<UserInfo> User;
  std::optional<PlatformAccount> Platform;
  std::string ExpiresAt;  // RFC 3339, whole seconds
  bool HasGatewayToken = false;
  bool Unreadable = false;
};
void to_json(nlohmann::ordered_json& j, const AuthState& s);

struct storedTokens {
  std::string AccessToken, RefreshToken, IDToken;
  Time ExpiresAt;
  std::string GatewayToken;
  int64_t GatewayUserID = 0;
  std::optional<UserInfo> CachedUser;
  std::optional<PlatformAccount> CachedPlatform;
};
// Compact, keys in the record's order.
std::string marshalTokens(const storedTokens& t);
Result<storedTokens> unmarshalTokens(std::string_view text);

Result<UserInfo> decodeIDToken(std::string_view token);
// SHA-256 of a fixed prefix, the host name, ":" and the account name: the
// key files of the older unsealed format were written with.
std::string deriveEncryptionKey();
Result<std::string> decryptAESGCM(std::string_view key, std::string_view data);

class Session {
 public:
  // In <per-user configuration folder>/kavra-deck (made 0700). A file that
  // cannot be read never fails the opening.
  static Result<std::unique_ptr<Session>> NewSession();
  // The same in a given folder (tests).
  static Result<std::unique_ptr<Session>> NewSessionIn(const std::string& dir);

  bool IsUnreadable() const;
  Result<void> StoreTokens(const TokenResponse& resp);
  AuthState GetAuthState() const;
  Result<void> SetPlatformAccount(const PlatformAccount& a);
  std::string GetAccessToken() const;
  std::string GetRefreshToken() const;
  bool IsExpired(std::chrono::nanoseconds margin) const;
  std::string GetGatewayToken() const;
  int64_t GetGatewayUserID() const;
  bool HasGatewayToken() const;
  Result<void> SetGatewayToken(const std::string& token, int64_t userID);
  // Stores only while `subject` is the signed-in user's; ErrSessionChanged otherwise.
  Result<void> SetGatewayTokenFor(const std::string& subject, const std::string& token, int64_t userID);
  // Drops the gateway token and id, the cached user and account: the record
  // of a sign-in that may belong to someone else; the next StoreTokens saves.
  void ForgetPreviousUser();
  // Signs out and deletes auth.enc; when the file cannot be deleted it is
  // overwritten with a sealed empty record (that failure is returned).
  Result<void> Clear();
  const std::string& FilePath() const { return filePath_; }

 private:
  Session() = default;
  Result<void> load();
  Result<void> save();  // with mu_ held exclusively
  Result<std::string> decryptStored(std::string_view data) const;

  mutable std::shared_mutex mu_;
  std::optional<storedTokens> tokens_;
  std::optional<UserInfo> user_;
  std::optional<PlatformAccount> platform_;
  std::string filePath_;
  std::string encryptionKey_;
  bool unreadable_ = false;
};

}  // namespace deck::auth
