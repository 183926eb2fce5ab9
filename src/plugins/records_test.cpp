#include "plugins/records.h"

#include <gtest/gtest.h>

#include "plugins/testfiles.h"

namespace deck::plugins {
namespace {

using testing::Put;

TEST(PluginRecords, RootAndUserSettingsFollowClaudeCode) {
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    std::string root;
    std::string user;
  } cases[] = {
      {{}, "/h/.claude/plugins", "/h/.claude/settings.json"},
      {{{"CLAUDE_CODE_PLUGIN_CACHE_DIR", "/cache/p/"}}, "/cache/p", "/h/.claude/settings.json"},
      {{{"CLAUDE_CODE_PLUGIN_CACHE_DIR", "  \t"}}, "/h/.claude/plugins", "/h/.claude/settings.json"},
      {{{"CLAUDE_CODE_PLUGIN_CACHE_DIR", "rel/./x/.."}}, "rel", "/h/.claude/settings.json"},
      {{{"CLAUDE_CONFIG_DIR", "/cfg/claude/"}}, "/cfg/claude/plugins", "/cfg/claude/settings.json"},
      {{{"CLAUDE_CONFIG_DIR", "relative"}}, "/h/.claude/plugins", "/h/.claude/settings.json"},
      // Quarn's folder is not the agent whose plugin command runs.
      {{{"QUARN_CONFIG_DIR", "/q"}}, "/h/.claude/plugins", "/h/.claude/settings.json"},
  };
  for (const auto& c : cases) {
    const EnvLookup env = EnvFromMap(c.env);
    EXPECT_EQ(PluginRoot("/h", env), c.root);
    EXPECT_EQ(UserSettingsPathEnv("/h", env), c.user);
  }
  EXPECT_EQ(PluginRoot("/h", nullptr), "/h/.claude/plugins");
}

TEST(PluginRecords, DataFolderIDs) {
  EXPECT_EQ(dataDirID("code-review@acme.tools"), "code-review-acme-tools");
  EXPECT_EQ(dataDirID("a_b c@日本"), "a_b-c---");
  EXPECT_EQ(DataDir("/r", "x@y"), "/r/data/x-y");
}

TEST(PluginRecords, NonMarketplaceIDs) {
  EXPECT_TRUE(isNonMarketplaceID("x@inline"));
  EXPECT_TRUE(isNonMarketplaceID("a@b@inline"));
  EXPECT_TRUE(isNonMarketplaceID("x@skills-dir"));
  EXPECT_TRUE(isNonMarketplaceID("x@synced"));
  EXPECT_TRUE(isNonMarketplaceID("x@builtin"));
  EXPECT_FALSE(isNonMarketplaceID("x@Inline"));
  EXPECT_FALSE(isNonMarketplaceID("inline"));
  EXPECT_FALSE(isNonMarketplaceID("x@inline@m"));
}

TEST(PluginRecords, InstalledRecords) {
  testutil::TempDir tmp;
  auto none = readInstalledRecords(tmp.path());
  EXPECT_FALSE(none.err);
  EXPECT_TRUE(none.records.IDs.empty());

  Put(tmp.path(), "installed_plugins.json", R"({
    "version": 2,
    "plugins": {
      "zeta@m": {"installPath": "/c/zeta"},
      "alpha@m": [{"scope": "project", "installPath": "/c/a", "version": "1.0.0", "projectPath": "/p",
                   "installedAt": "t1", "gitCommitSha": 7}, "junk", {"scope": ""}],
      "empty@m": [],
      "strings@m": ["a", "b"]
    }
  })");
  auto got = readInstalledRecords(tmp.path());
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.records.FormatVersion, 2);
  EXPECT_EQ(got.records.IDs, (std::vector<std::string>{"alpha@m", "zeta@m"}));
  const auto& alpha = got.records.Plugins.at("alpha@m");
  ASSERT_EQ(alpha.size(), 2u);
  EXPECT_EQ(alpha[0].Scope, "project");
  EXPECT_EQ(alpha[0].ProjectPath, "/p");
  EXPECT_EQ(alpha[0].GitCommitSha, "");
  EXPECT_EQ(alpha[1].Scope, "user");
  const auto& zeta = got.records.Plugins.at("zeta@m");
  ASSERT_EQ(zeta.size(), 1u);
  EXPECT_EQ(zeta[0].Scope, "user");
  EXPECT_EQ(zeta[0].InstallPath, "/c/zeta");

  Put(tmp.path(), "installed_plugins.json", R"({"version": 1.5, "plugins": []})");
  auto bad = readInstalledRecords(tmp.path());
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err->message(), "plugins 不是对象");
  EXPECT_EQ(bad.records.FormatVersion, 0);

  Put(tmp.path(), "installed_plugins.json", "{\"plugins\": ");
  EXPECT_TRUE(readInstalledRecords(tmp.path()).err);
}

TEST(PluginRecords, KnownMarketplaces) {
  testutil::TempDir tmp;
  EXPECT_FALSE(readKnownMarketplaces(tmp.path()).err);
  Put(tmp.path(), "known_marketplaces.json", R"({
    "str": "not an entry",
    "a": {"source": {"source": "directory", "path": "/m"}, "installLocation": "/m", "lastUpdated": "x",
          "autoUpdate": "yes"},
    "b": {"source": {"source": "github", "repo": "o/r"}, "autoUpdate": null},
    "c": {"autoUpdate": true}
  })");
  auto got = readKnownMarketplaces(tmp.path());
  EXPECT_FALSE(got.err);
  ASSERT_EQ(got.marketplaces.size(), 3u);
  const auto& a = got.marketplaces.at("a");
  EXPECT_EQ(a.Source.Type, "directory");
  EXPECT_EQ(a.InstallLocation, "/m");
  EXPECT_EQ(a.LastUpdated, "x");
  EXPECT_FALSE(a.AutoUpdate);
  EXPECT_EQ(got.marketplaces.at("b").AutoUpdate, false);
  EXPECT_EQ(got.marketplaces.at("c").AutoUpdate, true);
  EXPECT_EQ(got.marketplaces.at("c").Source.Type, "unknown");

  Put(tmp.path(), "known_marketplaces.json", "[]");
  auto bad = readKnownMarketplaces(tmp.path());
  EXPECT_TRUE(bad.err);
  EXPECT_TRUE(bad.marketplaces.empty());
}

}  // namespace
}  // namespace deck::plugins
