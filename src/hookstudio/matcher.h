// What a matcher group's `matcher` text means: everything, a list of exact
// names, or a regular expression (RE2, unanchored search), and whether it
// accepts a value. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace deck::hookstudio {

struct MatcherClass {
  std::string Kind;                // "all", "exact" or "regex"
  std::vector<std::string> Names;  // exact names in order
  std::string CompileError;        // a regex that does not compile
  bool Unsupported = false;        // ... because it uses look-around or back-references
};

// `narrow`: the event's exact form admits only letters, digits, "_" and "|".
MatcherClass ClassifyMatcher(std::string_view matcher, bool narrow);
bool MatcherMatches(std::string_view matcher, bool narrow, std::string_view value);

}  // namespace deck::hookstudio
