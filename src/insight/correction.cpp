#include "insight/correction.h"

#include <re2/re2.h>

#include <mutex>
#include <string>
#include <vector>

#include "utf8/utf8.h"

namespace deck::insight {

namespace {

// The phrase table carried inside the program.
constexpr int kMaxPromptRunes = 200;
constexpr const char* kPhrases[] = {
    // zh
    "不对", "不是这样", "不是这个", "不是我要的", "重来", "重新来", "重做", "错了", "搞错了", "撤销", "别这样",
    "不要这样", "改回去", "回退到",
    // en
    "wrong", "incorrect", "no,", "nope", "undo", "revert that", "try again", "start over", "redo", "not what i",
    "that's not", "that is not", "don't do that", "stop doing that",
    // ja
    "違う", "ちがう", "間違", "やり直", "戻して", "元に戻", "そうじゃない", "取り消", "やめて",
};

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

using utf8::IsSpace;

// The kana that take the voicing marks U+3099 and U+309A, composed the way
// NFC composes them: a prompt typed with separate marks still matches.
char32_t ComposeKana(char32_t base, char32_t mark) {
  auto voiced = [](char32_t b) {
    char32_t h = b >= 0x30A0 ? b - 0x60 : b;  // katakana to hiragana for the table
    if ((h >= 0x304B && h <= 0x3062 && (h % 2) == 1) || h == 0x3064 || h == 0x3066 || h == 0x3068) return true;
    if (h >= 0x306F && h <= 0x307D && (h - 0x306F) % 3 == 0) return true;
    return false;
  };
  if (mark == 0x3099) {
    if (voiced(base)) return base + 1;
    if (base == 0x3046) return 0x3094;
    if (base == 0x30A6) return 0x30F4;
  }
  if (mark == 0x309A) {
    char32_t h = base >= 0x30A0 ? base - 0x60 : base;
    if (h >= 0x306F && h <= 0x307D && (h - 0x306F) % 3 == 0) return base + 2;
  }
  return 0;
}

// Composition of the kana marks, simple lower case, trimming, and the curly
// single quotes as the ASCII apostrophe.
std::u32string Normalize(std::string_view text) {
  std::u32string in = Decode(text);
  std::u32string out;
  out.reserve(in.size());
  for (char32_t c : in) {
    if ((c == 0x3099 || c == 0x309A) && !out.empty()) {
      if (char32_t composed = ComposeKana(out.back(), c)) {
        out.back() = composed;
        continue;
      }
    }
    if (c >= 'A' && c <= 'Z') c += 32;
    else if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) ||
             (c >= 0x410 && c <= 0x42F) || (c >= 0xFF21 && c <= 0xFF3A)) c += 32;
    else if (c >= 0x400 && c <= 0x40F) c += 80;
    else if (c == 0x130) c = 'i';
    else if (c == 0x212A) c = 'k';
    else if (c == 0x2018 || c == 0x2019) c = '\'';
    out.push_back(c);
  }
  size_t b = 0, e = out.size();
  while (b < e && IsSpace(out[b])) ++b;
  while (e > b && IsSpace(out[e - 1])) --e;
  return out.substr(b, e - b);
}

struct Classes {
  re2::RE2 cjk{R"(\p{Han}|\p{Hiragana}|\p{Katakana}|\p{Hangul})"};
  re2::RE2 word{R"([\pL\p{Nd}_])"};
};

const Classes& Unicode() {
  static const Classes* c = new Classes();
  return *c;
}

bool IsWordRune(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  return re2::RE2::FullMatch(Encode(c), Unicode().word);
}

bool HasCJK(const std::u32string& s) {
  for (char32_t c : s) {
    if (c >= 0x80 && re2::RE2::FullMatch(Encode(c), Unicode().cjk)) return true;
  }
  return false;
}

bool ContainsWord(const std::u32string& text, const std::u32string& phrase) {
  if (phrase.empty() || phrase.size() > text.size()) return false;
  const bool wordStart = IsWordRune(phrase.front());
  const bool wordEnd = IsWordRune(phrase.back());
  for (size_t i = 0; i + phrase.size() <= text.size(); ++i) {
    if (text.compare(i, phrase.size(), phrase) != 0) continue;
    if (wordStart && i > 0 && IsWordRune(text[i - 1])) continue;
    size_t end = i + phrase.size();
    if (wordEnd && end < text.size() && IsWordRune(text[end])) continue;
    return true;
  }
  return false;
}

struct Table {
  std::vector<std::u32string> cjk;
  std::vector<std::u32string> latin;
};

const Table& Phrases() {
  static const Table* t = [] {
    auto* table = new Table();
    for (const char* p : kPhrases) {
      std::u32string n = Normalize(p);
      if (n.empty()) continue;
      (HasCJK(n) ? table->cjk : table->latin).push_back(std::move(n));
    }
    return table;
  }();
  return *t;
}

}  // namespace

bool IsCorrection(std::string_view text) {
  if (text.size() > 4 * static_cast<size_t>(kMaxPromptRunes)) return false;
  std::u32string n = Normalize(text);
  if (n.empty() || n.size() > static_cast<size_t>(kMaxPromptRunes)) return false;
  const Table& t = Phrases();
  for (const auto& p : t.cjk) {
    if (n.find(p) != std::u32string::npos) return true;
  }
  for (const auto& p : t.latin) {
    if (ContainsWord(n, p)) return true;
  }
  return false;
}

}  // namespace deck::insight
