#include "gateway/newturn.h"

#include <gtest/gtest.h>

namespace deck::gateway {
namespace {

TEST(ChatNewTurn, LastMessageRole) {
  struct Case {
    const char* body;
    bool want;
  } cases[] = {
      {R"({"messages":[{"role":"assistant"},{"role":"user","content":"x"}]})", true},
      {R"({"messages":[{"role":"user"},{"role":"tool","content":"r"}]})", false},
      {R"({"messages":[{"role":"User"}]})", false},
      {R"({"messages":[{"role":"system"}]})", false},
      {R"({"messages":[]})", false},
      {R"({"model":"m"})", false},
      {R"({"messages":{"role":"user"}})", false},
      {"", false},
      {"not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(chatNewTurn(c.body), c.want) << c.body;
}

}  // namespace
}  // namespace deck::gateway
