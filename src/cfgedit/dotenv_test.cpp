/*
 * Pins down the dotenv reader and writer by comparing whole output strings, so a stray blank line,
 * quote mark or line break fails a test. The public functions are tried on small files, and the
 * internal line parser and value formatter on tables of cases. The formatter's table also sends
 * each value through SetDotEnv and, with one exception, back through ParseDotEnv.
 */
#include "cfgedit/dotenv.h"

#include <gtest/gtest.h>

#include <string>

#include "base/strings.h"

namespace deck::cfgedit {
namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// Holds a duplicate key, an export prefix, an end comment and trailing blank lines, so one edit
// meets them together.
const std::string kFile =
    "# tool settings\n"
    "export API_KEY = \"abc\" # key\n"
    "BASE_URL=https://example.invalid\n"
    "API_KEY=dup\n"
    "\n"
    "\n";

TEST(DotEnv, ParseLastOccurrenceWins) {
  const DotEnv got = ParseDotEnv(kFile);
  EXPECT_EQ(got, (DotEnv{{"API_KEY", "dup"}, {"BASE_URL", "https://example.invalid"}}));
}

TEST(DotEnv, SetReplacesFirstDropsLater) {
  // The new line loses export and the comment, the API_KEY=dup line goes, and so do the blank
  // lines at the end.
  EXPECT_EQ(SetDotEnv(kFile, {{"API_KEY", "k2"}}, {}),
            "# tool settings\nAPI_KEY=k2\nBASE_URL=https://example.invalid\n");
}

TEST(DotEnv, NewKeysAppendedSorted) {
  EXPECT_EQ(SetDotEnv("A=1\n", {{"Z", ""}, {"NEW", "a b"}}, {}), "A=1\nNEW=\"a b\"\nZ=\"\"\n");
  // Byte order puts upper case first: B is 0x42 and b is 0x62.
  EXPECT_EQ(SetDotEnv("", {{"b", "1"}, {"B", "2"}}, {}), "B=2\nb=1\n");
}

TEST(DotEnv, RemoveAndSetWins) {
  // Both A lines go, while C is in both lists and is therefore set to 5.
  EXPECT_EQ(SetDotEnv("A=1\nB=2\nA=3\nC=4\n", {{"C", "5"}}, {"A", "C"}), "B=2\nC=5\n");
  EXPECT_EQ(SetDotEnv("ONLY=1\n", {}, {"ONLY"}), "");
  // An emptied file comes back without its byte-order mark.
  EXPECT_EQ(SetDotEnv(std::string(kBOM) + "ONLY=1\n\n", {}, {"ONLY"}), "");
}

TEST(DotEnv, LinesTable) {
  struct Case {
    std::string line;
    bool entry;
    std::string key;
    std::string value;
  };
  // The doubled backslashes are C++ escapes: "a\\nb\\r" in the file holds backslash-n and
  // backslash-r, which become real breaks in double quotes and stay as they are in single quotes.
  // Text after a closing quote makes the whole remainder a plain value, quote marks included.
  const Case cases[] = {
      {"K=abc#def", true, "K", "abc"},
      {"K: v", true, "K", "v"},
      {"K:v", false, "", ""},
      {"K : v", false, "", ""},
      {"K", false, "", ""},
      {"# comment", false, "", ""},
      {"", false, "", ""},
      {"K=\"a\" b", true, "K", "\"a\" b"},
      {"K=\"a\\nb\\r\"", true, "K", "a\nb\r"},
      {"K='a\\nb'", true, "K", "a\\nb"},
      {"K=`x y`", true, "K", "x y"},
      {"K=\"say \\\"hi\\\"\"", true, "K", "say \\\"hi\\\""},
      {"  export  my.key-1 =  spaced value   # c", true, "my.key-1", "spaced value"},
      {"K=", true, "K", ""},
      {"K=\"", true, "K", "\""},
      {"K=caf\xC3\xA9\xFF", true, "K", "caf\xC3\xA9\xFF"},
  };
  for (const auto& c : cases) {
    const auto e = internal::ParseDotEnvLine(c.line);
    EXPECT_EQ(e.is_entry, c.entry) << c.line;
    EXPECT_EQ(e.key, c.key) << c.line;
    EXPECT_EQ(e.value, c.value) << c.line;
  }
}

TEST(DotEnv, NonEntriesStay) {
  const std::string in = "K:v\nK : v\nK\nX=1\n";
  // Removing K leaves these three lines alone, because none of them parses as an entry.
  EXPECT_EQ(SetDotEnv(in, {{"X", "2"}}, {"K"}), "K:v\nK : v\nK\nX=2\n");
}

TEST(DotEnv, FormatRoundTrips) {
  struct Case {
    std::string value;
    std::string written;
  };
  // A bare x\ny needs no quotes, since escapes are expanded only in double quotes; the space in a
  // \n forces quoting, and single quotes keep the escape unexpanded.
  const Case cases[] = {
      {"plain", "plain"},
      {"x\\ny", "x\\ny"},
      {"it's \\n", "`it's \\n`"},
      {"a \\n", "'a \\n'"},
      {"say \"hi\"", "'say \"hi\"'"},
      {"line1\nline2\r", "\"line1\\nline2\\r\""},
      {"it's \"x\"", "\"it's \\\"x\\\"\""},
      {"", "\"\""},
      {"a#b", "\"a#b\""},
      {"tab\there", "\"tab\there\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::FormatDotEnvValue(c.value), c.written) << c.value;
    const std::string file = SetDotEnv("", {{"K", c.value}}, {});
    EXPECT_EQ(file, "K=" + c.written + "\n");
    // Quote marks inside double quotes keep their backslashes when read back.
    if (c.value.find('"') != std::string::npos && c.value.find('\'') != std::string::npos) continue;
    EXPECT_EQ(ParseDotEnv(file).at("K"), c.value) << c.value;
  }
}

TEST(DotEnv, LineEndingsAndBOM) {
  const std::string crlf = "# c\r\nA=1\r\nB=2\r\n";
  EXPECT_EQ(SetDotEnv(crlf, {{"A", "9"}, {"C", "3"}}, {}), "# c\r\nA=9\r\nB=2\r\nC=3\r\n");
  // The last line had no break and gains one.
  EXPECT_EQ(SetDotEnv("A=1\nB=2", {{"C", "3"}}, {}), "A=1\nB=2\nC=3\n");
  EXPECT_EQ(SetDotEnv(std::string(kBOM) + "A=1\r\n", {{"A", "2"}}, {}), std::string(kBOM) + "A=2\r\n");
  EXPECT_EQ(ParseDotEnv(std::string(kBOM) + "A=1\r\n").at("A"), "1");
}

TEST(DotEnv, HasContent) {
  EXPECT_FALSE(DotEnvHasContent(""));
  EXPECT_FALSE(DotEnvHasContent(std::string(kBOM) + "\n \r\n\t"));
  EXPECT_TRUE(DotEnvHasContent("# only a comment"));
}

TEST(DotEnv, HasEscapeSeq) {
  EXPECT_TRUE(internal::HasEscapeSeq("a\\nb"));
  EXPECT_TRUE(internal::HasEscapeSeq("\\r"));
  // A real line break is not an escape sequence.
  EXPECT_FALSE(internal::HasEscapeSeq("a\nb"));
  EXPECT_FALSE(internal::HasEscapeSeq("\\t"));
}

}  // namespace
}  // namespace deck::cfgedit
