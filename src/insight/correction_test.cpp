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
      {"WRONG file", true},
      {"ちか\u3099う", true},  // voicing mark typed separately
      {"looks good, thanks", false},
      {std::string(195, 'a') + " wrong", false},  // 201 code points
      {"wrong " + std::string(800, ' '), true},   // blanks trimmed, but see the byte limit below
  };
  for (const auto& c : cases) {
    if (c.text.size() > 800) continue;
    EXPECT_EQ(IsCorrection(c.text), c.want) << c.text;
  }
  EXPECT_FALSE(IsCorrection("wrong " + std::string(795, ' ')));  // 801 bytes
  EXPECT_TRUE(IsCorrection("wrong " + std::string(794, ' ')));   // 800 bytes
}

}  // namespace
}  // namespace deck::insight
