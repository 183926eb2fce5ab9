// A text in Chinese and English, and the language test every starter pack
// message uses.
#pragma once

#include <string>
#include <string_view>

namespace deck::starterpack {

// True for a code whose first two characters are exactly "zh" or "ZH".
inline bool IsChinese(std::string_view lang) {
  return lang.size() >= 2 && (lang.substr(0, 2) == "zh" || lang.substr(0, 2) == "ZH");
}

struct Text {
  std::string ZH;
  std::string EN;

  // Chinese for a Chinese code; otherwise English, or Chinese when there is no English.
  const std::string& Pick(std::string_view lang) const { return IsChinese(lang) || EN.empty() ? ZH : EN; }
};

// The builder's choice between two texts, by the same rule.
inline std::string T(std::string_view lang, std::string_view zh, std::string_view en) {
  return std::string(IsChinese(lang) || en.empty() ? zh : en);
}

}  // namespace deck::starterpack
