#include "sysprofile/secrets.h"

#include <cmath>
#include <map>
#include <vector>

#include "base/strings.h"
#include "base/url.h"

namespace deck::sysprofile {

namespace {

// Names that contain a secret word but never hold a secret.
constexpr std::string_view kNotSecretNames[] = {
    "PATHEXT",     "NUMBER_OF_PROCESSORS", "KEYBOARD_LAYOUT",         "SSH_AUTH_SOCK",
    "GIT_ASKPASS", "SSH_ASKPASS",          "SUDO_ASKPASS",            "CLAUDE_CODE_USE_BEDROCK",
    "CLAUDE_CODE_USE_VERTEX", "SESSIONNAME", "PASSWORD_STORE_DIR",    "KEYTAB_DIR",
};

constexpr std::string_view kSecretWords[] = {"KEY",     "TOKEN",      "SECRET",  "PASSWORD",
                                             "PASSWD",  "PASS",       "AUTH",    "CREDENTIAL",
                                             "PRIVATE", "COOKIE",     "SESSION"};

// The published prefixes of common API keys and access tokens.
constexpr std::string_view kTokenPrefixes[] = {
    "sk-",      // OpenAI-style secret keys
    "sk_",      // the same with an underscore, Stripe secret keys
    "pk_live_", // Stripe live publishable
    "rk_live_", // Stripe live restricted
    "ghp_",     // GitHub personal access token
    "gho_",     // GitHub OAuth
    "ghu_",     // GitHub user-to-server
    "ghs_",     // GitHub server-to-server
    "ghr_",     // GitHub refresh
    "github_pat_",
    "glpat-",   // GitLab
    "xoxb-",    // Slack bot
    "xoxp-",    // Slack user
    "xapp-",    // Slack app-level
    "hf_",      // Hugging Face
    "AKIA",     // AWS access key id
    "ASIA",     // AWS temporary access key id
    "AIza",     // Google API key
    "ya29.",    // Google OAuth access token
    "eyJ",      // a JSON Web Token's header
    "npm_",
    "pypi-",
    "dop_v1_",  // DigitalOcean
    "shpat_",   // Shopify
    "SG.",      // SendGrid
};

constexpr std::string_view kTrivial[] = {"", "0", "1", "no", "on", "off", "yes", "true", "false"};

bool Digit(char c) { return c >= '0' && c <= '9'; }

// ^v?\d+\.\d+
bool VersionLike(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == 'v') ++i;
  const std::size_t start = i;
  while (i < s.size() && Digit(s[i])) ++i;
  if (i == start || i >= s.size() || s[i] != '.') return false;
  return i + 1 < s.size() && Digit(s[i + 1]);
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every "%" starts a two-digit hex escape (a host that breaks this is no URL).
bool ValidEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || HexVal(s[i + 1]) < 0 || HexVal(s[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

// A query component decoded; a broken escape is kept as written.
std::string QueryUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexVal(s[i + 1]) >= 0 && HexVal(s[i + 2]) >= 0) {
      out += static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The query with the value of every parameter named like a secret masked.
std::string MaskQuery(std::string_view query) {
  std::vector<std::string> parts = Split(query, "&");
  for (auto& part : parts) {
    const auto eq = part.find('=');
    if (eq == std::string::npos) continue;
    const std::string value = QueryUnescape(std::string_view(part).substr(eq + 1));
    if (!isSecretName(QueryUnescape(std::string_view(part).substr(0, eq))) || isTrivialValue(value)) continue;
    part = part.substr(0, eq + 1) + maskSecret(value);
  }
  return Join(parts, "&");
}

}  // namespace

bool isSecretName(std::string_view name) {
  const std::string up = ToUpperASCII(name);
  for (auto n : kNotSecretNames) {
    if (up == n) return false;
  }
  for (auto w : kSecretWords) {
    if (Contains(up, w)) return true;
  }
  return false;
}

bool isTrivialValue(std::string_view value) {
  const std::string v = ToLower(TrimSpace(value));
  for (auto t : kTrivial) {
    if (v == t) return true;
  }
  return false;
}

bool looksSecretValue(std::string_view value) {
  const std::string_view v = TrimSpace(value);
  if (v.size() < 16) return false;
  for (auto p : kTokenPrefixes) {
    if (HasPrefix(v, p) && v.size() >= p.size() + 12) return true;
  }
  if (v.size() < 24) return false;
  if (v.find_first_of(" \\/;:,=") != std::string_view::npos) return false;
  if (VersionLike(v)) return false;
  std::size_t joiners = 0;
  for (char c : v) joiners += c == '-' || c == '_';
  if (ToLower(v) == v && joiners >= 2) return false;  // identifiers and slugs
  return shannon(v) >= 3.5 && charClasses(v) >= 2;
}

double shannon(std::string_view s) {
  std::map<char32_t, std::size_t> counts;
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune r = DecodeRune(s, i);
    ++counts[r.rune];
    ++n;
    i += r.size;
  }
  if (n == 0) return 0;
  double h = 0;
  for (const auto& [rune, c] : counts) {
    const double p = static_cast<double>(c) / static_cast<double>(n);
    h -= p * std::log2(p);
  }
  return h;
}

int charClasses(std::string_view s) {
  bool lower = false, upper = false, digit = false, other = false;
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune r = DecodeRune(s, i);
    i += r.size;
    if (r.rune >= 'a' && r.rune <= 'z') {
      lower = true;
    } else if (r.rune >= 'A' && r.rune <= 'Z') {
      upper = true;
    } else if (r.rune >= '0' && r.rune <= '9') {
      digit = true;
    } else {
      other = true;
    }
  }
  return int(lower) + int(upper) + int(digit) + int(other);
}

std::string maskSecret(std::string_view value) {
  const std::size_t n = RuneCount(value);
  if (n == 0) return "(empty)";
  if (n < 12) return "***(" + std::to_string(n) + ")";
  std::string head;
  for (std::size_t i = 0, taken = 0; taken < 3; ++taken) {
    const DecodedRune r = DecodeRune(value, i);
    AppendRune(head, r.rune);
    i += r.size;
  }
  return head + "\xE2\x80\xA6(" + std::to_string(n) + ")";
}

std::string redactURL(std::string_view value) {
  const std::string v(TrimSpace(value));
  if (v.empty()) return v;
  const bool added = !Contains(v, "://");
  const std::string s = added ? "http://" + v : v;
  auto u = ParseURL(s);
  if (!u || u->host.empty() || !ValidEscapes(u->host)) return looksSecretValue(v) ? maskSecret(v) : v;

  // Rebuilt from the text itself, so everything but the hidden parts stays as written.
  std::string out = s;
  const std::size_t hash = out.find('#');
  const std::size_t query = out.substr(0, hash).find('?');
  if (query != std::string::npos) {
    const std::size_t end = hash == std::string::npos ? out.size() : hash;
    out = out.substr(0, query + 1) + MaskQuery(std::string_view(out).substr(query + 1, end - query - 1)) +
          out.substr(end);
  }
  if (u->hasUser) {
    const std::size_t start = out.find("://") + 3;
    const std::size_t authEnd = std::min(out.find_first_of("/?#", start), out.size());
    const std::size_t at = out.rfind('@', authEnd - 1);
    if (at != std::string::npos && at >= start) {
      const std::string_view info = std::string_view(out).substr(start, at - start);
      std::string shown(info.substr(0, info.find(':')));
      if (looksSecretValue(u->username)) shown = "***";
      if (u->hasPassword) shown += ":***";
      out = out.substr(0, start) + shown + out.substr(at);
    }
  }
  if (added) out = out.substr(7);
  return out;
}

}  // namespace deck::sysprofile
