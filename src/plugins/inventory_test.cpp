#include "plugins/inventory.h"

#include <gtest/gtest.h>

#include "plugins/json.h"
#include "plugins/testfiles.h"

namespace deck::plugins {
namespace {

using testing::Mkdir;
using testing::Put;

ScopeSettings scope(std::string_view name, std::map<std::string, bool> flags) {
  ScopeSettings s;
  s.Scope = std::string(name);
  s.EnabledPlugins = std::move(flags);
  return s;
}

InstallRecord record(std::string scope, std::string project = "") {
  InstallRecord r;
  r.Scope = std::move(scope);
  r.ProjectPath = std::move(project);
  return r;
}

TEST(PluginInventory, EnableStateAcrossScopes) {
  struct Case {
    std::vector<ScopeSettings> scopes;
    bool def;
    bool effective;
    std::string source;
    bool overridden;
  } cases[] = {
      {{scope("user", {{"p@m", true}}), scope("project", {}), scope("local", {{"p@m", false}})}, true, false, "local", true},
      {{scope("user", {}), scope("project", {{"p@m", true}})}, false, true, "project", false},
      {{scope("user", {{"p@m", false}}), scope("project", {{"p@m", true}})}, true, true, "project", true},
      {{scope("user", {{"p@m", true}}), scope("project", {{"p@m", true}})}, true, true, "project", false},
      {{scope("user", {})}, false, false, "default", false},
      {{scope("user", {{"p@m", false}})}, true, false, "user", false},
  };
  for (const auto& c : cases) {
    auto st = resolveEnabled("p@m", c.scopes, c.def);
    EXPECT_EQ(st.Effective, c.effective) << c.source;
    EXPECT_EQ(st.EffectiveSource, c.source);
    EXPECT_EQ(st.Overridden, c.overridden) << c.source;
    EXPECT_EQ(st.DefaultEnabled, c.def);
  }
}

TEST(PluginInventory, PrimaryRecord) {
  EXPECT_EQ(pickPrimary({record("user"), record("local", "/Work/P/")}, "/work/p"), 1u);
  EXPECT_EQ(pickPrimary({record("user"), record("user")}, "/work/p"), 0u);
  EXPECT_EQ(pickPrimary({record("project", "/work/p"), record("managed")}, ""), 1u);
  EXPECT_EQ(pickPrimary({record("local", "/other"), record("project", "/work/p")}, "/work/p"), 1u);
  EXPECT_EQ(pickPrimary({record("weird"), record("local", "/other")}, "/work/p"), 0u);
}

TEST(PluginInventory, MarketplaceList) {
  std::map<std::string, knownMarketplace> known;
  known["claude-plugins-official"] = {"claude-plugins-official",
                                      parseMarketplaceSource(R"({"source": "github", "repo": "Anthropics/claude-plugins-official"})"),
                                      "", "", true};
  known["knowledge-work-plugins"] = {"knowledge-work-plugins",
                                     parseMarketplaceSource(R"({"source": "github", "repo": "anthropics/kwp"})"), "", "",
                                     std::nullopt};
  known["healthcare"] = {"healthcare", parseMarketplaceSource(R"({"source": "github", "repo": "someone/health"})"), "",
                         "", std::nullopt};
  known["Upper"] = {"Upper", parseMarketplaceSource(R"({"source": "directory", "path": "/gone/for/good"})"), "", "",
                    std::nullopt};
  ScopeSettings user = scope("user", {});
  user.ExtraKnownMarketplaces.push_back(
      {"claude-plugins-official", parseMarketplaceSource(R"({"source": "github", "repo": "anthropics/claude-plugins-official"})"),
       false});
  user.ExtraKnownMarketplaces.push_back(
      {"team", parseMarketplaceSource(R"({"source": "github", "repo": "acme/tools", "ref": "stable"})"), std::nullopt});
  ScopeSettings project = scope("project", {});
  project.ExtraKnownMarketplaces.push_back(
      {"team", parseMarketplaceSource(R"({"source": "github", "repo": "acme/tools2", "ref": "v2"})"), std::nullopt});
  auto list = buildMarketplaces(known, {user, project});
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].Name, "Upper");
  EXPECT_EQ(list[0].Health.at(0).Code, "catalog-missing");
  EXPECT_EQ(list[0].Health.at(0).Detail, "/gone/for/good");
  EXPECT_EQ(list[0].CatalogErrorCode, "missing-copy");
  const auto& official = list[1];
  EXPECT_EQ(official.Name, "claude-plugins-official");
  EXPECT_TRUE(official.Official);
  EXPECT_EQ(official.AutoUpdate, false);  // the declaration overrules the record
  EXPECT_FALSE(official.AutoUpdateEffective);
  EXPECT_EQ(official.CatalogErrorCode, "not-downloaded");
  EXPECT_EQ(official.Health.at(0).Code, "catalog-missing");
  EXPECT_FALSE(list[2].Official);  // reserved name, someone else's repo
  EXPECT_TRUE(list[3].Official);
  EXPECT_FALSE(list[3].AutoUpdateEffective);
  const auto& team = list[4];
  EXPECT_FALSE(team.OnDisk);
  EXPECT_EQ(team.DeclaredIn, (std::vector<std::string>{"user", "project"}));
  EXPECT_EQ(team.Source.Repo, "acme/tools2");
  ASSERT_EQ(team.Health.size(), 1u);
  EXPECT_EQ(team.Health[0].Code, "not-fetched");
  EXPECT_EQ(team.Health[0].Target, "acme/tools2#v2");
  EXPECT_TRUE(team.Catalog.empty());
}

