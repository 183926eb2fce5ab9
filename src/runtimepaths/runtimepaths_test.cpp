#include "runtimepaths/runtimepaths.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/testutil.h"

namespace deck::runtimepaths {
namespace {

using Env = std::vector<std::string>;

class RuntimePathsTest : public ::testing::Test {
 protected:
  void TearDown() override { SetNpmRegistry(""); }
  testutil::TempDir tmp_;
};

TEST_F(RuntimePathsTest, FoldersUnderTheRoamingDataFolder) {
  auto env = SetEnvLookupForTest(EnvFromMap({{"APPDATA", tmp_.path()}}));
  EXPECT_EQ(RuntimeBaseDir().value(), tmp_.path() + "/kavra-deck/runtime");
  EXPECT_EQ(PortableNodeDir().value(), tmp_.path() + "/kavra-deck/runtime/node");
  EXPECT_EQ(PortableNodeBinDir().value(), tmp_.path() + "/kavra-deck/runtime/node/bin");
  EXPECT_EQ(PortableNodeExe().value(), tmp_.path() + "/kavra-deck/runtime/node/bin/node");
  EXPECT_EQ(ManagedNpmCacheDir().value(), tmp_.path() + "/kavra-deck/runtime/npm-cache");
  EXPECT_FALSE(Exists(RuntimeBaseDir().value()));  // named, never created
}

TEST_F(RuntimePathsTest, ManagedNodeEnvWithAndWithoutThePortableNode) {
  auto env = SetEnvLookupForTest(EnvFromMap({{"APPDATA", tmp_.path()}}));
  const std::string node = tmp_.path() + "/kavra-deck/runtime/node/bin";
  const std::string cache = tmp_.path() + "/kavra-deck/runtime/npm-cache";

  SetNpmRegistry("  https://mirror.test/npm/  ");
  EXPECT_EQ(NpmRegistry(), "https://mirror.test/npm/");
  // No portable Node yet: only the mirror, in the caller's capitalised entry.
  EXPECT_EQ(ManagedNodeEnv({"Path=/usr/bin", "NPM_CONFIG_REGISTRY=https://old.test"}),
            (Env{"Path=/usr/bin", "NPM_CONFIG_REGISTRY=https://mirror.test/npm/"}));

  ASSERT_TRUE(MkdirAll(node));
  EXPECT_EQ(ManagedNodeEnv({"Path=/usr/bin", "HOME=/h"}),
            (Env{"Path=" + node + ":/usr/bin", "HOME=/h", "npm_config_cache=" + cache,
                 "npm_config_registry=https://mirror.test/npm/"}));
  SetNpmRegistry("");
  EXPECT_EQ(ManagedNodeEnv({"HOME=/h"}), (Env{"HOME=/h", "PATH=" + node, "npm_config_cache=" + cache}));
}

TEST(InjectNodePath, EveryPathEntryAndNothingElse) {
  EXPECT_EQ(injectNodePath({"=C:=x", "PATH=/n:/a", "path=/b"}, "/n"),
            (Env{"=C:=x", "PATH=/n:/n:/a", "path=/n:/b"}));
  EXPECT_EQ(injectNodePath({"A=1"}, ""), (Env{"A=1"}));
}

}  // namespace
}  // namespace deck::runtimepaths
