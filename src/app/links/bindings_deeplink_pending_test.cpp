#include <gtest/gtest.h>

#include "app/links/register.h"
#include "bind/bind.h"

namespace deck::app {
namespace {

using Json = nlohmann::ordered_json;

TEST(DeeplinkPendingBindings, EachMailboxAnswersOnce) {
  bind::BindingTable table;
  ASSERT_TRUE(RegisterLinksBindings(table));
  deeplink::PendingValidImport().Put({{"type", "provider"}, {"raw", "deck://import?x"}, {"data", "{}"}});
  deeplink::PendingImportError().Put({{"type", "team"}, {"reason", "r"}});
  deeplink::stashPendingDeeplinkError("deeplink: cwd 为空");

  auto first = table.Call("TakePendingDeeplinkImport", Json::array());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (Json{{"data", "{}"}, {"raw", "deck://import?x"}, {"type", "provider"}}));
  EXPECT_EQ(*table.Call("TakePendingDeeplinkImport", Json::array()), Json::object());
  EXPECT_EQ(*table.Call("TakePendingDeeplinkImportError", Json::array()), (Json{{"reason", "r"}, {"type", "team"}}));
  EXPECT_EQ(*table.Call("TakePendingDeeplinkImportError", Json::array()), Json::object());
  EXPECT_EQ(*table.Call("TakePendingDeeplinkOpen", Json::array()), (Json{{"error", "deeplink: cwd 为空"}}));
  EXPECT_EQ(*table.Call("TakePendingDeeplinkOpen", Json::array()), Json::object());
}

TEST(DeeplinkPendingBindings, OpenLinksNameLaunchableTools) {
  PrepareLinks();
  EXPECT_TRUE(deeplink::validTool("codex"));
  EXPECT_TRUE(deeplink::validTool("picoclaw"));
  EXPECT_FALSE(deeplink::validTool("vim"));
  deeplink::SetToolValidator(nullptr);
}

}  // namespace
}  // namespace deck::app
