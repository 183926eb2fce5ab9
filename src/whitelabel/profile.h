// The white-label profile: the signed sidecar whitelabel.json that sits
// beside a branded copy of the program and binds it to a reseller's hub,
// tenant and brand. The digest is taken over a canonical form of the values,
// never over the file's bytes, so a sidecar re-indented by hand still
// verifies while any change of a value does not.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace deck::whitelabel {

inline constexpr std::string_view kSidecarFileName = "whitelabel.json";
inline constexpr int64_t kProfileVersion = 1;

struct Profile {
  int64_t version = 0;
  std::string brand_name;
  std::string hub_url;
  std::string tenant_slug;
  std::string primary_color;
  std::string logo_base64;
  std::string support_contact;
  std::string pack_pub_key;
  Time created_at;  // the zero time when unset
  std::string hmac;

  // The payload rules: brand and hub required, the hub an http(s) URL, the
  // colour a CSS colour, the pack key 64 hex digits.
  Result<void> Validate() const;
  // Lower-case hex HMAC-SHA256 of the canonical bytes.
  Result<std::string> Sign(std::string_view key) const;
  // "missing hmac" or "hmac mismatch"; compared in constant time.
  Result<void> Verify(std::string_view key) const;
};

// Whether a value (trimmed, any case) is one of the colour forms the brand
// colour accepts.
bool looksLikeCSSColor(std::string_view value);

// Compact JSON of the profile with hmac emptied: members in declaration
// order, optional ones left out when empty, HTML-safe escaping, invalid
// UTF-8 as \ufffd.
Result<std::string> canonicalBytes(const Profile& p);

// The profile as the sidecar file holds it: two-space indentation, a space
// after each colon, no final line end.
std::string MarshalIndent(const Profile& p);

// Decodes a sidecar's JSON; unknown members are ignored.
Result<Profile> ParseProfile(std::string_view text);

// The folder of the running executable joined with whitelabel.json; empty
// when the executable's path cannot be found.
std::string FindSidecarPath();

// Reached with Is() when the sidecar file does not exist.
const Error& ErrSidecarNotPresent();

class Loader {
 public:
  explicit Loader(std::string key) : key_(std::move(key)) {}
  // The verified and valid profile at path.
  Result<Profile> Load(std::string_view path) const;

 private:
  std::string key_;
};

}  // namespace deck::whitelabel
