/*
 * Sorts a matcher string into match-all, a list of exact names or a regular expression, and tests
 * values against it. The characters alone decide: one outside the exact set makes the whole string
 * a regular expression. MatcherMatches classifies anew on each call and keeps no state.
 */
#include "hookstudio/matcher.h"

#include <re2/re2.h>

namespace deck::hookstudio {

namespace {

bool InExactSet(char c, bool narrow) {
  const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (alnum || c == '_' || c == '|') return true;
  // In narrow mode these three characters turn the matcher into a regular expression.
  return !narrow && (c == '-' || c == ' ' || c == ',');
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Look-ahead, look-behind and back-references: what RE2 refuses but users
// bring from other engines.
const RE2& UnsupportedSyntax() {
  static const RE2 re(R"(\(\?[=!]|\(\?<[=!]|\\[1-9]|\\k<)");
  return re;
}

RE2::Options Quiet() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

}  // namespace

MatcherClass ClassifyMatcher(std::string_view matcher, bool narrow) {
  MatcherClass c;
  if (matcher.empty() || matcher == "*") {
    c.Kind = "all";
    return c;
  }
  bool exact = true;
  for (char ch : matcher) {
    if (!InExactSet(ch, narrow)) {
      exact = false;
      break;
    }
  }
  if (exact) {
    c.Kind = "exact";
    size_t start = 0;
    // Running to i == size closes the last name. Blank pieces are dropped: "Edit, |Write" gives
    // Edit and Write when not narrow, and "|" gives no names, so it matches nothing.
    for (size_t i = 0; i <= matcher.size(); ++i) {
      if (i == matcher.size() || matcher[i] == '|' || (!narrow && matcher[i] == ',')) {
        const std::string_view name = TrimBlanks(matcher.substr(start, i - start));
        if (!name.empty()) c.Names.emplace_back(name);
        start = i + 1;
      }
    }
    return c;
  }
  c.Kind = "regex";
  RE2 re(matcher, Quiet());
  if (!re.ok()) {
    c.CompileError = re.error();
    c.Unsupported = RE2::PartialMatch(matcher, UnsupportedSyntax());
  }
  return c;
}

bool MatcherMatches(std::string_view matcher, bool narrow, std::string_view value) {
  const MatcherClass c = ClassifyMatcher(matcher, narrow);
  if (c.Kind == "all") return true;
  if (c.Kind == "exact") {
    for (const auto& n : c.Names) {
      if (n == value) return true;
    }
    return false;
  }
  RE2 re(matcher, Quiet());
  // The expression may match anywhere in value unless it has anchors; one that does not compile
  // matches nothing.
  return re.ok() && RE2::PartialMatch(value, re);
}

}  // namespace deck::hookstudio
