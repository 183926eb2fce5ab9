/*
 * Table-driven checks of the normal form, the three-way order and the newer-than test. Each row
 * holds its inputs and the wanted result, and the failure messages print the inputs so that a
 * broken row can be found.
 */
#include "updater/version.h"

#include <gtest/gtest.h>

namespace deck::updater {
namespace {

TEST(NormalizeVersion, DropsOnePrefixAndBuildMetadata) {
  const std::pair<const char*, const char*> cases[] = {
      {" v1.2.3+build.7 ", "1.2.3"}, {"V2.0", "2.0"}, {"vV1.0", "1.0"}, {"vv1.0", "v1.0"}, {"1.0.0-rc.1", "1.0.0-rc.1"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeVersion(in), want) << in;
}

TEST(CompareVersions, OrdersCoresAndPrereleases) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // "7rc" ties with "7" because only leading digits of a core part count, and "x.1" ties with
  // "0.1" because "x" has none.
  const Case cases[] = {
      {"1.10", "1.9", 1},
      {"1.0", "1.0.0", 0},
      {"1.0.0-beta.3", "1.0.0-beta.10", -1},
      {"1.0.0-beta.10", "1.0.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},  // a numeric part sorts below a word
      {"1.0.0-beta", "1.0.0-alpha", 1},
      {"7rc", "7", 0},
      {"v1.2.3", "1.2.3", 0},
      {"1.2.3+abc", "1.2.3+def", 0},
      {"99999999999999999999.0", "99999999999999999998.9", 1},  // beyond 64 bits
      {"x.1", "0.1", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign; a wanted 0 stays 0, so ties are checked both ways
    // too.
    EXPECT_EQ(compareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(IsNewer, FollowsTheVersionOrder) {
  struct Case {
    const char* latest;
    const char* current;
    bool want;
  };
  const Case cases[] = {
      {"1.0.10", "1.0.9", true},
      {"2", "1.9.9", true},
      {"1.0", "1.0.0", false},
      {"1.0.0", "1.0", false},  // equal versions, however many parts are written
      {"v2.0", "2.0", false},
      {"1.0.0.1", "1.0.0", true},
      {"1.0.0", "v1.0.0-beta.3", true},  // a release is newer than its pre-releases
      {"1.0.0-beta.3", "1.0.0", false},
      {"unknown", "1.0.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isNewer(c.latest, c.current), c.want) << c.latest << " vs " << c.current;
}

}  // namespace
}  // namespace deck::updater
