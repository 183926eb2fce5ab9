/*
 * Splits a URL into scheme, host, path, query and fragment, and uses that to decide whether
 * endpoint and documentation addresses are acceptable. ParseURL cuts off the fragment, then the
 * remaining text is split step by step, with host, user info and path checked and unescaped as
 * they are found. The validators test the raw text first, then the parsed parts, and return
 * messages meant for the person filling in the form. Host checks work on the written name or IP
 * literal and do no name lookup.
 */
#include "provider/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/fmt.h"
#include "base/strings.h"

namespace deck::provider {
namespace {

// Tests ASCII ranges directly, so the result doesn't depend on the locale and bytes from 0x80 up
// are not letters.
bool IsAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

int Unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects the colon as part of the text: "", ":" and ":8080" pass, while "8080" and ":80a" fail.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!IsDigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Characters a host may carry as they are; anything else below 0x80 must not appear.
bool HostByteAllowed(unsigned char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  // The extra test for '\0' is needed because strchr also finds the terminator and would let a
  // zero byte through.
  return std::strchr("-_.~!$&'()*+,;=:[]<>\"", c) != nullptr && c != '\0';
}

enum class Mode { kHost, kPath, kOther };

// Decodes percent escapes; just kHost changes the rules, and the other two modes behave alike. A
// '+' is kept as it is, not turned into a space.
Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Two hex digits have to follow the percent sign, so "a%4" fails on length before s[i + 2]
      // could be read out of range.
      if (i + 2 >= s.size() || Unhex(s[i + 1]) < 0 || Unhex(s[i + 2]) < 0) {
        return Fail(Sprintf("invalid URL escape %q", s.substr(i, 3)));
      }
      // In a host only %25 (the zone separator) and escapes of non-ASCII bytes are allowed.
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Fail(Sprintf("invalid URL escape %q", s.substr(i, 3)));
      }
      // For "%41" this gives 4 * 16 + 1 = 65, the letter A. The index then skips both digits, and
      // the loop itself steps past the percent sign.
      out.push_back(static_cast<char>(Unhex(s[i + 1]) * 16 + Unhex(s[i + 2])));
      i += 2;
      continue;
    }
    if (mode == Mode::kHost && c < 0x80 && !HostByteAllowed(c)) {
      return Fail(Sprintf("invalid character %q in host name", s.substr(i, 1)));
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// Checks the port but leaves it in the returned host; Hostname strips it later.
Result<std::string> ParseHost(std::string_view host) {
  if (host.starts_with("[")) {
    // With brackets, a port may come only after the last ']', so the colons inside an IPv6 address
    // are not taken for a port separator.
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) return Fail(Sprintf("invalid port %q after host", colon_port));
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) return Fail(Sprintf("invalid port %q after host", colon_port));
  }
  return Unescape(host, Mode::kHost);
}

bool ValidUserinfo(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsAlpha(c) || IsDigit(c)) continue;
    if (std::strchr("-._:~!$&'()*+,;=%@", c) != nullptr && c != '\0') continue;
    return false;
  }
  return true;
}

// Expects text with the fragment already removed, as a '#' gets no special treatment here.
Result<URL> ParseNoFragment(std::string_view raw) {
  for (char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return Fail("net/url: invalid control character in URL");
  }
  URL u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      u.scheme = ToLowerASCII(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }
  // A single '?' at the very end is dropped as an empty query; otherwise the first '?' splits, so
  // "a?b?" has the query "b?".
  if (rest.ends_with("?") && std::count(rest.begin(), rest.end(), '?') == 1) {
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("/")) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Fail("first path segment in URL cannot contain colon");
    }
  }
  // "///x" without a scheme is a plain path, but after a scheme it means an empty host followed by
  // the path "/x".
  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    // Splits at the last '@', so an earlier one counts as part of the user info and can't pass for
    // the start of the host.
    const size_t at = authority.rfind('@');
    auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host) return Fail(host.error());
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!ValidUserinfo(userinfo)) return Fail("net/url: invalid userinfo");
      // Decoded just to check the escapes; the text is dropped and the result records only that
      // user info was present.
      if (auto un = Unescape(userinfo, Mode::kOther); !un) return Fail(un.error());
      u.has_user = true;
    }
    u.host = std::move(*host);
  }
  auto path = Unescape(rest, Mode::kPath);
  if (!path) return Fail(path.error());
  u.path = std::move(*path);
  return u;
}

// Unicode white space or a C0/C1 control character anywhere.
bool HasSpaceOrControl(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    DecodedRune r = DecodeRune(s, i);
    // A zero size would keep the index where it is, so the loop has to end here.
    if (r.size == 0) break;
    if (IsSpace(r.rune) || r.rune < 0x20 || (r.rune >= 0x7f && r.rune <= 0x9f)) return true;
    i += r.size;
  }
  return false;
}


// Relies on the layout ParseIP writes, where an IPv4 address sits in bytes 12 to 15. All of
// 127.x.x.x counts; for IPv6 it is ::1 alone.
bool IsLoopbackIP(const uint8_t ip[16], bool v4) {
  if (v4) return ip[12] == 127;
  static const uint8_t kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip, kOne, 16) == 0;
}

