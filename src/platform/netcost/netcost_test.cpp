#include "platform/netcost/netcost.h"

#include <gtest/gtest.h>

#include "platform/dbusprop/dbusprop.h"
#include "platform/dbusprop/fake_bus_test_util.h"

namespace deck::platform::netcost {
namespace {

using dbusprop::fake::PrivateBus;
using dbusprop::fake::PropertyService;

TEST(NetCost, ReadsMeteredAndConnectivityFromNetworkManager) {
  PrivateBus bus;
  if (!bus.ok()) GTEST_SKIP() << "no dbus-daemon for a private bus";
  PropertyService nm(bus.address(), "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager",
                     "org.freedesktop.NetworkManager",
                     {{"Metered", "u", g_variant_new_uint32(kMeteredGuessYes)},
                      {"Connectivity", "u", g_variant_new_uint32(kConnectivityNone)}});
  ASSERT_TRUE(nm.ready());
  auto r = Read(bus.address());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->metered, kMeteredGuessYes);
  EXPECT_EQ(r->connectivity, kConnectivityNone);
}

TEST(NetCost, NoNetworkManagerIsUnsupported) {
  PrivateBus bus;
  if (!bus.ok()) GTEST_SKIP() << "no dbus-daemon for a private bus";
  auto r = Read(bus.address());
  ASSERT_FALSE(r);
  EXPECT_TRUE(dbusprop::IsUnsupported(r.error())) << r.error().message();
}

}  // namespace
}  // namespace deck::platform::netcost
