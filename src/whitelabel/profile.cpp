#include "whitelabel/profile.h"

#include <unistd.h>

#include <array>
#include <climits>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"

namespace deck::whitelabel {

namespace {

using Json = nlohmann::json;

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are
// not one (overlong forms, surrogates and values above U+10FFFF included).
size_t validRuneLen(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  const size_t left = s.size() - i;
  const auto cont = [&](size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;
    if (c == 0xED && b(1) >= 0xA0) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;
    if (c == 0xF4 && b(1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const size_t n = validRuneLen(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in script contexts.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

// The members in file order; indent empty gives the compact form.
std::string serialise(const Profile& p, std::string_view hmac, std::string_view indent) {
  std::string out = "{";
  bool first = true;
  const auto key = [&](std::string_view name) {
    if (!first) out += ',';
    first = false;
    if (!indent.empty()) {
      out += '\n';
      out += indent;
    }
    appendQuoted(out, name);
    out += ':';
    if (!indent.empty()) out += ' ';
  };
  const auto str = [&](std::string_view name, std::string_view value, bool omit_empty) {
    if (omit_empty && value.empty()) return;
    key(name);
    appendQuoted(out, value);
  };
  key("version");
  out += std::to_string(p.version);
  str("brand_name", p.brand_name, false);
  str("hub_url", p.hub_url, false);
  str("tenant_slug", p.tenant_slug, true);
  str("primary_color", p.primary_color, true);
  str("logo_base64", p.logo_base64, true);
  str("support_contact", p.support_contact, true);
  str("pack_pub_key", p.pack_pub_key, true);
  str("created_at", FormatRFC3339Nano(p.created_at), false);
  str("hmac", hmac, false);
  if (!indent.empty()) out += '\n';
  out += '}';
  return out;
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

Result<std::string> optString(const Json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(Errorf("json: cannot unmarshal %s into field %s of type string", it->type_name(), name));
  return it->get<std::string>();
}

}  // namespace

bool looksLikeCSSColor(std::string_view value) {
  const std::string v = ToLowerASCII(TrimSpace(value));
  if (v.empty()) return false;
  if (v[0] == '#') {
    const std::string_view digits = std::string_view(v).substr(1);
    if (digits.size() != 3 && digits.size() != 6 && digits.size() != 8) return false;
    for (char c : digits) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
  }
  for (std::string_view fn : {"rgb(", "rgba(", "hsl("}) {
    if (v.starts_with(fn)) return v.back() == ')';
  }
  static constexpr std::array<std::string_view, 13> kNames = {"black", "white",  "red",    "green",   "blue",
                                                               "purple", "orange", "yellow", "teal",    "pink",
                                                               "indigo", "emerald", "amber"};
  for (std::string_view n : kNames) {
    if (v == n) return true;
  }
  return false;
}

Result<void> Profile::Validate() const {
  if (TrimSpace(brand_name).empty()) return Fail(Error("brand_name is required"));
  const std::string_view hub = TrimSpace(hub_url);
  if (hub.empty()) return Fail(Error("hub_url is required"));
  if (!hub.starts_with("http://") && !hub.starts_with("https://")) {
    return Fail(Error("hub_url must start with http:// or https://"));
  }
  if (!primary_color.empty() && !looksLikeCSSColor(primary_color)) {
    return Fail(Errorf("primary_color %q does not look like a CSS color", primary_color));
  }
  if (!pack_pub_key.empty()) {
    bool ok = pack_pub_key.size() == 64;
    for (char c : pack_pub_key) ok = ok && isHexDigit(c);
    if (!ok) return Fail(Error("pack_pub_key 必须是 64 位十六进制(32 字节 ed25519 公钥)"));
  }
  return {};
}

Result<std::string> canonicalBytes(const Profile& p) { return serialise(p, "", ""); }

std::string MarshalIndent(const Profile& p) { return serialise(p, p.hmac, "  "); }

Result<std::string> Profile::Sign(std::string_view key) const {
  auto bytes = canonicalBytes(*this);
  if (!bytes) return Fail(bytes.error());
  return DigestHex(HmacSha256(key, *bytes));
}

Result<void> Profile::Verify(std::string_view key) const {
  if (hmac.empty()) return Fail(Error("missing hmac"));
  auto want = Sign(key);
  if (!want) return Fail(want.error());
  // Every byte is compared whatever the first difference, and a length
  // mismatch still walks the whole expected text.
  unsigned diff = hmac.size() == want->size() ? 0 : 1;
  for (size_t i = 0; i < want->size(); ++i) {
    const unsigned char got = i < hmac.size() ? static_cast<unsigned char>(hmac[i]) : 0;
    diff |= got ^ static_cast<unsigned char>((*want)[i]);
  }
  if (diff != 0) return Fail(Error("hmac mismatch"));
  return {};
}

Result<Profile> ParseProfile(std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return Fail(Error("invalid JSON"));
  if (!j.is_object()) return Fail(Errorf("json: cannot unmarshal %s into a profile", j.type_name()));
  Profile p;
  if (auto it = j.find("version"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return Fail(Error("json: version must be an integer"));
    p.version = it->get<int64_t>();
  }
  struct {
    const char* name;
    std::string* field;
  } strings[] = {{"brand_name", &p.brand_name},       {"hub_url", &p.hub_url},
                 {"tenant_slug", &p.tenant_slug},     {"primary_color", &p.primary_color},
                 {"logo_base64", &p.logo_base64},     {"support_contact", &p.support_contact},
                 {"pack_pub_key", &p.pack_pub_key},   {"hmac", &p.hmac}};
  for (const auto& s : strings) {
    auto v = optString(j, s.name);
    if (!v) return Fail(v.error());
    *s.field = std::move(*v);
  }
  auto created = optString(j, "created_at");
  if (!created) return Fail(created.error());
  if (!created->empty()) {
    auto t = ParseRFC3339(*created);
    if (!t) return Fail(t.error());
    p.created_at = *t;
  }
  return p;
}

std::string FindSidecarPath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return JoinPath(ParentDir(std::string_view(buf, static_cast<size_t>(n))), kSidecarFileName);
}

const Error& ErrSidecarNotPresent() {
  static const Error& e = *new Error("whitelabel: sidecar not present");
  return e;
}

Result<Profile> Loader::Load(std::string_view path) const {
  if (key_.empty()) return Fail(Error("loader: hmac key not configured"));
  auto text = ReadFile(path);
  if (!text) {
    if (text.error().Is(ErrNotExist())) return Fail(ErrSidecarNotPresent());
    return Fail(Errorf("read sidecar: %w", text.error()));
  }
  auto p = ParseProfile(*text);
  if (!p) return Fail(Errorf("parse sidecar: %w", p.error()));
  if (p->version == 0) return Fail(Error("sidecar: missing version"));
  if (p->version > kProfileVersion) {
    return Fail(Errorf("sidecar: version %d unsupported (this build understands up to %d)", p->version,
                       kProfileVersion));
  }
  if (auto v = p->Verify(key_); !v) return Fail(v.error());
  if (auto v = p->Validate(); !v) return Fail(Errorf("sidecar payload invalid: %w", v.error()));
  return p;
}

}  // namespace deck::whitelabel
