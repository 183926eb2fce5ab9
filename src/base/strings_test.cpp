#include "base/strings.h"

#include <gtest/gtest.h>

#include <limits>

#include <string>
#include <vector>

#include "base/fmt.h"
#include "base/last_answer.h"

namespace deck {
namespace {

using Strings = std::vector<std::string>;

TEST(DecodeRuneTest, ValidAndInvalidSequences) {
  struct Case {
    std::string in;
    char32_t rune;
    std::size_t size;
  };
  const Case cases[] = {
      {"a", U'a', 1},
      {"\xC3\xA9", U'\u00E9', 2},
      {"\xE2\x82\xAC", U'\u20AC', 3},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
      {"\xEF\xBF\xBD", kRuneError, 3},  // a real U+FFFD is three bytes
      {"", kRuneError, 0},
      {"\x80", kRuneError, 1},              // stray continuation
      {"\xC0\x80", kRuneError, 1},          // overlong NUL
      {"\xC1\xBF", kRuneError, 1},          // overlong
      {"\xE0\x80\xAF", kRuneError, 1},      // overlong 3-byte
      {"\xED\xA0\x80", kRuneError, 1},      // surrogate U+D800
      {"\xF0\x80\x80\xAF", kRuneError, 1},  // overlong 4-byte
      {"\xF4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xF5\x80\x80\x80", kRuneError, 1},
      {"\xE2\x82", kRuneError, 1},  // truncated
      {"\xE2\x82x", kRuneError, 1},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4},
  };
  for (const auto& c : cases) {
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << Quote(c.in);
    EXPECT_EQ(d.size, c.size) << Quote(c.in);
  }
  // Decoding at an offset stops at the end of the view.
  EXPECT_EQ(DecodeRune("x\xC3\xA9", 1).rune, U'\u00E9');
  EXPECT_EQ(DecodeRune("x\xC3\xA9", 3).size, 0u);
}

TEST(AppendRuneTest, EncodesAndReplacesUnencodable) {
  std::string out;
  for (char32_t r : {U'a', U'\u00E9', U'\u20AC', U'\U0001F600'}) AppendRune(out, r);
  EXPECT_EQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  out.clear();
  AppendRune(out, static_cast<char32_t>(0xD800));
  AppendRune(out, static_cast<char32_t>(0x110000));
  EXPECT_EQ(out, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8Test, CountValidateRepair) {
  EXPECT_EQ(RuneCount("h\xC3\xA9llo"), 5u);
  EXPECT_EQ(RuneCount("\xFF\xFE"
                      "a"),
            3u);
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_TRUE(ValidUTF8("h\xC3\xA9llo \xF0\x9F\x98\x80"));
  EXPECT_TRUE(ValidUTF8("\xEF\xBF\xBD"));
  EXPECT_FALSE(ValidUTF8("ab\xC3"));
  EXPECT_FALSE(ValidUTF8("\xED\xA0\x80"));
  // One replacement per run of bad bytes, not per byte.
  EXPECT_EQ(ToValidUTF8("a\xFF\xFE"
                        "b\x80"
                        "c",
                        "?"),
            "a?b?c");
  EXPECT_EQ(ToValidUTF8("\xC3\xA9\xC3", ""), "\xC3\xA9");
  EXPECT_EQ(ToValidUTF8("ok", "?"), "ok");
}

TEST(TruncateUTF8Test, NeverSplitsACharacter) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string want;
  };
  const std::string euro = "\xE2\x82\xAC";
  const Case cases[] = {
      {"hello", 10, "hello"},
      {"hello", 3, "hel"},
      {"hello", 0, ""},
      {"a" + euro, 1, "a"},
      {"a" + euro, 2, "a"},
      {"a" + euro, 3, "a"},
      {"a" + euro, 4, "a" + euro},
      {euro + euro, 5, euro},
      {"\xF0\x9F\x98\x80z", 3, ""},
      {"\xF0\x9F\x98\x80z", 4, "\xF0\x9F\x98\x80"},
      // Invalid bytes are cut where asked: they belong to no character.
      {"\x80\x80\x80\x80", 2, "\x80\x80"},
      {"a\xE2\x82x", 2, "a\xE2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TruncateUTF8(c.in, c.max), c.want) << Quote(c.in) << " max " << c.max;
  }
}

TEST(TrimTest, SpaceIsUnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpace(" \t\n\v\f\r x y \r\n"), "x y");
  EXPECT_EQ(TrimSpace("\xC2\x85\xC2\xA0"
                      "x"
                      "\xE3\x80\x80\xE2\x80\xA8\xE1\x9A\x80"),
            "x");
  EXPECT_EQ(TrimSpace("\xE2\x80\x8Ax\xE2\x80\xAF\xE2\x81\x9F"), "x");
  // ZERO WIDTH SPACE (U+200B) is not white space.
  EXPECT_EQ(TrimSpace("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace(" \xFF "), "\xFF");
  EXPECT_EQ(TrimSpace("\xA0x"), "\xA0x");  // a lone byte 0xA0 is not NBSP
}

TEST(TrimTest, CutsetsPrefixesSuffixes) {
  EXPECT_EQ(TrimLeft("xxyhixy", "xy"), "hixy");
  EXPECT_EQ(TrimRight("xxyhixy", "xy"), "xxyhi");
  EXPECT_EQ(Trim("--hi--", "-"), "hi");
  EXPECT_EQ(TrimRight("h\xC3\xA9\xC3\xA9", "\xC3\xA9"), "h");
  // A multi-byte cutset rune must not match its bytes on their own.
  EXPECT_EQ(TrimRight("a\xC3", "\xC3\xA9"), "a\xC3");
  EXPECT_EQ(TrimLeft("abc", ""), "abc");
  EXPECT_EQ(TrimPrefix("prefix-body", "prefix-"), "body");
  EXPECT_EQ(TrimPrefix("body", "prefix-"), "body");
  EXPECT_EQ(TrimSuffix("file.json", ".json"), "file");
  EXPECT_EQ(TrimSuffix("json", ".json"), "json");
  EXPECT_TRUE(HasPrefix("abc", ""));
  EXPECT_FALSE(HasPrefix("ab", "abc"));
  EXPECT_TRUE(HasSuffix("abc", "bc"));
  EXPECT_TRUE(Contains("abc", "b"));
  EXPECT_TRUE(Contains("abc", ""));
  EXPECT_FALSE(Contains("abc", "d"));
}

TEST(CaseTest, AsciiOnlyFunctionsLeaveOtherBytes) {
  EXPECT_EQ(ToLowerASCII("HeLLo \xC3\x89"), "hello \xC3\x89");
  EXPECT_EQ(ToUpperASCII("hello \xC3\xA9"), "HELLO \xC3\xA9");
}

TEST(CaseTest, ToLowerCoversLatinGreekCyrillic) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"ABC xyz", "abc xyz"},
      {"\xC3\x80\xC3\x96\xC3\x98\xC3\x9E", "\xC3\xA0\xC3\xB6\xC3\xB8\xC3\xBE"},  // ÀÖØÞ
      {"\xC3\x97\xC3\x9F", "\xC3\x97\xC3\x9F"},                                  // × ß unchanged
      {"\xC4\x80\xC4\xB2\xC4\xB9\xC5\x8A\xC5\xB8\xC5\xBD",
       "\xC4\x81\xC4\xB3\xC4\xBA\xC5\x8B\xC3\xBF\xC5\xBE"},
      {"\xC4\xB0", "i"},                                                                         // İ
      {"\xCE\x91\xCE\xA9\xCE\x86\xCE\x8F\xCE\xA3", "\xCE\xB1\xCF\x89\xCE\xAC\xCF\x8E\xCF\x83"},  // ΑΩΆΏΣ
      {"\xD0\x81\xD0\x90\xD0\xAF\xD1\xA0\xD3\x80", "\xD1\x91\xD0\xB0\xD1\x8F\xD1\xA1\xD3\x8F"},  // ЁАЯѠӀ
      {"\xD3\x81\xD3\x90", "\xD3\x82\xD3\x91"},
      {"\xE4\xB8\xAD", "\xE4\xB8\xAD"},  // CJK unchanged
      {"A\xFF"
       "B\xC3",
       "a\xFF"
       "b\xC3"},  // invalid bytes kept
  };
  for (const auto& c : cases) EXPECT_EQ(ToLower(c.in), c.want) << Quote(c.in);
}

