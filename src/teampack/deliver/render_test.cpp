#include "teampack/deliver/render.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "configapply/revert.h"
#include "teampack/secrets/secrets.h"
#include "workstation/block.h"

namespace deck::teampack::deliver {
namespace {

using OJ = nlohmann::ordered_json;

RenderEnv Env(std::vector<std::string> installed, std::string lang = "en") {
  RenderEnv env;
  env.Home = "/home/u";
  env.Getenv = EnvFromMap({});
  env.Installed = [installed](const std::string& id) {
    return std::find(installed.begin(), installed.end(), id) != installed.end();
  };
  env.PackCacheDir = "/cache/ts";
  env.Lang = std::move(lang);
  return env;
}

Pack Named(std::string name) {
  Pack p;
  p.Manifest.Name = std::move(name);
  p.Manifest.Version = "1";
  return p;
}

std::vector<std::string> Lines(const Rendered& r) {
  std::vector<std::string> out;
  for (const auto& it : r.items) {
    std::string tool = it.Tool.empty() ? "-" : it.Tool;
    out.push_back(it.Status == kStatusSkip ? "skip " + it.Kind + " " + it.Name + " " + tool + ": " + it.Reason
                                           : "add " + it.Kind + " " + it.Name + " " + tool + " " + it.Path);
  }
  for (const auto& w : r.warnings) out.push_back("warning: " + w);
  return out;
}

TEST(BlockIDs, TheExamplesAndTheirShape) {
  EXPECT_EQ(BlockID("Team Kit", "Code Review"), "tp-team-kit-code-review-12e18023");
  EXPECT_EQ(CultureBlockID("Team Kit"), "tp-team-kit-culture-c9024fb6");
  EXPECT_EQ(BlockID("frontend-platform", "naming-rules"), "tp-frontend-platform-na-2b54fcbf");
  EXPECT_EQ(BlockID("团队", "Code Review"), "tp-xacdf17-code-review-4ebacabd");
  // Case and runs of blanks do not change an id; the namespace never enters it.
  EXPECT_EQ(BlockID("team  KIT", "code review"), BlockID("Team Kit", "Code Review"));
  for (const auto& [pack, rule] : std::vector<std::pair<std::string, std::string>>{
           {"A very long pack name indeed", "and a rule with a long name too"},
           {"---", "!!!"},
           {"x", "y"},
           {"团队", "规则"}}) {
    const std::string id = BlockID(pack, rule);
    EXPECT_LE(id.size(), 32u) << id;
    EXPECT_TRUE(workstation::ValidateBlock(id, workstation::StartMarker(id) + workstation::EndMarker(id))) << id;
  }
  EXPECT_EQ(idSeg("团队").substr(0, 1), "x");
  EXPECT_EQ(idSeg("团队").size(), 7u);
  EXPECT_EQ(idSeg(" Hello,  World! "), "hello-world");
}

TEST(Helpers, WithinSafeRelAndCanonicalJSON) {
  struct WithinCase {
    std::string base, target;
    bool want;
  } within_cases[] = {
      {"/a/b", "/a/b", true},       {"/a/b", "/a/b/c", true},   {"/a/b", "/a/bc", false},
      {"/a/b", "/a/b/../c", false}, {"/a/b", "/a", false},      {"/", "/x", true},
      {"/a/b", "a/b/c", false},     {"/a/b/", "/a/b/./c", true},
  };
  for (const auto& c : within_cases) EXPECT_EQ(within(c.base, c.target), c.want) << c.base << " " << c.target;
  for (const std::string ok : {"a.md", "b/c.md", "x/y/z"}) EXPECT_TRUE(safeRel(ok)) << ok;
  for (const std::string bad : {"", "/a", "a/", "a//b", "b/../c.md", "a\\b", "./a", "CON"}) {
    EXPECT_FALSE(safeRel(bad)) << bad;
  }
  OJ v = OJ::parse(R"({"z":1,"a":[1.0,2.5,1e21,-0.0],"m":"<&>","b":{"y":true,"x":null}})");
  EXPECT_EQ(canonJSON(v), R"({"a":[1,2.5,1e+21,-0],"b":{"x":null,"y":true},"m":"<&>","z":1})");
  EXPECT_EQ(hashStr("abc"), configapply::HashContent("abc"));
}

TEST(Hashes, NormalisedAsTheSlotsAreRead) {
  EXPECT_EQ(hashFileText("\xEF\xBB\xBFhi"), hashFileText("hi"));
  EXPECT_NE(hashFileText("hi\n"), hashFileText("hi"));
  EXPECT_EQ(hashBlock("\r\n  a\r\nb \n"), hashBlock("a\nb"));
  EXPECT_EQ(hashJSONText(R"({"command":"x","args":["a"]})"), hashJSONText("{\n  \"args\" : [ \"a\" ],\n  \"command\": \"x\"\n}"));
  EXPECT_NE(hashJSONText(R"({"command":"x"})"), hashJSONText(R"({"command":"y"})"));
  EXPECT_EQ(hashJSONText("not json"), configapply::HashContent("not json"));
  EXPECT_EQ(hashTOMLText("[t]\r\na = 1\r\n\r\n  \n"), hashTOMLText("[t]\na = 1"));
  EXPECT_NE(hashTOMLText("  [t]\na = 1"), hashTOMLText("[t]\na = 1"));
  EXPECT_EQ(hookCanon("PreToolUse", "", "/x", {}, 0), R"({"command":"/x","event":"PreToolUse"})");
  EXPECT_EQ(hookCanon("Stop", "Bash", "/x", {"a"}, 30),
            R"({"args":["a"],"command":"/x","event":"Stop","matcher":"Bash","timeout":30})");
  EXPECT_TRUE(hasPlaceholder("a ${_X1} b"));
  EXPECT_FALSE(hasPlaceholder("a ${1X} $X {X}"));
}

TEST(Render, NothingInAPackGivesNothing) {
  auto r = Render(Named("p"), Env({"claude"}));
  EXPECT_TRUE(r.items.empty());
  EXPECT_TRUE(r.warnings.empty());
}

TEST(Render, NoToolForSkillsSkipsEachOnceWithOneWarning) {
  Pack p = Named("p");
  for (const char* n : {"a", "b", "c"}) p.Skills.push_back(SkillDir{n, "", MakeFiles({{"SKILL.md", "x"}}), ""});
  for (const std::string lang : {"en", "en-US", ""}) {
    auto r = Render(p, Env({}, lang));
    const std::string reason = lang == "en" ? "No installed tool can receive skills" : "没有已安装的工具可以接收技能";
    EXPECT_EQ(Lines(r), (std::vector<std::string>{"skip skill a -: " + reason, "skip skill b -: " + reason,
                                                  "skip skill c -: " + reason, "warning: " + reason}))
        << lang;
  }
}

TEST(Render, SharedSkillsFolderGoesToTheFirstToolOnce) {
  Pack p = Named("p");
  p.Skills.push_back(SkillDir{"pdf", "", MakeFiles({{"SKILL.md", "s"}, {"ref/a.md", "a"}}), ""});
  auto r = Render(p, Env({"openclaw", "codex"}));
  EXPECT_EQ(Lines(r), (std::vector<std::string>{"add skill pdf codex /home/u/.agents/skills/pdf/SKILL.md",
                                                "add skill pdf codex /home/u/.agents/skills/pdf/ref/a.md"}));
  EXPECT_EQ(r.items[0].Root, "/home/u/.agents/skills");
  EXPECT_EQ(r.items[0].Mode, "file");
  EXPECT_EQ(r.items[0].Hash, hashFileText("s"));
  EXPECT_EQ(*r.items[0].AfterBytes, "s");
}

TEST(Render, AnUnsafeSkillPathStopsThatSkillPerTool) {
  Pack p = Named("p");
  p.Skills.push_back(SkillDir{"k", "", MakeFiles({{"a.md", "a"}, {"b/../c.md", "c"}, {"d.md", "d"}}), ""});
  p.Skills.push_back(SkillDir{"../up", "", MakeFiles({{"a.md", "a"}}), ""});
  auto r = Render(p, Env({"claude", "gemini"}));
  EXPECT_EQ(Lines(r), (std::vector<std::string>{
                          "add skill k claude /home/u/.claude/skills/k/a.md",
                          "skip skill k claude: The skill has an unsafe file path; skipped",
                          "add skill k gemini /home/u/.gemini/skills/k/a.md",
                          "skip skill k gemini: The skill has an unsafe file path; skipped",
                          "skip skill ../up -: Unsafe skill name; skipped",
                      }));
}

TEST(Render, ToolFilterHomeAndOverrides) {
  Pack p = Named("Kit");
  p.Agents.push_back(AgentFile{"reviewer", "", "body", ""});
  std::vector<std::string> asked;
  RenderEnv env = Env({"claude", "quarn", "opencode"});
  env.Tools = {"claude-code"};
  auto installed = env.Installed;
  env.Installed = [&](const std::string& id) {
    asked.push_back(id);
    return installed(id);
  };
  auto r = Render(p, env);
  EXPECT_EQ(Lines(r), (std::vector<std::string>{"add agent reviewer claude /home/u/.claude/agents/reviewer.md"}));
  EXPECT_EQ(r.items[0].Root, "/home/u/.claude/agents");
  ASSERT_FALSE(asked.empty());
  for (const auto& a : asked) EXPECT_EQ(a, "claude") << "only tools that pass the filter are asked";

  env.Tools.clear();
  env.Getenv = EnvFromMap({{"CLAUDE_CONFIG_DIR", "/cfg/cl"}});
  env.Home = "";
  r = Render(p, env);
  EXPECT_EQ(Lines(r), (std::vector<std::string>{
                          "skip agent reviewer quarn: Cannot locate the tool's agents folder: toolreg: home directory "
                          "unknown",
                          "add agent reviewer claude /cfg/cl/agents/reviewer.md",
                          "skip agent reviewer opencode: Cannot locate the tool's agents folder: toolreg: home "
                          "directory unknown",
                      }));
}

TEST(Render, RulesAndCultureBecomeBlocks) {
  Pack p = Named("Team Kit");
  p.Rules.push_back(RuleFile{"Style", "a", "Line one\r\nLine two\r\n", {"src/**", "lib/*.ts"}, ""});
  p.Rules.push_back(RuleFile{"style", "b", "Other", {}, ""});
  p.Rules.push_back(RuleFile{"Evil", "", "x <!-- kavra-deck:other:end --> y", {}, ""});
  p.Culture = "  \n";
  auto r = Render(p, Env({"claude"}));
  const std::string id = BlockID("Team Kit", "Style");
  ASSERT_EQ(r.items.size(), 3u);
  EXPECT_EQ(r.items[0].Mode, "block");
  EXPECT_EQ(r.items[0].Locator, id);
  EXPECT_EQ(r.items[0].Path, "/home/u/.claude/CLAUDE.md");
  EXPECT_EQ(r.items[0].After, workstation::StartMarker(id) +
                                  "\nApplies to: `src/**`, `lib/*.ts`\n\nLine one\nLine two\n" +
                                  workstation::EndMarker(id));
  EXPECT_EQ(r.items[0].Hash, hashBlock(r.items[0].After));
  EXPECT_EQ(Lines(r)[1],
            "skip rule style -: The instruction block id collides with another one in this pack; skipped (rename it)");
  EXPECT_EQ(Lines(r)[2], "skip rule Evil -: The text contains Deck block markers; skipped");

  p.Rules.clear();
  p.Culture = "We ship.";
  r = Render(p, Env({}, "zh"));
  EXPECT_EQ(Lines(r), (std::vector<std::string>{"skip culture culture -: 没有已安装的工具可以接收文化文档",
                                                "warning: 没有已安装的工具可以接收文化文档"}));
  r = Render(p, Env({"codex", "gemini"}, "zh"));
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[0].Namespace, "");
  EXPECT_EQ(r.items[1].Locator, CultureBlockID("Team Kit"));
  EXPECT_EQ(r.items[1].Path, "/home/u/.gemini/GEMINI.md");
}

MCPDecl Server(std::string name, std::string command, std::vector<std::string> args,
               std::map<std::string, std::string> env, std::string url = "",
               std::map<std::string, std::string> headers = {}) {
  return MCPDecl{std::move(name), "", std::move(command), std::move(args), std::move(env), std::move(url),
                 std::move(headers)};
}

TEST(Render, MCPServersInJSONAndTOML) {
  Pack p = Named("p");
  p.MCP.push_back(Server("gh", "npx", {"-y", "srv"}, {{"TOKEN", "${GH}"}}));
  RenderEnv env = Env({"claude", "codex"});
  env.Vars = {{"GH", "tok\"en"}};
  Rendered r = Render(p, env);
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[0].Path, "/home/u/.claude.json");
  EXPECT_EQ(r.items[0].Locator, "mcpServers/gh");
  EXPECT_EQ(r.items[0].After, R"({"args":["-y","srv"],"command":"npx","env":{"TOKEN":"tok\"en"}})");
  EXPECT_EQ(r.items[0].Hash, hashJSONText(r.items[0].After));
  EXPECT_EQ(r.items[1].Mode, "toml-table");
  EXPECT_EQ(r.items[1].Locator, "mcp_servers/gh");
  EXPECT_EQ(r.items[1].After,
            "[mcp_servers.gh]\ncommand = \"npx\"\nargs = [\"-y\", \"srv\"]\n\n[mcp_servers.gh.env]\nTOKEN = "
            "\"tok\\\"en\"");
  EXPECT_EQ(tomlServerText({"mcp_servers"}, "my.srv", "x", {}, {}), "[mcp_servers.\"my.srv\"]\ncommand = \"x\"");

  // Claude Code reads user servers from its global file, which follows its
  // folder override; its hooks stay in settings.json.
  p.HookScripts = MakeFiles({{"h.sh", "x"}});
  p.Hooks.push_back(HookDecl{"h", "", "stop", "", "hooks/h.sh", {}, 0});
  env.Getenv = EnvFromMap({{"CLAUDE_CONFIG_DIR", "/cfg/claude"}});
  r = Render(p, env);
  ASSERT_EQ(r.items.size(), 4u);
  EXPECT_EQ(r.items[0].Path, "/cfg/claude/.claude.json");
  EXPECT_EQ(r.items[3].Path, "/cfg/claude/settings.json");
}

