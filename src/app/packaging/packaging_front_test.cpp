#include <gtest/gtest.h>

#include "app/packaging/register.h"

namespace deck::app {
namespace {

TEST(PackagingFront, WithoutAWindowTheSaveDialogErrorIsReturned) {
  auto r = PackageClaudeConfig(config::ClaudeConfig{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no application window is available");
}

TEST(PackagingFront, ConstructionErrorsAreReturnedAsIs) {
  auto r = DownloadRustBinary("", "tool", "", "v1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "rust packager: owner and repo are required");
}

}  // namespace
}  // namespace deck::app
