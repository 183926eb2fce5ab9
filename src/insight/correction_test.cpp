#include "insight/correction.h"

#include <gtest/gtest.h>

#include <string>

namespace deck::insight {
namespace {

TEST(IsCorrection, Table) {
  struct Case {
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {"", false},
      {"   ", false},
      {"No, stop", true},
      {"casino, please", false},
      {"I need to undo this", true},
      {"that is undone", false},
      {"That\u2019s not it", true},
      {"not what i wanted", true},
      {"not what it does", false},
      {"やり直してください", true},
      {"改回去吧", true},
      {"这个不对，重新写", true},
      {"元に戻して", true},
      {"WRONG file", true},
      {"ＷＲＯＮＧ", false},  // full-width letters are not the ASCII phrase
      {"ちか\u3099う", true},  // voicing mark typed separately, composed by NFC
      {"looks good, thanks", false},
      {"please redo_it", false},  // the underscore is a word character
      {"try again.", true},
      {std::string(195, 'a') + " wrong", false},  // 201 code points
      {std::string(194, 'a') + " wrong", true},   // 200 code points
  };
  for (const auto& c : cases) EXPECT_EQ(IsCorrection(c.text), c.want) << c.text;
  EXPECT_FALSE(IsCorrection("wrong " + std::string(795, ' ')));  // 801 bytes
  EXPECT_TRUE(IsCorrection("wrong " + std::string(794, ' ')));   // 800 bytes, blanks trimmed
}

// A letter written as base plus combining accent is one letter after
// composition: "undó" holds no whole word "undo", and "éwrong" no "wrong",
// however the accent was typed.
TEST(IsCorrection, DecomposedAccentsReadAsTheirComposedLetter) {
  const std::pair<std::string, std::string> same[] = {
      {"undo\u0301 this", "und\u00f3 this"},
      {"e\u0301wrong", "\u00e9wrong"},
      {"cafe\u0301, no, thanks", "caf\u00e9, no, thanks"},
  };
  for (const auto& [decomposed, composed] : same) {
    EXPECT_EQ(IsCorrection(decomposed), IsCorrection(composed)) << decomposed;
  }
  EXPECT_FALSE(IsCorrection("undo\u0301 this"));
  EXPECT_FALSE(IsCorrection("e\u0301wrong"));
  EXPECT_TRUE(IsCorrection("cafe\u0301, no, thanks"));
  EXPECT_EQ(normalizeText("E\u0301"), std::u32string(U"\u00e9"));
}

TEST(IsCorrection, UnicodeLowerCaseAndInvalidBytes) {
  EXPECT_EQ(normalizeText("\u00c9COUTE"), std::u32string(U"\u00e9coute"));
  EXPECT_EQ(normalizeText("  \u0130 \u3000"), std::u32string(U"i"));  // simple lower case, no added dot
  EXPECT_TRUE(IsCorrection("\xffwrong"));  // an invalid byte reads as U+FFFD, no letter
  EXPECT_FALSE(IsCorrection("\u00e0wrong"));
}

TEST(CorrectionTable, CarriedDocumentSplitsByScript) {
  correctionTable t = loadCorrection(correctionDocument());
  EXPECT_EQ(t.maxRunes, 200);
  EXPECT_EQ(t.cjk.size(), 23u);
  EXPECT_EQ(t.latin.size(), 14u);
  // Where a phrase goes depends on its characters, not on its list.
  correctionTable mixed = loadCorrection(R"({"maxPromptRunes":5,"en":["ok 了", "  "],"zh":["Nope"]})");
  ASSERT_EQ(mixed.cjk.size(), 1u);
  EXPECT_EQ(mixed.cjk[0], std::u32string(U"ok 了"));
  ASSERT_EQ(mixed.latin.size(), 1u);
  EXPECT_EQ(mixed.latin[0], std::u32string(U"nope"));
  EXPECT_TRUE(isCorrectionWith(mixed, "nope"));
  EXPECT_FALSE(isCorrectionWith(mixed, "nope!!"));  // 6 code points
}

TEST(CorrectionTable, UnreadableDocumentJudgesNothingAndHasNoLimit) {
  for (const char* doc : {"", "{", "[]", R"({"zh": "不对"})", R"({"maxPromptRunes": "x"})"}) {
    correctionTable t = loadCorrection(doc);
    EXPECT_EQ(t.maxRunes, 0) << doc;
    EXPECT_TRUE(t.cjk.empty() && t.latin.empty()) << doc;
    EXPECT_FALSE(isCorrectionWith(t, "wrong")) << doc;
  }
  correctionTable unlimited = loadCorrection(R"({"en":["wrong"]})");
  EXPECT_TRUE(isCorrectionWith(unlimited, std::string(2000, 'a') + " wrong"));
}

}  // namespace
}  // namespace deck::insight
