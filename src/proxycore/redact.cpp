#include "proxycore/redact.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <functional>
#include <set>

#include <re2/re2.h>

#include "base/strings.h"
#include "base/url.h"

namespace deck::proxycore {

namespace {

struct Patterns {
  RE2 url{R"((?i)\b[a-z][a-z0-9+.-]*://[^\s"'<>]+)"};
  RE2 cred{R"(\b[^\s@/:"']+:[^\s@/"']+@)"};
  RE2 auth{R"((?i)\b(authorization|proxy-authorization)(\s*[:=]\s*)(bearer|basic)?\s*\S+)"};
  RE2 key{
      R"((?i)(["']?)\b(password|passwd|pass|secret|token|uuid|id|psk|auth|key|sni|host|ws-path|path|server|address|alterid)\b(["']?)(\s*[:=]\s*)("[^"]*"|'[^']*'|\S+))"};
  RE2 uuid{R"(\b[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\b)"};
  RE2 ipv4{R"((^|[^0-9.])(\d{1,3}(?:\.\d{1,3}){3}(?::\d{1,5})?)\b)"};
  RE2 ipv6{R"(\[?(?:[0-9a-fA-F]{0,4}:){2,7}[0-9a-fA-F]{0,4}\]?(?::\d{1,5})?)"};
  RE2 clock{R"(^\d{1,2}:\d{2}(?::\d{2})?(?:[.,]\d+)?$)"};
  RE2 domain{
      R"((^|[^A-Za-z0-9_-])((?:[a-zA-Z0-9_](?:[a-zA-Z0-9_-]{0,61}[a-zA-Z0-9_])?\.)+[a-zA-Z]{2,63}(?::\d{1,5})?)\b)"};
  RE2 namePort{R"((^|[^A-Za-z0-9_.:/-])([a-zA-Z][a-zA-Z0-9_-]{0,62}):(\d{2,5})\b)"};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

const std::set<std::string, std::less<>>& redactSafeNames() {
  static const std::set<std::string, std::less<>> names = {
      "localhost", "port", "listen", "tcp", "udp", "tcp4", "tcp6", "udp4", "udp6", "socks", "socks5",
      "http", "https", "mixed", "line", "pid", "code", "status", "len", "size", "count"};
  return names;
}

constexpr std::array<std::string_view, 12> kFileEndings = {".json", ".jsonc", ".yaml", ".yml", ".log",  ".exe",
                                                           ".txt",  ".dat",   ".db",   ".pid", ".toml", ".conf"};

using Groups = std::vector<std::string_view>;  // [0] the whole match

// Every non-overlapping match, left to right, replaced by what `fn` makes of its groups.
std::string replaceAll(std::string_view text, const RE2& re, const std::function<std::string(const Groups&)>& fn) {
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> pieces(n);
  Groups groups(n);
  std::string out;
  size_t pos = 0;
  size_t copied = 0;
  while (pos <= text.size()) {
    if (!re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED, pieces.data(), n)) break;
    for (int i = 0; i < n; ++i) groups[i] = std::string_view(pieces[i].data(), pieces[i].size());
    const size_t start = groups[0].data() - text.data();
    const size_t end = start + groups[0].size();
    out.append(text.substr(copied, start - copied));
    out += fn(groups);
    copied = end;
    pos = end == start ? end + 1 : end;
    if (end == start && start < text.size()) {
      out += text[start];
      copied = start + 1;
    }
  }
  if (copied < text.size()) out.append(text.substr(copied));
  return out;
}

// The address without its port: cut at the last colon unless that is the first character.
std::string_view withoutPort(std::string_view s) {
  const size_t colon = s.rfind(':');
  if (colon != std::string_view::npos && colon != 0) return s.substr(0, colon);
  return s;
}

}  // namespace

bool isLoopbackLiteral(std::string_view text) {
  std::string s(text);
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    static const unsigned char loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, loop, 16) == 0) return true;
    return std::memcmp(buf, mapped, 12) == 0 && buf[12] == 127;
  }
  return false;
}

bool isLoopbackHostname(std::string_view host) {
  return ToLower(std::string(host)) == "localhost" || isLoopbackLiteral(host);
}

std::string redactURL(std::string_view raw) {
  auto u = ParseURL(raw);
  if (u && !u->host.empty() && !u->hasUser && isLoopbackHostname(u->Hostname())) {
    return u->scheme + "://" + u->host;
  }
  return "<url>";
}

std::string Redact(std::string_view text) {
  const Patterns& p = patterns();
  std::string s = replaceAll(text, p.url, [](const Groups& g) { return redactURL(g[0]); });
  s = replaceAll(s, p.cred, [](const Groups&) { return std::string("<cred>@"); });
  s = replaceAll(s, p.auth, [](const Groups& g) { return std::string(g[1]) + std::string(g[2]) + "<redacted>"; });
  s = replaceAll(s, p.key, [](const Groups& g) {
    return std::string(g[1]) + std::string(g[2]) + std::string(g[3]) + std::string(g[4]) + "<redacted>";
  });
  s = replaceAll(s, p.uuid, [](const Groups&) { return std::string("<id>"); });
  s = replaceAll(s, p.ipv4, [](const Groups& g) {
    const std::string_view addr = withoutPort(g[2]);
    if (isLoopbackLiteral(addr) || addr == "0.0.0.0") return std::string(g[0]);
    return std::string(g[1]) + "<remote>";
  });
  s = replaceAll(s, p.ipv6, [&p](const Groups& g) {
    std::string_view v = g[0];
    if (!v.empty() && v.front() == '[') v.remove_prefix(1);
    if (!v.empty() && v.back() == ']') v.remove_suffix(1);
    if (const size_t cut = v.rfind("]:"); cut != std::string_view::npos) v = v.substr(0, cut);
    if (RE2::FullMatch(re2::StringPiece(v.data(), v.size()), p.clock) || v == "::" || isLoopbackLiteral(v)) return std::string(g[0]);
    return std::string("<remote>");
  });
  s = replaceAll(s, p.domain, [](const Groups& g) {
    const std::string name = ToLower(std::string(withoutPort(g[2])));
    if (name == "localhost") return std::string(g[0]);
    for (auto end : kFileEndings) {
      if (name.ends_with(end)) return std::string(g[0]);
    }
    return std::string(g[1]) + "<host>";
  });
  s = replaceAll(s, p.namePort, [](const Groups& g) {
    if (redactSafeNames().contains(ToLower(std::string(g[2])))) return std::string(g[0]);
    return std::string(g[1]) + "<host>:" + std::string(g[3]);
  });
  return s;
}

std::vector<std::string> RedactAll(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const auto& l : lines) out.push_back(Redact(l));
  return out;
}

}  // namespace deck::proxycore
