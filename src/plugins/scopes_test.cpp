#include "plugins/scopes.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "plugins/testfiles.h"

namespace deck::plugins {
namespace {

using testing::Put;
using testing::Slurp;

TEST(PluginScopes, FilesOfEachScope) {
  auto f = NewSettingsFiles("/h", "/work/p", "");
  EXPECT_EQ(f.User, "/h/.claude/settings.json");
  EXPECT_EQ(f.Project, "/work/p/.claude/settings.json");
  EXPECT_EQ(f.Local, "/work/p/.claude/settings.local.json");
  auto none = NewSettingsFiles("/h", "", "/given/settings.json");
  EXPECT_EQ(none.User, "/given/settings.json");
  EXPECT_EQ(none.Project, "");
}

TEST(PluginScopes, ReadOneScope) {
  testutil::TempDir tmp;
  const std::string path = Put(tmp.path(), "s.json", R"({
    "enabledPlugins": {"a@m": true, "b@m": null, "c@m": "true", "d@m": false},
    "additionalMarketplaces": {"dup": {"source": {"source": "github", "repo": "add/dup"}}, "late": {"source": {}}},
    "extraKnownMarketplaces": {"zed": {"source": {"source": "directory", "path": "/z"}, "autoUpdate": null},
                               "dup": {"source": {"source": "github", "repo": "extra/dup"}},
                               "bad": "text"}
  })");
  auto s = readScopeSettings("user", path);
  EXPECT_TRUE(s.Exists);
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(s.EnabledPlugins, (std::map<std::string, bool>{{"a@m", true}, {"b@m", false}, {"d@m", false}}));
  ASSERT_EQ(s.ExtraKnownMarketplaces.size(), 3u);
  EXPECT_EQ(s.ExtraKnownMarketplaces[0].Name, "dup");
  EXPECT_EQ(s.ExtraKnownMarketplaces[0].Source.Repo, "extra/dup");
  EXPECT_EQ(s.ExtraKnownMarketplaces[1].Name, "zed");
  EXPECT_EQ(s.ExtraKnownMarketplaces[1].AutoUpdate, false);
  EXPECT_EQ(s.ExtraKnownMarketplaces[2].Name, "late");

  auto missing = readScopeSettings("local", tmp.path() + "/none.json");
  EXPECT_FALSE(missing.Exists);
  EXPECT_EQ(missing.Error, "");
  Put(tmp.path(), "bad.json", "{,}");
  auto bad = readScopeSettings("project", tmp.path() + "/bad.json");
  EXPECT_TRUE(bad.Exists);
  EXPECT_TRUE(bad.Error.starts_with("设置文件不是合法 JSON:")) << bad.Error;
}

TEST(PluginScopes, ConfiguredOptions) {
  testutil::TempDir tmp;
  const std::string path = Put(tmp.path(), "s.json", R"({"pluginConfigs": {
    "a@m": {"options": {"token": "x", "url": 1}}, "b@m": {"options": {}}, "c@m": {"options": []}, "d@m": 3}})");
  auto got = readConfiguredOptions(path);
  EXPECT_EQ(got, (std::map<std::string, std::set<std::string>>{{"a@m", {"token", "url"}}, {"b@m", {}}}));
  EXPECT_TRUE(readConfiguredOptions("").empty());
}

TEST(PluginScopes, Preview) {
  testutil::TempDir tmp;
  auto created = PreviewEnabledChange("local", tmp.path() + "/no.json", "a@m", true);
  ASSERT_TRUE(created);
  EXPECT_TRUE(created->Created);
  EXPECT_EQ(created->Key, "enabledPlugins");
  const std::string has = Put(tmp.path(), "has.json", R"({"enabledPlugins": {"a@m": false, "s@m": "true"}})");
  EXPECT_EQ(PreviewEnabledChange("user", has, "a@m", true)->Before, false);
  EXPECT_EQ(PreviewEnabledChange("user", has, "s@m", true)->Before, std::nullopt);
  const std::string nul = Put(tmp.path(), "null.json", R"({"enabledPlugins": null})");
  auto n = PreviewEnabledChange("user", nul, "a@m", true);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Before, std::nullopt);
  const std::string bad = Put(tmp.path(), "bad.json", "[]");
  auto b = PreviewEnabledChange("user", bad, "a@m", true);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "设置文件不是合法 JSON,先修好再试:顶层不是 JSON 对象");
}

TEST(PluginScopes, WriteKeepsEverythingElse) {
  testutil::TempDir tmp;
  const std::string local = tmp.path() + "/proj/.claude/settings.local.json";
  ASSERT_TRUE(writeEnabledPlugin(local, "fmt@acme", true));
  EXPECT_EQ(Slurp(local), "{\n  \"enabledPlugins\": {\n    \"fmt@acme\": true\n  }\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(local.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  const std::string path = Put(tmp.path(), "s.json",
                               "{\r\n    \"a\": 1,\r\n    \"enabledPlugins\": {\"x@m\": true, \"fmt@acme\": true, "
                               "\"y@m\": false},\r\n    \"z\": [ ]\r\n}");
  ::chmod(path.c_str(), 0600);
  ASSERT_TRUE(writeEnabledPlugin(path, "fmt@acme", false));
  EXPECT_EQ(Slurp(path),
            "{\r\n    \"a\": 1,\r\n    \"enabledPlugins\": {\r\n        \"x@m\": true,\r\n        \"fmt@acme\": false,"
            "\r\n        \"y@m\": false\r\n    },\r\n    \"z\": []\r\n}");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string nul = Put(tmp.path(), "null.json", R"({"enabledPlugins": null})");
  auto refused = writeEnabledPlugin(nul, "a@m", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "enabledPlugins 不是对象:顶层不是 JSON 对象");
  EXPECT_EQ(Slurp(nul), R"({"enabledPlugins": null})");
  const std::string bad = Put(tmp.path(), "bad.json", "{\"a\": ");
  EXPECT_FALSE(writeEnabledPlugin(bad, "a@m", true));
  EXPECT_EQ(Slurp(bad), "{\"a\": ");
}

TEST(PluginScopes, WriteGoesThroughALink) {
  testutil::TempDir tmp;
  const std::string target = Put(tmp.path(), "dotfiles/settings.json", "{\"model\": \"opus\"}\n");
  ::chmod(target.c_str(), 0640);
  const std::string link = tmp.path() + "/settings.json";
  std::filesystem::create_symlink("dotfiles/settings.json", link);
  ASSERT_TRUE(writeEnabledPlugin(link, "fmt@acme", true));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(Slurp(target), "{\"model\":\"opus\",\"enabledPlugins\":{\"fmt@acme\":true}}\n");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A link whose target is not there yet: the file is made where it points.
  const std::string dangling = tmp.path() + "/later.json";
  std::filesystem::create_symlink(tmp.path() + "/made/here.json", dangling);
  ASSERT_TRUE(writeEnabledPlugin(dangling, "a@m", false));
  EXPECT_TRUE(std::filesystem::is_symlink(dangling));
  EXPECT_EQ(Slurp(tmp.path() + "/made/here.json"), "{\n  \"enabledPlugins\": {\n    \"a@m\": false\n  }\n}\n");
}

}  // namespace
}  // namespace deck::plugins
