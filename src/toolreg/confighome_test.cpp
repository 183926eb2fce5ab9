/*
 * Checks how a tool's configuration folder and files are worked out from a home folder, an
 * environment lookup and the catalogue's records. Tests that depend on variables hand in a
 * map-backed lookup or install one with SetEnvLookupForTest, so the values set on the running
 * machine do not decide the outcome. They move from the Claude and Quarn path functions, through
 * the override found for a catalogue entry, to home expansion and the table of profile targets.
 * Many expected values come straight from the catalogue, so editing a record there can fail a test
 * although the path code is unchanged.
 */
#include "toolreg/confighome.h"

#include <gtest/gtest.h>

namespace deck::toolreg {
namespace {

TEST(ConfigHome, PathsAndOverrides) {
  struct Case {
    const char* name;
    EnvLookup env;
    std::string settings;
    std::string claude_global;
    std::string quarn_settings;
    std::string quarn_global;
  };
  // An override moves the global file as well as the settings. By default .claude.json sits beside
  // the .claude folder, directly under home, but with the override /cfg/claude it lies inside that
  // folder. Overrides are trimmed and normalised first, so "/q//x/.." counts as "/q".
  const Case cases[] = {
      {"defaults", EnvFromMap({}), "/home/u/.claude/settings.json", "/home/u/.claude.json",
       "/home/u/.quarn/settings.json", "/home/u/.quarn.json"},
      {"no lookup", nullptr, "/home/u/.claude/settings.json", "/home/u/.claude.json", "/home/u/.quarn/settings.json",
       "/home/u/.quarn.json"},
      {"overrides, trimmed and cleaned",
       EnvFromMap({{"CLAUDE_CONFIG_DIR", " /cfg/claude/ "}, {"QUARN_CONFIG_DIR", "/q//x/.."}}),
       "/cfg/claude/settings.json", "/cfg/claude/.claude.json", "/q/settings.json", "/q/.quarn.json"},
      {"relative or blank overrides ignored", EnvFromMap({{"CLAUDE_CONFIG_DIR", "claude"}, {"QUARN_CONFIG_DIR", "  "}}),
       "/home/u/.claude/settings.json", "/home/u/.claude.json", "/home/u/.quarn/settings.json", "/home/u/.quarn.json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClaudeSettingsPathIn("/home/u", c.env), c.settings) << c.name;
    EXPECT_EQ(ClaudeGlobalFileIn("/home/u", c.env), c.claude_global) << c.name;
    EXPECT_EQ(QuarnSettingsPathIn("/home/u", c.env), c.quarn_settings) << c.name;
    EXPECT_EQ(QuarnGlobalFileIn("/home/u", c.env), c.quarn_global) << c.name;
  }
}

TEST(ConfigHome, DirReportsTheVariableInForce) {
  auto dir = ClaudeConfigDirIn("/home/u", EnvFromMap({{"CLAUDE_CONFIG_DIR", "/d/cfg/claude/"}}));
  EXPECT_EQ(dir.dir, "/d/cfg/claude");
  EXPECT_EQ(dir.var, "CLAUDE_CONFIG_DIR");
  // A relative value is dropped entirely, so var is empty again and the default folder applies. A
  // caller can therefore read a non-empty var as "the user moved this folder".
  dir = ClaudeConfigDirIn("/home/u", EnvFromMap({{"CLAUDE_CONFIG_DIR", "claude"}}));
  EXPECT_EQ(dir.dir, "/home/u/.claude");
  EXPECT_EQ(dir.var, "");
  auto q = QuarnConfigDirIn("/home/u", EnvFromMap({{"QUARN_CONFIG_DIR", "/qq"}}));
  EXPECT_EQ(q.dir, "/qq");
  EXPECT_EQ(q.var, "QUARN_CONFIG_DIR");
}

TEST(ConfigHome, SourceFromRecordThenFixedTable) {
  const auto env = EnvFromMap(
      {{"CODEX_HOME", "/x"}, {"HERMES_HOME", "/h/"}, {"CLAUDE_CONFIG_DIR", "/c"}, {"QUARN_CONFIG_DIR", "/q"}});
  struct Case {
    const char* id;
    std::string dir;
    std::string var;
  };
  const Case cases[] = {
      {"codex", "/x", "CODEX_HOME"},        // fixed table
      {"hermes", "/h", "HERMES_HOME"},      // the record's own variable
      {"quarn", "/q", "QUARN_CONFIG_DIR"},  // record and table agree
      {"claude", "/c", "CLAUDE_CONFIG_DIR"},
      {"Claude", "", ""},  // the record has no variable and the table wants the exact id
      {"gemini", "", ""},
      {"unknown", "", ""},
  };
  for (const auto& c : cases) {
    const auto got = ConfigHomeSource(c.id, env);
    EXPECT_EQ(got.dir, c.dir) << c.id;
    EXPECT_EQ(got.var, c.var) << c.id;
  }
  // The fixed table names a variable for codex, but without a lookup there is nothing to read it
  // from.
  EXPECT_EQ(ConfigHomeSource("codex", nullptr).dir, "");
}

TEST(ConfigHome, NullLookupIgnoresTheProcessEnvironment) {
  // Gives the process-wide lookup values that would show up as /x and /c, so the test fails if a
  // null lookup ever falls back to it.
  auto restore = SetEnvLookupForTest(EnvFromMap({{"CODEX_HOME", "/x"}, {"CLAUDE_CONFIG_DIR", "/c"}}));
  EXPECT_EQ(ConfigHomeSource("codex", nullptr).dir, "");
  EXPECT_EQ(ConfigHomeSource("codex", nullptr).var, "");
  EXPECT_EQ(ClaudeSettingsPathIn("/home/u", nullptr), "/home/u/.claude/settings.json");
}

// ConfigHomeDir looks only at the variable in the tool's own record. Claude and codex therefore
// give an empty string although their variables are set in env, where ConfigHomeSource would
// answer /c and /x.
TEST(ConfigHome, RecordOverrideAndCandidates) {
  const Tool hermes = Lookup("hermes").value();
  const Tool claude = Lookup("claude").value();
  const Tool codex = Lookup("codex").value();
  const auto env = EnvFromMap({{"HERMES_HOME", "/hh"}, {"CODEX_HOME", "/x"}, {"CLAUDE_CONFIG_DIR", "/c"}});
  EXPECT_EQ(ConfigHomeDir(hermes, env), "/hh");
  EXPECT_EQ(ConfigHomeDir(hermes, EnvFromMap({{"HERMES_HOME", "rel"}})), "");
  EXPECT_EQ(ConfigHomeDir(hermes, nullptr), "");
  EXPECT_EQ(ConfigHomeDir(claude, env), "");
  EXPECT_EQ(ConfigHomeDir(codex, env), "");

  EXPECT_EQ(ConfigFileNames(hermes), (std::vector<std::string>{"config.yaml", ".env"}));
  EXPECT_EQ(ConfigCandidates(hermes, env), (std::vector<std::string>{"/hh/config.yaml", "/hh/.env"}));
  // With no override in force there are no candidates, which leaves the record's own config paths
  // as the only places to look.
  EXPECT_TRUE(ConfigCandidates(hermes, EnvFromMap({})).empty());
  EXPECT_TRUE(ConfigCandidates(claude, env).empty());

  Tool odd;
  // Each path covers one rule: a trailing slash leaves no file name, a backslash separates like a
  // slash, the second b.json is a duplicate and is dropped, and a bare name is kept as it is.
  odd.config_paths = {"~/.a/", "~/x\\b.json", "~/y/b.json", "c.toml"};
  EXPECT_EQ(ConfigFileNames(odd), (std::vector<std::string>{"b.json", "c.toml"}));
}

TEST(ConfigHome, ExpandHome) {
  auto restore = SetEnvLookupForTest(EnvFromMap({{"HOME", "/home/u"}}));
  EXPECT_EQ(ExpandHome("~"), "/home/u");
  EXPECT_EQ(ExpandHome("~/.codex/config.toml"), "/home/u/.codex/config.toml");
  // Backslashes after the tilde come out as slashes. Anything that does not start with the tilde
  // is refused instead of being returned unchanged, so callers must handle nullopt.
  EXPECT_EQ(ExpandHome("~\\.codex\\config.toml"), "/home/u/.codex/config.toml");
  EXPECT_EQ(ExpandHome("/etc/x"), std::nullopt);
  EXPECT_EQ(ExpandHome("C:\\x"), std::nullopt);
  EXPECT_EQ(ExpandHome(""), std::nullopt);
}

TEST(ConfigHome, ProfileTargets) {
  const auto rows = ProfileTargets();
  ASSERT_EQ(rows.size(), 10u);
  std::vector<std::string> ids;
  for (const auto& r : rows) {
    ids.push_back(r.tool);
    EXPECT_FALSE(r.source_url.empty()) << r.tool;
    EXPECT_TRUE(r.model_path.empty()) << r.tool;
    EXPECT_TRUE(Lookup(r.tool)) << r.tool;
    // A row is either unsupported, with a reason and no file or env path, or supported, with a
    // file and no reason. A row that mixes the two would leave a reader unsure which half to
    // believe.
    if (r.format == "unsupported") {
      EXPECT_TRUE(r.config_file.empty() && r.env_path.empty()) << r.tool;
      EXPECT_FALSE(r.reason.empty()) << r.tool;
    } else {
      EXPECT_TRUE(r.reason.empty()) << r.tool;
      EXPECT_FALSE(r.config_file.empty()) << r.tool;
      // The env path is empty exactly when the format is "env"; the other supported formats need
      // one to say where in the file the variables go.
      EXPECT_EQ(r.env_path.empty(), r.format == "env") << r.tool;
    }
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"quarn", "claude", "gemini", "qwen-code", "kimi-code", "copilot-cli",
                                           "goose", "aider", "openhands", "forgecode"}));

