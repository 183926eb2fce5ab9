#include "internalcap/internalcap.h"

#include <gtest/gtest.h>

#include "base/files.h"

namespace deck::internalcap {
namespace {

TEST(InternalCap, ExactValuesOnly) {
  struct Case {
    std::optional<std::string> value;
    bool want;
  };
  const Case cases[] = {{std::nullopt, false}, {"1", true},  {"true", true}, {"yes", true},
                        {"TRUE", false},       {" 1", false}, {"0", false},   {"", false}};
  for (const auto& c : cases) {
    std::map<std::string, std::string, std::less<>> vars;
    if (c.value) vars["KAVRA_INTERNAL"] = *c.value;
    auto env = SetEnvLookupForTest(EnvFromMap(vars));
    EXPECT_EQ(Enabled(), c.want) << c.value.value_or("(unset)");
    Features f = Current();
    for (bool member : {f.internalBuild, f.meshUp, f.proxyCoreBundle, f.remoteShell, f.wardleCapture}) {
      EXPECT_EQ(member, c.want);
    }
  }
}

}  // namespace
}  // namespace deck::internalcap