// A small plugin root with the shapes the inventory must tell apart.
class PluginInventoryTree : public ::testing::Test {
 protected:
  void SetUp() override {
    home = tmp.path() + "/home";
    project = Mkdir(tmp.path(), "proj");
    root = home + "/.claude/plugins";
    market = Mkdir(tmp.path(), "market");
    Put(market, ".claude-plugin/marketplace.json", R"({"plugins": [
      {"name": "fmt", "source": "./fmt", "version": "1.1.0"},
      {"name": "dep", "source": {"source": "command", "command": "x"}, "version": "5", "defaultEnabled": false}]})");
    Put(market, "fmt/.claude-plugin/plugin.json", R"({"version": "1.1.0"})");
    Put(root, "known_marketplaces.json",
        R"({"acme": {"source": {"source": "directory", "path": ")" + market + R"("}, "installLocation": ")" + market +
            R"("}})");
    const std::string fmtDir = Put(root, "cache/acme/fmt/1.0.0/.claude-plugin/plugin.json",
                                   R"({"version": "1.0.0", "dependencies": ["dep", "lost"],
                                       "userConfig": {"token": {"type": "string"}, "url": {"type": "string"}}})");
    const std::string depDir = Put(root, "cache/acme/dep/4/.claude-plugin/plugin.json", R"({"version": "4"})");
    Mkdir(root, "data/fmt-acme");
    Put(root, "installed_plugins.json", R"({"version": 2, "plugins": {
      "fmt@acme": [{"scope": "user", "installPath": ")" + root + R"(/cache/acme/fmt/1.0.0", "version": "1.0.0"}],
      "dep@acme": [{"scope": "user", "installPath": ")" + root + R"(/cache/acme/dep/4", "version": "4"}],
      "orphan@gone": [{"scope": "user", "installPath": "/nowhere", "version": "1"}],
      "bare": [{"scope": "local", "installPath": "/nowhere", "projectPath": "/elsewhere"}]}})");
    Put(home, ".claude/settings.json", R"({"enabledPlugins": {"wanted@acme": true, "x@inline": true, "off@acme": false},
      "pluginConfigs": {"fmt@acme": {"options": {"token": "t"}}}})");
    Put(project, ".claude/settings.json", R"({"enabledPlugins": {"wanted@acme": true}})");
  }

  Result<Report> scan() {
    FakeClock clock(Time::FromUnix(1700000000));
    InventoryOptions o{home, project, "", EnvFromMap({}), &clock};
    return Inventory(o);
  }

  testutil::TempDir tmp;
  std::string home, project, root, market;
};

