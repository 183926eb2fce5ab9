#include "app/bindings.h"

#include <gtest/gtest.h>

namespace deck::app {
namespace {

TEST(Bindings, SystemInfoThroughTheTable) {
  bind::BindingTable table;
  ASSERT_TRUE(RegisterAllBindings(table));
  auto got = table.Call("GetSystemInfo", bind::Json::array());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->dump(), R"({"appVersion":")" DECK_TEST_VERSION R"(","os":"linux","arch":"amd64"})");

  auto ts = table.TypeScript();
  ASSERT_TRUE(ts);
  EXPECT_NE(ts->find("export interface SystemInfo {\n  appVersion: string\n  os: string\n  arch: string\n}\n"),
            std::string::npos)
      << *ts;
  EXPECT_NE(ts->find("  GetSystemInfo(): SystemInfo\n"), std::string::npos) << *ts;
}

}  // namespace
}  // namespace deck::app
