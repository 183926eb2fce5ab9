#include "auth/session.h"

#include <openssl/evp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "applog/applog.h"
#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "datadir/datadir.h"
#include "secretbox/secretbox.h"

namespace deck::auth {

using Json = nlohmann::ordered_json;

namespace {

// Names product and purpose; only read back files of earlier versions.
constexpr std::string_view kLegacyKeyPrefix = "kavra-deck-authkey";
static_assert(kLegacyKeyPrefix.size() == 18);

std::string hostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string accountName() {
  struct passwd pw{};
  struct passwd* found = nullptr;
  std::string buf(4096, '\0');
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return "";
  return found->pw_name ? found->pw_name : "";
}

Json userJSON(const UserInfo& u) { return Json(u); }

}  // namespace

const Error& ErrSessionUnreadable() {
  static const Error& e = *new Error("auth: stored session is unreadable (key mismatch or corrupt) — please re-login");
  return e;
}
const Error& ErrSessionChanged() {
  static const Error& e = *new Error("auth: session changed while provisioning");
  return e;
}

void to_json(Json& j, const AuthState& s) {
  j = Json{{"is_logged_in", s.IsLoggedIn}};
  if (s.User) j["user"] = userJSON(*s.User);
  if (s.Platform) j["platform"] = Json(*s.Platform);
  if (!s.ExpiresAt.empty()) j["expires_at"] = s.ExpiresAt;
  j["has_gateway_token"] = s.HasGatewayToken;
  j["unreadable"] = s.Unreadable;
}

std::string marshalTokens(const storedTokens& t) {
  Json j{{"access_token", t.AccessToken},
         {"refresh_token", t.RefreshToken},
         {"id_token", t.IDToken},
         {"expires_at", FormatRFC3339Nano(t.ExpiresAt)}};
  if (!t.GatewayToken.empty()) j["gateway_token"] = t.GatewayToken;
  if (t.GatewayUserID != 0) j["gateway_user_id"] = t.GatewayUserID;
  if (t.CachedUser) j["cached_user"] = userJSON(*t.CachedUser);
  if (t.CachedPlatform) j["cached_platform"] = Json(*t.CachedPlatform);
  return json::Marshal(j, json::MarshalOptions{.indent = ""});
}

Result<storedTokens> unmarshalTokens(std::string_view text) {
  auto j = json::Unmarshal(text);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail(Error("json: want object"));
  storedTokens t;
  auto str = [&](const char* key, std::string& out) -> Result<void> {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) return {};
    if (!it->is_string()) return Fail(Errorf("json: field %s: want string", key));
    out = it->get<std::string>();
    return {};
  };
  for (auto [key, field] : {std::pair{"access_token", &t.AccessToken}, std::pair{"refresh_token", &t.RefreshToken},
                            std::pair{"id_token", &t.IDToken}, std::pair{"gateway_token", &t.GatewayToken}}) {
    if (auto r = str(key, *field); !r) return Fail(r.error());
  }
  std::string expires;
  if (auto r = str("expires_at", expires); !r) return Fail(r.error());
  if (!expires.empty()) {
    auto at = ParseRFC3339(expires);
    if (!at) return Fail(at.error());
    t.ExpiresAt = *at;
  }
  if (auto it = j->find("gateway_user_id"); it != j->end() && !it->is_null()) {
    if (!it->is_number_integer()) return Fail(Error("json: field gateway_user_id: want integer"));
    t.GatewayUserID = it->get<int64_t>();
  }
  if (auto it = j->find("cached_user"); it != j->end() && it->is_object()) t.CachedUser = it->get<UserInfo>();
  if (auto it = j->find("cached_platform"); it != j->end() && it->is_object()) {
    t.CachedPlatform = it->get<PlatformAccount>();
  }
  return t;
}

Result<UserInfo> decodeIDToken(std::string_view token) {
  auto parts = Split(token, ".");
  if (parts.size() != 3) return Fail(Error("invalid JWT format"));
  auto payload = RawURLEncoding.Decode(parts[1]);
  if (!payload) return Fail(Errorf("decode JWT payload: %w", payload.error()));
  auto j = json::Unmarshal(*payload);
  if (!j || !j->is_object()) {
    return Fail(Errorf("unmarshal JWT claims: %w", j ? Error("json: want object") : j.error()));
  }
  return j->get<UserInfo>();
}

