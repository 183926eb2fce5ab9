/*
 * Reduces a hook event to a small flat JSON object of strings. CompactPayload trims the input and
 * has the scanner validate all of it in one pass while noting where the top-level values lie. Only
 * the values it needs are then decoded, stripped of secrets where they are forwarded, trimmed and
 * capped. The noted values are views into the caller's text, which must stay alive until the
 * result is built. Text that isn't a single valid object, or that has no event name, yields no
 * result.
 */
#include "hookbridge/compact.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <map>

#include <nlohmann/json.hpp>

#include "bundle/redact.h"
#include "insight/correction.h"
#include "utf8/utf8.h"

namespace deck::hookbridge {

namespace {

using utf8::Append;
using utf8::Decode;
using utf8::IsSpace;

// A validating scanner over one JSON text. It keeps nothing but positions, so
// a large event costs one pass over its bytes.
struct Scanner {
  // The next unread byte. After a method returns false, p and depth stay where the scan stopped,
  // so the scanner can't be used further.
  const char* p;
  const char* end;
  int depth = 0;
  // Value, Array and Object call one another, so this limit bounds how deep nested input can drive
  // the call stack.
  static constexpr int kMaxDepth = 10000;

  void Space() {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  }

  // Expects p on the opening quote and leaves it just past the closing one. UTF-8 isn't checked
  // here; DecodeString deals with malformed bytes.
  bool String() {
    if (p >= end || *p != '"') return false;
    ++p;
    while (true) {
      // Straight to the next quote, backslash or control byte.
#ifdef __SSE2__
      const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x1F);
      // Loads 16 bytes only while that many remain, so it never reads past end; the byte-wise code
      // below handles the tail.
      while (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // The unsigned minimum with 0x1F equals the byte itself only for values up to 0x1F, which
        // finds control bytes without matching those from 0x80 up.
        __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                   _mm_cmpeq_epi8(_mm_min_epu8(v, space), v));
        int mask = _mm_movemask_epi8(hit);
        if (mask != 0) {
          // Bit k of the mask stands for byte k, so the lowest set bit is the first hit: mask
          // 0x0030 moves p on by 4.
          p += __builtin_ctz(static_cast<unsigned>(mask));
          break;
        }
        p += 16;
      }
#endif
      if (p >= end) return false;
      unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"') {
        ++p;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++p >= end) return false;
        switch (*p) {
          case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': ++p; break;
          case 'u':
            for (int k = 1; k <= 4; ++k) {
              if (p + k >= end || !std::isxdigit(static_cast<unsigned char>(p[k]))) return false;
            }
            // Steps over the u and its four digits.
            p += 5;
            break;
          default: return false;
        }
        continue;
      }
      ++p;
    }
  }

  bool Digits() {
    const char* s = p;
    while (p < end && *p >= '0' && *p <= '9') ++p;
    return p > s;
  }

  // A leading zero ends the integer part, so for "01" it stops before the 1 and the caller fails
  // on finding no comma or closing bracket.
  bool Number() {
    if (p < end && *p == '-') ++p;
    if (p >= end) return false;
    if (*p == '0') {
      ++p;
    } else if (!Digits()) {
      return false;
    }
    if (p < end && *p == '.') {
      ++p;
      if (!Digits()) return false;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p < end && (*p == '+' || *p == '-')) ++p;
      if (!Digits()) return false;
    }
    return true;
  }

  // The length comes first so that memcmp stays inside the text. Trailing letters, as in "truex",
  // are rejected by the caller.
  bool Literal(std::string_view word) {
    if (static_cast<size_t>(end - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0) return false;
    p += word.size();
    return true;
  }

  bool Value() {
    Space();
    if (p >= end) return false;
    switch (*p) {
      case '{': return Object(nullptr);
      case '[': return Array();
      case '"': return String();
      case 't': return Literal("true");
      case 'f': return Literal("false");
      case 'n': return Literal("null");
      // Number also rejects any other character, as it insists on a digit after an optional minus.
      default: return Number();
    }
  }

  bool Array() {
    if (++depth > kMaxDepth) return false;
    ++p;
    Space();
    if (p < end && *p == ']') {
      ++p;
      --depth;
      return true;
    }
    while (true) {
      if (!Value()) return false;
      Space();
      if (p >= end) return false;
      if (*p == ',') {
        ++p;
        // Another value must follow the comma, so "[1,]" fails when Value meets the bracket.
        continue;
      }
      if (*p != ']') return false;
      ++p;
      --depth;
      return true;
    }
  }

  // With `members`, the top level's keys and raw values are collected.
  bool Object(std::vector<json::Member>* members) {
    if (++depth > kMaxDepth) return false;
    ++p;
    Space();
    if (p < end && *p == '}') {
      ++p;
      --depth;
      return true;
    }
    while (true) {
      Space();
      const char* keyStart = p;
      if (!String()) return false;
      std::string_view keyRaw(keyStart, static_cast<size_t>(p - keyStart));
      Space();
      if (p >= end || *p != ':') return false;
      ++p;
      Space();
      const char* valueStart = p;
      // Nested objects are scanned without a member list, so only top-level members are collected.
      if (!Value()) return false;
      if (members) {
        auto key = json::DecodeString(keyRaw);
        if (!key) return false;
        // Leading space was skipped and Value stops right at the value's end, so the raw view has
        // no surrounding space.
        members->push_back({std::move(*key), std::string_view(valueStart, static_cast<size_t>(p - valueStart))});
      }
      Space();
      if (p >= end) return false;
      if (*p == ',') {
        ++p;
        continue;
      }
      if (*p != '}') return false;
      ++p;
      --depth;
      return true;
    }
  }
};

