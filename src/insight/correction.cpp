#include "insight/correction.h"

#include <re2/re2.h>
#include <utf8proc.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "utf8/utf8.h"

namespace deck::insight {

namespace {

// The phrase table carried inside the program.
constexpr std::string_view kCorrectionJSON = R"({
  "maxPromptRunes": 200,
  "zh": ["不对", "不是这样", "不是这个", "不是我要的", "重来", "重新来", "重做", "错了", "搞错了", "撤销", "别这样", "不要这样", "改回去", "回退到"],
  "en": ["wrong", "incorrect", "no,", "nope", "undo", "revert that", "try again", "start over", "redo", "not what i", "that's not", "that is not", "don't do that", "stop doing that"],
  "ja": ["違う", "ちがう", "間違", "やり直", "戻して", "元に戻", "そうじゃない", "取り消", "やめて"]
})";

std::u32string Decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0, len = 1; i < s.size(); i += len) out.push_back(utf8::Decode(s, i, len));
  return out;
}

std::string Encode(char32_t cp) {
  std::string out;
  utf8::Append(out, cp);
  return out;
}

// Invalid bytes become U+FFFD first: utf8proc refuses the whole text otherwise.
std::string Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0, len = 1; i < s.size(); i += len) utf8::Append(out, utf8::Decode(s, i, len));
  return out;
}

std::string ComposeNFC(std::string_view text) {
  std::string clean = Sanitize(text);
  utf8proc_uint8_t* composed = nullptr;
  const utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(clean.data()),
                                          static_cast<utf8proc_ssize_t>(clean.size()), &composed,
                                          static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0 || composed == nullptr) return clean;
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(composed, &std::free);
  return std::string(reinterpret_cast<const char*>(composed), static_cast<size_t>(n));
}

// The scripts without word boundaries; RE2 knows the script table.
const re2::RE2& CJKClass() {
  static const re2::RE2* re = new re2::RE2(R"(\p{Han}|\p{Hiragana}|\p{Katakana}|\p{Hangul})");
  return *re;
}

const correctionTable& Table() {
  static const correctionTable* t = new correctionTable(loadCorrection(kCorrectionJSON));
  return *t;
}

}  // namespace

std::u32string normalizeText(std::string_view text) {
  std::u32string in = Decode(ComposeNFC(text));
  std::u32string out;
  out.reserve(in.size());
  for (char32_t c : in) {
    if (c == 0x2018 || c == 0x2019) {
      c = '\'';
    } else if (c >= 0x80) {
      c = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
    } else if (c >= 'A' && c <= 'Z') {
      c += 32;
    }
    out.push_back(c);
  }
  size_t b = 0, e = out.size();
  while (b < e && utf8::IsSpace(out[b])) ++b;
  while (e > b && utf8::IsSpace(out[e - 1])) --e;
  return out.substr(b, e - b);
}

bool isWordRune(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
      return true;
    default:
      return false;
  }
}

bool hasCJK(const std::u32string& s) {
  for (char32_t c : s) {
    if (c >= 0x80 && re2::RE2::FullMatch(Encode(c), CJKClass())) return true;
  }
  return false;
}

bool containsWord(const std::u32string& text, const std::u32string& phrase) {
  if (phrase.empty() || phrase.size() > text.size()) return false;
  const bool wordStart = isWordRune(phrase.front());
  const bool wordEnd = isWordRune(phrase.back());
  for (size_t i = 0; i + phrase.size() <= text.size(); ++i) {
    if (text.compare(i, phrase.size(), phrase) != 0) continue;
    if (wordStart && i > 0 && isWordRune(text[i - 1])) continue;
    size_t end = i + phrase.size();
    if (wordEnd && end < text.size() && isWordRune(text[end])) continue;
    return true;
  }
  return false;
}

std::string_view correctionDocument() { return kCorrectionJSON; }

correctionTable loadCorrection(std::string_view json) {
  correctionTable table;
  auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return table;
  try {
    int max = 0;
    std::vector<std::vector<std::string>> lists;
    if (auto it = doc.find("maxPromptRunes"); it != doc.end() && !it->is_null()) max = it->get<int>();
    for (const char* key : {"zh", "en", "ja"}) {
      auto it = doc.find(key);
      lists.push_back(it == doc.end() || it->is_null() ? std::vector<std::string>{}
                                                       : it->get<std::vector<std::string>>());
    }
    table.maxRunes = max;
    for (const auto& list : lists) {
      for (const auto& p : list) {
        std::u32string n = normalizeText(p);
        if (n.empty()) continue;
        (hasCJK(n) ? table.cjk : table.latin).push_back(std::move(n));
      }
    }
  } catch (const nlohmann::json::exception&) {
    return correctionTable{};
  }
  return table;
}

bool isCorrectionWith(const correctionTable& t, std::string_view text) {
  // The byte test comes first: it is free, and long prompts are never corrections.
  if (t.maxRunes > 0 && text.size() > 4 * static_cast<size_t>(t.maxRunes)) return false;
  std::u32string n = normalizeText(text);
  if (n.empty()) return false;
  if (t.maxRunes > 0 && n.size() > static_cast<size_t>(t.maxRunes)) return false;
  for (const auto& p : t.cjk) {
    if (n.find(p) != std::u32string::npos) return true;
  }
  for (const auto& p : t.latin) {
    if (containsWord(n, p)) return true;
  }
  return false;
}

bool IsCorrection(std::string_view text) { return isCorrectionWith(Table(), text); }

}  // namespace deck::insight
