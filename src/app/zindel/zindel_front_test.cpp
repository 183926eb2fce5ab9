#include <gtest/gtest.h>

#include "app/zindel/register.h"

namespace deck::app {
namespace {

TEST(ZindelFront, UnknownProductAndBuiltinManifest) {
  auto r = LaunchZindelProduct("nope");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unknown Zindel product: \"nope\"");
  // The built-in manifest names no Fabrin build.
  EXPECT_FALSE(IsFabrinDownloadable());
  EXPECT_EQ(GetZindelProducts().size(), 7u);
}

}  // namespace
}  // namespace deck::app