TEST(CaseTest, EqualFold) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const Case cases[] = {
      {"Content-Type", "content-type", true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"", "", true},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9", true},                // ÉTÉ / été
      {"\xCE\xA3", "\xCF\x82", true},                                  // Σ / ς
      {"\xCF\x83", "\xCF\x82", true},                                  // σ / ς
      {"s", "\xC5\xBF", true},                                         // long s
      {"K", "\xE2\x84\xAA", true},                                     // Kelvin sign
      {"\xD0\x9F\xD0\xA0\xD0\x98", "\xD0\xBF\xD1\x80\xD0\xB8", true},  // ПРИ / при
      {"\xC4\xB0", "i", false},                                        // İ folds only to itself
      {"\xC3\x9F", "ss", false},                                       // no full folding
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << Quote(c.a) << " vs " << Quote(c.b);
    EXPECT_EQ(EqualFold(c.b, c.a), c.want) << Quote(c.b) << " vs " << Quote(c.a);
  }
}

TEST(SplitTest, GoSemantics) {
  EXPECT_EQ(Split("", ","), Strings{""});
  EXPECT_EQ(Split("a,b,,c", ","), (Strings{"a", "b", "", "c"}));
  EXPECT_EQ(Split(",a,", ","), (Strings{"", "a", ""}));
  EXPECT_EQ(Split("a--b--", "--"), (Strings{"a", "b", ""}));
  EXPECT_EQ(Split("abc", "x"), Strings{"abc"});
  EXPECT_EQ(Split("a\xC3\xA9\xFF", ""), (Strings{"a", "\xC3\xA9", "\xFF"}));
  EXPECT_EQ(Split("", ""), Strings{});
  EXPECT_EQ(SplitN("a,b,c", ",", 2), (Strings{"a", "b,c"}));
  EXPECT_EQ(SplitN("a,b,c", ",", 0), Strings{});
  EXPECT_EQ(SplitN("a,b,c", ",", 1), Strings{"a,b,c"});
  EXPECT_EQ(SplitN("a,b,c", ",", -1), (Strings{"a", "b", "c"}));
  EXPECT_EQ(SplitN("a,b", ",", 10), (Strings{"a", "b"}));
  EXPECT_EQ(SplitN("abc", "", 2), (Strings{"a", "bc"}));
}

