#include "base/strings.h"

namespace deck {

namespace {

constexpr bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The last rune ending at `end`, as utf8.DecodeLastRuneInString.
DecodedRune DecodeLastRune(std::string_view s, std::size_t end) {
  if (end == 0) return {kRuneError, 0};
  auto last = static_cast<unsigned char>(s[end - 1]);
  if (last < 0x80) return {last, 1};
  std::size_t start = end - 1;
  std::size_t limit = end >= 4 ? end - 4 : 0;
  while (start > limit && IsContinuation(static_cast<unsigned char>(s[start]))) --start;
  DecodedRune d = DecodeRune(s.substr(0, end), start);
  if (start + d.size != end) return {kRuneError, 1};
  return d;
}

bool CutsetHas(std::string_view cutset, char32_t r) {
  for (std::size_t i = 0; i < cutset.size();) {
    DecodedRune d = DecodeRune(cutset, i);
    if (d.rune == r) return true;
    i += d.size;
  }
  return false;
}

// Simple lower-case mapping; 0 when r has none in the covered scripts.
char32_t LowerOf(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : 0;
  if (r < 0x100) return (r >= 0xC0 && r <= 0xDE && r != 0xD7) ? r + 32 : 0;
  if (r < 0x180) {
    if (r <= 0x12F || (r >= 0x132 && r <= 0x137) || (r >= 0x14A && r <= 0x177)) {
      return (r % 2 == 0) ? r + 1 : 0;
    }
    if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) return (r % 2 == 1) ? r + 1 : 0;
    if (r == 0x130) return U'i';
    if (r == 0x178) return 0xFF;
    return 0;
  }
  if (r >= 0x370 && r < 0x400) {
    if (r == 0x370 || r == 0x372 || r == 0x376) return r + 1;
    if (r == 0x37F) return 0x3F3;
    if (r == 0x386) return 0x3AC;
    if (r >= 0x388 && r <= 0x38A) return r + 37;
    if (r == 0x38C) return 0x3CC;
    if (r == 0x38E || r == 0x38F) return r + 63;
    if ((r >= 0x391 && r <= 0x3A1) || (r >= 0x3A3 && r <= 0x3AB)) return r + 32;
    if (r == 0x3CF) return 0x3D7;
    if (r >= 0x3D8 && r <= 0x3EF) return (r % 2 == 0) ? r + 1 : 0;
    if (r == 0x3F4) return 0x3B8;
    if (r == 0x3F7) return 0x3F8;
    if (r == 0x3F9) return 0x3F2;
    if (r == 0x3FA) return 0x3FB;
    if (r >= 0x3FD) return r - 130;
    return 0;
  }
  if (r >= 0x400 && r < 0x530) {
    if (r <= 0x40F) return r + 80;
    if (r <= 0x42F) return r + 32;
    if ((r >= 0x460 && r <= 0x481) || (r >= 0x48A && r <= 0x4BF) || r >= 0x4D0) {
      return (r % 2 == 0) ? r + 1 : 0;
    }
    if (r == 0x4C0) return 0x4CF;
    if (r >= 0x4C1 && r <= 0x4CE) return (r % 2 == 1) ? r + 1 : 0;
    return 0;
  }
  return 0;
}

// One representative per simple case-folding class, so that runes such as
// 'K', 'k' and KELVIN SIGN compare equal.
char32_t FoldOf(char32_t r) {
  switch (r) {
    case 0x130:
    case 0x131: return r;  // dotted/dotless i fold only to themselves
    case 0x17F: return U's';
    case 0xB5: return 0x3BC;
    case 0x1E9E: return 0xDF;
    case 0x212A: return U'k';
    case 0x212B: return 0xE5;
    case 0x2126: return 0x3C9;
    case 0x345:
    case 0x1FBE: return 0x3B9;
    case 0x3C2: return 0x3C3;
    case 0x3D0: return 0x3B2;
    case 0x3D1: return 0x3B8;
    case 0x3D5: return 0x3C6;
    case 0x3D6: return 0x3C0;
    case 0x3F0: return 0x3BA;
    case 0x3F1: return 0x3C1;
    case 0x3F5: return 0x3B5;
    case 0x1C80: return 0x432;
    case 0x1C81: return 0x434;
    case 0x1C82: return 0x43E;
    case 0x1C83: return 0x441;
    case 0x1C84:
    case 0x1C85: return 0x442;
    case 0x1C86: return 0x44A;
    case 0x1C87: return 0x463;
    case 0x1C88: return 0xA64B;
    default: return ToLowerRune(r);
  }
}

std::size_t Count(std::string_view s, std::string_view sep) {
  if (sep.empty()) return RuneCount(s) + 1;
  std::size_t n = 0;
  for (std::size_t pos = s.find(sep); pos != std::string_view::npos; pos = s.find(sep, pos + sep.size())) ++n;
  return n;
}

template <class T>
std::string JoinImpl(const std::vector<T>& elems, std::string_view sep) {
  std::string out;
  if (elems.empty()) return out;
  std::size_t total = sep.size() * (elems.size() - 1);
  for (const auto& e : elems) total += e.size();
  out.reserve(total);
  for (std::size_t i = 0; i < elems.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(elems[i]);
  }
  return out;
}

}  // namespace

DecodedRune DecodeRune(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const std::size_t avail = s.size() - pos;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t r;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {kRuneError, 1};
  }
  if (avail < 2 || p[1] < lo || p[1] > hi) return {kRuneError, 1};
  r = (r << 6) | (p[1] & 0x3F);
  for (std::size_t i = 2; i < need; ++i) {
    if (i >= avail || !IsContinuation(p[i])) return {kRuneError, 1};
    r = (r << 6) | (p[i] & 0x3F);
  }
  return {r, need};
}

