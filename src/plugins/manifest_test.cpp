#include "plugins/manifest.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "plugins/testfiles.h"

namespace deck::plugins {
namespace {

using testing::Mkdir;
using testing::Put;

std::vector<std::string> codes(const std::vector<HealthIssue>& issues) {
  std::vector<std::string> out;
  for (const auto& i : issues) out.push_back(i.Code);
  return out;
}

class PluginScan : public ::testing::Test {
 protected:
  testutil::TempDir tmp;
  std::string dir() const { return tmp.path() + "/fmt"; }
  void manifest(std::string_view text) { Put(dir(), ".claude-plugin/plugin.json", text); }
  pluginScan scan() { return scanPlugin(dir(), "fmt", "acme"); }
};

TEST_F(PluginScan, NoManifestCountsDefaultPlaces) {
  Put(dir(), "commands/a.md", "");
  Put(dir(), "commands/b.MD", "");
  Put(dir(), "commands/c.txt", "");
  Put(dir(), "commands/sub/d.md", "");
  Put(dir(), "agents/x.md", "");
  Put(dir(), "agents/deep/y.md", "");
  Put(dir(), "output-styles/s.md", "");
  Put(dir(), "skills/one/SKILL.md", "");
  Put(dir(), "skills/two/notes.md", "");
  Put(dir(), "bin/tool", "");
  Mkdir(dir(), "bin/folder");
  Put(dir(), "settings.json", "{}");
  auto s = scan();
  EXPECT_FALSE(s.manifest.Found);
  EXPECT_EQ(s.manifest.Name, "fmt");
  EXPECT_EQ(s.manifest.Path, dir() + "/.claude-plugin/plugin.json");
  EXPECT_TRUE(s.issues.empty());
  EXPECT_EQ(s.components.Commands, 2);
  EXPECT_EQ(s.components.Agents, 2);
  EXPECT_EQ(s.components.OutputStyles, 1);
  EXPECT_EQ(s.components.SkillNames, std::vector<std::string>{"one"});
  EXPECT_EQ(s.components.Bin, std::vector<std::string>{"tool"});
  EXPECT_TRUE(s.components.HasSettings);
}

TEST_F(PluginScan, ManifestFields) {
  manifest("\xEF\xBB\xBF" R"({
    "name": "", "version": "1.2.0", "description": "d", "keywords": ["k", 3],
    "defaultEnabled": null, "author": "Ann",
    "dependencies": ["shared", "shared@other", {"name": "x@y", "version": "^1"}, {"marketplace": "m"}, 4],
    "userConfig": {
      "zz": {"type": "string", "title": "Z", "default": "v", "options": ["a", "b"], "min": 1, "max": 2.5},
      "aa": {"type": "string", "sensitive": true, "default": "secret", "required": true},
      "skip": "text"
    }
  })");
  auto s = scan();
  const Manifest& m = s.manifest;
  EXPECT_TRUE(m.Found);
  EXPECT_EQ(m.Name, "fmt");
  EXPECT_EQ(m.Version, "1.2.0");
  EXPECT_EQ(m.Keywords, std::vector<std::string>{"k"});
  EXPECT_EQ(m.DefaultEnabled, false);
  ASSERT_TRUE(m.Author);
  EXPECT_EQ(m.Author->Name, "Ann");
  ASSERT_EQ(m.Dependencies.size(), 3u);
  EXPECT_EQ(m.Dependencies[0].ID, "shared@acme");
  EXPECT_EQ(m.Dependencies[1].Name, "shared");
  EXPECT_EQ(m.Dependencies[1].Marketplace, "other");
  EXPECT_EQ(m.Dependencies[2].ID, "x@y");
  EXPECT_EQ(m.Dependencies[2].Version, "^1");
  ASSERT_EQ(m.UserConfig.size(), 2u);
  EXPECT_EQ(m.UserConfig[0].Key, "aa");
  EXPECT_TRUE(m.UserConfig[0].Sensitive);
  EXPECT_TRUE(m.UserConfig[0].Required);
  EXPECT_FALSE(m.UserConfig[0].Default);
  EXPECT_EQ(m.UserConfig[1].Key, "zz");
  EXPECT_EQ(*m.UserConfig[1].Default, "v");
  EXPECT_EQ(m.UserConfig[1].Options, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m.UserConfig[1].Max, 2.5);
  EXPECT_TRUE(m.Error.empty());
  EXPECT_NE(m.Raw.find("\n  \"name\": \"\""), std::string::npos);
}

TEST_F(PluginScan, BadManifests) {
  manifest("[1, 2]");
  auto list = scan();
  EXPECT_TRUE(list.manifest.Found);
  EXPECT_FALSE(list.manifest.Raw.empty());
  EXPECT_EQ(list.manifest.Error, "顶层不是 JSON 对象");
  ASSERT_EQ(list.issues.size(), 1u);
  EXPECT_EQ(list.issues[0].Message, "插件清单不是合法 JSON,插件无法加载");
  EXPECT_EQ(list.issues[0].Detail, list.manifest.Path + ":顶层不是 JSON 对象");
  EXPECT_EQ(list.issues[0].Fix, "validate");

  std::filesystem::remove(list.manifest.Path);
  Mkdir(dir(), ".claude-plugin/plugin.json");  // a folder cannot be read
  auto unreadable = scan();
  EXPECT_FALSE(unreadable.manifest.Found);
  ASSERT_EQ(unreadable.issues.size(), 1u);
  EXPECT_EQ(unreadable.issues[0].Message, "插件清单读不出来");
}

TEST_F(PluginScan, LongRawIsCut) {
  manifest("{\"description\": \"" + std::string(40000, 'x') + "\"}");
  auto s = scan();
  EXPECT_EQ(s.manifest.Raw.size(), kMaxManifestRaw + std::string("\n…").size());
  EXPECT_TRUE(s.manifest.Raw.ends_with("\n…"));
}

TEST_F(PluginScan, DeclaredPaths) {
  Put(dir(), "agents/a.md", "");
  Put(dir(), "agents/b.md", "");
  Put(tmp.path(), "outside/skills/evil/SKILL.md", "");
  Mkdir(dir(), "linked");
  std::filesystem::create_directory_symlink(tmp.path() + "/outside/skills", dir() + "/linked/out");
  manifest(R"({
    "commands": null,
    "agents": ["./agents/a.md", "./agents/b.md", "./agents"],
    "outputStyles": ["styles", "./x/../../etc", "./missing.md"],
    "skills": "./linked/out"
  })");
  auto s = scan();
  EXPECT_EQ(s.components.Commands, 0);
  EXPECT_EQ(s.components.Agents, 2);
  EXPECT_EQ(codes(s.issues), (std::vector<std::string>{"path-escape", "path-invalid", "path-escape", "path-missing"}));
  EXPECT_EQ(s.issues[0].Message, "skills 通过软链接指向插件目录之外,不会被加载");
  EXPECT_EQ(s.issues[1].Message, "outputStyles 的路径必须以 ./ 开头,校验会失败");
  EXPECT_EQ(s.issues[2].Message, "outputStyles 的路径指向插件目录之外,不会被加载");
  EXPECT_EQ(s.issues[2].Detail, "./x/../../etc");
  EXPECT_EQ(s.issues[3].Detail, dir() + "/missing.md");
  EXPECT_EQ(s.components.Skills, 0);
}

