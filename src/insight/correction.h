// Whether a user prompt reads as a correction of the agent ("wrong", "重来",
// "やり直して"...). Called for every prompt the hook bridge records, inside the
// short-lived hook process, so it stays free of the heavy libraries and builds
// its phrase table on first use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace deck::insight {

// False for empty or blank text and for prompts past the length limit (800
// bytes before normalising, 200 code points after). Safe from any thread.
bool IsCorrection(std::string_view text);

// The phrase table in memory: phrases normalised and split by whether they
// hold a CJK character (matched as plain substrings) or not (matched as whole
// words).
struct correctionTable {
  int maxRunes = 0;
  std::vector<std::u32string> cjk;
  std::vector<std::u32string> latin;
};
// The table of a JSON document; an unreadable one gives an empty table (no
// phrase, no length limit).
correctionTable loadCorrection(std::string_view json);
// The carried document, as text.
std::string_view correctionDocument();
bool isCorrectionWith(const correctionTable& table, std::string_view text);

// NFC, simple lower case, trimmed, curly single quotes as the apostrophe.
std::u32string normalizeText(std::string_view text);
bool hasCJK(const std::u32string& s);
bool isWordRune(char32_t c);
bool containsWord(const std::u32string& text, const std::u32string& phrase);

}  // namespace deck::insight
