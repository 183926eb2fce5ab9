// The engine's admin credentials in the sealed engine.json, the random values
// they are made of, and the generation id in instance.id.
#include <mutex>

#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "teamengine/internal.h"

namespace deck::teamengine {

using Json = teamapi::Json;

teamapi::Json credentialsJSON(const credentials& c) {
  Json j{{"rootId", c.RootID}, {"username", c.Username}, {"password", c.Password}, {"accessToken", c.AccessToken}};
  if (c.AccessExpiresAt != 0) j["accessExpiresAt"] = c.AccessExpiresAt;
  j["sessionSecret"] = c.SessionSecret;
  j["cryptoSecret"] = c.CryptoSecret;
  j["optionsApplied"] = c.OptionsApplied;
  return j;
}

Result<credentials> credentialsFromJSON(const teamapi::Json& j) {
  if (!j.is_object()) return Fail(Errorf("cannot unmarshal %s into credentials", std::string(j.type_name())));
  credentials c;
  auto text = [&](const char* key, std::string& out) -> Result<void> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return Fail(Errorf("cannot unmarshal %s into credentials.%s", std::string(it->type_name()), key));
    out = it->get<std::string>();
    return {};
  };
  auto number = [&](const char* key, int64_t& out) -> Result<void> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_number_integer()) {
      return Fail(Errorf("cannot unmarshal %s into credentials.%s", std::string(it->type_name()), key));
    }
    out = it->get<int64_t>();
    return {};
  };
  int64_t applied = 0;
  for (auto r : {number("rootId", c.RootID), text("username", c.Username), text("password", c.Password),
                 text("accessToken", c.AccessToken), number("accessExpiresAt", c.AccessExpiresAt),
                 text("sessionSecret", c.SessionSecret), text("cryptoSecret", c.CryptoSecret),
                 number("optionsApplied", applied)}) {
    if (!r) return Fail(r.error());
  }
  c.OptionsApplied = static_cast<int>(applied);
  return c;
}

const Error& errCredentialsMissing() {
  static const Error* err = new Error("engine credentials missing");
  return *err;
}

Result<credentials> credStore::load() const {
  auto raw = ReadFile(path_);
  if (!raw) {
    if (raw.error().Is(ErrNotExist())) return Fail(errCredentialsMissing());
    return Fail(raw.error());
  }
  const std::string base = std::string(path_.substr(path_.rfind('/') + 1));
  auto file = json::Unmarshal(*raw);
  if (!file) return Fail(Errorf("parse %s: %w", base, file.error()));
  std::string sealed;
  if (file->is_object() && file->contains("sealed") && (*file)["sealed"].is_string()) {
    sealed = (*file)["sealed"].get<std::string>();
  } else if (!file->is_object() || (file->contains("sealed") && !(*file)["sealed"].is_null())) {
    return Fail(Errorf("parse %s: %w", base, Error("the sealed field is not a text")));
  }
  auto opened = open_(sealed);
  if (!opened) return Fail(Errorf("unseal %s: %w", base, opened.error()));
  auto record = json::Unmarshal(*opened);
  if (!record) return Fail(Errorf("decode credentials: %w", record.error()));
  auto c = credentialsFromJSON(*record);
  if (!c) return Fail(Errorf("decode credentials: %w", c.error()));
  return c;
}

Result<void> credStore::save(const credentials& c) const {
  json::MarshalOptions compact;
  compact.indent = "";
  auto sealed = seal_(json::Marshal(credentialsJSON(c), compact));
  if (!sealed) return Fail(Errorf("seal credentials: %w", sealed.error()));
  return atomicfile::WriteFile(path_, json::Marshal(Json{{"version", 1}, {"sealed", *sealed}}), 0600);
}

Result<std::string> randomToken(size_t n) {
  auto b = RandomBytes(n);
  if (!b) return Fail(b.error());
  return RawURLEncoding.Encode(*b);
}

Result<std::string> randomHex(size_t n) {
  auto b = RandomBytes(n);
  if (!b) return Fail(b.error());
  return HexEncode(*b);
}

Result<std::string> randomSuffix(size_t n) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  auto b = RandomBytes(n);
  if (!b) return Fail(b.error());
  std::string out;
  for (unsigned char c : *b) out += kAlphabet[c % kAlphabet.size()];
  return out;
}

Result<credentials> newCredentials() {
  credentials c;
  c.Username = "captain";
  auto password = randomToken(24);
  if (!password) return Fail(password.error());
  auto session = randomHex(32);
  if (!session) return Fail(session.error());
  auto crypto = randomHex(32);
  if (!crypto) return Fail(crypto.error());
  c.Password = *password;
  c.SessionSecret = *session;
  c.CryptoSecret = *crypto;
  return c;
}

std::string sessionCookieHeader(const platform::http::Header& response) {
  std::vector<std::string> all;
  for (const auto& line : response.Values("Set-Cookie")) {
    const std::string_view pair = TrimSpace(std::string_view(line).substr(0, line.find(';')));
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = TrimSpace(pair.substr(0, eq));
    if (name.empty()) continue;
    std::string cookie = std::string(name) + "=" + std::string(TrimSpace(pair.substr(eq + 1)));
    if (name == "newapi_session") return cookie;
    all.push_back(std::move(cookie));
  }
  return Join(all, "; ");
}

namespace {

std::mutex& instanceMu() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

Result<std::string> writeNewID(const std::string& dataDir) {
  auto id = randomHex(16);
  if (!id) return Fail(id.error());
  if (auto r = MkdirAll(dataDir, 0755); !r) return Fail(r.error());
  if (auto r = atomicfile::WriteFile(JoinPath(dataDir, "instance.id"), *id + "\n", 0600); !r) return Fail(r.error());
  return id;
}

}  // namespace

Result<std::string> readInstanceID(const std::string& dataDir) {
  std::lock_guard lock(instanceMu());
  auto raw = ReadFile(JoinPath(dataDir, "instance.id"));
  if (!raw) {
    if (!raw.error().Is(ErrNotExist())) return Fail(raw.error());
    return writeNewID(dataDir);
  }
  const std::string_view id = TrimSpace(*raw);
  if (id.empty()) return writeNewID(dataDir);
  return std::string(id);
}

Result<void> writeInstanceID(const std::string& dataDir) {
  std::lock_guard lock(instanceMu());
  auto id = writeNewID(dataDir);
  if (!id) return Fail(id.error());
  return {};
}

}  // namespace deck::teamengine
