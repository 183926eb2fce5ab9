#include <gtest/gtest.h>

#include "app/sysprofile/register.h"
#include "bind/bind.h"

namespace deck::app {
namespace {

TEST(SysProfileFront, TheMethodsOverTheOneCollector) {
  bind::BindingTable table;
  ASSERT_TRUE(RegisterSysProfileBindings(table));
  EXPECT_EQ(&sysProfile(), &sysProfile());

  auto first = table.Call("GetSystemProfile", bind::Json::array());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ((*first)["schemaVersion"], 1);
  EXPECT_EQ((*first)["os"]["platform"], "linux");
  EXPECT_FALSE((*first)["fromCache"].get<bool>());
  std::vector<std::string> names;
  for (const auto& p : (*first)["probes"]) names.push_back(p["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"os", "hardware", "gpu-nvidia-smi", "peripherals", "devenv",
                                                   "network", "proxy-candidates", "power", "netcost",
                                                   "ports", "envvars", "products"}));

  auto again = table.Call("GetSystemProfile", bind::Json::array());
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)["fromCache"].get<bool>());
  EXPECT_EQ((*again)["generatedAt"], (*first)["generatedAt"]);

  auto fresh = table.Call("RefreshSystemProfile", bind::Json::array());
  ASSERT_TRUE(fresh);
  EXPECT_FALSE((*fresh)["fromCache"].get<bool>());
  EXPECT_NE((*fresh)["generatedAt"], (*first)["generatedAt"]);

  auto env = table.Call("GetSystemProfileSection", bind::Json::array({"ENVVARS"}));
  ASSERT_TRUE(env);
  EXPECT_TRUE(env->is_object());
  auto bad = table.Call("GetSystemProfileSection", bind::Json::array({"disk"}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown profile section \"disk\"");
}

}  // namespace
}  // namespace deck::app
