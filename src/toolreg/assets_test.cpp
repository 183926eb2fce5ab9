#include "toolreg/assets.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "toolreg/catalog.h"

namespace deck::toolreg {
namespace {

const AssetLocation& RowAt(std::size_t number) {
  static const auto rows = AssetLocations();
  return rows.at(number - 1);
}

std::string Resolve(const AssetLocation& row, const EnvLookup& env, std::string_view home = "/home/u",
                    std::string_view project = "/work/p") {
  auto got = ResolveAssetPath(row, home, project, env);
  return got ? *got : "error: " + got.error().message();
}

AssetLocation UserRow(std::string tool, std::string path) {
  AssetLocation row;
  row.tool = std::move(tool);
  row.kind = "skills";
  row.scope = "user";
  row.path = std::move(path);
  return row;
}

TEST(Assets, TableShape) {
  const auto rows = AssetLocations();
  ASSERT_EQ(rows.size(), 57u);
  const std::set<std::string> kinds{"skills", "agents", "commands", "rules", "hooks", "instructions", "mcp"};
  const std::set<std::string> modes{"dir", "file", "block", "json-key", "toml-table"};
  std::map<std::string, int> per_tool;
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  int unverified = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.tool + " " + r.kind + " " + r.scope);
    EXPECT_TRUE(Lookup(r.tool)) << "not a catalogue id";
    EXPECT_TRUE(kinds.contains(r.kind));
    EXPECT_TRUE(modes.contains(r.mode));
    EXPECT_TRUE(r.scope == "user" || r.scope == "project");
    EXPECT_EQ(r.key.empty(), r.mode != "json-key" && r.mode != "toml-table");
    EXPECT_FALSE(r.doc_url.empty());
    EXPECT_TRUE(seen.insert({r.tool, r.kind, r.scope}).second) << "duplicate row";
    per_tool[r.tool]++;
    unverified += !r.verified;
    // Every row resolves with a home, a project and nothing set.
    EXPECT_TRUE(ResolveAssetPath(r, "/home/u", "/work/p", nullptr)) << r.path;
  }
  EXPECT_EQ(unverified, 4);
  EXPECT_EQ(per_tool["quarn"], 14);
  EXPECT_EQ(per_tool["claude"], 10);
  EXPECT_EQ(RowAt(19).path, "~/.claude/commands");
  EXPECT_FALSE(RowAt(19).verified);
  EXPECT_EQ(RowAt(54).key, "mcp_servers");
  EXPECT_EQ(RowAt(54).mode, "toml-table");
  EXPECT_EQ(RowAt(57).path, "$LOCALAPPDATA/Antigravity/config.json");
}

TEST(Assets, Lookup) {
  auto row = LookupAsset("claude", "commands", "user", false);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->path, "~/.claude/commands");
  EXPECT_FALSE(LookupAsset("claude", "commands", "user", true));
  EXPECT_EQ(LookupAsset("claude-code", "skills", "user", true)->path, "~/.claude/skills");
  EXPECT_EQ(LookupAsset("Claude_Code", "mcp", "project", true)->path, ".mcp.json");
  EXPECT_FALSE(LookupAsset("claude", "Skills", "user", false));
  EXPECT_FALSE(LookupAsset("claude", "skills", "User", false));
  EXPECT_FALSE(LookupAsset("codex", "instructions", "project", false));
}

TEST(Assets, AnyTargetAndToolIDs) {
  // Claude Code's user commands row is not verified, yet it is where its commands live.
  auto any = LookupAnyAssetTarget("claude-code", "commands", "user");
  ASSERT_TRUE(any);
  EXPECT_EQ(any->path, "~/.claude/commands");
  EXPECT_FALSE(LookupAnyAssetTarget("codex", "agents", "user"));

  const std::vector<std::string> skills = {"quarn", "claude", "codex", "gemini", "cursor", "opencode",
                                           "amp", "openclaw", "factory-droid", "roo-cli", "kiro-cli"};
  EXPECT_EQ(AssetToolIDs("skills", "user"), skills);
  EXPECT_EQ(AssetToolIDs("commands", "user"), (std::vector<std::string>{"quarn", "gemini", "opencode"}));
  EXPECT_TRUE(AssetToolIDs("skills", "User").empty());
}

