// The light readers behind the status line's source: the agent's env, the
// gateway and endpoint settings with their sealed secrets, the language.
#include <arpa/inet.h>
// The low-level AES, GCM and SHA-256 calls: OpenSSL's EVP layer builds its
// table of every algorithm on first use, a few milliseconds paid on every
// redraw for one decryption.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/aes.h>
#include <openssl/crypto.h>
#include <openssl/modes.h>
#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "statusline/statusline.h"

namespace deck::statusline {

namespace {

using json = nlohmann::ordered_json;

constexpr std::string_view kSealedPrefix = "sbx1:";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string Home() {
  std::string home = Env("HOME");
  if (!home.empty()) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return {};
}

// Sets missing when the path cannot be found, as opposed to a file that is there but cannot be
// opened. The resolver and ReadLanguage treat the two differently.
std::optional<std::string> ReadFile(const std::string& path, bool& missing) {
  missing = false;
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    missing = ::access(path.c_str(), F_OK) != 0;
    return std::nullopt;
  }
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// The JSON value of a file, comments allowed; discarded when it is not JSON.
json ParseFile(const std::string& path, bool& missing) {
  auto data = ReadFile(path, missing);
  if (!data) return json(json::value_t::discarded);
  return json::parse(*data, nullptr, false, /*ignore_comments=*/true);
}

struct URLParts {
  std::string scheme, host, port;
};

// scheme://[userinfo@]host[:port][/...]; nullopt for anything else.
std::optional<URLParts> SplitURL(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  URLParts p;
  p.scheme = std::string(url.substr(0, sep));
  for (char c : p.scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  // An IPv6 host holds colons itself, so the port is looked for only after the closing bracket:
  // "[::1]:80" gives host ::1 and port 80.
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    p.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      p.port = std::string(after.substr(1));
    }
  } else {
    auto colon = authority.rfind(':');
    p.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) p.port = std::string(authority.substr(colon + 1));
  }
  for (char c : p.port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return p;
}

// Strict decoder: the length must be a multiple of four, and whitespace or any other foreign
// character fails the whole input. ok tells a failure from an empty result.
std::string Base64Decode(std::string_view in, bool& ok) {
  ok = false;
  if (in.size() % 4 != 0) return {};
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + k];
      // Padding may stand only in the last two places of the last group. "QQ==" gives 16, 16 and
      // two zeros, so n is 0x410000 and, with pad at 2, the single byte 0x41 is kept.
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return {};
      v[k] = value(c);
      if (v[k] < 0) return {};
    }
    const uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  ok = true;
  return out;
}

// The sealed form's blob: "KDP", version 1, 8-byte key id, 12-byte nonce,
// ciphertext, 16-byte tag; the first 12 bytes are associated data.
constexpr size_t kAad = 12, kNonce = 12, kTag = 16;

