#include "dlengine/bridge/mcp_checks.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "base/fmt.h"
#include "base/strings.h"
#include "base/url.h"

namespace deck::dlengine::bridge {

namespace {

struct RuneRange {
  char32_t lo, hi;
};
constexpr RuneRange kFormatPrivateSurrogate[] = {
#include "dlengine/bridge/invisible_table.gen.inc"
};

constexpr std::string_view kRefusedFileChars = "/\\:*?\"<>|";
constexpr std::string_view kReservedNames[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};

bool asciiDigit(char c) { return c >= '0' && c <= '9'; }

bool idChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || asciiDigit(static_cast<char>(c)) || c == '-' ||
         c == '_' || c == '.' || c == ':';
}

// Go's strconv.ParseUint(s, base, 32): digits of the base only.
std::optional<uint64_t> parseUint32(std::string_view s, int base) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    if (d >= base) return std::nullopt;
    v = v * base + d;
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return v;
}

bool blockedV4(const uint8_t* a) {
  if (a[0] == 127 || a[0] == 0) return true;      // loopback, this network (0.0.0.0 included)
  if (a[0] == 169 && a[1] == 254) return true;    // link-local
  if (a[0] >= 224 && a[0] <= 239) return true;    // multicast
  return false;
}

bool blockedIP(const std::vector<uint8_t>& ip) {
  if (ip.size() == 4) return blockedV4(ip.data());
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip.data(), kMapped, 12) == 0) return blockedV4(ip.data() + 12);
  bool zeroHead = std::all_of(ip.begin(), ip.begin() + 15, [](uint8_t b) { return b == 0; });
  if (zeroHead && (ip[15] == 0 || ip[15] == 1)) return true;  // :: and ::1
  if (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) return true;   // fe80::/10
  if (ip[0] == 0xff) return true;                            // multicast
  return false;
}

bool hasWhiteSpaceBackslashOrInvisible(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    if (d.rune == U'\\' || IsSpace(d.rune) || invisibleRune(d.rune)) return true;
    i += d.size;
  }
  return false;
}

}  // namespace

bool invisibleRune(char32_t r) {
  if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) return true;
  if (r == 0xA0 || r == 0x115F || r == 0x1160 || r == 0x2028 || r == 0x2029 || r == 0x3164) return true;
  if ((r >= 0xFE00 && r <= 0xFE0F) || (r >= 0xE0100 && r <= 0xE01EF)) return true;
  const auto* end = std::end(kFormatPrivateSurrogate);
  const auto* it = std::lower_bound(std::begin(kFormatPrivateSurrogate), end, r,
                                    [](const RuneRange& g, char32_t v) { return g.hi < v; });
  return it != end && it->lo <= r;
}

CheckError checkPlainText(std::string_view text, int maxChars) {
  if (!ValidUTF8(text)) return "not valid UTF-8";
  if (RuneCount(text) > static_cast<size_t>(maxChars)) return Sprintf("longer than %d characters", maxChars);
  for (size_t i = 0; i < text.size();) {
    DecodedRune d = DecodeRune(text, i);
    if (invisibleRune(d.rune)) return "contains control or invisible characters";
    i += d.size;
  }
  return std::nullopt;
}

std::string_view rawAuthority(std::string_view url) {
  const size_t start = url.find("://");
  if (start == std::string_view::npos) return {};
  std::string_view rest = url.substr(start + 3);
  return rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
}

URLCheck checkURL(std::string_view text, std::initializer_list<std::string_view> schemes) {
  auto refuse = [](std::string phrase) { return URLCheck{"", std::move(phrase)}; };
  if (text.empty()) return refuse("is empty");
  if (text.size() > 8192) return refuse(Sprintf("longer than %d bytes", 8192));
  if (!ValidUTF8(text)) return refuse("not valid UTF-8");
  if (hasWhiteSpaceBackslashOrInvisible(text)) return refuse("contains whitespace, a backslash or an invisible character");
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return refuse("has no scheme");
  const std::string scheme = ToLowerASCII(text.substr(0, colon));
  if (std::find(schemes.begin(), schemes.end(), scheme) == schemes.end())
    return refuse(Sprintf("scheme %q is not allowed", clip(scheme, 20)));
  if (scheme == "magnet") {
    const std::string lower = ToLowerASCII(text);
    if (!HasPrefix(lower, "magnet:?") || (!Contains(lower, "xt=urn:btih:") && !Contains(lower, "xt=urn:btmh:")))
      return refuse("is not a BitTorrent magnet link");
    return URLCheck{"magnet", ""};
  }
  if (!HasPrefix(text.substr(colon + 1), "//")) return refuse("must look like scheme://host/path");
  auto u = ParseURL(text);
  if (!u) {
    // A port that is not a number is its own complaint, not a broken link.
    if (Contains(u.error().message(), "invalid port")) return refuse("has an invalid port");
    return refuse("is not a valid URL");
  }
  if (u->hasUser) return refuse("must not embed a user name or password");
  if (!u->opaque.empty()) return refuse("is not a valid URL");
  const std::string host = u->Hostname();
  if (host.empty()) return refuse("has no host");
  if (std::any_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }) ||
      Contains(rawAuthority(text), "%"))
    return refuse("must use an English-letter domain name or IP address (write international domain names in xn-- form)");
  const std::string port = u->Port();
  if (!port.empty()) {
    const bool digits = port.size() <= 5 && std::all_of(port.begin(), port.end(), asciiDigit);
    const int n = digits ? std::stoi(port) : 0;
    if (n < 1 || n > 65535) return refuse("has an invalid port");
  }
  if (std::string why = blockedHost(host); !why.empty()) return refuse(why);
  return URLCheck{scheme, ""};
}

