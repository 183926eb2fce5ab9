#include "deeplink/text.h"

#include "base/fmt.h"
#include "base/strings.h"

namespace deck::deeplink::text {

namespace {

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Bytes a path keeps unescaped: the unreserved ones and the sub-delimiters a
// path segment may carry.
bool PathKeeps(unsigned char c) {
  if (IsUnreserved(c)) return true;
  switch (c) {
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

// A written path that another writer would leave as it is.
bool ValidEncodedPath(std::string_view s) {
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        if (!PathKeeps(c)) return false;
    }
  }
  return true;
}

Result<QueryPairs> ParseQuery(std::string_view raw, bool strict) {
  QueryPairs out;
  std::optional<Error> first;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view piece = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (piece.empty()) continue;
    if (piece.find(';') != std::string_view::npos) {
      if (!first) first = Error("invalid semicolon separator in query");
      continue;
    }
    size_t eq = piece.find('=');
    auto key = Unescape(piece.substr(0, eq), true);
    if (!key) {
      if (!first) first = key.error();
      continue;
    }
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1), true);
    if (!value) {
      if (!first) first = value.error();
      continue;
    }
    out.emplace_back(std::move(*key), std::move(*value));
  }
  if (strict && first) return Fail(*first);
  return out;
}

}  // namespace

bool IsControlRune(char32_t r) { return r < 0x20 || (r >= 0x7f && r <= 0x9f); }

bool HasControl(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    DecodedRune r = DecodeRune(s, i);
    if (r.size == 0) break;
    if (!(r.rune == kRuneError && r.size == 1) && IsControlRune(r.rune)) return true;
    i += r.size;
  }
  return false;
}

bool HasSpaceOrControl(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    DecodedRune r = DecodeRune(s, i);
    if (r.size == 0) break;
    if (!(r.rune == kRuneError && r.size == 1) && (IsSpace(r.rune) || IsControlRune(r.rune))) return true;
    i += r.size;
  }
  return false;
}

bool HasAnyByte(std::string_view s, std::string_view set) { return s.find_first_of(set) != std::string_view::npos; }

Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || HexVal(s[i + 1]) < 0 || HexVal(s[i + 2]) < 0) {
        return Fail(Sprintf("invalid URL escape %q", s.substr(i, 3)));
      }
      out.push_back(static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2])));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

QueryPairs ParseQueryLenient(std::string_view raw) { return *ParseQuery(raw, false); }

Result<QueryPairs> ParseQueryStrict(std::string_view raw) { return ParseQuery(raw, true); }

std::optional<std::string> FirstValue(const QueryPairs& q, std::string_view key) {
  for (const auto& [k, v] : q) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Values(const QueryPairs& q, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& [k, v] : q) {
    if (k == key) out.push_back(v);
  }
  return out;
}

std::string EscapedPath(std::string_view written, std::string_view decoded) {
  if (ValidEncodedPath(written)) {
    auto again = Unescape(written, false);
    if (again && *again == decoded) return std::string(written);
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : decoded) {
    if (PathKeeps(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace deck::deeplink::text
