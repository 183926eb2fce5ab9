// Making a local client's inbound the upstream proxy: the loopback-only
// check of the address, the masking of credentials before an upstream
// setting enters the audit journal, and the reading of a journalled setting
// back for the undo.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "netproxy/netproxy.h"

namespace deck::app {

// The user name that stands for credentials kept out of the journal.
inline constexpr std::string_view kCredMarker = "cred-redacted";

// "localhost" in any letter case, or a loopback IP literal (brackets allowed).
bool isLoopbackHost(std::string_view host);
// The normalised "scheme://host:port" of a loopback proxy address, or why it is refused.
Result<std::string> validateLoopbackProxyURL(std::string_view raw);
// The setting with any user information of its URL replaced by the marker.
netproxy::Settings stripUpstreamCreds(const netproxy::Settings& s);
// The URL's user name is the marker: the journal dropped its credentials.
bool hadCreds(std::string_view url);
// A journalled upstream setting (the in-memory JSON or the one read back from
// a day file); a null value is refused.
Result<netproxy::Settings> decodeUpstream(const nlohmann::ordered_json& value);

}  // namespace deck::app
