#include "plugins/catalog.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "plugins/testfiles.h"

namespace deck::plugins {
namespace {

using testing::Mkdir;
using testing::Put;

MarketplaceSource source(std::string_view raw) { return parseMarketplaceSource(raw); }

const catalogErr* code(const Result<catalogInfo>& r) { return r ? nullptr : r.error().As<catalogErr>(); }

TEST(PluginCatalog, WhereTheCatalogueIs) {
  testutil::TempDir tmp;
  const std::string copy = Mkdir(tmp.path(), "copy");
  Put(copy, ".claude-plugin/marketplace.json", R"({"description": "nested"})");
  Put(copy, "marketplace.json", R"({"description": "top"})");
  Put(copy, "sub/market.json", R"({"description": "from source path"})");
  const auto dir = source(R"({"source": "directory", "path": "/x"})");
  EXPECT_EQ(readCatalog("m", copy, dir)->description, "nested");
  EXPECT_EQ(readCatalog("m", copy, source(R"({"source": "github", "repo": "o/r", "path": "sub/market.json"})"))->description,
            "from source path");
  EXPECT_EQ(readCatalog("m", copy, source(R"({"source": "github", "repo": "o/r", "path": "nope.json"})"))->description,
            "nested");
  EXPECT_EQ(catalogCandidates(copy, source(R"({"source": "git", "url": "u", "path": "../../etc/passwd"})")).size(), 2u);
  EXPECT_EQ(readCatalog("m", copy + "/marketplace.json", dir)->description, "top");

  auto empty = readCatalog("m", "", dir);
  ASSERT_TRUE(code(empty));
  EXPECT_EQ(code(empty)->code, "not-downloaded");
  EXPECT_EQ(empty.error().message(), "还没有下载到本机");
  auto gone = readCatalog("m", tmp.path() + "/gone", dir);
  ASSERT_TRUE(code(gone));
  EXPECT_EQ(code(gone)->code, "missing-copy");
  EXPECT_EQ(code(gone)->detail, tmp.path() + "/gone");
  EXPECT_EQ(gone.error().message(), "本机副本不存在:" + tmp.path() + "/gone");
  auto bare = readCatalog("m", Mkdir(tmp.path(), "bare"), dir);
  ASSERT_TRUE(code(bare));
  EXPECT_EQ(code(bare)->code, "no-manifest");

  Put(tmp.path(), "null/marketplace.json", "null");
  auto null = readCatalog("m", tmp.path() + "/null", dir);
  ASSERT_TRUE(code(null));
  EXPECT_EQ(code(null)->code, "bad-json");
  EXPECT_EQ(null.error().message(), "市场清单不是合法 JSON:顶层不是 JSON 对象");
}

TEST(PluginCatalog, Entries) {
  testutil::TempDir tmp;
  const std::string copy = Mkdir(tmp.path(), "copy");
  Put(copy, ".claude-plugin/marketplace.json", R"({
    "owner": "not an object",
    "metadata": {"description": "meta", "pluginRoot": "./plugins/"},
    "plugins": [
      {"name": "formatter", "source": "formatter", "version": "1.0.0", "author": {"name": "Ann"}, "tags": ["t"]},
      {"name": "rel", "source": "./rel", "description": "own"},
      {"name": "esc", "source": "./../outside", "version": "0.1"},
      {"name": "deep", "source": "tools/formatter"},
      {"source": "./nameless"},
      "junk",
      {"name": "npm", "source": {"source": "npm", "package": "p", "version": "2"}},
      {"name": "gh", "source": {"source": "github", "repo": "o/r", "ref": "stable"}, "defaultEnabled": null},
      {"name": "sub", "source": {"source": "git-subdir", "url": "https://g/r.git"}},
      {"name": "cmd", "source": {"source": "command", "command": "make it"}},
      {"name": "odd", "source": {"source": "weird", "url": "u"}},
      {"name": "none", "source": {"url": "u"}}
    ]
  })");
  Put(copy, "plugins/formatter/.claude-plugin/plugin.json", R"({"version": "2.0.0", "description": "from manifest"})");
  Put(copy, "rel/.claude-plugin/plugin.json", R"({"description": "manifest"})");
  Put(tmp.path(), "outside/.claude-plugin/plugin.json", R"({"version": "9"})");
  auto info = readCatalog("acme", copy, source(R"({"source": "directory"})"));
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->description, "meta");
  EXPECT_EQ(info->owner, "");
  ASSERT_EQ(info->entries.size(), 10u);
  const auto& f = info->entries[0];
  EXPECT_EQ(f.ID, "formatter@acme");
  EXPECT_EQ(f.Source, "./plugins/formatter");
  EXPECT_EQ(f.SourceType, "relative");
  EXPECT_EQ(f.Version, "2.0.0");  // the manifest's wins
  EXPECT_EQ(f.Description, "from manifest");
  EXPECT_EQ(f.Author, "Ann");
  EXPECT_EQ(info->entries[1].Description, "own");
  EXPECT_EQ(info->entries[2].Version, "0.1");
  EXPECT_EQ(info->entries[3].Source, "tools/formatter");
  EXPECT_EQ(info->entries[4].Source, "p@2");
  EXPECT_EQ(info->entries[5].Source, "o/r#stable");
  EXPECT_EQ(info->entries[5].DefaultEnabled, false);
  EXPECT_EQ(info->entries[6].Source, "https://g/r.git//");
  EXPECT_EQ(info->entries[7].Source, "make it");
  EXPECT_EQ(info->entries[8].SourceType, "weird");
  EXPECT_EQ(info->entries[8].Source, "");
  EXPECT_EQ(info->entries[9].SourceType, "unknown");
  EXPECT_EQ(marketRootFor(copy + "/.claude-plugin/marketplace.json"), copy);
  EXPECT_EQ(marketRootFor(copy + "/marketplace.json"), copy);
}