URLCheck checkDownloadURL(std::string_view text) { return checkURL(text, {"http", "https", "ftp", "magnet"}); }
URLCheck checkFeedURL(std::string_view text) { return checkURL(text, {"http", "https"}); }

std::string blockedHost(std::string_view raw) {
  if (HasSuffix(raw, ".")) raw.remove_suffix(1);
  const std::string host = ToLowerASCII(raw);
  if (host.empty()) return "has no host";
  if (Contains(host, "%")) return "has an IPv6 zone identifier";
  if (host == "localhost" || HasSuffix(host, ".localhost")) return "points at this computer (localhost)";
  if (auto ip = parseAnyIP(host); ip && blockedIP(*ip)) return "points at this computer or a link-local address";
  return "";
}

std::optional<std::vector<uint8_t>> parseAnyIP(std::string_view host) {
  const std::string h(host);
  uint8_t buf[16];
  if (inet_pton(AF_INET, h.c_str(), buf) == 1) return std::vector<uint8_t>(buf, buf + 4);
  if (inet_pton(AF_INET6, h.c_str(), buf) == 1) return std::vector<uint8_t>(buf, buf + 16);
  if (auto v4 = parseLegacyIPv4(host)) return std::vector<uint8_t>(v4->begin(), v4->end());
  return std::nullopt;
}

std::optional<std::array<uint8_t, 4>> parseLegacyIPv4(std::string_view host) {
  const std::vector<std::string> parts = Split(host, ".");
  if (parts.empty() || parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> nums;
  for (const std::string& p : parts) {
    if (p.empty()) return std::nullopt;
    std::optional<uint64_t> v;
    if (p.size() > 2 && (HasPrefix(p, "0x") || HasPrefix(p, "0X"))) v = parseUint32(std::string_view(p).substr(2), 16);
    else if (p.size() > 1 && p[0] == '0') v = parseUint32(std::string_view(p).substr(1), 8);
    else v = parseUint32(p, 10);
    if (!v) return std::nullopt;
    nums.push_back(*v);
  }
  for (size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return std::nullopt;
  const size_t lead = nums.size() - 1;
  const int lastBytes = static_cast<int>(4 - lead);
  if (lastBytes < 4 && nums.back() >= (uint64_t{1} << (8 * lastBytes))) return std::nullopt;
  std::array<uint8_t, 4> out{};
  for (size_t i = 0; i < lead; ++i) out[i] = static_cast<uint8_t>(nums[i]);
  for (int b = 0; b < lastBytes; ++b) out[3 - b] = static_cast<uint8_t>(nums.back() >> (8 * b));
  return out;
}

CheckError checkFileName(std::string_view text) {
  if (text.empty()) return "is empty";
  if (auto e = checkPlainText(text, 200)) return e;
  if (text.find_first_of(kRefusedFileChars) != std::string_view::npos) {
    std::string phrase = "must not contain";
    for (char c : kRefusedFileChars) (phrase += ' ') += c;
    return phrase;
  }
  if (HasSuffix(text, ".") || HasSuffix(text, " ") || HasPrefix(text, " ")) return "is not a plain file name";
  std::string stem = ToLowerASCII(text.substr(0, std::min(text.find('.'), text.size())));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  const bool numbered = stem.size() == 4 && (HasPrefix(stem, "com") || HasPrefix(stem, "lpt")) && asciiDigit(stem[3]);
  if (numbered || std::find(std::begin(kReservedNames), std::end(kReservedNames), stem) != std::end(kReservedNames))
    return "is a reserved system name";
  return std::nullopt;
}

CheckError checkID(std::string_view text) {
  if (text.empty()) return "is empty";
  if (text.size() > 128) return "is too long";
  if (!std::all_of(text.begin(), text.end(), [](char c) { return idChar(static_cast<unsigned char>(c)); }))
    return "contains unexpected characters";
  return std::nullopt;
}

std::string clip(std::string_view text, size_t n) {
  std::string out;
  size_t count = 0;
  for (size_t i = 0; i < text.size();) {
    DecodedRune d = DecodeRune(text, i);
    if (count == n) return out + "...";
    if (invisibleRune(d.rune)) out += '?';
    else AppendRune(out, d.rune);
    ++count;
    i += d.size;
  }
  return out;
}

}  // namespace deck::dlengine::bridge
