#include "platform/power/power_profile.h"

#include <gtest/gtest.h>

#include "platform/dbusprop/dbusprop.h"
#include "platform/dbusprop/fake_bus_test_util.h"

namespace deck::platform::power {
namespace {

using platform::dbusprop::fake::PrivateBus;
using platform::dbusprop::fake::PropertyService;

TEST(PowerProfile, ReadsTheActiveProfileUnderEitherName) {
  for (const char* name : {"org.freedesktop.UPower.PowerProfiles", "net.hadess.PowerProfiles"}) {
    PrivateBus bus;
    if (!bus.ok()) GTEST_SKIP() << "no dbus-daemon for a private bus";
    const std::string path = std::string(name) == "net.hadess.PowerProfiles" ? "/net/hadess/PowerProfiles"
                                                                             : "/org/freedesktop/UPower/PowerProfiles";
    PropertyService ppd(bus.address(), name, path, name, {{"ActiveProfile", "s", g_variant_new_string("power-saver")}});
    ASSERT_TRUE(ppd.ready()) << name;
    auto p = ActiveProfile(bus.address());
    ASSERT_TRUE(p) << name << ": " << p.error().message();
    EXPECT_EQ(*p, "power-saver") << name;
  }
}

TEST(PowerProfile, NoDaemonIsUnsupported) {
  PrivateBus bus;
  if (!bus.ok()) GTEST_SKIP() << "no dbus-daemon for a private bus";
  auto p = ActiveProfile(bus.address());
  ASSERT_FALSE(p);
  EXPECT_TRUE(platform::dbusprop::IsUnsupported(p.error())) << p.error().message();
}

}  // namespace
}  // namespace deck::platform::power