// The caller must pass a 32-byte key and a blob of at least 40 bytes; a shorter blob would make
// the size of body wrap round. The nonce starts at byte 12, the ciphertext at 24, and the tag
// fills the last 16.
std::optional<std::string> Decrypt(const std::string& key, std::string_view blob) {
  const auto* u = reinterpret_cast<const unsigned char*>(blob.data());
  const size_t body = blob.size() - kAad - kNonce - kTag;
  std::string out(body, '\0');
  AES_KEY aes;
  bool ok = AES_set_encrypt_key(reinterpret_cast<const unsigned char*>(key.data()), 256, &aes) == 0;
  GCM128_CONTEXT* gcm = ok ? CRYPTO_gcm128_new(&aes, reinterpret_cast<block128_f>(AES_encrypt)) : nullptr;
  ok = gcm != nullptr;
  if (ok) {
    CRYPTO_gcm128_setiv(gcm, u + kAad, kNonce);
    // The associated data must go in before the ciphertext. finish compares the tag, so the
    // plaintext counts only when all three calls return 0.
    ok = CRYPTO_gcm128_aad(gcm, u, kAad) == 0 &&
         CRYPTO_gcm128_decrypt(gcm, u + kAad + kNonce, reinterpret_cast<unsigned char*>(out.data()), body) == 0 &&
         CRYPTO_gcm128_finish(gcm, u + blob.size() - kTag, kTag) == 0;
    CRYPTO_gcm128_release(gcm);
  }
  OPENSSL_cleanse(&aes, sizeof aes);
  if (!ok) {
    // Text whose tag did not match may already have been decrypted into out, so it is wiped before
    // it is dropped.
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

std::string KeyFilePath() {
  std::string base = Env("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored, as the result would depend on the working directory.
  if (base.empty() || base[0] != '/') {
    std::string home = Home();
    if (home.empty()) return {};
    base = home + "/.local/share";
  }
  return base + "/kavra-deck-keys/master.key";
}

// A secret as the running program reads it: plain values as they are, a
// sealed one opened or else dropped.
std::string Secret(const json& obj, std::string_view key, const Unsealer& unseal, bool any_case) {
  std::string value;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (!it.value().is_string()) continue;
    // An exact name wins and ends the search, even over a match in other letter case found
    // earlier. With any_case and no exact name, the first non-empty string whose name matches
    // regardless of case is used.
    if (it.key() == key) {
      value = it.value().get<std::string>();
      break;
    }
    if (any_case && value.empty() && EqualFold(it.key(), key)) value = it.value().get<std::string>();
  }
  if (!value.starts_with(kSealedPrefix)) return value;
  // A sealed value that cannot be opened becomes empty, so the sealed text is not handed on as
  // though it were the key.
  if (!unseal) return {};
  auto opened = unseal(value);
  return opened ? *opened : std::string();
}

std::string TrimmedString(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? Trim(it->get<std::string>()) : std::string();
}

}  // namespace

std::optional<std::string> OpenWithKeyFile(std::string_view sealed) {
  if (!sealed.starts_with(kSealedPrefix)) return std::nullopt;
  bool ok = false;
  std::string blob = Base64Decode(sealed.substr(kSealedPrefix.size()), ok);
  // The length is checked before the fixed offsets are read; the minimum of 40 bytes is also what
  // Decrypt relies on.
  if (!ok || blob.size() < kAad + kNonce + kTag || blob.compare(0, 3, "KDP") != 0 || blob[3] != 1) return std::nullopt;
  const std::string path = KeyFilePath();
  if (path.empty()) return std::nullopt;
  bool missing = false;
  auto key = ReadFile(path, missing);
  if (!key || key->size() != 32) return std::nullopt;
  // The NUL is added as a character of its own, because a literal with one inside would end there
  // when turned into a string.
  std::string tagged = std::string("kavra-deck key id") + '\0' + *key;
  const auto digest = Sha256Of(tagged);
  OPENSSL_cleanse(tagged.data(), tagged.size());
  std::optional<std::string> out;
  // Bytes 4 to 11 name the key: they must equal the first 8 bytes of the tagged hash. A blob
  // sealed under a different key stops here without a decryption.
  if (std::string_view(blob).substr(4, 8) == std::string_view(reinterpret_cast<const char*>(digest.data()), 8)) {
    out = Decrypt(*key, blob);
  }
  OPENSSL_cleanse(key->data(), key->size());
  return out;
}

bool isLoopbackURL(std::string_view url) {
  auto p = SplitURL(url);
  if (!p) return false;
  if (p->host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, p->host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, p->host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

int urlPort(std::string_view url) {
  auto p = SplitURL(url);
  if (!p) return 0;
  if (!p->port.empty()) {
    // Nine digits at most fit an int, so atoi cannot overflow. 0 means no usable port.
    if (p->port.size() > 9) return 0;
    return std::atoi(p->port.c_str());
  }
  return p->scheme == "https" ? 443 : 80;
}

bool IsOfficialAnthropicURL(std::string_view base) {
  const std::string trimmed = Trim(base);
  // A base that is not set counts as official, which makes the resolver return an empty source.
  if (trimmed.empty()) return true;
  auto p = SplitURL(trimmed);
  return p && EqualFold(p->host, "api.anthropic.com");
}

std::string LightSettingsPath() {
  if (std::string claude = Trim(Env("CLAUDE_CONFIG_DIR")); !claude.empty() && claude[0] == '/') {
    return claude + "/settings.json";
  }
  if (std::string quarn = Env("QUARN_CONFIG_DIR"); !quarn.empty()) return quarn + "/settings.json";
  std::string home = Home();
  return home.empty() ? std::string() : home + "/.quarn/settings.json";
}

std::string ReadLanguage(const std::string& data_dir) {
  bool missing = false;
  json j = ParseFile(data_dir + "/app-settings.json", missing);
  if (missing) return "zh";
  if (j.is_discarded() || !j.is_object()) return {};
  auto it = j.find("language");
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Follows the agent's base address. An official or unset base yields an empty source, and a remote
// one is the relay itself. A loopback base must be on the gateway's port, and the relay is then
// looked up behind it: first in gateway.json, then in configs/proxy.json. The result may lack a
// field, in which case its Fingerprint is empty.
Source resolveStatuslineSource(const SourcePlaces& places) {
  if (places.settingsPath.empty()) return {};
  bool missing = false;
  json settings = ParseFile(places.settingsPath, missing);
  std::string base, api_key, auth_token;
  if (!missing) {
    if (settings.is_discarded() || !(settings.is_object() || settings.is_null())) return {};
    if (settings.is_object()) {
      if (auto env = settings.find("env"); env != settings.end() && env->is_object()) {
        base = TrimmedString(*env, "ANTHROPIC_BASE_URL");
        api_key = TrimmedString(*env, "ANTHROPIC_API_KEY");
        auth_token = TrimmedString(*env, "ANTHROPIC_AUTH_TOKEN");
      }
    }
  }
  if (IsOfficialAnthropicURL(base)) return {};
  if (!isLoopbackURL(base)) return Source{base, auth_token.empty() ? api_key : auth_token};

  int port = 19090;
  std::string upstream, token;
  json gw = ParseFile(places.dataDir + "/gateway.json", missing);
  if (gw.is_object()) {
    auto p = gw.find("port");
    if (p != gw.end() && p->is_number_integer() && p->get<int64_t>() != 0) port = static_cast<int>(p->get<int64_t>());
    if (auto u = gw.find("upstreamUrl"); u != gw.end() && u->is_string()) upstream = u->get<std::string>();
    token = Secret(gw, "userToken", places.unseal, false);
  }
  // A loopback address on another port is some other local service, whose relay these files do not
  // describe.
  if (urlPort(base) != port) return {};
  // Both are needed: an upstream without a token, or the reverse, falls through to the proxy file.
  if (!upstream.empty() && !token.empty()) return Source{upstream, token};

  json proxy = ParseFile(places.dataDir + "/configs/proxy.json", missing);
  if (!proxy.is_object()) return {};
  Source s;
  // No unsealer is passed, so a sealed endpoint reads as empty.
  s.BaseURL = Secret(proxy, "apiEndpoint", nullptr, true);
  s.APIKey = Secret(proxy, "apiKey", places.unseal, true);
  if (s.APIKey.empty()) s.APIKey = Secret(proxy, "userToken", places.unseal, true);
  return s;
}

}  // namespace deck::statusline
