#include "quarncfg/quarncfg.h"

#include <gtest/gtest.h>

#include "base/files.h"

namespace deck::quarncfg {
namespace {

TEST(ConfigDir, VariableWinsAsWrittenElseHomeFolder) {
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    std::string want;
  } cases[] = {
      {{{"HOME", "/h"}, {"QUARN_CONFIG_DIR", "/etc/q"}}, "/etc/q"},
      {{{"HOME", "/h"}, {"QUARN_CONFIG_DIR", "rel/q"}}, "rel/q"},  // relative is used unchanged
      {{{"HOME", "/h"}, {"QUARN_CONFIG_DIR", ""}}, "/h/.quarn"},
      {{{"HOME", "/h"}}, "/h/.quarn"},
  };
  for (const auto& c : cases) {
    auto restore = SetEnvLookupForTest(EnvFromMap(c.env));
    auto dir = ConfigDir();
    ASSERT_TRUE(dir) << dir.error().message();
    EXPECT_EQ(*dir, c.want);
  }
}

}  // namespace
}  // namespace deck::quarncfg