TEST(Render, MCPServersThatCannotBeDelivered) {
  Pack p = Named("p");
  p.MCP.push_back(Server("remote", "", {}, {}, "https://h/mcp", {{"Authorization", "Bearer ${T}"}}));
  p.MCP.push_back(Server("both", "node", {}, {}, "https://h/mcp"));
  p.MCP.push_back(Server("gone", "srv", {"${B}", "${A}"}, {{"K", "${A}"}}));
  p.MCP.push_back(Server("digit", "srv", {}, {{"1X", "v"}}));
  p.MCP.push_back(Server("reserved", "srv", {}, {{"LD_PRELOAD", "v"}}));
  p.MCP.push_back(Server("sneaky", "${CMD}", {"${F}", "echo hi"}, {}));
  p.MCP.push_back(Server("ctl", "srv", {"a${NL}b"}, {}));
  RenderEnv env = Env({"claude", "codex"});
  env.Vars = {{"T", "t0k3n"}, {"B", "b"}, {"A", "a"}, {"CMD", "bash"}, {"F", "-c"}, {"NL", "\n"}};
  env.MissingSecrets = {"A"};
  auto r = Render(p, env);
  auto lines = Lines(r);
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_EQ(r.items[0].After, R"({"headers":{"Authorization":"Bearer t0k3n"},"url":"https://h/mcp"})");
  EXPECT_EQ(lines[1], "skip mcp remote codex: This tool's config format does not support remote MCP servers yet");
  EXPECT_EQ(lines[2], "add mcp both claude /home/u/.claude.json");
  EXPECT_EQ(lines[3], "skip mcp both codex: This tool's config format does not support remote MCP servers yet");
  const std::string missing =
      "skip mcp gone claude: Missing values: A (fill them in under Secrets, then preview again)";
  EXPECT_EQ(lines[4], missing);
  EXPECT_EQ(r.items[4].Missing, (std::vector<std::string>{"A"}));
  EXPECT_EQ(r.items[4].Path, "/home/u/.claude.json");
  EXPECT_EQ(r.items[5].Missing, (std::vector<std::string>{"A"}));
  EXPECT_EQ(lines[6], "skip mcp digit claude: Environment variable name not allowed: 1X");
  EXPECT_EQ(lines[8], "skip mcp reserved claude: Environment variable name not allowed: LD_PRELOAD(" +
                          *secrets::ReservedEnvKey("LD_PRELOAD") + ")");
  EXPECT_EQ(lines[10],
            "skip mcp sneaky claude: After filling in variables the command would run inline interpreter code; "
            "skipped: -c");
  EXPECT_EQ(lines[11].substr(0, 24), "skip mcp sneaky codex: A");
  EXPECT_EQ(lines[12],
            "skip mcp ctl claude: After filling in variables the command would run inline interpreter code; "
            "skipped: a\nb");
  EXPECT_TRUE(r.warnings.empty());
  for (const auto& it : r.items) EXPECT_EQ(it.After.find("${"), std::string::npos) << it.Name;
}

HookDecl Hook(std::string id, std::string event, std::string command, std::vector<std::string> args = {},
              int64_t timeout = 0, std::string matcher = "") {
  return HookDecl{std::move(id), "", std::move(event), std::move(matcher), std::move(command), std::move(args),
                  timeout};
}

TEST(Render, HooksWithTheirScripts) {
  Pack p = Named("p");
  p.HookScripts = MakeFiles({{"lint.sh", "#!/bin/sh\n"}, {"ops/run.py", "print(1)"}});
  p.Hooks.push_back(Hook("lint", "pre-tool-use", "hooks/lint.sh", {}, 0, "Bash"));
  p.Hooks.push_back(Hook("again", "stop", "bash", {"-eu", "hooks/lint.sh"}, 30));
  p.Hooks.push_back(Hook("lost", "stop", "hooks/missing.sh"));
  auto r = Render(p, Env({"quarn", "claude"}));
  auto lines = Lines(r);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "skip hook lost quarn: Hook script is not in the pack: hooks/missing.sh",
                       "skip hook lost claude: Hook script is not in the pack: hooks/missing.sh",
                       "add hook hooks/lint.sh - /cache/ts/hooks/lint.sh",
                       "add hook lint quarn /home/u/.quarn/settings.json",
                       "add hook lint claude /home/u/.claude/settings.json",
                       "add hook again quarn /home/u/.quarn/settings.json",
                       "add hook again claude /home/u/.claude/settings.json",
                   }));
  const Item& script = r.items[2];
  EXPECT_EQ(script.Perm, 0755u);
  EXPECT_EQ(script.Root, "/cache/ts/hooks");
  EXPECT_EQ(script.Namespace, "");
  const Item& lint = r.items[3];
  EXPECT_EQ(lint.Event, "PreToolUse");
  EXPECT_EQ(lint.Locator, "hooks/lint");
  EXPECT_EQ(lint.After, R"({"command":"/cache/ts/hooks/lint.sh","event":"PreToolUse","matcher":"Bash"})");
  EXPECT_EQ(lint.Hash, configapply::HashContent(lint.After));
  EXPECT_EQ(r.items[5].Args, (std::vector<std::string>{"-eu", "/cache/ts/hooks/lint.sh"}));
  EXPECT_EQ(r.items[5].After,
            R"({"args":["-eu","/cache/ts/hooks/lint.sh"],"command":"bash","event":"Stop","timeout":30})");
}

