#include <gtest/gtest.h>

#include "app/services.h"
#include "app/system/register.h"
#include "base/files.h"
#include "base/testutil.h"

namespace deck::app {
namespace {

TEST(ConfigDir, AnswersTheStoreFolderOrTellsItIsMissing) {
  SetCore(nullptr);
  EXPECT_EQ(GetConfigDir(), "");
  auto missing = OpenConfigDir();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "config store not initialized");

  testutil::TempDir dir;
  auto store = config::NewStoreAt(JoinPath(dir.path(), "configs"));
  ASSERT_TRUE(store);
  Services services;
  services.store = std::move(*store);
  SetCore(&services);
  EXPECT_EQ(GetConfigDir(), JoinPath(dir.path(), "configs"));
  SetCore(nullptr);
}

}  // namespace
}  // namespace deck::app
