/*
 * Exercises topLevelSpans and replaceHooksValue on literal texts and compares the results byte for
 * byte. The span test cuts the source text at the returned offsets. The two replace tests pass
 * compact JSON and expect it laid out in the style of the file around it. The tests share only
 * constant input, so they can run in any order.
 */
#include "hookstudio/splice.h"

#include <gtest/gtest.h>

namespace deck::hookstudio {
namespace {

// Compact on purpose: the line breaks and indents in the wanted texts must come from
// replaceHooksValue, not from this input.
constexpr std::string_view kNew = R"({"Stop":[{"hooks":[{"type":"command","command":"x"}]}]})";

// The spans leave out the blanks around a value, so "a" : 1 , yields just "1". The nested "x" gets
// no entry of its own, and the repeated key "a" is listed twice in file order.
TEST(Splice, TopLevelSpans) {
  const std::string_view text = "{ \"a\" : 1 ,\n \"hooks\":{\"x\": [1, 2]}, \"a\": \"s\"}";
  auto spans = topLevelSpans(text);
  ASSERT_TRUE(spans) << spans.error().message();
  ASSERT_EQ(spans->size(), 3u);
  EXPECT_EQ((*spans)[0].key, "a");
  EXPECT_EQ(text.substr((*spans)[0].start, (*spans)[0].end - (*spans)[0].start), "1");
  EXPECT_EQ(text.substr((*spans)[1].start, (*spans)[1].end - (*spans)[1].start), "{\"x\": [1, 2]}");
  EXPECT_EQ(text.substr((*spans)[2].start, (*spans)[2].end - (*spans)[2].start), "\"s\"");
  // An array is valid JSON but has no members to list, so it must come back as an error and not as
  // an empty list.
  auto bad = topLevelSpans("[1]");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "value is not a JSON object");
}

// Each want is the whole output. With two hooks members only the last changes, and the 1 in the
// first stays. An empty file becomes a complete object with a final line feed, while the one-line
// file gets its new member without a line break before the old closing brace.
TEST(Splice, Goldens) {
  struct Case {
    std::string name, file, want;
  } cases[] = {
      {"one-line file without hooks", R"({"model":"x"})",
       "{\"model\":\"x\",\n  \"hooks\": {\n    \"Stop\": [\n      {\n        \"hooks\": [\n          {\n"
       "            \"type\": \"command\",\n            \"command\": \"x\"\n          }\n        ]\n      }\n    ]\n  }}"},
      {"hooks at two spaces kept in place",
       "{\n  \"a\": 1,\n  \"hooks\": {},\n  \"z\": true\n}\n",
       "{\n  \"a\": 1,\n  \"hooks\": {\n    \"Stop\": [\n      {\n        \"hooks\": [\n          {\n"
       "            \"type\": \"command\",\n            \"command\": \"x\"\n          }\n        ]\n      }\n    ]\n  },\n"
       "  \"z\": true\n}\n"},
      {"empty file", "",
       "{\n  \"hooks\": {\n    \"Stop\": [\n      {\n        \"hooks\": [\n          {\n"
       "            \"type\": \"command\",\n            \"command\": \"x\"\n          }\n        ]\n      }\n    ]\n  }\n}\n"},
      {"braces only", "{}\n",
       "{\n  \"hooks\": {\n    \"Stop\": [\n      {\n        \"hooks\": [\n          {\n"
       "            \"type\": \"command\",\n            \"command\": \"x\"\n          }\n        ]\n      }\n    ]\n  }\n}\n"},
      {"second of two hooks members", "{\n  \"hooks\": 1,\n  \"hooks\": 2\n}",
       "{\n  \"hooks\": 1,\n  \"hooks\": {\n    \"Stop\": [\n      {\n        \"hooks\": [\n          {\n"
       "            \"type\": \"command\",\n            \"command\": \"x\"\n          }\n        ]\n      }\n    ]\n  }\n}"},
      {"tabs, CR LF and a byte-order mark",
       "\xEF\xBB\xBF{\r\n\t\"//\":  \"not ours\" ,\r\n\t\"hooks\": null\r\n}\r\n",
       "\xEF\xBB\xBF{\r\n\t\"//\":  \"not ours\" ,\r\n\t\"hooks\": {\r\n\t\t\"Stop\": [\r\n\t\t\t{\r\n\t\t\t\t\"hooks\": [\r\n"
       "\t\t\t\t\t{\r\n\t\t\t\t\t\t\"type\": \"command\",\r\n\t\t\t\t\t\t\"command\": \"x\"\r\n\t\t\t\t\t}\r\n\t\t\t\t]\r\n"
       "\t\t\t}\r\n\t\t]\r\n\t}\r\n}\r\n"},
  };
  // A failed replacement ends the test, because *got would hold nothing to compare; a mere
  // difference is reported by case name and the loop goes on.
  for (const auto& c : cases) {
    auto got = replaceHooksValue(c.file, kNew);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// The two blanks inside [1,  2] show that other values are not reformatted. The input has no final
// line feed, and none may be added.
TEST(Splice, CrLfBomTabsKeepEveryOtherByte) {
  const std::string file = "\xEF\xBB\xBF{\r\n\t\"a\": [1,  2],\r\n\t\"hooks\": {}\r\n}";
  auto got = replaceHooksValue(file, "{\"Stop\":[]}");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "\xEF\xBB\xBF{\r\n\t\"a\": [1,  2],\r\n\t\"hooks\": {\r\n\t\t\"Stop\": []\r\n\t}\r\n}");
}

}  // namespace
}  // namespace deck::hookstudio