TEST(SplitTest, FieldsAndJoin) {
  EXPECT_EQ(Fields("  a b\t\tc\n"), (Strings{"a", "b", "c"}));
  EXPECT_EQ(Fields("x\xE3\x80\x80y\xC2\xA0z"), (Strings{"x", "y", "z"}));
  EXPECT_EQ(Fields(" \t "), Strings{});
  EXPECT_EQ(Fields("\xFF \xFE"), (Strings{"\xFF", "\xFE"}));
  EXPECT_EQ(Join(Strings{"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(Join(Strings{}, ","), "");
  EXPECT_EQ(Join(Strings{"only"}, ","), "only");
  EXPECT_EQ(Join(std::vector<std::string_view>{"x", "", "y"}, "/"), "x//y");
}

TEST(ReplaceAllTest, GoSemantics) {
  EXPECT_EQ(ReplaceAll("aaaa", "aa", "b"), "bb");
  EXPECT_EQ(ReplaceAll("aaa", "aa", "b"), "ba");
  EXPECT_EQ(ReplaceAll("hello", "l", ""), "heo");
  EXPECT_EQ(ReplaceAll("abc", "x", "y"), "abc");
  EXPECT_EQ(ReplaceAll("a\xC3\xA9", "", "-"), "-a-\xC3\xA9-");
  EXPECT_EQ(ReplaceAll("", "", "-"), "-");
  EXPECT_EQ(ReplaceAll("x.y", ".", "..."), "x...y");
}


TEST(LastAnswerTest, AnswersFromMemoryOnlyForTheSameInput) {
  LastAnswer last;
  int calls = 0;
  auto upper = [&](std::string_view in) {
    ++calls;
    return ToUpperASCII(in);
  };
  EXPECT_EQ(last.Get("ab", upper), "AB");
  EXPECT_EQ(last.Get("ab", upper), "AB");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(last.Get("abc", upper), "ABC");  // a longer input with the same start
  EXPECT_EQ(last.Get("ab", upper), "AB");
  EXPECT_EQ(last.Get("", upper), "");
  EXPECT_EQ(calls, 4);
}

TEST(AppendIntTest, WritesWhatToStringWrites) {
  for (int64_t v : {int64_t{0}, int64_t{7}, int64_t{-7}, int64_t{1234567890123}, std::numeric_limits<int64_t>::max(),
                    std::numeric_limits<int64_t>::min()}) {
    std::string out = "x=";
    AppendInt(out, v);
    EXPECT_EQ(out, "x=" + std::to_string(v));
  }
}

TEST(EqualFoldASCIITest, FoldsOnlyASCIILetters) {
  EXPECT_TRUE(EqualFoldASCII("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualFoldASCII("Content-Type", "Content-Typ"));
  EXPECT_FALSE(EqualFoldASCII("k", "\u212a"));  // the Kelvin sign folds to k under Unicode rules
  EXPECT_FALSE(EqualFoldASCII("[", "{"));        // 0x5B and 0x7B differ by the case bit alone
  EXPECT_TRUE(EqualFoldASCII("", ""));
}

}  // namespace
}  // namespace deck
