// Text checks for the string arguments an AI client puts into an MCP tool
// call: links, file names, feed names and identifiers. Each check gives
// either nothing (accepted) or one short English phrase that completes a
// sentence after the argument name ("url " + "has no host"). All are pure.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace deck::dlengine::bridge {

// Controls, the categories Cf, Co and Cs, and the blank look-alikes (no-break
// space, Hangul fillers, line and paragraph separators, variation selectors).
bool invisibleRune(char32_t r);

// The phrase of a refused text, nothing when it passes.
using CheckError = std::optional<std::string>;

CheckError checkPlainText(std::string_view text, int maxChars);

// The lower-cased scheme of an accepted link, or the refusal phrase.
struct URLCheck {
  std::string scheme;  // set when accepted
  std::string error;   // set when refused
  bool ok() const { return error.empty(); }
};
URLCheck checkURL(std::string_view text, std::initializer_list<std::string_view> schemes);
URLCheck checkDownloadURL(std::string_view text);  // http, https, ftp, magnet
URLCheck checkFeedURL(std::string_view text);      // http, https

// Why a host (no brackets, no port) may not be reached; "" when it may.
std::string blockedHost(std::string_view host);
// 16 bytes for IPv6, 4 for IPv4 (dotted decimal, then the numeric forms of
// parseLegacyIPv4); nothing when the host is no address.
std::optional<std::vector<uint8_t>> parseAnyIP(std::string_view host);
// One to four parts, each decimal, octal (leading 0) or hexadecimal (0x),
// the last part filling the remaining low-order bytes.
std::optional<std::array<uint8_t, 4>> parseLegacyIPv4(std::string_view host);
// The text between the first "://" and the next "/", "?" or "#".
std::string_view rawAuthority(std::string_view url);

CheckError checkFileName(std::string_view text);
CheckError checkID(std::string_view text);

// At most n code points with "..." after a cut; invisible characters as "?".
std::string clip(std::string_view text, size_t n);

}  // namespace deck::dlengine::bridge
