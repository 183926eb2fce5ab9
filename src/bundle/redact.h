// Secrets and identities taken out of free text before it leaves the machine:
// desktop notices, the hook events the bridge forwards. Credentials in URLs,
// secret query values, bearer tokens, known token shapes, long mixed tokens,
// e-mail addresses, home-folder prefixes, and the host and user names the
// caller names. Pure; the fixed patterns are compiled on first use, so the
// light executable builds nothing before main.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace deck::bundle {

struct Redacted {
  std::string text;
  std::vector<std::string> reasons;  // each once, ascending byte order
};

// Empty text comes back unchanged with no reasons. Host and user names of
// fewer than three characters, and generic names such as "admin", are never
// replaced.
Redacted RedactText(std::string_view text, const std::vector<std::string>& hostnames = {},
                    const std::vector<std::string>& usernames = {});

}  // namespace deck::bundle
