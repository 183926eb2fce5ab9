#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>

#include "base/json.h"
#include "base/testutil.h"
#include "pluginstudio/internal.h"

namespace deck::pluginstudio {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::vector<std::string> codes(const std::vector<Issue>& issues) {
  std::vector<std::string> out;
  for (const auto& i : issues) out.push_back(i.Code);
  return out;
}

// A skill, a command, an agent, two hooks, an MCP server with a token in
// its env and two user-config fields, in a temporary folder.
struct Fixture {
  testutil::TempDir tmp;
  std::string src;
  std::string out;
  Spec spec;

  Fixture() {
    src = tmp.path() + "/src";
    out = tmp.path() + "/out";
    touch(src + "/skills/review/SKILL.md", "---\nname: review\n---\nReview the diff.\n");
    touch(src + "/skills/review/scripts/run.sh", "#!/bin/sh\necho run\n");
    touch(src + "/commands/ship.md", "# ship\n");
    touch(src + "/agents/critic.md", "# critic agent\n");
    spec.Name = "demo";
    spec.Version = "1.0.0";
    spec.Description = "Demo plugin";
    spec.Author.Name = "Ann";
    spec.OutDir = out;
    spec.Skills = {src + "/skills/review"};
    spec.Commands = {src + "/commands/ship.md"};
    spec.Agents = {src + "/agents/critic.md"};
    spec.Hooks = {{.Event = "PreToolUse", .Matcher = "Bash", .Command = "${CLAUDE_PLUGIN_ROOT}/check.sh", .Timeout = 10},
                  {.Event = "Stop", .Command = "bash ${CLAUDE_PROJECT_DIR}/notify.sh"}};
    spec.MCPServers["search"] = {.Command = "npx", .Args = {"-y", "search-mcp"},
                                 .Env = {{"SEARCH_TOKEN", "tok-123456"}, {"REGION", "${user_config.region}"}}};
    spec.UserConfig["region"] = {.Type = "string", .Title = "Region", .Description = "Where to search"};
    spec.UserConfig["api_key"] = {.Type = "string", .Title = "Key", .Description = "Search key", .Sensitive = true};
  }
};

TEST(Plan, FixtureIssuesInOrderAndTheirFix) {
  Fixture f;
  PreviewResult r = Preview(f.spec);
  EXPECT_EQ(codes(r.Issues), (std::vector<std::string>{"hook-local-path", "mcp-literal-secret"}));
  EXPECT_TRUE(r.Blocked);
  EXPECT_EQ(r.PluginDir, f.out + "/demo");
  EXPECT_EQ(r.MarketplaceDir, "");

  std::vector<std::string> paths;
  int64_t sum = 0;
  for (const auto& e : r.Files) {
    paths.push_back(e.Path);
    sum += e.Size;
  }
  EXPECT_EQ(paths, (std::vector<std::string>{".claude-plugin/plugin.json", "README.md", "hooks/hooks.json", ".mcp.json",
                                             "skills/review", "skills/review/SKILL.md", "skills/review/scripts/run.sh",
                                             "commands/ship.md", "agents/critic.md"}));
  EXPECT_EQ(r.TotalBytes, sum);
  EXPECT_EQ(r.Files[0].Size, static_cast<int64_t>(r.PluginJSON.size()));
  EXPECT_EQ(r.Files[4], (FileEntry{"skills/review", f.src + "/skills/review", 0, true}));
  EXPECT_EQ(r.Files[6], (FileEntry{"skills/review/scripts/run.sh", f.src + "/skills/review/scripts/run.sh", 19, false}));
  EXPECT_EQ(r.Files[8], (FileEntry{"agents/critic.md", f.src + "/agents/critic.md", 15, false}));

  f.spec.MCPServers["search"].Env["SEARCH_TOKEN"] = "${user_config.api_key}";
  PreviewResult fixed = Preview(f.spec);
  EXPECT_EQ(codes(fixed.Issues), std::vector<std::string>{"hook-local-path"});
  EXPECT_FALSE(fixed.Blocked);
  // Nothing was written.
  EXPECT_FALSE(fs::exists(f.out));
}

// Every step runs, so one run reports everything, in the planning order.
TEST(Plan, IssueOrderAcrossSteps) {
  testutil::TempDir tmp;
  Spec s;
  s.Name = "My Plugin";
  s.IncludeMarketplace = true;
  s.MarketplaceName = "a..b";
  s.Skills = {tmp.path() + "/missing"};
  s.Commands = {".."};
  s.Hooks = {{.Event = "Nope", .Command = "x"}};
  s.MCPServers["m"] = {.URL = "nope"};
  s.Homepage = "not a url";
  s.UserConfig["1x"] = {.Type = "text"};
  PreviewResult r = Preview(s);
  EXPECT_EQ(codes(r.Issues),
            (std::vector<std::string>{"name-invalid", "marketplace-name-invalid", "plugin-name-not-installable",
                                      "outdir-empty", "source-missing", "path-escape", "hook-event-unknown",
                                      "mcp-url-invalid", "author-missing", "version-missing", "description-missing",
                                      "homepage-invalid", "userconfig-type-invalid", "userconfig-key-invalid",
                                      "userconfig-field-incomplete", "marketplace-owner-missing"}));
  EXPECT_TRUE(r.Blocked);
  // A blank output folder still gives relative folders and the whole list.
  EXPECT_EQ(r.MarketplaceDir, "a..b");
  EXPECT_EQ(r.PluginDir, "a..b/plugins/My Plugin");
  EXPECT_EQ(r.Files.front().Path, ".claude-plugin/marketplace.json");
  EXPECT_EQ(r.Files[1].Path, "plugins/My Plugin/.claude-plugin/plugin.json");
  EXPECT_EQ(r.Files.size(), 5u);  // marketplace, manifest, README, hooks, MCP
}

// Whole forms and the codes their planning gives, in order.
TEST(Plan, SpecTable) {
  auto base = [] {
    Spec s;
    s.Name = "demo";
    s.Version = "1.0.0";
    s.Description = "d";
    s.Author.Name = "Ann";
    s.OutDir = "/nowhere";
    return s;
  };
  struct Case {
    std::string what;
    std::function<void(Spec&)> edit;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"clean", [](Spec&) {}, {}},
      {"chinese name in a marketplace",
       [](Spec& s) {
         s.Name = "插件";
         s.IncludeMarketplace = true;
         s.MarketplaceName = "m";
       },
       {"name-not-kebab", "plugin-name-not-installable"}},
      {"brand fills the author", [](Spec& s) {
         s.Author.Name = " ";
         s.Brand = BrandSpec{"Acme"};
       }, {}},
      {"no author, no version, no description", [](Spec& s) {
         s.Author = {};
         s.Version = " ";
         s.Description = "";
       }, {"author-missing", "version-missing", "description-missing"}},
      {"homepage", [](Spec& s) { s.Homepage = "example.com/x"; }, {"homepage-invalid"}},
      {"good homepage", [](Spec& s) { s.Homepage = " https://example.com/x "; }, {}},
      {"user config, every test per key",
       [](Spec& s) {
         s.UserConfig["ok_key"] = {.Type = "file", .Title = "T", .Description = "D"};
         s.UserConfig["bad-key"] = {.Type = "String", .Title = " ", .Description = "D"};
       },
       {"userconfig-type-invalid", "userconfig-key-invalid", "userconfig-field-incomplete"}},
      {"a managed hook only", [](Spec& s) { s.Hooks = {{.Event = "Nope", .Command = "x", .Managed = true}}; }, {}},
      {"reference in a url", [](Spec& s) { s.MCPServers["m"] = {.URL = "${user_config.api_endpoint}"}; },
       {"userconfig-undeclared"}},
  };
  for (const auto& c : cases) {
    Spec s = base();
    c.edit(s);
    PreviewResult r = Preview(s);
    EXPECT_EQ(codes(r.Issues), c.want) << c.what;
    bool anyError = std::any_of(r.Issues.begin(), r.Issues.end(), [](const Issue& i) { return i.Severity == "error"; });
    EXPECT_EQ(r.Blocked, anyError) << c.what;
  }
}

