// Editing dotenv files (KEY=value lines) that several coding tools read their
// API keys and base addresses from. Only the lines of the keys being changed
// are touched: comments, blank lines between entries, lines that are not
// entries, the order of the other entries, the byte-order mark and CR LF line
// breaks all stay. Values are quoted only when they need it, in a way that
// reads back through ParseDotEnv unchanged.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace deck::cfgedit {

using DotEnv = std::map<std::string, std::string, std::less<>>;

// Every entry line in order; a later occurrence of a key wins.
DotEnv ParseDotEnv(std::string_view text);

// The text with the keys of set written (the first line of each key replaced,
// later ones dropped, missing keys appended in byte order) and the keys of
// remove dropped. A key both set and removed is set. Never fails.
std::string SetDotEnv(std::string_view text, const DotEnv& set, const std::vector<std::string>& remove);

// Whether the text, without a byte-order mark, holds anything but white space.
bool DotEnvHasContent(std::string_view text);

namespace internal {

struct DotEnvEntry {
  bool is_entry = false;
  std::string key;
  std::string value;
};

// One line without its line break.
DotEnvEntry ParseDotEnvLine(std::string_view line);
std::string FormatDotEnvValue(std::string_view value);
// Whether the value holds backslash-n or backslash-r as two characters.
bool HasEscapeSeq(std::string_view value);
// The lines of the text (byte-order mark dropped, trailing CRs removed).
std::vector<std::string> DotenvLines(std::string_view text);

}  // namespace internal

}  // namespace deck::cfgedit