void AppendRune(std::string& out, char32_t r) {
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      i += DecodeRune(s, i).size;
    }
  }
  return n;
}

bool ValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s, i);
    if (d.size == 1) return false;
    i += d.size;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool in_invalid = false;
  for (std::size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    if (d.rune == kRuneError && d.size == 1) {
      if (!in_invalid) out.append(replacement);
      in_invalid = true;
    } else {
      out.append(s.substr(i, d.size));
      in_invalid = false;
    }
    i += d.size;
  }
  return out;
}

std::string_view TruncateUTF8(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // Find the lead byte of the character the cut falls into (at most 3 bytes
  // back); stray continuation bytes are not characters and may be cut.
  for (std::size_t back = 1; back <= 3 && back <= max_bytes; ++back) {
    std::size_t start = max_bytes - back;
    auto b = static_cast<unsigned char>(s[start]);
    if (IsContinuation(b)) continue;
    DecodedRune d = DecodeRune(s, start);
    if (d.size > 1 && start + d.size > max_bytes) return s.substr(0, start);
    break;
  }
  return s.substr(0, max_bytes);
}

bool IsSpace(char32_t r) {
  if (r < 0x100) {
    return r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0;
  }
  return r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F ||
         r == 0x205F || r == 0x3000;
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    DecodedRune d = DecodeRune(s, start);
    if (!IsSpace(d.rune) || d.size == 0) break;
    start += d.size;
  }
  std::size_t end = s.size();
  while (end > start) {
    DecodedRune d = DecodeLastRune(s, end);
    if (!IsSpace(d.rune)) break;
    end -= d.size;
  }
  return s.substr(start, end - start);
}

std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  std::size_t start = 0;
  while (start < s.size()) {
    DecodedRune d = DecodeRune(s, start);
    if (!CutsetHas(cutset, d.rune)) break;
    start += d.size;
  }
  return s.substr(start);
}

std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  std::size_t end = s.size();
  while (end > 0) {
    DecodedRune d = DecodeLastRune(s, end);
    if (!CutsetHas(cutset, d.rune)) break;
    end -= d.size;
  }
  return s.substr(0, end);
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  return TrimRight(TrimLeft(s, cutset), cutset);
}

std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix) ? s.substr(prefix.size()) : s;
}

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix) ? s.substr(0, s.size() - suffix.size()) : s;
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
bool Contains(std::string_view s, std::string_view substr) {
  return s.find(substr) != std::string_view::npos;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  int i = 24;
  const bool negative = v < 0;
  uint64_t u = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  do {
    buf[--i] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (negative) buf[--i] = '-';
  out.append(buf + i, static_cast<size_t>(24 - i));
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

char32_t ToLowerRune(char32_t r) {
  char32_t l = LowerOf(r);
  return l != 0 ? l : r;
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back((b >= 'A' && b <= 'Z') ? static_cast<char>(b + 32) : static_cast<char>(b));
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s, i);
    if (d.size == 1) {
      out.push_back(static_cast<char>(b));  // invalid byte: keep as is
    } else {
      AppendRune(out, ToLowerRune(d.rune));
    }
    i += d.size;
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    DecodedRune ra = DecodeRune(a, i);
    DecodedRune rb = DecodeRune(b, j);
    if (ra.rune != rb.rune && FoldOf(ra.rune) != FoldOf(rb.rune)) return false;
    i += ra.size;
    j += rb.size;
  }
  return i == a.size() && j == b.size();
}

std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  if (sep.empty()) {
    std::size_t runes = RuneCount(s);
    std::size_t limit = (n < 0 || static_cast<std::size_t>(n) > runes) ? runes : static_cast<std::size_t>(n);
    std::size_t i = 0;
    while (out.size() + 1 < limit) {
      std::size_t size = DecodeRune(s, i).size;
      out.emplace_back(s.substr(i, size));
      i += size;
    }
    if (limit > 0) out.emplace_back(s.substr(i));
    return out;
  }
  std::size_t limit = n < 0 ? Count(s, sep) + 1 : static_cast<std::size_t>(n);
  std::size_t start = 0;
  while (out.size() + 1 < limit) {
    std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) break;
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
  out.emplace_back(s.substr(start));
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) { return SplitN(s, sep, -1); }

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::size_t field_start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    if (IsSpace(d.rune)) {
      if (field_start != std::string_view::npos) out.emplace_back(s.substr(field_start, i - field_start));
      field_start = std::string_view::npos;
    } else if (field_start == std::string_view::npos) {
      field_start = i;
    }
    i += d.size;
  }
  if (field_start != std::string_view::npos) out.emplace_back(s.substr(field_start));
  return out;
}

std::string Join(const std::vector<std::string>& elems, std::string_view sep) { return JoinImpl(elems, sep); }
std::string Join(const std::vector<std::string_view>& elems, std::string_view sep) {
  return JoinImpl(elems, sep);
}

std::string ReplaceAll(std::string_view s, std::string_view old_text, std::string_view new_text) {
  if (old_text.empty()) {
    std::string out;
    out.reserve(s.size() + new_text.size() * (s.size() + 1));
    out.append(new_text);
    for (std::size_t i = 0; i < s.size();) {
      std::size_t size = DecodeRune(s, i).size;
      out.append(s.substr(i, size));
      out.append(new_text);
      i += size;
    }
    return out;
  }
  std::string out;
  out.reserve(s.size());
  std::size_t start = 0;
  for (std::size_t pos = s.find(old_text); pos != std::string_view::npos; pos = s.find(old_text, start)) {
    out.append(s.substr(start, pos - start));
    out.append(new_text);
    start = pos + old_text.size();
  }
  out.append(s.substr(start));
  return out;
}

}  // namespace deck