TEST_F(PluginScan, SkillsAndCommandsDeclared) {
  Put(dir(), "SKILL.md", "");
  Put(dir(), "commands/ignored.md", "");
  manifest(R"({"skills": "./", "commands": {"a": {}, "b": {}}})");
  auto s = scan();
  EXPECT_EQ(s.components.SkillNames, std::vector<std::string>{"fmt"});
  EXPECT_EQ(s.components.Commands, 2);

  // Without a declaration and without a skills folder the plugin is its own skill.
  manifest("{}");
  EXPECT_EQ(scan().components.SkillNames, std::vector<std::string>{"fmt"});

  // A skill in the default folder and in a declared one is listed once.
  Put(dir(), "skills/dup/SKILL.md", "");
  Put(dir(), "more/dup/SKILL.md", "");
  Put(dir(), "more/extra/SKILL.md", "");
  manifest(R"({"skills": ["./more"]})");
  EXPECT_EQ(scan().components.SkillNames, (std::vector<std::string>{"dup", "extra"}));
}

TEST_F(PluginScan, HooksCounted) {
  Put(dir(), "hooks/hooks.json",
      R"({"hooks": {"PreToolUse": [{"matcher": "Bash", "hooks": [{}, {}]}, 3], "Stop": []}})");
  Put(dir(), "extra-hooks.json", R"({"PreToolUse": [{"hooks": [{}]}]})");
  Put(dir(), "broken.json", "null");
  manifest(R"({"hooks": ["./extra-hooks.json", {"SessionStart": [{"hooks": "x"}]}, "./broken.json"]})");
  auto s = scan();
  ASSERT_EQ(s.components.Hooks.size(), 3u);
  EXPECT_EQ(s.components.Hooks[0], (HookEventCount{"PreToolUse", 2, 3}));
  EXPECT_EQ(s.components.Hooks[1], (HookEventCount{"SessionStart", 1, 0}));
  EXPECT_EQ(s.components.Hooks[2], (HookEventCount{"Stop", 0, 0}));
  EXPECT_EQ(s.components.HookHandlers, 3);
  ASSERT_EQ(codes(s.issues), std::vector<std::string>{"hooks-invalid"});
  EXPECT_EQ(s.issues[0].Detail, dir() + "/broken.json:顶层不是 JSON 对象");
}

TEST_F(PluginScan, ServersCounted) {
  Put(dir(), ".mcp.json", R"({"mcpServers": {"a": {}, "b": {}}})");
  Put(dir(), "Tool.DXT", "");
  Put(dir(), "more.mcp.json", R"({"d": {}})");
  Put(dir(), "bad.mcp.json", "{");
  Put(dir(), ".lsp.json", R"({"go": {}})");
  manifest(R"({
    "mcpServers": [{"b": {}, "c": {}}, "HTTPS://host/x/tool.mcpb/", "./Tool.DXT", "./more.mcp.json", "./bad.mcp.json"],
    "lspServers": {"rust": {}}
  })");
  auto s = scan();
  EXPECT_EQ(s.components.MCPServers,
            (std::vector<std::string>{"a", "b", "bundle:Tool.DXT", "bundle:tool.mcpb", "c", "d"}));
  EXPECT_EQ(s.components.LSPServers, (std::vector<std::string>{"go", "rust"}));
  ASSERT_EQ(codes(s.issues), std::vector<std::string>{"mcp-invalid"});
  EXPECT_EQ(s.issues[0].Message, "MCP 配置文件不是合法 JSON");
  EXPECT_EQ(s.issues[0].Severity, "warn");
}

TEST(PluginPaths, Within) {
  EXPECT_TRUE(within("/a/b", "/a/b"));
  EXPECT_TRUE(within("/a/b", "/a/b/c"));
  EXPECT_TRUE(within("/a/b", "/a/b/..c"));
  EXPECT_FALSE(within("/a/b", "/a"));
  EXPECT_FALSE(within("/a/b", "/a/bc"));
  EXPECT_FALSE(within("/a/b", "/a/B/c"));  // case counts here
  EXPECT_FALSE(within("/a/b", "a/b"));
}

}  // namespace
}  // namespace deck::plugins
