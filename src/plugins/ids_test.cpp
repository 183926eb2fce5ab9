#include "plugins/ids.h"

#include <gtest/gtest.h>

namespace deck::plugins {
namespace {

TEST(PluginIDs, ValidIDs) {
  const std::string name200 = std::string(190, 'a') + "@market12";  // 199 bytes
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"formatter@acme", true},
      {"formatter", true},
      {"a.b_c-d@m.x-y_z", true},
      {name200 + "x", true},        // 200 bytes
      {name200 + "xy", false},      // 201 bytes
      {".hidden@m", false},
      {"-dash@m", false},
      {"@market", false},
      {"a@b@c", false},
      {"a..b@m", false},            // the pattern alone allows it
      {"a@m..x", false},
      {"a@", false},
      {"", false},
      {"a b@m", false},
      {"a/b@m", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidPluginID(c.id), c.ok) << c.id;
}

TEST(PluginIDs, ValidMarketplaceNames) {
  EXPECT_TRUE(ValidMarketplaceName(std::string(128, 'm')));
  EXPECT_FALSE(ValidMarketplaceName(std::string(129, 'm')));
  EXPECT_TRUE(ValidMarketplaceName("claude-plugins-official"));
  EXPECT_FALSE(ValidMarketplaceName("a..b"));
  EXPECT_FALSE(ValidMarketplaceName("_a"));
  EXPECT_FALSE(ValidMarketplaceName("a@b"));
  EXPECT_FALSE(ValidMarketplaceName(""));
}

TEST(PluginIDs, SplitAtLastAt) {
  EXPECT_EQ(SplitID("fmt@acme"), std::make_pair(std::string("fmt"), std::string("acme")));
  EXPECT_EQ(SplitID("fmt"), std::make_pair(std::string("fmt"), std::string()));
  EXPECT_EQ(SplitID("a@b@c"), std::make_pair(std::string("a@b"), std::string("c")));
  EXPECT_EQ(SplitID("a@"), std::make_pair(std::string("a"), std::string()));
}

}  // namespace
}  // namespace deck::plugins