// A name with spaces around it is the trimmed name everywhere.
TEST(Plan, TrimmedNameEverywhere) {
  Spec s;
  s.Name = "  demo  ";
  s.OutDir = "/w";
  s.IncludeMarketplace = true;
  s.MarketplaceName = "m";
  s.Author.Name = "Ann";
  planResult r = buildPlan(s);
  EXPECT_EQ(r.plan.pluginDir, "/w/m/plugins/demo");
  EXPECT_EQ(r.plan.marketplaceEntry.Name, "demo");
  EXPECT_EQ(r.plan.marketplaceEntry.Source, "./plugins/demo");
  EXPECT_TRUE(r.plan.manifestBytes.starts_with("{\n  \"name\": \"demo\",")) << r.plan.manifestBytes;
  EXPECT_TRUE(r.plan.readmeBytes.starts_with("# demo\n\n")) << r.plan.readmeBytes;
}

TEST(Plan, MarketplaceMode) {
  Fixture f;
  f.spec.IncludeMarketplace = true;
  f.spec.MarketplaceName = " ";
  f.spec.MCPServers.clear();
  PreviewResult r = Preview(f.spec);
  EXPECT_EQ(codes(r.Issues), (std::vector<std::string>{"marketplace-name-empty", "hook-local-path"}));
  EXPECT_EQ(r.MarketplaceDir, f.out + "/local-marketplace");
  EXPECT_EQ(r.PluginDir, f.out + "/local-marketplace/plugins/demo");
  ASSERT_GE(r.Files.size(), 3u);
  EXPECT_EQ(r.Files[0], (FileEntry{".claude-plugin/marketplace.json", "", static_cast<int64_t>(r.MarketplaceJSON.size()), false}));
  EXPECT_EQ(r.Files[1].Path, "plugins/demo/.claude-plugin/plugin.json");
  EXPECT_EQ(r.Files[4].Path, "plugins/demo/skills/review");
  EXPECT_NE(r.MarketplaceJSON.find("\"source\": \"./plugins/demo\""), std::string::npos);
  EXPECT_FALSE(fs::exists(f.out));
}