TEST(Assets, DeliveryTargetsAreTheVerifiedUserRows) {
  struct Case {
    std::string kind;
    std::vector<std::string> tools;
  } cases[] = {
      {"skills", {"quarn", "claude", "codex", "gemini", "cursor", "opencode", "amp", "openclaw", "factory-droid",
                  "roo-cli", "kiro-cli"}},
      {"agents", {"quarn", "claude", "opencode"}},
      {"instructions", {"quarn", "claude", "codex", "gemini"}},
      {"mcp", {"quarn", "claude", "codex", "gemini", "cursor"}},
      {"commands", {"quarn", "gemini", "opencode"}},
      {"nothing", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(AssetToolIDs(c.kind), c.tools) << c.kind;
  EXPECT_EQ(LookupAssetTarget("claude-code", "mcp")->path, "~/.claude.json");
  EXPECT_EQ(LookupAssetTarget("codex", "skills")->path, "~/.agents/skills");
  EXPECT_FALSE(LookupAssetTarget("claude", "commands"));            // not verified
  EXPECT_FALSE(LookupAssetTarget("picoclaw", "instructions"));      // not verified
  EXPECT_FALSE(LookupAssetTarget("antigravity", "mcp"));            // not verified
}

TEST(Assets, UserPathsFollowConfigurationOverrides) {
  struct Case {
    const char* name;
    std::size_t row;
    std::map<std::string, std::string, std::less<>> env;
    std::string want;
  };
  const Case cases[] = {
      {"codex mcp default", 54, {}, "/home/u/.codex/config.toml"},
      {"codex mcp in CODEX_HOME", 54, {{"CODEX_HOME", "/x"}}, "/x/config.toml"},
      {"codex mcp relative CODEX_HOME", 54, {{"CODEX_HOME", "x"}}, "/home/u/.codex/config.toml"},
      {"codex skills never follow CODEX_HOME", 21, {{"CODEX_HOME", "/x"}}, "/home/u/.agents/skills"},
      {"codex instructions", 47, {{"CODEX_HOME", "/x/"}}, "/x/AGENTS.md"},
      {"quarn global default", 13, {}, "/home/u/.quarn.json"},
      {"quarn global with override", 13, {{"QUARN_CONFIG_DIR", "/q"}}, "/q/.quarn.json"},
      {"quarn skills with override", 1, {{"QUARN_CONFIG_DIR", "/q"}}, "/q/skills"},
      {"quarn hooks", 9, {{"QUARN_CONFIG_DIR", " /q "}}, "/q/settings.json"},
      {"claude skills with override", 15, {{"CLAUDE_CONFIG_DIR", "/c"}}, "/c/skills"},
      {"claude mcp in the global file", 52, {}, "/home/u/.claude.json"},
      {"claude mcp with override", 52, {{"CLAUDE_CONFIG_DIR", "/c"}}, "/c/.claude.json"},
      {"gemini ignores other overrides", 55, {{"CLAUDE_CONFIG_DIR", "/c"}}, "/home/u/.gemini/settings.json"},
      {"antigravity falls back to the data folder", 57, {}, "/home/u/.local/share/Antigravity/config.json"},
      {"antigravity relative LOCALAPPDATA",
       57,
       {{"LOCALAPPDATA", "L"}},
       "/home/u/.local/share/Antigravity/config.json"},
      {"antigravity XDG_DATA_HOME", 57, {{"XDG_DATA_HOME", "/xd"}}, "/xd/Antigravity/config.json"},
      {"antigravity LOCALAPPDATA",
       57,
       {{"LOCALAPPDATA", "/e/L"}, {"XDG_DATA_HOME", "/xd"}},
       "/e/L/Antigravity/config.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(Resolve(RowAt(c.row), EnvFromMap(c.env)), c.want) << c.name;
  // A similarly named folder is not the configuration folder.
  EXPECT_EQ(Resolve(UserRow("claude", "~/.claudette/x"), EnvFromMap({{"CLAUDE_CONFIG_DIR", "/c"}})),
            "/home/u/.claudette/x");
  // Aliases reach the same override.
  EXPECT_EQ(Resolve(UserRow("claude-code", "~/.claude"), EnvFromMap({{"CLAUDE_CONFIG_DIR", "/c"}})), "/c");
}

TEST(Assets, EnvTemplates) {
  const auto env = EnvFromMap({{"APPDATA", "/roam"}, {"BAD", "rel"}});
  struct Case {
    const char* path;
    std::string want;
  };
  const Case cases[] = {
      {"$APPDATA/x", "/roam/x"},
      {"${APPDATA}", "/roam"},
      {"${APPDATA}//a/b", "/roam/a/b"},
      {"$XDG_CONFIG_HOME/x", "/home/u/.config/x"},
      {"$XDG_DATA_HOME/x", "/home/u/.local/share/x"},
      {"$FOO/x", "error: toolreg: environment variable FOO is not set to an absolute path"},
      {"$BAD/x", "error: toolreg: environment variable BAD is not set to an absolute path"},
      {"${FOO}x", "error: toolreg: bad env template \"${FOO}x\""},
      {"${FOO", "error: toolreg: bad env template \"${FOO\""},
      {"$foo/x", "error: toolreg: bad env name in template \"$foo/x\""},
      {"$1A/x", "error: toolreg: bad env name in template \"$1A/x\""},
      {"$/x", "error: toolreg: bad env name in template \"$/x\""},
      {".claude/x", "error: toolreg: user asset path \".claude/x\" must start with ~/ or $ENV/"},
  };
  for (const auto& c : cases) EXPECT_EQ(Resolve(UserRow("gemini", c.path), env), c.want) << c.path;
  EXPECT_EQ(Resolve(UserRow("gemini", "$APPDATA/x"), EnvFromMap({})), "/home/u/.config/x");
  EXPECT_EQ(Resolve(UserRow("gemini", "$APPDATA/x"), EnvFromMap({{"XDG_CONFIG_HOME", "/xc"}})), "/xc/x");
  EXPECT_EQ(Resolve(UserRow("gemini", "$APPDATA/x"), EnvFromMap({}), ""), "error: toolreg: home directory unknown");
  EXPECT_EQ(Resolve(UserRow("gemini", "$APPDATA/x"), env, ""), "/roam/x");

  auto t = SplitEnvTemplate("${A_1}///rest/x");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->name, "A_1");
  EXPECT_EQ(t->rest, "rest/x");
}

TEST(Assets, RefusedPaths) {
  const auto none = EnvFromMap({});
  EXPECT_EQ(Resolve(UserRow("claude", "~/../x"), none),
            "error: toolreg: asset path \"~/../x\" must not contain a parent-directory segment");
  AssetLocation project = RowAt(16);
  project.path = "skills/../../x";
  EXPECT_EQ(Resolve(project, none),
            "error: toolreg: asset path \"skills/../../x\" must not contain a parent-directory segment");
  project.path = "a\\..\\b";
  EXPECT_EQ(Resolve(project, none),
            "error: toolreg: asset path \"a\\\\..\\\\b\" must not contain a parent-directory segment");
  // Checked before the scope.
  AssetLocation odd = UserRow("claude", "../x");
  odd.scope = "global";
  EXPECT_EQ(Resolve(odd, none), "error: toolreg: asset path \"../x\" must not contain a parent-directory segment");
  odd.path = "x";
  EXPECT_EQ(Resolve(odd, none), "error: toolreg: unknown asset scope \"global\"");
  EXPECT_EQ(Resolve(UserRow("claude", "  "), none), "error: toolreg: asset path is empty");
  EXPECT_EQ(Resolve(UserRow("claude", "~/.claude/skills"), none, ""), "error: toolreg: home directory unknown");
  // The global file has no place to go without a home either.
  EXPECT_EQ(Resolve(RowAt(13), none, ""), "error: toolreg: home directory unknown");
  EXPECT_EQ(Resolve(RowAt(13), EnvFromMap({{"QUARN_CONFIG_DIR", "/q"}}), ""), "/q/.quarn.json");
  // A "..." segment is an ordinary name.
  EXPECT_EQ(Resolve(UserRow("gemini", "~/.../x"), none), "/home/u/.../x");
}

TEST(Assets, ProjectPaths) {
  const auto none = EnvFromMap({});
  EXPECT_EQ(Resolve(RowAt(46), none), "/work/p/CLAUDE.md");
  EXPECT_EQ(Resolve(RowAt(16), none, "/home/u", "/work/p/"), "/work/p/.claude/skills");
  EXPECT_EQ(Resolve(RowAt(16), none, "/home/u", ""), "error: toolreg: project root required for project-scope asset");
  AssetLocation p = RowAt(16);
  for (const char* bad : {"/etc/x", "~/x", "$HOME/x", "\\etc\\x"}) {
    p.path = bad;
    auto got = ResolveAssetPath(p, "/home/u", "/work/p", none);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().message().ends_with("must be relative")) << got.error().message();
  }
  // Backslashes read as separators.
  p.path = ".claude\\skills";
  EXPECT_EQ(Resolve(p, none), "/work/p/.claude/skills");
  EXPECT_EQ(Resolve(UserRow("claude", "~\\.claude\\skills"), none), "/home/u/.claude/skills");
}

}  // namespace
}  // namespace deck::toolreg