bool IsPrivateIP(const uint8_t ip[16], bool v4) {
  if (v4) {
    const uint8_t* p = ip + 12;
    // The mask keeps the upper four bits of the second byte: 172.31 gives 31 & 0xf0 = 16 and
    // matches, 172.32 gives 32 and does not.
    return p[0] == 10 || (p[0] == 172 && (p[1] & 0xf0) == 16) || (p[0] == 192 && p[1] == 168);
  }
  // Ignoring the lowest bit matches both fc and fd, the IPv6 unique local range.
  return (ip[0] & 0xfe) == 0xfc;
}

// The reason is placed in the middle of a sentence and followed by a full stop, so pass a phrase
// without closing punctuation.
Error EndpointError(std::string_view reason) {
  return Errorf("渠道地址无效:%s。请填写形如 https://api.example.com/v1 的完整地址", reason);
}

Error DocsError(std::string_view reason) {
  return Errorf("文档链接无效:%s。请填写形如 https://docs.example.com 的网页地址,或留空", reason);
}

}  // namespace

// The 16 bytes of an IP literal (IPv4 as IPv4-mapped IPv6); false when it is none.
bool ParseIP(const std::string& host, uint8_t out[16], bool* v4) {
  // Takes the host without brackets or port. On failure neither output is written, so callers must
  // check the result before reading them.
  in_addr a4{};
  if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    std::memset(out, 0, 16);
    out[10] = out[11] = 0xff;
    std::memcpy(out + 12, &a4, 4);
    *v4 = true;
    return true;
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    std::memcpy(out, &a6, 16);
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    *v4 = std::memcmp(out, kMapped, 12) == 0;
    return true;
  }
  return false;
}

std::string URL::Hostname() const {
  std::string_view h = host;
  // "[::1]:1234" loses ":1234" and then the brackets, giving "::1". For "[::1]" the last colon is
  // followed by "1]", which is no port, so just the brackets go.
  if (const size_t colon = h.rfind(':'); colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) {
    h = h.substr(0, colon);
  }
  if (h.starts_with("[") && h.ends_with("]")) h = h.substr(1, h.size() - 2);
  return std::string(h);
}

Result<URL> ParseURL(std::string_view raw) {
  std::string_view body = raw;
  std::string_view frag;
  bool has_frag = false;
  if (const size_t hash = raw.find('#'); hash != std::string_view::npos) {
    body = raw.substr(0, hash);
    frag = raw.substr(hash + 1);
    has_frag = true;
  }
  // The fragment is decoded after the main part has parsed, so an error in the main part is
  // reported first.
  auto u = ParseNoFragment(body);
  if (!u) return Fail(Errorf("parse %q: %w", body, u.error()));
  if (has_frag) {
    auto f = Unescape(frag, Mode::kOther);
    if (!f) return Fail(Errorf("parse %q: %w", raw, f.error()));
    u->fragment = std::move(*f);
  }
  return u;
}

Result<void> ValidateEndpointURL(std::string_view address) {
  if (address.size() > 2048) return Fail(EndpointError("过长"));
  if (HasSpaceOrControl(address)) return Fail(EndpointError("含有空白或控制字符"));
  if (address.find("://") == std::string_view::npos) return Fail(EndpointError("缺少 https:// 开头"));
  auto u = ParseURL(address);
  if (!u || !u->opaque.empty() || u->Hostname().empty()) return Fail(EndpointError("不是有效的接口地址"));
  if (u->has_user) return Fail(EndpointError("地址里不能带用户名或密码(API key 请填在「密钥」一栏)"));
  if (u->scheme == "https") return {};
  if (u->scheme == "http") {
    if (IsLocalNetHost(u->Hostname())) return {};
    return Fail(EndpointError(
        "必须使用 https(只有本机或局域网地址允许 http,否则 API key 会明文发送);请改成 https:// 开头"));
  }
  return Fail(EndpointError("必须以 https:// 开头"));
}

Result<void> ValidateDocsURL(std::string_view address) {
  // The link is optional, so an empty one is valid; an endpoint address has no such exception.
  if (address.empty()) return {};
  if (address.size() > 2048) return Fail(DocsError("过长"));
  if (HasSpaceOrControl(address)) return Fail(DocsError("含有空白或控制字符"));
  auto u = ParseURL(address);
  if (!u || !u->opaque.empty() || u->Hostname().empty()) return Fail(DocsError("不是有效的网页地址"));
  if (u->has_user) return Fail(DocsError("地址里不能带用户名或密码"));
  // Plain http is accepted for any host here, unlike for endpoints, where the API key would travel
  // in clear text.
  if (u->scheme != "http" && u->scheme != "https") return Fail(DocsError("只支持 http:// 或 https:// 开头的地址"));
  return {};
}

bool IsLocalNetHost(std::string_view host) {
  // Removes one trailing dot, so the fully qualified form "localhost." is treated like
  // "localhost".
  if (host.ends_with(".")) host.remove_suffix(1);
  const std::string h = ToLowerASCII(host);
  if (h == "localhost" || h.ends_with(".local")) return true;
  uint8_t ip[16];
  bool v4 = false;
  if (!ParseIP(h, ip, &v4)) return false;
  return IsLoopbackIP(ip, v4) || IsPrivateIP(ip, v4);
}

// Narrower than IsLocalNetHost: private ranges, ".local" names and a trailing dot are not
// accepted. Names other than "localhost" give false, because ParseIP takes IP literals only.
bool isLoopbackHost(std::string_view host) {
  if (ToLowerASCII(host) == "localhost") return true;
  uint8_t ip[16];
  bool v4 = false;
  if (!ParseIP(std::string(host), ip, &v4)) return false;
  return IsLoopbackIP(ip, v4);
}

}  // namespace deck::provider
