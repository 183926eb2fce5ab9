// Sign-in issuer addresses: the built-in identity platform and the mapping of
// the maker's retired sign-in host onto it, applied wherever an issuer
// override is read or stored.
#pragma once

#include <string>
#include <string_view>

namespace deck::auth {

// The built-in identity platform endpoint (also the account platform's default
// base address). KAVRA_AUTH_ISSUER, when not blank, replaces it so tests and
// private deployments never reach the maker's service.
std::string DefaultIssuer();

// The account platform's API base: KAVRA_API_URL when not blank, else
// DefaultIssuer().
std::string PlatformAPI();

// The host of the maker's former sign-in service.
std::string_view RetiredIssuerHost();

// "" for a blank value; DefaultIssuer() when the address (trimmed of white
// space and trailing "/") names the retired host, with or without scheme or
// port, in any case; otherwise the input exactly as given.
std::string NormalizeIssuer(std::string_view issuer);

}  // namespace deck::auth
