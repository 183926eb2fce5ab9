#include "base/url.h"

#include "base/fmt.h"
#include "base/strings.h"

namespace deck {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || HexVal(s[i + 1]) < 0 || HexVal(s[i + 2]) < 0) {
      std::string_view bad = s.substr(i, 3);
      return Fail(Sprintf("invalid URL escape %q", bad));
    }
    out += static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2]));
    i += 2;
  }
  return out;
}

// Validates the host part of an authority (Go's parseHost, simplified).
Result<std::string> ParseHost(std::string_view host) {
  if (HasPrefix(host, "[")) {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail(Error("missing ']' in host"));
    std::string_view port = host.substr(close + 1);
    if (!port.empty()) {
      if (port[0] != ':') return Fail(Sprintf("invalid port %q after host", port));
      for (char c : port.substr(1)) {
        if (!IsDigit(c)) return Fail(Sprintf("invalid port %q after host", port));
      }
    }
    return std::string(host);
  }
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    for (char c : port.substr(1)) {
      if (!IsDigit(c)) return Fail(Sprintf("invalid port %q after host", port));
    }
  }
  for (char c : host) {
    if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' || c == '\\' ||
        c == '^' || c == '`') {
      return Fail(Sprintf("invalid character %q in host name", std::string(1, c)));
    }
  }
  return std::string(host);
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = host;
  if (HasPrefix(h, "[")) {
    size_t close = h.find(']');
    if (close != std::string_view::npos) return std::string(h.substr(1, close - 1));
  }
  if (size_t colon = h.rfind(':'); colon != std::string_view::npos) return std::string(h.substr(0, colon));
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = host;
  size_t from = 0;
  if (HasPrefix(h, "[")) {
    size_t close = h.find(']');
    if (close == std::string_view::npos) return "";
    from = close + 1;
  }
  size_t colon = h.find(':', from);
  if (colon == std::string_view::npos) return "";
  return std::string(h.substr(colon + 1));
}

std::string URL::WithoutUserinfo() const {
  if (!opaque.empty()) return scheme + ":" + opaque;
  std::string out;
  if (!scheme.empty()) out = scheme + ":";
  if (!host.empty() || !scheme.empty()) out += "//" + host;
  out += path;
  return out;
}

Result<URL> ParseURL(std::string_view raw) {
  auto fail = [&](std::string_view reason) { return Fail(Sprintf("parse %q: %s", raw, reason)); };
  for (char c : raw) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return fail("net/url: invalid control character in URL");
  }
  URL u;
  std::string_view rest = raw;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // Scheme.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      u.scheme = std::string(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!HasPrefix(rest, "/")) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) return fail("first path segment in URL cannot contain colon");
  }
  if (HasPrefix(rest, "//") && !HasPrefix(rest, "///")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    std::string_view hostpart = authority;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      hostpart = authority.substr(at + 1);
      u.hasUser = true;
      std::string_view user = userinfo, pass;
      if (size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
        user = userinfo.substr(0, colon);
        pass = userinfo.substr(colon + 1);
        u.hasPassword = true;
      }
      auto du = Unescape(user);
      if (!du) return fail(du.error().message());
      auto dp = Unescape(pass);
      if (!dp) return fail(dp.error().message());
      u.username = std::move(*du);
      u.password = std::move(*dp);
    }
    auto host = ParseHost(hostpart);
    if (!host) return fail(host.error().message());
    u.host = std::move(*host);
  }
  auto path = Unescape(rest);
  if (!path) return fail(path.error().message());
  u.path = std::move(*path);
  return u;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  if (HasPrefix(hostport, "[")) {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return Fail(Sprintf("address %s: missing ']' in address", hostport));
    if (close + 1 >= hostport.size() || hostport[close + 1] != ':') {
      return Fail(Sprintf("address %s: missing port in address", hostport));
    }
    return std::pair{std::string(hostport.substr(1, close - 1)), std::string(hostport.substr(close + 2))};
  }
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return Fail(Sprintf("address %s: missing port in address", hostport));
  if (hostport.substr(0, colon).find(':') != std::string_view::npos) {
    return Fail(Sprintf("address %s: too many colons in address", hostport));
  }
  return std::pair{std::string(hostport.substr(0, colon)), std::string(hostport.substr(colon + 1))};
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace deck
