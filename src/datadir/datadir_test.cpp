#include "datadir/datadir.h"

#include <gtest/gtest.h>

#include <map>

#include "base/files.h"

namespace deck::datadir {
namespace {

TEST(AppDataBaseDir, PicksFolderByEnvironment) {
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    std::string want;
  };
  const Case cases[] = {
      {{{"APPDATA", "/tmp/roam"}, {"XDG_CONFIG_HOME", "/x"}, {"HOME", "/home/u"}}, "/tmp/roam/kavra-deck"},
      {{{"APPDATA", "/tmp/roam/"}}, "/tmp/roam/kavra-deck"},
      {{{"APPDATA", ""}, {"XDG_CONFIG_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/xdg/kavra-deck"},
      {{{"XDG_CONFIG_HOME", "relative"}, {"HOME", "/home/u"}}, "/home/u/.config/kavra-deck"},
      {{{"HOME", "/home/u"}}, "/home/u/.config/kavra-deck"},
  };
  for (const auto& c : cases) {
    auto restore = SetEnvLookupForTest(EnvFromMap(c.env));
    EXPECT_EQ(AppDataBaseDir(), c.want);
  }
}

}  // namespace
}  // namespace deck::datadir
