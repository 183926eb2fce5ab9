#include "gateway/rectify.h"

#include <gtest/gtest.h>

namespace deck::gateway {
namespace {

TEST(Rectify, RecognisesComplaints) {
  EXPECT_TRUE(ShouldRectifyThinkingBudget("Thinking.Budget_Tokens must be less than max_tokens"));
  EXPECT_TRUE(ShouldRectifyThinkingBudget("budget_tokens above MAX_TOKENS"));
  EXPECT_TRUE(ShouldRectifyThinkingBudget("thinking: budget_tokens too large"));
  EXPECT_FALSE(ShouldRectifyThinkingBudget("budget_tokens is invalid"));
  EXPECT_FALSE(ShouldRectifyThinkingBudget("max_tokens too large"));
}

TEST(Rectify, BodyRewrites) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: unchanged
  } cases[] = {
      {R"({"max_tokens": 128000, "thinking": {"type": "enabled", "budget_tokens": 100000}})",
       R"({"max_tokens":64000,"thinking":{"budget_tokens":32000,"type":"enabled"}})"},
      {R"({"max_tokens":8000,"thinking":{"budget_tokens":10000}})",
       R"({"max_tokens":32001,"thinking":{"budget_tokens":10000}})"},
      {R"({"max_tokens":40000,"thinking":{"budget_tokens":16000}})", nullptr},
      {R"({"max_tokens":50000})", nullptr},
      {R"({"max_tokens":70000,"z":"<a&b>","m":1.50})", R"({"m":1.5,"max_tokens":64000,"z":"\u003ca\u0026b\u003e"})"},
      {R"({"max_tokens":70000,"thinking":"on"})", R"({"max_tokens":64000,"thinking":"on"})"},
      {R"({"max_tokens":"8000","thinking":{"budget_tokens":100}})", nullptr},
      {R"({"thinking":{"budget_tokens":100}})", R"({"max_tokens":32001,"thinking":{"budget_tokens":100}})"},
      {R"({"max_tokens":32000,"thinking":{}})", R"({"max_tokens":32001,"thinking":{}})"},
      {R"({"max_tokens":1,"max_tokens":90000})", R"({"max_tokens":64000})"},
      {R"([1,2])", nullptr},
      {"nope", nullptr},
  };
  for (const auto& c : cases) {
    RectifiedBody r = RectifyThinkingBudget(c.in);
    EXPECT_EQ(r.changed, c.out != nullptr) << c.in;
    EXPECT_EQ(r.body, c.out ? c.out : c.in);
  }
}

}  // namespace
}  // namespace deck::gateway
