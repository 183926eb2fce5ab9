// Whether a text the user typed for a tool's main file would parse in that
// tool's own language, checked before the raw editor writes it: a tool must
// never find its file broken by a save from this program.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace deck::toolconfig {

// Where and why a text does not parse; line and column count from 1.
struct SyntaxProblem {
  std::string language;  // "json", "toml" or "yaml"
  size_t line = 1;
  size_t column = 1;
  std::string reason;  // the parser's own words
};

// Checks content as language: JSON with comments and trailing commas
// allowed (the editors keep both), TOML, or every YAML document of the text.
// Nothing when it parses or the language is none of those.
std::optional<SyntaxProblem> CheckSyntax(std::string_view language, std::string_view content);

// The refusal the raw editor shows: the file, the position and the reason,
// in both languages.
std::string DescribeSyntaxProblem(std::string_view path, const SyntaxProblem& p);

}  // namespace deck::toolconfig
