#include "base/jsonfile.h"

#include <gtest/gtest.h>

namespace deck::json {
namespace {

TEST(EncodeFile, OptionsAreTakenAsGiven) {
  auto v = ParseValue(R"({"b":1.50,"a":{"z":"<&>","y":12345678901234567890},"a":{"x":true}})");
  ASSERT_TRUE(v);
  Value copy = *v;
  CollapseDuplicates(copy);
  EXPECT_EQ(EncodeFile(copy, {.sort_keys = true}), "{\n  \"a\": {\n    \"x\": true\n  },\n  \"b\": 1.50\n}\n");
  auto w = ParseValue(R"({"z":"<&>","n":12345678901234567890})");
  ASSERT_TRUE(w);
  EXPECT_EQ(EncodeFile(*w, {.indent = "", .final_newline = false}), R"({"z":"<&>","n":12345678901234567890})");
  EXPECT_EQ(EncodeFile(*w, {.indent = "", .escape_html = true, .final_newline = false}),
            R"({"z":"\u003c\u0026\u003e","n":12345678901234567890})");
}

}  // namespace
}  // namespace deck::json