// The caller must have checked for a hex digit; other characters give meaningless numbers.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

}  // namespace

namespace json {

// The views in the result point into text and are valid only as long as it is. Repeated keys are
// all returned, in input order.
std::optional<std::vector<Member>> ObjectMembers(std::string_view text) {
  Scanner s{text.data(), text.data() + text.size()};
  s.Space();
  if (s.p >= s.end || *s.p != '{') return std::nullopt;
  std::vector<Member> out;
  if (!s.Object(&out)) return std::nullopt;
  s.Space();
  // Anything but white space after the object makes the whole text invalid.
  if (s.p != s.end) return std::nullopt;
  return out;
}

// Takes the raw form with its quotes. A number, null or object gives no value, which lets callers
// tell strings from other types.
std::optional<std::string> DecodeString(std::string_view raw) {
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return std::nullopt;
  std::string_view body = raw.substr(1, raw.size() - 2);
  std::string out;
  out.reserve(body.size());
  size_t i = 0;
  // Returns -1 if fewer than four characters remain or one isn't a hex digit.
  auto hex4 = [&](size_t at) -> int {
    if (at + 4 > body.size()) return -1;
    int v = 0;
    for (size_t k = 0; k < 4; ++k) {
      if (!std::isxdigit(static_cast<unsigned char>(body[at + k]))) return -1;
      v = v * 16 + Hex(body[at + k]);
    }
    return v;
  };
  while (i < body.size()) {
    unsigned char c = static_cast<unsigned char>(body[i]);
    if (c == '"' || c < 0x20) return std::nullopt;
    if (c == '\\') {
      if (i + 1 >= body.size()) return std::nullopt;
      char e = body[i + 1];
      i += 2;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          int v = hex4(i);
          if (v < 0) return std::nullopt;
          i += 4;
          char32_t cp = static_cast<char32_t>(v);
          if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 <= body.size() && body[i] == '\\' && body[i + 1] == 'u') {
            int lo = hex4(i + 2);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              // Joins a surrogate pair: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
              // 0x1F600.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
              i += 6;
            }
          }
          // Half a pair can't be written as UTF-8, so it becomes U+FFFD. If the second escape
          // wasn't a low surrogate, i still points at it and it is decoded on its own.
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
          Append(out, cp);
          break;
        }
        default: return std::nullopt;
      }
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t len = 1;
    char32_t cp = Decode(body, i, len);
    // Length 1 marks a malformed byte, which is replaced; a genuine U+FFFD takes three bytes and
    // is copied unchanged.
    if (cp == 0xFFFD && len == 1) {
      Append(out, 0xFFFD);
    } else {
      out.append(body.substr(i, len));
    }
    i += len;
  }
  return out;
}

void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace json

