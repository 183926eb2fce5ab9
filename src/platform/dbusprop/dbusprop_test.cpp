#include "platform/dbusprop/dbusprop.h"

#include <gtest/gtest.h>

#include "platform/dbusprop/fake_bus_test_util.h"

namespace deck::platform::dbusprop {
namespace {

TEST(DBusProp, ReadsTypedPropertiesAndTellsAMissingServiceFromAFailure) {
  fake::PrivateBus bus;
  if (!bus.ok()) GTEST_SKIP() << "no dbus-daemon for a private bus";
  fake::PropertyService svc(bus.address(), "org.example.Svc", "/org/example/Svc", "org.example.Svc",
                            {{"Word", "s", g_variant_new_string("balanced")}, {"Level", "u", g_variant_new_uint32(3)}});
  ASSERT_TRUE(svc.ready());
  const Target t{bus.address(), "org.example.Svc", "/org/example/Svc", "org.example.Svc"};

  auto word = GetString(t, "Word");
  ASSERT_TRUE(word) << word.error().message();
  EXPECT_EQ(*word, "balanced");
  auto level = GetUint32(t, "Level");
  ASSERT_TRUE(level) << level.error().message();
  EXPECT_EQ(*level, 3u);

  // A property of the wrong type, or one the service lacks, is a failure of a service that is there.
  auto wrong = GetUint32(t, "Word");
  ASSERT_FALSE(wrong);
  EXPECT_FALSE(IsUnsupported(wrong.error()));
  auto missing = GetString(t, "Nope");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(IsUnsupported(missing.error()));

  // Nobody owning the name, or no bus at all, is "unsupported:".
  auto absent = GetString({bus.address(), "org.example.Other", "/org/example/Other", "org.example.Other"}, "Word");
  ASSERT_FALSE(absent);
  EXPECT_TRUE(IsUnsupported(absent.error())) << absent.error().message();
  auto nobus = GetString({"unix:path=/nonexistent/bus", "org.example.Svc", "/", "org.example.Svc"}, "Word");
  ASSERT_FALSE(nobus);
  EXPECT_TRUE(IsUnsupported(nobus.error())) << nobus.error().message();
}

}  // namespace
}  // namespace deck::platform::dbusprop