std::string deriveEncryptionKey() {
  Sha256Digest d = Sha256(std::string(kLegacyKeyPrefix) + hostName() + ":" + accountName());
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

Result<std::string> decryptAESGCM(std::string_view key, std::string_view data) {
  constexpr size_t kNonce = 12, kTag = 16;
  if (data.size() < kNonce) return Fail(Error("ciphertext too short"));
  if (data.size() < kNonce + kTag || key.size() != 32) return Fail(Error("cipher: message authentication failed"));
  auto U = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  std::string_view nonce = data.substr(0, kNonce);
  std::string_view body = data.substr(kNonce, data.size() - kNonce - kTag);
  std::string tag(data.substr(data.size() - kTag));
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(body.size(), '\0');
  int n = 0, tail = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, U(key), U(nonce)) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, U(body),
                              static_cast<int>(body.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) == 1;
  if (!ok) return Fail(Error("cipher: message authentication failed"));
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

Result<std::unique_ptr<Session>> Session::NewSession() {
  std::string dir = datadir::AppDataBaseDir();
  if (dir.empty()) return Fail(Error("get config dir: no per-user configuration folder"));
  return NewSessionIn(dir);
}

Result<std::unique_ptr<Session>> Session::NewSessionIn(const std::string& dir) {
  if (auto r = MkdirAll(dir, 0700); !r) return Fail(Errorf("create auth dir: %w", r.error()));
  std::unique_ptr<Session> s(new Session());
  s->encryptionKey_ = deriveEncryptionKey();
  s->filePath_ = JoinPath(dir, kSessionFile);
  if (auto r = s->load(); !r) {
    if (r.error().Is(ErrSessionUnreadable())) {
      s->unreadable_ = true;
      applog::Printf(
          "[auth] stored session unreadable (key mismatch or corrupt); file preserved at %s — re-login required",
          s->filePath_);
    } else if (Exists(s->filePath_)) {
      applog::Printf("[auth] load session failed: %v", r.error());
    }
    s->tokens_.reset();
    s->user_.reset();
    s->platform_.reset();
  }
  return s;
}

Result<std::string> Session::decryptStored(std::string_view data) const {
  auto opened = secretbox::Open(data);
  if (opened) return opened;
  if (opened.error().Is(secretbox::ErrNotSealed())) return decryptAESGCM(encryptionKey_, data);
  return opened;
}

Result<void> Session::load() {
  if (!Exists(filePath_)) return Fail(Errorf("open %s: no such file or directory", filePath_));
  auto data = ReadFile(filePath_);
  if (!data) return Fail(data.error());
  auto clear = decryptStored(*data);
  if (!clear) return Fail(Error(Sprintf("%s: %s", ErrSessionUnreadable().message(), clear.error().message()),
                                std::vector<Error>{ErrSessionUnreadable(), clear.error()}));
  auto t = unmarshalTokens(*clear);
  if (!t) {
    return Fail(Error(Sprintf("%s: unmarshal tokens: %s", ErrSessionUnreadable().message(), t.error().message()),
                      ErrSessionUnreadable()));
  }
  tokens_ = std::move(*t);
  if (tokens_->CachedUser) {
    user_ = tokens_->CachedUser;
  } else if (!tokens_->IDToken.empty()) {
    if (auto u = decodeIDToken(tokens_->IDToken)) user_ = *u;
  }
  if (tokens_->CachedPlatform) platform_ = tokens_->CachedPlatform;
  return {};
}

Result<void> Session::save() {
  std::string clear = tokens_ ? marshalTokens(*tokens_) : std::string("{}");
  auto sealed = secretbox::Seal(clear);
  if (!sealed) return Fail(Errorf("seal tokens: %w", sealed.error()));
  if (auto r = atomicfile::WriteFile(filePath_, *sealed, 0600); !r) return Fail(Errorf("write tokens: %w", r.error()));
  unreadable_ = false;
  return {};
}

bool Session::IsUnreadable() const {
  std::shared_lock lock(mu_);
  return unreadable_;
}

Result<void> Session::StoreTokens(const TokenResponse& resp) {
  std::unique_lock lock(mu_);
  storedTokens t;
  t.AccessToken = resp.AccessToken;
  t.IDToken = resp.IDToken;
  t.RefreshToken = !resp.RefreshToken.empty() ? resp.RefreshToken : (tokens_ ? tokens_->RefreshToken : "");
  t.ExpiresAt = Now().Add(std::chrono::seconds(resp.ExpiresIn.value_or(0)));
  if (tokens_) {
    t.GatewayToken = tokens_->GatewayToken;
    t.GatewayUserID = tokens_->GatewayUserID;
    t.CachedUser = tokens_->CachedUser;
  }
  if (resp.User) {
    user_ = *resp.User;
    t.CachedUser = *resp.User;
  } else if (!resp.IDToken.empty()) {
    if (auto u = decodeIDToken(resp.IDToken)) {
      user_ = *u;
      t.CachedUser = *u;
    }
  }
  t.CachedPlatform = platform_;
  tokens_ = std::move(t);
  return save();
}

AuthState Session::GetAuthState() const {
  std::shared_lock lock(mu_);
  AuthState s;
  if (tokens_ && !tokens_->AccessToken.empty()) {
    s.IsLoggedIn = true;
    s.User = user_;
    s.Platform = platform_;
    s.ExpiresAt = FormatRFC3339(Time::FromUnix(tokens_->ExpiresAt.Unix()).Local());
    s.HasGatewayToken = !tokens_->GatewayToken.empty();
    return s;
  }
  s.Unreadable = unreadable_;
  return s;
}

Result<void> Session::SetPlatformAccount(const PlatformAccount& a) {
  std::unique_lock lock(mu_);
  platform_ = a;
  if (!tokens_) return {};
  tokens_->CachedPlatform = a;
  return save();
}

std::string Session::GetAccessToken() const {
  std::shared_lock lock(mu_);
  return tokens_ ? tokens_->AccessToken : "";
}

std::string Session::GetRefreshToken() const {
  std::shared_lock lock(mu_);
  return tokens_ ? tokens_->RefreshToken : "";
}

bool Session::IsExpired(std::chrono::nanoseconds margin) const {
  std::shared_lock lock(mu_);
  if (!tokens_) return true;
  return Now().Add(margin).After(tokens_->ExpiresAt);
}

std::string Session::GetGatewayToken() const {
  std::shared_lock lock(mu_);
  return tokens_ ? tokens_->GatewayToken : "";
}

int64_t Session::GetGatewayUserID() const {
  std::shared_lock lock(mu_);
  return tokens_ ? tokens_->GatewayUserID : 0;
}

bool Session::HasGatewayToken() const {
  std::shared_lock lock(mu_);
  return tokens_ && !tokens_->GatewayToken.empty();
}

Result<void> Session::SetGatewayToken(const std::string& token, int64_t userID) {
  std::unique_lock lock(mu_);
  if (!tokens_) return Fail(Error("no active session"));
  tokens_->GatewayToken = token;
  tokens_->GatewayUserID = userID;
  return save();
}

Result<void> Session::SetGatewayTokenFor(const std::string& subject, const std::string& token, int64_t userID) {
  std::unique_lock lock(mu_);
  if (!tokens_ || tokens_->AccessToken.empty() || !user_ || subject.empty() || user_->Sub != subject) {
    return Fail(ErrSessionChanged());
  }
  tokens_->GatewayToken = token;
  tokens_->GatewayUserID = userID;
  return save();
}

void Session::ForgetPreviousUser() {
  std::unique_lock lock(mu_);
  user_.reset();
  platform_.reset();
  if (!tokens_) return;
  tokens_->GatewayToken.clear();
  tokens_->GatewayUserID = 0;
  tokens_->CachedUser.reset();
  tokens_->CachedPlatform.reset();
}

Result<void> Session::Clear() {
  std::unique_lock lock(mu_);
  tokens_.reset();
  user_.reset();
  platform_.reset();
  unreadable_ = false;
  std::error_code ec;
  std::filesystem::remove(filePath_, ec);
  if (!ec || !Exists(filePath_)) return {};
  // The tokens must not outlive the sign-out even where the file cannot go.
  auto sealed = secretbox::Seal("{}");
  if (!sealed) return Fail(Errorf("clear session: %w", sealed.error()));
  if (auto r = atomicfile::WriteFile(filePath_, *sealed, 0600); !r) {
    return Fail(Errorf("clear session: cannot remove or overwrite %s: %w", filePath_, r.error()));
  }
  return {};
}

}  // namespace deck::auth
