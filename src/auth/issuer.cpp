#include "auth/issuer.h"

#include "base/files.h"
#include "base/strings.h"

#ifndef DECK_AUTH_DEFAULT_ISSUER
#define DECK_AUTH_DEFAULT_ISSUER "https://id.kavra.app"
#endif
#ifndef DECK_AUTH_RETIRED_HOST
#define DECK_AUTH_RETIRED_HOST "login.kavra.app"
#endif

namespace deck::auth {

namespace {

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

// The host (no port, no user info) of an absolute or scheme-relative URL;
// empty when the text has no authority part.
std::string_view URLHost(std::string_view s) {
  std::string_view rest;
  if (HasPrefix(s, "//")) {
    rest = s.substr(2);
  } else {
    size_t colon = s.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    for (size_t i = 0; i < colon; ++i) {
      if (!IsSchemeChar(s[i], i == 0)) return {};
    }
    if (s.substr(colon + 1, 2) != "//") return {};
    rest = s.substr(colon + 3);
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (HasPrefix(authority, "[")) {
    size_t close = authority.find(']');
    return close == std::string_view::npos ? std::string_view() : authority.substr(1, close - 1);
  }
  return authority.substr(0, authority.find(':'));
}

}  // namespace

std::string DefaultIssuer() {
  if (auto v = Getenv("KAVRA_AUTH_ISSUER"); v && !TrimSpace(*v).empty()) return std::string(TrimSpace(*v));
  return DECK_AUTH_DEFAULT_ISSUER;
}

std::string PlatformAPI() {
  if (auto v = Getenv("KAVRA_API_URL"); v && !TrimSpace(*v).empty()) return std::string(TrimSpace(*v));
  return DefaultIssuer();
}

std::string_view RetiredIssuerHost() { return DECK_AUTH_RETIRED_HOST; }

std::string NormalizeIssuer(std::string_view issuer) {
  std::string_view trimmed = TrimRight(TrimSpace(issuer), "/");
  if (trimmed.empty()) return "";
  std::string_view host = URLHost(trimmed);
  if (host.empty()) host = trimmed;
  if (EqualFold(host, RetiredIssuerHost())) return DefaultIssuer();
  return std::string(issuer);
}

}  // namespace deck::auth
