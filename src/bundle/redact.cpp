#include "bundle/redact.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <memory>
#include <set>

namespace deck::bundle {

namespace {

using Groups = std::vector<std::string_view>;

// Every non-overlapping match, left to right, replaced by what fn returns for
// its groups (0 the whole match; a group that took no part reads empty).
std::string ReplaceGroups(const re2::RE2& re, std::string_view text, const std::function<std::string(const Groups&)>& fn) {
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<size_t>(n));
  std::string out;
  size_t pos = 0, copied = 0;
  bool any = false;
  while (pos <= text.size() &&
         re.Match(text, pos, text.size(), re2::RE2::UNANCHORED, groups.data(), n)) {
    any = true;
    size_t start = static_cast<size_t>(groups[0].data() - text.data());
    size_t end = start + groups[0].size();
    out.append(text.substr(copied, start - copied));
    Groups g;
    g.reserve(groups.size());
    for (const auto& s : groups) g.push_back(s.data() == nullptr ? std::string_view() : std::string_view(s.data(), s.size()));
    out.append(fn(g));
    copied = end;
    if (end == start) {
      // An empty match moves on by one byte so the scan ends.
      if (end < text.size()) out.push_back(text[end]);
      copied = end + 1;
      pos = end + 1;
    } else {
      pos = end;
    }
  }
  if (!any) return std::string(text);
  if (copied < text.size()) out.append(text.substr(copied));
  return out;
}

struct Patterns {
  re2::RE2 urlCreds{R"(([A-Za-z][A-Za-z0-9+.\-]*://)[^/\t\n\f\r :@]+:[^/\t\n\f\r @]+@)"};
  re2::RE2 urlToken{
      R"((?i)([?&](?:key|api_key|apikey|api-key|token|access_token|auth|auth_token|secret|password|sig|signature|client_secret|code)=)([^&#\t\n\f\r "'<>]+))"};
  re2::RE2 bearer{R"((?i)(bearer[\t ]+)([A-Za-z0-9._~+/\-]{12,}=*))"};
  std::array<std::unique_ptr<re2::RE2>, 7> shapes;
  re2::RE2 longToken{R"([A-Za-z0-9_\-]{32,})"};
  re2::RE2 email{R"(([A-Za-z0-9._%+\-]+)@([A-Za-z0-9.\-]+\.[A-Za-z]{2,}))"};
  re2::RE2 winHome{R"((?i)[A-Za-z]:(?:\\\\|\\|/)(?:Users|Documents and Settings)(?:\\\\|\\|/)[^\\/:*?"<>|\t\n\f\r ]+)"};
  re2::RE2 unixHome{R"((^|[\t\n\f\r "'=:(\[,])/(?:Users|home)/[^/\t\n\f\r "':]+)"};

  Patterns() {
    const char* bodies[] = {
        R"(sk-[A-Za-z0-9_\-]{16,})",
        R"(gh[pousr]_[A-Za-z0-9]{20,})",
        R"(github_pat_[A-Za-z0-9_]{20,})",
        R"(xox[baprs]-[A-Za-z0-9\-]{10,})",
        R"(AKIA[0-9A-Z]{16})",
        R"(AIza[0-9A-Za-z_\-]{35})",
        R"(eyJ[A-Za-z0-9_\-]{8,}\.[A-Za-z0-9_\-]{8,}\.[A-Za-z0-9_\-]{8,})",
    };
    for (size_t i = 0; i < shapes.size(); ++i)
      shapes[i] = std::make_unique<re2::RE2>(std::string(R"((^|[^A-Za-z0-9_\-])()") + bodies[i] + ")");
  }
};

const Patterns& Fixed() {
  static const Patterns* p = new Patterns();
  return *p;
}

constexpr std::string_view kGenericNames[] = {
    "admin", "administrator", "user", "users", "root", "dev", "developer", "guest", "default",
    "public", "owner", "test", "ubuntu", "pc", "desktop", "localhost", "home",
};

std::string_view TrimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