TEST(PluginCatalog, InlineCatalogueReadsFewKeys) {
  const auto src = source(R"({"source": "settings", "name": "team", "owner": {"name": "Ops"},
    "plugins": [{"name": "a", "displayName": "A", "tags": ["t"], "author": "x", "version": "1", "source": "./a"},
                {"description": "no name"}]})");
  auto info = inlineCatalog("team", src);
  EXPECT_EQ(info.owner, "Ops");
  ASSERT_EQ(info.entries.size(), 1u);
  EXPECT_EQ(info.entries[0].ID, "a@team");
  EXPECT_EQ(info.entries[0].DisplayName, "");
  EXPECT_TRUE(info.entries[0].Tags.empty());
  EXPECT_EQ(info.entries[0].Author, "");
  EXPECT_EQ(info.entries[0].Source, "./a");
}

TEST(PluginSources, Classify) {
  testutil::TempDir tmp;
  const std::string market = Mkdir(tmp.path(), "market");
  Put(market, ".claude-plugin/marketplace.json", "{}");
  const std::string plain = Mkdir(tmp.path(), "plain");
  const std::string json = Put(tmp.path(), "cat.JSON", "{}");
  const std::string text = Put(tmp.path(), "cat.txt", "{}");
  struct Case {
    std::string input;
    std::string kind;
    std::string valueOrError;
  } cases[] = {
      {"owner/repo", "github", "owner/repo"},
      {"  owner/repo#main ", "github", "owner/repo#main"},
      {"owner/repo@stable", "github", "owner/repo@stable"},
      {std::string(40, 'o') + "/repo", "",
       "无法识别的来源:请填 GitHub 的 owner/repo、Git 仓库地址、marketplace.json 网址或本地目录"},
      {"git@host.example:team/repo.git", "git", "git@host.example:team/repo.git"},
      // What ssh or git would take for an option is no address.
      {"-oProxyCommand@host:x", "",
       "无法识别的来源:请填 GitHub 的 owner/repo、Git 仓库地址、marketplace.json 网址或本地目录"},
      {"git@-oProxyCommand:x", "",
       "无法识别的来源:请填 GitHub 的 owner/repo、Git 仓库地址、marketplace.json 网址或本地目录"},
      {"-h", "", "无法识别的来源:请填 GitHub 的 owner/repo、Git 仓库地址、marketplace.json 网址或本地目录"},
      {"https://example.com/r.git", "git", "https://example.com/r.git"},
      {"https://dev.example/org/_git/repo", "git", "https://dev.example/org/_git/repo"},
      {"https://GitHub.com/o/r#dev", "git", "https://GitHub.com/o/r#dev"},
      {"https://example.com/m.json", "url", "https://example.com/m.json"},
      {"https:// example.com", "", "网址里不能有空格"},
      {"https://", "", "网址格式不对"},
      {std::string(1025, 'a'), "", "来源太长"},
      {"", "", "来源不能为空"},
      {"a&b", "", "来源里含有不允许的字符(& | < > ^ % ! 引号或换行)"},
      {"./market", "", "本地目录请填完整路径,或用「选择目录」挑一个"},
      {"C:\\market", "", "本地目录请填完整路径,或用「选择目录」挑一个"},
      {market + "/./", "directory", market},
      {plain, "", "这个目录里没有市场清单(应在 .claude-plugin/marketplace.json)"},
      {json, "file", json},
      {text, "", "本地来源必须是目录或 .json 文件"},
      {tmp.path() + "/nothing", "", "这个本地路径不存在"},
  };
  for (const auto& c : cases) {
    auto got = ClassifySource(c.input);
    if (c.kind.empty()) {
      ASSERT_FALSE(got) << c.input;
      EXPECT_EQ(got.error().message(), c.valueOrError) << c.input;
    } else {
      ASSERT_TRUE(got) << c.input << ": " << got.error().message();
      EXPECT_EQ(got->kind, c.kind) << c.input;
      EXPECT_EQ(got->value, c.valueOrError) << c.input;
    }
  }
}

TEST(PluginSources, HomeRelative) {
  testutil::TempDir tmp;
  Put(tmp.path(), "mk/.claude-plugin/marketplace.json", "{}");
  auto env = SetEnvLookupForTest(EnvFromMap({{"HOME", tmp.path()}}));
  auto got = ClassifySource("~/mk");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->kind, "directory");
  EXPECT_EQ(got->value, tmp.path() + "/mk");
}

}  // namespace
}  // namespace deck::plugins
