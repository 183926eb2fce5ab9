/*
 * Runs two tables through the matcher functions: one for how a text is classified, one for whether
 * it accepts a value. The second table passes false for `narrow` throughout, so its results follow
 * the wider exact form.
 */
#include "hookstudio/matcher.h"

#include <gtest/gtest.h>

namespace deck::hookstudio {
namespace {

// "Edit, Write" stands here twice: it is two names in the wide form, but a regex when `narrow` is
// set, because the comma and the blank fall outside the narrow character set.
TEST(ClassifyMatcherTest, Table) {
  struct Case {
    std::string matcher;
    bool narrow;
    std::string kind;
    std::vector<std::string> names;
    bool compileError, unsupported;
  } cases[] = {
      {"", false, "all", {}, false, false},
      {"*", false, "all", {}, false, false},
      {"Bash", false, "exact", {"Bash"}, false, false},
      {"Edit|Write", false, "exact", {"Edit", "Write"}, false, false},
      {"Edit, Write", false, "exact", {"Edit", "Write"}, false, false},
      {"Edit, Write", true, "regex", {}, false, false},
      {"my tool", false, "exact", {"my tool"}, false, false},
      {"|", false, "exact", {}, false, false},
      {"mcp__.*", false, "regex", {}, false, false},
      {"(?=x)", false, "regex", {}, true, true},
      {"(?<!a)b", false, "regex", {}, true, true},
      {"(a)\\1", false, "regex", {}, true, true},
      {"(abc", false, "regex", {}, true, false},
      {"Bäsh", false, "regex", {}, false, false},  // a non-ASCII letter is no exact name
      {"rate_limit|overloaded", true, "exact", {"rate_limit", "overloaded"}, false, false},
  };
  for (const auto& c : cases) {
    const MatcherClass m = ClassifyMatcher(c.matcher, c.narrow);
    EXPECT_EQ(m.Kind, c.kind) << c.matcher;
    EXPECT_EQ(m.Names, c.names) << c.matcher;
    // Compares just the presence of an error, so the library may reword its message; the text is
    // printed on failure.
    EXPECT_EQ(!m.CompileError.empty(), c.compileError) << c.matcher << ": " << m.CompileError;
    EXPECT_EQ(m.Unsupported, c.unsupported) << c.matcher;
  }
}

TEST(MatcherMatchesTest, Table) {
  struct Case {
    std::string matcher, value;
    bool want;
  } cases[] = {
      {"", "anything", true},          {"*", "Bash", true},         {"Bash", "Bash", true},
      {"Bash", "bash", false},         {"Edit|Write", "Write", true}, {"Edit|Write", "Edit|Write", false},
      {"|", "", false},                {"B.sh", "xxBashxx", true},  {"^Bash$", "Bash2", false},
      {"mcp__.*", "mcp__memory__x", true}, {"(?=x)", "x", false},   {"(?i)bash", "BASH", true},
  };
  // "B.sh" is found inside "xxBashxx", while "Edit|Write" refuses itself as a value because exact
  // names are compared whole.
  for (const auto& c : cases) EXPECT_EQ(MatcherMatches(c.matcher, false, c.value), c.want) << c.matcher << " ~ " << c.value;
}

}  // namespace
}  // namespace deck::hookstudio
