#include "app/hooks/register.h"

#include <gtest/gtest.h>

#include "bind/bind.h"

namespace deck::app {
namespace {

using Json = nlohmann::ordered_json;

TEST(HooksBindings, SpecIsTheSameEveryCall) {
  bind::BindingTable table;
  ASSERT_TRUE(RegisterHooksBindings(table));
  auto first = table.Call("HookStudioSpec", Json::array());
  ASSERT_TRUE(first) << first.error().message();
  auto second = table.Call("HookStudioSpec", Json::array());
  ASSERT_TRUE(second);
  EXPECT_EQ(first->dump(), second->dump());
  EXPECT_EQ((*first)["events"].size(), 33u);
  EXPECT_EQ((*first)["toolNames"].size(), 13u);
  EXPECT_EQ((*first)["capturedAt"], "2026-10-01");
}

}  // namespace
}  // namespace deck::app