TEST(Plan, CleanSpecHasAnEmptyIssueArray) {
  Spec s;
  s.Name = "clean";
  s.Version = "1.0.0";
  s.Description = "d";
  s.Author.Name = "Ann";
  s.OutDir = "/nowhere";
  PreviewResult r = Preview(s);
  EXPECT_FALSE(r.Blocked);
  Json j = r;
  EXPECT_EQ(json::Marshal(j["issues"]), "[]");
  EXPECT_FALSE(j.contains("marketplaceDir"));
  EXPECT_FALSE(j.contains("marketplaceJson"));
  EXPECT_EQ(j["files"][0].dump(),
            R"({"path":".claude-plugin/plugin.json","size":)" + std::to_string(r.PluginJSON.size()) + R"(,"dir":false})");
}

// A link inside a skill folder is listed with its own size when it stays in
// the folder; one that leaves it, or leads nowhere, is left out and named.
TEST(Plan, SkillLinksStayInsideTheFolder) {
  Fixture f;
  const fs::path skill = f.src + "/skills/review";
  touch(f.tmp.path() + "/secret/id_rsa", "PRIVATE");
  fs::create_symlink("SKILL.md", skill / "alias.md");
  fs::create_symlink(f.tmp.path() + "/secret/id_rsa", skill / "key");
  fs::create_symlink("../../../../secret", skill / "scripts" / "up");
  fs::create_symlink("missing.md", skill / "dangling.md");
  f.spec.MCPServers.clear();
  f.spec.Hooks.clear();
  PreviewResult r = Preview(f.spec);
  std::vector<std::string> paths;
  for (const auto& e : r.Files) paths.push_back(e.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{".claude-plugin/plugin.json", "README.md", "skills/review",
                                             "skills/review/SKILL.md", "skills/review/alias.md",
                                             "skills/review/scripts/run.sh", "commands/ship.md", "agents/critic.md"}));
  EXPECT_EQ(r.Files[4].Size, static_cast<int64_t>(std::string("SKILL.md").size()));
  EXPECT_EQ(codes(r.Issues), (std::vector<std::string>{"skill-link-outside", "skill-link-outside", "skill-link-outside"}));
  EXPECT_EQ(r.Issues[0].Severity, "warn");
  EXPECT_EQ(r.Issues[1].Message,
            "技能文件夹里的这个符号链接没有指向文件夹之内,已跳过,不会打包进插件: " + skill.string() + "/key");
  EXPECT_FALSE(r.Blocked);

  // Reached through a link itself, the folder keeps its own inner links.
  fs::create_symlink(skill, f.tmp.path() + "/linked-skill");
  skillTree tree = statSkillTree(f.tmp.path() + "/linked-skill");
  EXPECT_EQ(tree.outsideLinks, (std::vector<std::string>{"dangling.md", "key", "scripts/up"}));
  EXPECT_EQ(tree.files.size(), 3u);
}

