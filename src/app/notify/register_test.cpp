#include "app/notify/register.h"

#include <gtest/gtest.h>

#include "app/app.h"
#include "base/testutil.h"

namespace deck::app {
namespace {

TEST(NotifyBindings, IdentityMethodsOnAFreshDataFolder) {
  bind::BindingTable table;
  ASSERT_TRUE(RegisterNotifyBindings(table));
  auto status = table.Call("AppIdentityStatus", bind::Json::array());
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ((*status)["registered"], false);
  auto preview = table.Call("AppIdentityPreview", bind::Json::array());
  ASSERT_TRUE(preview) << preview.error().message();
  ASSERT_EQ(preview->size(), 2u);
  EXPECT_EQ((*preview)[0]["value"], "DisplayName");
  EXPECT_EQ((*preview)[0]["data"], "Deck");
  EXPECT_EQ((*preview)[1]["value"], "IconUri");
}

TEST(NotifyBindings, NoNotifierWithoutAFrontEnd) {
  EXPECT_EQ(desktopNotifier(nullptr), nullptr);
  notify::desktop::Config cfg;
  cfg.Enabled = true;
  EXPECT_EQ(desktopTransportFor(nullptr, cfg), nullptr);
}

}  // namespace
}  // namespace deck::app