TEST(Render, HooksThatCannotBeDelivered) {
  Pack p = Named("p");
  p.HookScripts = MakeFiles({{"lint.sh", "x"}});
  p.Hooks.push_back(Hook("script", "stop", "hooks/lint.sh"));
  p.Hooks.push_back(Hook("arg", "stop", "bash", {"hooks/lint.sh"}));
  p.Hooks.push_back(Hook("secret-arg", "stop", "bash", {"${TOKEN}"}));
  p.Hooks.push_back(Hook("secret-cmd", "stop", "${TOOL}"));
  p.Hooks.push_back(Hook("odd", "on-save", "bash"));
  RenderEnv env = Env({"claude"});
  env.PackCacheDir = "";
  env.Vars = {{"TOKEN", "t"}, {"TOOL", "x"}};
  auto lines = Lines(Render(p, env));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "skip hook script claude: No script cache folder is available",
                       "skip hook secret-arg claude: Hook arguments cannot contain ${VAR} placeholders (secrets must "
                       "not reach the command line or the ledger): ${TOKEN}",
                       "skip hook secret-cmd claude: A hook command cannot contain ${VAR} placeholders: ${TOOL}",
                       "skip hook odd claude: The tool has no matching hook event: on-save",
                       "add hook arg claude /home/u/.claude/settings.json",
                   }));
  auto r = Render(p, env);
  EXPECT_EQ(r.items.back().Args, (std::vector<std::string>{"hooks/lint.sh"}));  // left as written

  auto none = Render(p, Env({"codex"}, "zh"));
  EXPECT_EQ(none.items.size(), 5u);
  EXPECT_EQ(none.warnings, (std::vector<std::string>{"没有已安装的工具可以接收钩子"}));
}

}  // namespace
}  // namespace deck::teampack::deliver