size_t CodePoints(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void identityStep(std::string& text, const std::vector<std::string>& terms, const char* marker, const char* reason,
              std::set<std::string>& reasons) {
  for (const auto& raw : terms) {
    std::string_view term = TrimSpace(raw);
    if (CodePoints(term) < 3) continue;
    std::string lower = Lower(term);
    if (std::find(std::begin(kGenericNames), std::end(kGenericNames), lower) != std::end(kGenericNames)) continue;
    re2::RE2 re("(?i)(^|[^A-Za-z0-9_])(" + re2::RE2::QuoteMeta(term) + ")([^A-Za-z0-9_]|$)");
    if (!re.ok()) continue;
    // A match takes the boundary after the term, so a second occurrence that
    // shares it needs another pass.
    for (int pass = 0; pass < 8; ++pass) {
      bool hit = false;
      std::string next = ReplaceGroups(re, text, [&](const Groups& g) {
        hit = true;
        return std::string(g[1]) + marker + std::string(g[3]);
      });
      if (hit) reasons.insert(reason);
      if (next == text) break;
      text = std::move(next);
    }
  }
}

bool MixedToken(std::string_view s) {
  bool up = false, low = false, digit = false;
  for (char c : s) {
    up |= c >= 'A' && c <= 'Z';
    low |= c >= 'a' && c <= 'z';
    digit |= c >= '0' && c <= '9';
  }
  return up && low && digit && s.find("--") == std::string_view::npos;
}

// The text pass over text, noting into reasons.
void redactText(std::string& text, const std::vector<std::string>& hostnames, const std::vector<std::string>& usernames,
                std::set<std::string>& reasons) {
  if (text.empty()) return;
  const Patterns& p = Fixed();
  auto pass = [&](const re2::RE2& re, const char* reason, const std::function<std::string(const Groups&)>& fn) {
    text = ReplaceGroups(re, text, [&](const Groups& g) {
      std::string r = fn(g);
      if (r != g[0]) reasons.insert(reason);
      return r;
    });
  };
  pass(p.urlCreds, "url-credentials", [](const Groups& g) { return std::string(g[1]); });
  pass(p.urlToken, "url-token", [](const Groups& g) {
    if (g[2] == "REDACTED") return std::string(g[0]);
    return std::string(g[1]) + "REDACTED";
  });
  pass(p.bearer, "bearer", [](const Groups& g) { return std::string(g[1]) + "<redacted>"; });
  for (const auto& shape : p.shapes)
    pass(*shape, "secret-pattern", [](const Groups& g) { return std::string(g[1]) + "<redacted>"; });
  pass(p.longToken, "secret-pattern",
       [](const Groups& g) { return MixedToken(g[0]) ? std::string("<redacted>") : std::string(g[0]); });
  pass(p.email, "email", [](const Groups& g) {
    if (Lower(g[1]) == "git") return std::string(g[0]);
    return std::string("<email>");
  });
  pass(p.winHome, "home-path", [](const Groups&) { return std::string("~"); });
  pass(p.unixHome, "home-path", [](const Groups& g) { return std::string(g[1]) + "~"; });
  identityStep(text, hostnames, "<host>", "hostname", reasons);
  identityStep(text, usernames, "<user>", "username", reasons);
}

struct StructuredPatterns {
  re2::RE2 jsonPair{R"re("((?:[^"\\\n]|\\.)*)"([\t ]*:[\t ]*)"((?:[^"\\\n]|\\.)*)")re"};
  re2::RE2 keyLine{R"re((?m)^([\t ]*(?:export[\t ]+)?)([A-Za-z0-9_.\-]+)([\t ]*[=:][\t ]*)(["']?)([^"'\r\n#]*)(["']?))re"};
  re2::RE2 keySuffix{R"re((?:[_\-.][Kk][Ee][Yy]|[a-z0-9]Key|KEY)$)re"};
  re2::RE2 number{R"re(^-?[0-9]+(?:\.[0-9]+)?$)re"};
  re2::RE2 envRef{R"re(^(?:\$\{?[A-Za-z_][A-Za-z0-9_]*\}?|%[A-Za-z_][A-Za-z0-9_]*%)$)re"};
};

const StructuredPatterns& Structured() {
  static const StructuredPatterns* p = new StructuredPatterns();
  return *p;
}

constexpr std::string_view kSecretWords[] = {
    "apikey", "token", "secret", "passw", "pwd", "credential", "cookie", "sessionid",
    "bearer", "privatekey", "accesskey", "authorization", "authtoken", "clientsecret", "passphrase",
};

}  // namespace

bool shouldRedactValue(std::string_view raw) {
  std::string_view v = TrimSpace(raw);
  if (v.empty() || v == "<redacted>") return false;
  const std::string lower = Lower(v);
  if (lower == "null" || lower == "true" || lower == "false") return false;
  const auto& p = Structured();
  return !re2::RE2::FullMatch(v, p.number) && !re2::RE2::FullMatch(v, p.envRef);
}

bool IsSecretKey(std::string_view key) {
  std::string norm;
  for (char c : Lower(key)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) norm.push_back(c);
  }
  if (norm.empty()) return false;
  for (auto w : kSecretWords) {
    if (norm.find(w) != std::string::npos) return true;
  }
  if (norm == "key" || norm == "auth" || norm == "pat") return true;
  if (re2::RE2::PartialMatch(key, Structured().keySuffix)) return true;
  const std::string lower = Lower(key);
  return lower.size() >= 4 && lower.compare(lower.size() - 4, 4, "_pat") == 0;
}

Redacted RedactText(std::string_view input, const std::vector<std::string>& hostnames,
                    const std::vector<std::string>& usernames) {
  if (input.empty()) return {};
  std::set<std::string> reasons;
  std::string text(input);
  redactText(text, hostnames, usernames, reasons);
  return Redacted{std::move(text), std::vector<std::string>(reasons.begin(), reasons.end())};
}

void RedactTextInto(std::string& text, const Identity& id, std::set<std::string>& reasons) {
  redactText(text, id.Hostnames, id.Usernames, reasons);
}

void RedactStructuredInto(std::string& text, const Identity& id, std::set<std::string>& reasons) {
  if (text.empty()) return;
  const auto& p = Structured();
  text = ReplaceGroups(p.jsonPair, text, [&](const Groups& g) {
    if (!IsSecretKey(g[1]) || !shouldRedactValue(g[3])) return std::string(g[0]);
    reasons.insert("secret-key");
    return "\"" + std::string(g[1]) + "\"" + std::string(g[2]) + "\"<redacted>\"";
  });
  text = ReplaceGroups(p.keyLine, text, [&](const Groups& g) {
    if (!IsSecretKey(g[2]) || !shouldRedactValue(g[5])) return std::string(g[0]);
    reasons.insert("secret-key");
    return std::string(g[1]) + std::string(g[2]) + std::string(g[3]) + std::string(g[4]) + "<redacted>" +
           std::string(g[6]);
  });
  redactText(text, id.Hostnames, id.Usernames, reasons);
}

Redacted RedactStructuredText(std::string_view input, const Identity& id) {
  if (input.empty()) return {};
  std::set<std::string> reasons;
  std::string text(input);
  RedactStructuredInto(text, id, reasons);
  return Redacted{std::move(text), std::vector<std::string>(reasons.begin(), reasons.end())};
}

}  // namespace deck::bundle
