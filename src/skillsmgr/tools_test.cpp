#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "skillsmgr/internal.h"
#include "skillsmgr/skillsmgr.h"
#include "skillsmgr/test_util.h"

namespace deck::skillsmgr {
namespace {

using skilltest::writeFile;

class RootRules : public skilltest::HomeTest {};

TEST(SkillTools, CatalogueRowsInOrder) {
  const auto tools = Tools();
  std::vector<std::string> ids;
  for (const auto& t : tools) ids.push_back(t.ToolID + "=" + t.DisplayName);
  EXPECT_EQ(ids, (std::vector<std::string>{"quarn=Quarn", "claude=Claude Code", "codex=Codex CLI",
                                           "gemini=Gemini CLI", "cursor=Cursor", "opencode=OpenCode", "amp=Amp",
                                           "openclaw=OpenClaw", "factory-droid=Factory Droid CLI",
                                           "roo-cli=Roo Code CLI", "kiro-cli=Kiro"}));
  nlohmann::ordered_json codex = tools[2];
  EXPECT_EQ(codex.dump(), R"({"toolId":"codex","displayName":"Codex CLI","supportsSkills":true,)"
                          R"("supportsAgents":false,"supportsCommands":false,)"
                          R"("sourceUrl":"https://developers.openai.com/codex/skills"})");
  EXPECT_EQ(tools[3].CommandFormat, "toml");
  EXPECT_TRUE(tools[3].SupportsKind("command"));
  EXPECT_FALSE(tools[3].SupportsKind("agent"));
  EXPECT_FALSE(tools[3].SupportsKind("Command"));

  // Claude Code's user commands folder is known though nothing is delivered there.
  auto claude = Lookup("claude");
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->UserCommandsDir, "~/.claude/commands");
  EXPECT_EQ(claude->ProjectAgentsDir, ".claude/agents");
  EXPECT_EQ(Lookup("openclaw")->UserSkillsDir, Lookup("codex")->UserSkillsDir);
  EXPECT_FALSE(Lookup("Claude"));
  EXPECT_FALSE(Lookup(" claude"));
}

TEST(SkillTools, EveryToolsFoldersAndCommandFormat) {
  // id: user and project skills, agents, commands; command format.
  const std::vector<std::string> want = {
      "quarn: ~/.quarn/skills .quarn/skills ~/.quarn/agents .quarn/agents ~/.quarn/commands .quarn/commands md",
      "claude: ~/.claude/skills .claude/skills ~/.claude/agents .claude/agents ~/.claude/commands .claude/commands md",
      "codex: ~/.agents/skills .agents/skills - - - - -",
      "gemini: ~/.gemini/skills .gemini/skills - - ~/.gemini/commands .gemini/commands toml",
      "cursor: ~/.cursor/skills .cursor/skills - - - - -",
      "opencode: ~/.config/opencode/skills .opencode/skills ~/.config/opencode/agents .opencode/agents "
      "~/.config/opencode/commands .opencode/commands md",
      "amp: ~/.config/agents/skills .agents/skills - - - - -",
      "openclaw: ~/.agents/skills .agents/skills - - - - -",
      "factory-droid: ~/.factory/skills .factory/skills - - - - -",
      "roo-cli: ~/.roo/skills .roo/skills - - - - -",
      "kiro-cli: ~/.kiro/skills .kiro/skills - - - - -",
  };
  std::vector<std::string> got;
  for (const ToolSpec& t : Catalog()) {
    std::string row = t.ToolID + ":";
    for (const std::string* f : {&t.UserSkillsDir, &t.ProjectSkillsDir, &t.UserAgentsDir, &t.ProjectAgentsDir,
                                 &t.UserCommandsDir, &t.ProjectCommandsDir, &t.CommandFormat}) {
      row += " " + (f->empty() ? std::string("-") : *f);
    }
    got.push_back(row);
    EXPECT_TRUE(t.SourceURL.starts_with("https://")) << t.ToolID;
  }
  EXPECT_EQ(got, want);
}

TEST(SkillTools, ResolveUserDirIn) {
  struct Case {
    std::string dir;
    std::map<std::string, std::string, std::less<>> env;
    std::string home;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"~/.claude/skills", {}, "/home/a", "/home/a/.claude/skills"},
      {"~/.claude/skills", {{"CLAUDE_CONFIG_DIR", "  "}}, "/home/a", "/home/a/.claude/skills"},
      {"~/.claude/skills", {{"CLAUDE_CONFIG_DIR", "rel/cc"}}, "/home/a", "/home/a/.claude/skills"},
      {"~/.claude/skills", {{"CLAUDE_CONFIG_DIR", "/d/cc"}}, "/home/a", "/d/cc/skills"},
      {"~/.claude", {{"CLAUDE_CONFIG_DIR", "/d/cc"}}, "/home/a", "/home/a/.claude"},
      {"~/.quarn/agents", {{"QUARN_CONFIG_DIR", "/q"}}, "/home/a", "/q/agents"},
      {"~/.quarn/agents", {{"QUARN_CONFIG_DIR", "/q"}}, "", "/q/agents"},
      {"~/.agents/skills", {{"CLAUDE_CONFIG_DIR", "/d/cc"}}, "/home/a", "/home/a/.agents/skills"},
      {"  ~/.config/opencode/skills ", {}, "/home/a", "/home/a/.config/opencode/skills"},
      {"~\\.cursor\\skills", {}, "/home/a", "/home/a/.cursor/skills"},
      {".claude/skills", {}, "/home/a", std::nullopt},
      {"", {}, "/home/a", std::nullopt},
      {"~/.kiro/skills", {}, "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveUserDirIn(c.dir, c.home, EnvFromMap(c.env)), c.want) << c.dir << " home=" << c.home;
  }
}

TEST(SkillTools, ProjectDirAndRootRules) {
  EXPECT_EQ(resolveProjectDir("/w/p", ".claude/skills"), "/w/p/.claude/skills");
  EXPECT_FALSE(resolveProjectDir("w/p", ".claude/skills"));
  EXPECT_FALSE(resolveProjectDir("/w/p", ""));
  EXPECT_FALSE(resolveProjectDir(" ", ".claude/skills"));

  struct Case {
    std::string root, target;
    bool inside;
  };
  for (const auto& c : std::vector<Case>{{"/a/b", "/a/b", true},
                                         {"/a/b", "/a/b/c/d", true},
                                         {"/a/b", "/a", false},
                                         {"/a/b", "/a/bc", false},
                                         {"/a/b", "/a/b/..x", false},
                                         {"/a/b", "/a/B/c", false},
                                         {"/a/b/", "/a/b/c", true},
                                         {"/", "/etc", true},
                                         {"/a/b", "a/b/c", false}}) {
    EXPECT_EQ(underRoot(c.root, c.target), c.inside) << c.root << " " << c.target;
  }
}

TEST_F(RootRules, ResolveWithinRootUsesRealPaths) {
  const std::string root = at("skills");
  writeFile(JoinPath(root, "inside/SKILL.md"), "x");
  writeFile(at("elsewhere/SKILL.md"), "x");
  ASSERT_EQ(::symlink(at("elsewhere").c_str(), JoinPath(root, "out").c_str()), 0);
  ASSERT_EQ(::symlink(JoinPath(root, "inside").c_str(), JoinPath(root, "in").c_str()), 0);

  EXPECT_TRUE(resolveWithinRoot(root, JoinPath(root, "not-yet/deeper")));
  EXPECT_EQ(*resolveWithinRoot(root, JoinPath(root, "in")), JoinPath(root, "inside"));
  auto out = resolveWithinRoot(root, JoinPath(root, "out"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "路径越界,已拒绝: " + JoinPath(root, "out"));
  // A tool folder that is itself a link (a dotfiles checkout) keeps its entries.
  ASSERT_EQ(::symlink(root.c_str(), at("linked").c_str()), 0);
  EXPECT_EQ(*resolveWithinRoot(at("linked"), at("linked/inside")), JoinPath(root, "inside"));
  EXPECT_FALSE(resolveWithinRoot(at("linked"), at("linked/out")));
}

TEST(SkillTools, IdsAndErrors) {
  // SHA-256 of "claude\0user\0skill\0/h/.claude/skills/x", first 16 digits.
  EXPECT_EQ(idFor({"claude", "user", "skill", "/h/.claude/skills/x"}), "53daa566048353f9");
  EXPECT_NE(idFor({"codex", "user", "skill", "/h/.agents/skills/x"}),
            idFor({"openclaw", "user", "skill", "/h/.agents/skills/x"}));

  const deck::Error plain = newErr(kErrNotFound, "不认识这个工具: x");
  EXPECT_EQ(plain.message(), "not-found: 不认识这个工具: x");
  const deck::Error cause("open /x: no such file or directory");
  const deck::Error wrapped = newErr(kErrFailed, "复制失败", cause);
  EXPECT_EQ(wrapped.message(), "failed: 复制失败: open /x: no such file or directory");
  EXPECT_TRUE(wrapped.Is(cause));
  ASSERT_NE(AsError(wrapped), nullptr);
  EXPECT_EQ(AsError(wrapped)->Kind, "failed");
  EXPECT_EQ(AsError(Wrap(plain, "outer"))->Message, "不认识这个工具: x");
  EXPECT_EQ(AsError(cause), nullptr);
}

}  // namespace
}  // namespace deck::skillsmgr