namespace {

// Returns a view into s, so nothing is copied and s must outlive it.
std::string_view TrimView(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t len = 1;
    if (!IsSpace(Decode(s, b, len))) break;
    b += len;
  }
  size_t e = s.size();
  while (e > b) {
    // Finds the start of the last character by stepping back over continuation bytes, four bytes
    // in all at most: for E3 80 80 it goes back two bytes to E3.
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && e - start < 4) --start;
    size_t len = 1;
    char32_t cp = Decode(s, start, len);
    // The decoded character doesn't reach the end, so the last byte is a stray one; it counts as
    // text and stops the trimming.
    if (start + len != e) {
      start = e - 1;
      cp = 0xFFFD;
    }
    if (!IsSpace(cp)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

}  // namespace

std::string TrimUnicodeSpace(std::string_view s) { return std::string(TrimView(s)); }

std::string CapRunes(std::string_view s, size_t max) {
  size_t count = 0, i = 0;
  while (i < s.size()) {
    // Reached only when more text follows, so exactly max characters stay unmarked: with max 3,
    // "abc" is kept and "abcd" becomes "abc…". The mark comes on top of the limit.
    if (count == max) return std::string(s.substr(0, i)) + "…";
    size_t len = 1;
    Decode(s, i, len);
    i += len;
    ++count;
  }
  return std::string(s);
}

// Accepts a plain string or an object whose content array holds text blocks; blocks with texts "a"
// and "b" around one of another type give "a\nb". Other shapes give an empty string.
std::string flattenAssistantMessage(std::string_view raw) {
  if (raw.empty()) return {};
  // Parses without exceptions. This parser refuses malformed UTF-8, which DecodeString would
  // repair, so such a message comes out empty.
  auto v = nlohmann::json::parse(raw, nullptr, false);
  if (v.is_discarded()) return {};
  if (v.is_string()) return v.get<std::string>();
  if (!v.is_object()) return {};
  auto content = v.find("content");
  if (content == v.end() || !content->is_array()) return {};
  std::string out;
  bool any = false;
  for (const auto& block : *content) {
    if (block.is_null()) continue;
    // A block that is neither null nor an object voids the whole message, including text gathered
    // so far; a type or text of the wrong kind does the same below.
    if (!block.is_object()) return {};
    auto type = block.find("type");
    auto text = block.find("text");
    if ((type != block.end() && !type->is_string() && !type->is_null()) ||
        (text != block.end() && !text->is_string() && !text->is_null()))
      return {};
    if (type == block.end() || !type->is_string() || *type != "text") continue;
    if (text == block.end() || !text->is_string()) continue;
    const auto& t = text->get_ref<const std::string&>();
    if (TrimUnicodeSpace(t).empty()) continue;
    if (any) out.push_back('\n');
    out += t;
    any = true;
  }
  return out;
}

namespace {

// Notification and error texts reach desktop transports, so they lose their
// secrets here, before they are ever written down.
bool ForwardedText(std::string_view key) { return key == "title" || key == "message" || key == "error_details"; }

}  // namespace

std::optional<std::string> CompactPayload(std::string_view raw) {
  std::string_view trimmed = TrimView(raw);
  auto members = json::ObjectMembers(trimmed);
  if (!members) return std::nullopt;
  // A repeated key keeps its last value.
  std::map<std::string_view, std::string_view> input;
  // The map's keys are views into the strings held by members, so members must not change while
  // input is in use.
  for (const auto& m : *members) input[m.key] = m.raw;

  // Ordered by key, which gives the same output order whatever the order in the event.
  std::map<std::string, std::string> kept;
  for (std::string_view key : kKeptKeys) {
    auto it = input.find(key);
    if (it == input.end() || it->second.empty()) continue;
    auto s = json::DecodeString(it->second);
    if (!s) continue;
    // Secrets are removed before the cap, as one cut in half at the limit might no longer be
    // recognized.
    std::string value = ForwardedText(key) ? bundle::RedactText(*s).text : std::move(*s);
    kept[std::string(key)] = CapRunes(TrimUnicodeSpace(value), kMaxValueRunes);
  }
  auto name = kept.find("hook_event_name");
  // A missing, non-string or blank event name makes the event useless; blank ones are already
  // empty after trimming.
  if (name == kept.end() || name->second.empty()) return std::nullopt;
  if (name->second == "UserPromptSubmit") {
    std::string prompt;
    if (auto it = input.find("prompt"); it != input.end()) prompt = json::DecodeString(it->second).value_or("");
    // This step stores only the verdict on the prompt, as a string like the other values. A
    // missing or non-string prompt is judged as empty text.
    kept["correction"] = insight::IsCorrection(prompt) ? "true" : "false";
  }
  if (auto it = input.find("last_assistant_message"); it != input.end()) {
    std::string text = flattenAssistantMessage(it->second);
    // A message that can't be read or holds only white space adds nothing here.
    if (!TrimUnicodeSpace(text).empty()) {
      kept["last_assistant_message"] = CapRunes(TrimUnicodeSpace(bundle::RedactText(text).text), kMaxValueRunes);
    }
  }
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : kept) {
    if (!first) out.push_back(',');
    first = false;
    json::AppendQuoted(out, k);
    out.push_back(':');
    json::AppendQuoted(out, v);
  }
  out.push_back('}');
  return out;
}

}  // namespace deck::hookbridge