TEST_F(PluginInventoryTree, Report) {
  auto r = scan();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->PluginRoot, root);
  EXPECT_TRUE(r->PluginRootExists);
  ASSERT_EQ(r->Installed.size(), 4u);
  EXPECT_EQ(r->Installed[0].ID, "bare");
  EXPECT_TRUE(r->Installed[0].OtherProject);
  EXPECT_FALSE(r->Installed[0].MarketplaceKnown);
  // No marketplace part, so no marketplace-missing finding.
  for (const auto& h : r->Installed[0].Health) EXPECT_NE(h.Code, "marketplace-missing");

  const auto& dep = r->Installed[1];
  EXPECT_EQ(dep.ID, "dep@acme");
  EXPECT_EQ(dep.LatestVersion, "");
  EXPECT_EQ(dep.CatalogVersion, "5");
  EXPECT_FALSE(dep.UpdateAvailable);
  EXPECT_FALSE(dep.EnabledBy.Effective);  // the catalogue's default
  EXPECT_EQ(dep.EnabledBy.EffectiveSource, "default");

  const auto& fmt = r->Installed[2];
  EXPECT_EQ(fmt.LatestVersion, "1.1.0");
  EXPECT_TRUE(fmt.UpdateAvailable);
  EXPECT_TRUE(fmt.DataDirExists);
  ASSERT_EQ(fmt.Manifest.UserConfig.size(), 2u);
  EXPECT_TRUE(fmt.Manifest.UserConfig[0].Configured);
  EXPECT_FALSE(fmt.Manifest.UserConfig[1].Configured);
  std::vector<std::string> fmtCodes;
  for (const auto& h : fmt.Health) fmtCodes.push_back(h.Code + ":" + h.Target);
  EXPECT_EQ(fmtCodes, (std::vector<std::string>{"dependency-disabled:dep@acme", "dependency-missing:lost@acme"}));

  const auto& orphan = r->Installed[3];
  std::vector<std::string> orphanCodes;
  for (const auto& h : orphan.Health) orphanCodes.push_back(h.Code);
  EXPECT_EQ(orphanCodes, (std::vector<std::string>{"not-cached", "marketplace-missing"}));

  ASSERT_EQ(r->DeclaredOnly.size(), 1u);
  EXPECT_EQ(r->DeclaredOnly[0].ID, "wanted@acme");
  EXPECT_EQ(r->DeclaredOnly[0].Scopes, (std::vector<std::string>{"user", "project"}));

  ASSERT_EQ(r->Marketplaces.size(), 1u);
  EXPECT_EQ(r->Marketplaces[0].InstalledCount, 2);
  EXPECT_TRUE(r->Marketplaces[0].Catalog[0].Installed);
  EXPECT_EQ(r->Marketplaces[0].Catalog[0].InstalledVersion, "1.0.0");
  EXPECT_EQ(r->Stats.Installed, 4);
  EXPECT_EQ(r->Stats.Updatable, 1);
  EXPECT_EQ(r->Stats.Problems, 3);  // bare, fmt, orphan
  EXPECT_EQ(r->Settings.size(), 3u);
  EXPECT_EQ(r->Official.size(), 5u);
  EXPECT_FALSE(r->Official[0].Added);

  const Json j = *r;
  EXPECT_EQ(j["scannedAt"], FormatRFC3339(Time::FromUnix(1700000000)));
  EXPECT_TRUE(j["installed"][0]["enabledBy"]["user"].is_null());
  EXPECT_FALSE(j["installed"][2]["manifest"]["userConfig"][1].contains("configured"));
}

TEST_F(PluginInventoryTree, BrokenFilesBecomeWarnings) {
  Put(root, "installed_plugins.json", "{\"plugins\": 3}");
  Put(root, "known_marketplaces.json", "[");
  Put(project, ".claude/settings.local.json", "nope");
  auto r = scan();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->RecordsError, "安装记录读不出来:plugins 不是对象");
  ASSERT_EQ(r->Warnings.size(), 2u);
  EXPECT_EQ(r->Warnings[0], "local:设置文件不是合法 JSON:顶层不是 JSON 对象");
  EXPECT_TRUE(r->Warnings[1].starts_with("市场记录读不出来:")) << r->Warnings[1];
  EXPECT_TRUE(r->Installed.empty());

  InventoryOptions noHome;
  auto fail = Inventory(noHome);
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error().message(), "无法确定用户主目录");
}

TEST_F(PluginInventoryTree, CatalogByExactName) {
  FakeClock clock;
  InventoryOptions o{home, "", "", EnvFromMap({}), &clock};
  auto m = Catalog(o, "acme");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->PluginCount, 2);
  auto miss = Catalog(o, "ACME");
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().message(), "本机没有名为 ACME 的市场");
}

}  // namespace
}  // namespace deck::plugins
