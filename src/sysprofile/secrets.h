// Whether a variable name or a value looks secret, the short mask that shows
// only the first characters and the length of a secret, and URLs with their
// credentials hidden. Everything the profile reports that could carry a
// credential goes through these.
#pragma once

#include <string>
#include <string_view>

namespace deck::sysprofile {

// The name says it holds a credential (KEY, TOKEN, PASS, AUTH, ...), unless
// it is one of the well-known names that only look like it (SSH_AUTH_SOCK).
bool isSecretName(std::string_view name);
// The value looks like a token or key: a known token prefix with enough
// after it, or a long random-looking text that is no path, list, URL or version.
bool looksSecretValue(std::string_view value);
// Empty, 0/1, yes/no, on/off, true/false.
bool isTrivialValue(std::string_view value);
// Shannon entropy in bits per code point.
double shannon(std::string_view s);
// How many of lower-case, upper-case, digits and anything else occur (0 to 4).
int charClasses(std::string_view s);
// "(empty)", "***(n)" below 12 characters, else the first three and the length.
std::string maskSecret(std::string_view value);
// A URL with its password (and a secret-looking user name or query value)
// hidden; a value that is no URL comes back whole, or masked when it looks secret.
std::string redactURL(std::string_view value);

}  // namespace deck::sysprofile
