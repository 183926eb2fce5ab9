// Taking secrets out of files before they leave the machine: every value
// under a sensitive key becomes "__REDACTED__", in JSON documents, in TOML
// and dotenv lines, and in the snapshot records that carry a file's text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace deck::configsync {

inline constexpr std::string_view kRedactedMarker = "__REDACTED__";

bool shouldRedactKey(std::string_view key);

// Walks a parsed document in place.
void redactValue(nlohmann::json& v);
// Re-serialised with sorted keys and two-space indentation; nullopt when the
// text is not JSON.
std::optional<std::string> redactJSON(std::string_view text);
std::string redactTOMLLines(std::string_view text);
std::string redactInlineAssign(std::string_view line);
std::string redactSnapshot(std::string_view text);

// The key of a TOML or dotenv assignment, white space and quotes removed.
std::string unquoteKey(std::string_view key);

}  // namespace deck::configsync