TEST(Plan, Folders) {
  struct Case {
    std::string out, name, market;
    bool withMarket;
    std::string wantMarket, wantPlugin;
  };
  const std::vector<Case> cases = {
      {" /w/out/ ", " demo ", "", false, "", "/w/out/demo"},
      {"", "demo", "", false, "", "demo"},
      {"", "", "", false, "", ""},
      {"/w", "demo", " m ", true, "/w/m", "/w/m/plugins/demo"},
      {"", "demo", "", true, "local-marketplace", "local-marketplace/plugins/demo"},
  };
  for (const auto& c : cases) {
    Spec s;
    s.OutDir = c.out;
    s.Name = c.name;
    s.MarketplaceName = c.market;
    s.IncludeMarketplace = c.withMarket;
    planDirs d = resolveDirs(s);
    EXPECT_EQ(d.marketplaceDir, c.wantMarket) << c.out << "|" << c.name;
    EXPECT_EQ(d.pluginDir, c.wantPlugin) << c.out << "|" << c.name;
  }
}

TEST(Plan, SpecFromThePage) {
  // Keys as the page sends them, null members and a key in another case.
  auto s = Json::parse(R"({"name":"x","Skills":["a"],"hooks":[{"event":"Stop","command":"c","timeout":3,"managed":true}],
    "mcpServers":{"m":{"env":{"A":"b"}}},"brand":{"name":"Acme"},"keywords":null,"userConfig":{"f":{"default":null,"min":2}}})")
               .get<Spec>();
  EXPECT_EQ(s.Skills, std::vector<std::string>{"a"});
  ASSERT_EQ(s.Hooks.size(), 1u);
  EXPECT_EQ(s.Hooks[0].Timeout, 3);
  EXPECT_TRUE(s.Hooks[0].Managed);
  EXPECT_EQ(s.MCPServers["m"].Env.at("A"), "b");
  ASSERT_TRUE(s.Brand);
  EXPECT_EQ(s.Brand->Name, "Acme");
  EXPECT_FALSE(s.UserConfig["f"].Default);
  EXPECT_EQ(s.UserConfig["f"].Min, 2.0);
  EXPECT_THROW(Json::parse(R"({"name":1})").get<Spec>(), std::exception);
  EXPECT_THROW(Json::parse(R"({"hooks":[{"timeout":"5"}]})").get<Spec>(), std::exception);
}

}  // namespace
}  // namespace deck::pluginstudio
