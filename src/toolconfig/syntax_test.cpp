#include "toolconfig/syntax.h"

#include <gtest/gtest.h>

namespace deck::toolconfig {
namespace {

TEST(CheckSyntax, AcceptsWhatEachToolReads) {
  struct Case {
    std::string_view language, text;
  } cases[] = {
      {"json", "{\n  \"model\": \"opus\"\n}\n"},
      {"json", "{\n  // the user's note\n  \"model\": \"opus\", /* more */\n}\n"},
      {"json", "\xEF\xBB\xBF{\"a\": 1}"},
      {"toml", "# created by the tool's own setup command\n"},
      {"toml", "model = \"o3\"\n[model_providers.deck]\nbase_url = \"http://127.0.0.1:19090/v1\"\n"},
      {"yaml", ""},
      {"yaml", "model: sonnet\nopenai-api-base: http://127.0.0.1:19090/v1\n"},
      {"yaml", "a: 1\n---\nb: 2\n"},
      // Formats this check does not know are left to the caller.
      {"ini", "[[[ not checked"},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckSyntax(c.language, c.text), std::nullopt) << c.language << ": " << c.text;
}

TEST(CheckSyntax, RefusalsNameLineColumnAndReason) {
  struct Case {
    std::string_view language, text;
    size_t line, column;
    std::string_view reason_part;
  } cases[] = {
      // The save the issue found: the text ends inside the object.
      {"json", "{ \"model\": ", 1, 12, "unexpected end of JSON input"},
      {"json", "{\n  \"a\": 1\n  \"b\": 2\n}\n", 3, 3, "invalid character '\"' after object key:value pair"},
      // A comment before the fault does not move the position.
      {"json", "{\n  // note\n  \"a\": tru\n}\n", 3, 11, "invalid character"},
      {"json", "", 1, 1, "unexpected end of JSON input"},
      {"toml", "model = \"o3\"\nbroken = \n", 2, 10, ""},
      {"toml", "[a]\nx = 1\n[a]\n", 3, 1, "redefin"},
      {"yaml", "model: sonnet\n  bad: [1, 2\n", 2, 6, ""},
      // A fault in the second document counts as well.
      {"yaml", "a: 1\n---\nb: [1\n", 4, 1, ""},
  };
  for (const auto& c : cases) {
    auto p = CheckSyntax(c.language, c.text);
    ASSERT_TRUE(p.has_value()) << c.language << ": " << c.text;
    EXPECT_EQ(p->language, c.language);
    EXPECT_EQ(p->line, c.line) << c.text << " -> " << p->reason;
    EXPECT_EQ(p->column, c.column) << c.text << " -> " << p->reason;
    EXPECT_FALSE(p->reason.empty());
    EXPECT_NE(p->reason.find(c.reason_part), std::string::npos) << p->reason;
  }
}

TEST(DescribeSyntaxProblem, NamesFilePositionAndReasonInBothLanguages) {
  SyntaxProblem p{.language = "json", .line = 1, .column = 12, .reason = "unexpected end of JSON input"};
  EXPECT_EQ(DescribeSyntaxProblem("/h/.claude/settings.json", p),
            "未保存：/h/.claude/settings.json 不是有效的 JSON，第 1 行第 12 列：unexpected end of JSON input / not "
            "saved: /h/.claude/settings.json is not valid JSON at line 1, column 12: unexpected end of JSON input");
}

}  // namespace
}  // namespace deck::toolconfig