  // Lookup accepts other spellings such as "Claude-Code" and "gemini_cli" and answers with the row
  // of the canonical id. Codex is in the catalogue but has no row here, so it finds nothing.
  auto claude = LookupProfileTarget("Claude-Code");
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->tool, "claude");
  EXPECT_EQ(claude->config_file, "settings.json");
  EXPECT_EQ(claude->format, "json");
  EXPECT_EQ(claude->env_path, "env");
  EXPECT_EQ(LookupProfileTarget("gemini_cli")->format, "env");
  EXPECT_EQ(LookupProfileTarget("goose")->reason, "该工具的配置是 YAML 文件,档案暂不托管");
  EXPECT_FALSE(LookupProfileTarget("codex"));
}

TEST(ConfigHome, ProfileConfigDir) {
  const auto env = EnvFromMap({});
  EXPECT_EQ(ProfileConfigDir(Lookup("gemini").value(), ".env", "/home/u", env), "/home/u/.gemini");
  EXPECT_EQ(ProfileConfigDir(Lookup("claude").value(), "settings.json", "/home/u", env), "/home/u/.claude");
  EXPECT_EQ(
      ProfileConfigDir(Lookup("claude").value(), "settings.json", "/home/u", EnvFromMap({{"CLAUDE_CONFIG_DIR", "/c"}})),
      "/c");
  // Three ways to get no folder: an empty home, a file name the record does not list, and a tool
  // for which settings.json leads nowhere.
  EXPECT_EQ(ProfileConfigDir(Lookup("claude").value(), "settings.json", "", env), "");
  EXPECT_EQ(ProfileConfigDir(Lookup("gemini").value(), "missing.json", "/home/u", env), "");
  EXPECT_EQ(ProfileConfigDir(Lookup("zeroclaw").value(), "settings.json", "/home/u", env), "");
  Tool top;
  // A file directly under home gives the home folder itself, also when the path is written with a
  // backslash.
  top.config_paths = {"~\\.top.json"};
  EXPECT_EQ(ProfileConfigDir(top, ".top.json", "/home/u", env), "/home/u");
}

}  // namespace
}  // namespace deck::toolreg
