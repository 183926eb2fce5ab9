// Secrets and identities taken out of free text before it leaves the machine:
// desktop notices, the hook events the bridge forwards. Credentials in URLs,
// secret query values, bearer tokens, known token shapes, long mixed tokens,
// e-mail addresses, home-folder prefixes, and the host and user names the
// caller names. Pure; the fixed patterns are compiled on first use, so the
// light executable builds nothing before main.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace deck::bundle {

// The identity terms of this machine and user that redaction masks.
struct Identity {
  std::vector<std::string> Hostnames;
  std::vector<std::string> Usernames;
};

struct Redacted {
  std::string text;
  std::vector<std::string> reasons;  // each once, ascending byte order
};

// Empty text comes back unchanged with no reasons. Host and user names of
// fewer than three characters, and generic names such as "admin", are never
// replaced.
Redacted RedactText(std::string_view text, const std::vector<std::string>& hostnames = {},
                    const std::vector<std::string>& usernames = {});
inline Redacted RedactText(std::string_view text, const Identity& id) {
  return RedactText(text, id.Hostnames, id.Usernames);
}

// Configuration-like text (JSON, TOML, YAML, dotenv): the values of keys that
// look secret are masked first, then the text is redacted as above; one set of
// reasons for both.
Redacted RedactStructuredText(std::string_view text, const Identity& id = {});

// Whether a key (JSON, TOML or YAML key, environment variable) looks like it
// holds a secret: max_tokens and oauth_token do, author and keyboard do not.
bool IsSecretKey(std::string_view key);

// Whether a value is worth hiding: not empty, not already "<redacted>", not a
// literal (null, true, false), a plain number or an environment reference.
bool shouldRedactValue(std::string_view value);

// The two passes over a caller's reason set, for redaction that reports
// several fields (the bundle pass) with one set per field.
void RedactTextInto(std::string& text, const Identity& id, std::set<std::string>& reasons);
void RedactStructuredInto(std::string& text, const Identity& id, std::set<std::string>& reasons);

}  // namespace deck::bundle
