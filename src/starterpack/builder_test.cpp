#include "starterpack/builder.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/testutil.h"

namespace deck::starterpack {
namespace {

void put(const std::string& path, const std::string& text) {
  (void)MkdirAll(ParentDir(path), 0755);
  std::ofstream(path, std::ios::binary) << text;
}

std::string enc(const json::Value& v) { return json::Encode(v, json::EncodeOptions{"", false, false, false}); }

TEST(UpsertRulesBlock, BeforeAndAfter) {
  const std::string b = "<!-- kavra-deck:starter-pack:p begin -->";
  const std::string e = "<!-- kavra-deck:starter-pack:p end -->";
  struct Case {
    const char* name;
    std::string text, body, want;
    bool changed;
  };
  const Case cases[] = {
      {"blank file", " \n\n", "# R\n1. a\n", b + "\n# R\n1. a\n" + e + "\n", true},
      {"empty file", "", "x", b + "\nx\n" + e + "\n", true},
      {"text without a line end", "mine", "x", "mine\n\n" + b + "\nx\n" + e + "\n", true},
      {"text with one line end", "mine\n", "x", "mine\n\n" + b + "\nx\n" + e + "\n", true},
      {"text with an empty line", "mine\n\n", "x", "mine\n\n" + b + "\nx\n" + e + "\n", true},
      {"CR LF kept", "a\r\nb\r\n", "x\ny\n", "a\r\nb\r\n\r\n" + b + "\r\nx\r\ny\r\n" + e + "\r\n", true},
      {"edited block replaced, outside untouched", "top\n" + b + "\nold\n" + e + "\ntail", "new",
       "top\n" + b + "\nnew\n" + e + "\ntail", true},
      {"block already in place", "top\n\n" + b + "\nx\n" + e + "\n", "x\n", "top\n\n" + b + "\nx\n" + e + "\n", false},
      {"begin without end gives a second block", b + "\nhalf\n", "x", b + "\nhalf\n\n" + b + "\nx\n" + e + "\n", true},
      {"end before begin is no block", e + "\n" + b + "\n", "x", e + "\n" + b + "\n\n" + b + "\nx\n" + e + "\n", true},
  };
  for (const auto& c : cases) {
    auto got = upsertRulesBlock(c.text, "p", c.body);
    EXPECT_EQ(got.text, c.want) << c.name;
    EXPECT_EQ(got.changed, c.changed) << c.name;
  }
}

TEST(MergeInto, AddsWhatIsMissingAndKeepsTheUsersValues) {
  const std::string preset = R"j({"permissions":{"deny":["Read(./.env)","Read(./.env.*)"]}})j";
  struct Case {
    const char* name;
    std::string dst, src, want;
    std::vector<std::string> added, kept;
  };
  const Case cases[] = {
      {"empty settings", "{}", preset, preset, {"permissions"}, {}},
      {"the user's deny list", R"j({"permissions":{"deny":["Read(./secrets/**)"],"allow":["Bash(ls)"]}})j", preset,
       R"j({"permissions":{"deny":["Read(./secrets/**)","Read(./.env)","Read(./.env.*)"],"allow":["Bash(ls)"]}})j",
       {"permissions.deny"}, {}},
      {"one entry already there", R"j({"permissions":{"deny":["Read(./.env.*)"]}})j", preset,
       R"j({"permissions":{"deny":["Read(./.env.*)","Read(./.env)"]}})j", {"permissions.deny"}, {}},
      {"already set", preset, preset, preset, {}, {}},
      {"permissions a string", R"j({"permissions":"mine"})j", preset, R"j({"permissions":"mine"})j", {}, {"permissions"}},
      {"deny not a list", R"j({"permissions":{"deny":"x"}})j", preset, R"j({"permissions":{"deny":"x"}})j", {},
       {"permissions.deny"}},
      {"conflicting scalar", R"j({"a":1,"b":{"c":2}})j", R"j({"a":2,"b":{"c":2,"d":[1]}})j",
       R"j({"a":1,"b":{"c":2,"d":[1]}})j", {"b.d"}, {"a"}},
      {"numbers keep their text", R"j({"n":1.50})j", R"j({"m":1e3})j", R"j({"n":1.50,"m":1e3})j", {"m"}, {}},
  };
  for (const auto& c : cases) {
    auto dst = parseJSONObject(c.dst);
    auto src = parseJSONObject(c.src);
    ASSERT_TRUE(dst && src) << c.name;
    merged m = mergeInto(*dst, *src, "");
    EXPECT_EQ(enc(*dst), c.want) << c.name;
    EXPECT_EQ(m.added, c.added) << c.name;
    EXPECT_EQ(m.kept, c.kept) << c.name;
  }
}

TEST(JSONHelpers, ParseAndRender) {
  EXPECT_EQ(parseJSONObject("  \n")->size(), 0u);
  EXPECT_EQ(parseJSONObject("null").error().message(), "top level is not an object");
  EXPECT_EQ(parseJSONObject("{} x").error().message(), "unexpected data after the JSON object");
  EXPECT_FALSE(parseJSONObject("[1]"));
  EXPECT_FALSE(parseJSONObject("{\"a\":1,}"));
  EXPECT_FALSE(parseJSONObject("// c\n{}"));
  auto v = parseJSONObject(R"j({"b":{"z":1,"a":"<&>"},"a":12345678901234567890})j");
  ASSERT_TRUE(v);
  EXPECT_EQ(*marshalJSONObject(*v, true),
            "{\n  \"a\": 12345678901234567890,\n  \"b\": {\n    \"a\": \"<&>\",\n    \"z\": 1\n  }\n}\n");
  EXPECT_EQ(*marshalJSONObject(json::Value::Object(), false), "{}");
  EXPECT_TRUE(isText("héllo"));
  EXPECT_FALSE(isText(std::string("a\0b", 3)));
  EXPECT_FALSE(isText("\xff"));
}

TEST(ReadText, MissingBinaryAndMode) {
  testutil::TempDir tmp;
  auto missing = readText(tmp.path() + "/none");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->existed);
  put(tmp.path() + "/bin", "\xff\xfe");
  EXPECT_EQ(readText(tmp.path() + "/bin").error().message(), "not a text file");
  put(tmp.path() + "/t", "x");
  ::chmod((tmp.path() + "/t").c_str(), 0640);
  auto t = readText(tmp.path() + "/t");
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->existed);
  EXPECT_EQ(t->mode, 0640u);
}

TEST(MissingAncestors, StopsAtTheFirstThatExists) {
  testutil::TempDir tmp;
  EXPECT_EQ(missingAncestors(tmp.path() + "/a/b/f"), (std::vector<std::string>{tmp.path() + "/a/b", tmp.path() + "/a"}));
  EXPECT_TRUE(missingAncestors(tmp.path() + "/f").empty());
}

TEST(CleanSkillRel, Cases) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"SKILL.md", "SKILL.md"},    {"a/b.py", "a/b.py"},   {"a//b", "a/b"}, {"./a", "a"},
      {"a/../b", "b"},             {"", std::nullopt},     {"..", std::nullopt},
      {"../x", std::nullopt},      {"/etc/x", std::nullopt}, {"a\\b", std::nullopt},
      {"c:x", std::nullopt},       {".", std::nullopt},    {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanSkillRel(c.in), c.want) << c.in;
}

// A fetcher that answers from memory and counts its calls.
class fakeFetcher : public SkillFetcher {
 public:
  FetchResult files;
  std::optional<Error> fail;
  mutable std::vector<std::vector<std::string>> calls;
  std::function<void()> during;
  Result<FetchResult> Fetch(const Context&, const std::string&, const std::vector<std::string>& subdirs) const override {
    calls.push_back(subdirs);
    if (during) during();
    if (fail) return Fail(*fail);
    FetchResult out;
    for (const auto& s : subdirs) {
      if (auto it = files.find(s); it != files.end()) out[s] = it->second;
    }
    return out;
  }
};

struct Fixture {
  testutil::TempDir tmp{"deck-pack-build"};
  testutil::ScopedEnv noClaudeDir{"CLAUDE_CONFIG_DIR", std::nullopt};
  std::shared_ptr<fakeFetcher> fetcher = std::make_shared<fakeFetcher>();
  std::string home() const { return tmp.path(); }
  std::string settings() const { return home() + "/.claude/settings.json"; }
  Env env() const {
    Env e;
    e.Home = home();
    e.ToolConfigPath = [h = home()](const std::string& tool) -> Result<std::string> {
      return h + (tool == "codex" ? "/.codex/config.toml" : "/.claude/settings.json");
    };
    e.Installed = [](const std::string& tool) { return tool == "claude"; };
    e.UserMCPFile = [h = home()](const std::string& tool) -> std::optional<std::string> {
      if (tool == "claude") return h + "/.claude.json";
      return std::nullopt;
    };
    e.Node = [] { return NodeRuntime{true, ""}; };
    e.GuardCommand = [] { return Result<GuardCmd>(GuardCmd{"/opt/deck/kavra-deck", {"--bashguard"}}); };
    e.Fetcher = fetcher;
    return e;
  }
};

std::string summary(const Plan& p) {
  std::string out;
  for (const auto& i : p.Items) out += i.Kind + ":" + i.ID + "=" + i.Status + (i.Retry ? "!" : "") + " ";
  return out;
}

const configapply::FileChange* change(const Plan& p, const std::string& path) {
  for (const auto& c : p.Change.Changes) {
    if (c.Path == path) return &c;
  }
  return nullptr;
}

TEST(BuildFull, WritingOfficeOnAFreshHome) {
  Fixture f;
  f.fetcher->files["skills/doc-coauthoring"] = {{"SKILL.md", "---\nname: doc\n---\n"}};
  f.fetcher->files["skills/docx"] = {{"SKILL.md", "docx"}, {"scripts/x.py", "print(1)\n"}};
  auto b = buildFull(Context(), "", "en", f.env(), *PackByID("writing-office"));
  ASSERT_TRUE(b) << b.error().message();
  const Plan& p = b->plan;
  EXPECT_EQ(summary(p),
            "tool:claude=keep rules:rules=add skill:doc-coauthoring=add skill:docx=add skill:xlsx=skip "
            "mcp:memory=add guard:guard=add preset:preset=add ");
  ASSERT_EQ(f.fetcher->calls.size(), 1u) << "one fetch for one repository";
  EXPECT_EQ(f.fetcher->calls[0], (std::vector<std::string>{"skills/doc-coauthoring", "skills/docx", "skills/xlsx"}));
  EXPECT_EQ(p.Items[3].Reason, "2 files from the official source.");
  EXPECT_EQ(p.Items[4].Reason, "The official source does not contain this skill (no SKILL.md).");
  EXPECT_FALSE(p.Items[4].Retry);
  EXPECT_EQ(p.Items[1].Reason, "") << "a new rules file needs no reason";

  std::vector<std::string> paths;
  for (const auto& c : p.Change.Changes) paths.push_back(c.Path + " " + c.Kind);
  const std::string h = f.home();
  EXPECT_EQ(paths, (std::vector<std::string>{h + "/.claude.json create", h + "/.claude/CLAUDE.md create",
                                             h + "/.claude/settings.json create",
                                             h + "/.claude/skills/doc-coauthoring/SKILL.md create",
                                             h + "/.claude/skills/docx/SKILL.md create",
                                             h + "/.claude/skills/docx/scripts/x.py create"}));
  EXPECT_EQ(p.CreatedDirs, (std::vector<std::string>{h + "/.claude", h + "/.claude/skills",
                                                     h + "/.claude/skills/doc-coauthoring",
                                                     h + "/.claude/skills/docx", h + "/.claude/skills/docx/scripts"}));
  const auto* rules = change(p, h + "/.claude/CLAUDE.md");
  EXPECT_EQ(rules->Mode, 0644u);
  EXPECT_TRUE(rules->After.starts_with("<!-- kavra-deck:starter-pack:writing-office begin -->\n# Writing & office rules\n"));
  EXPECT_TRUE(rules->After.ends_with("<!-- kavra-deck:starter-pack:writing-office end -->\n"));
  const auto* settings = change(p, f.settings());
  EXPECT_EQ(settings->Mode, 0600u);
  auto s = parseJSONObject(settings->After);
  ASSERT_TRUE(s);
  EXPECT_EQ(enc(*s->Find("permissions")), R"j({"deny":["Read(./.env)","Read(./.env.*)"]})j");
  const json::Value& hook = (*s->Find("hooks")->Find("PreToolUse"))[0];
  EXPECT_EQ(hook.Find("matcher")->text(), "Bash|PowerShell");
  EXPECT_EQ((*hook.Find("hooks"))[0].Find("command")->text(), "/opt/deck/kavra-deck");
  const auto* mcp = change(p, h + "/.claude.json");
  EXPECT_EQ(mcp->After, "{\n  \"mcpServers\": {\n    \"memory\": {\n      \"args\": [\n        \"-y\",\n        "
                        "\"@modelcontextprotocol/server-memory\"\n      ],\n      \"command\": \"npx\",\n      "
                        "\"type\": \"stdio\"\n    }\n  }\n}\n");
  EXPECT_EQ(mcp->UnifiedDiff,
            "+ mcpServers.memory: {\"type\":\"stdio\",\"command\":\"npx\",\"args\":[\"-y\",\"@modelcontextprotocol/server-memory\"]}\n");
  ASSERT_EQ(b->Patches[h + "/.claude.json"].size(), 1u);
  EXPECT_EQ(b->Patches[h + "/.claude.json"][0].CreatedParents, 1);
  EXPECT_EQ(p.Change.Intent, "starter-pack:writing-office");
  EXPECT_EQ(p.Change.Description, "Writing & office");
  EXPECT_EQ(p.Warnings.size(), 1u) << "the state-file notice";
  EXPECT_FALSE(Exists(h + "/.claude")) << "the builder writes nothing";
}

TEST(BuildFull, ExistingFilesKeepTheirLayoutAndASecondRunKeepsAll) {
  Fixture f;
  f.fetcher->files["skills/frontend-design"] = {{"SKILL.md", "s"}};
  const std::string h = f.home();
  put(f.settings(), "{\n    \"theme\": \"dark\",\n    \"permissions\": {\"deny\": [\"Read(./secrets/**)\"]}\n}\n");
  put(h + "/.claude.json", "{\n  \"numStartups\": 12,\n  \"mcpServers\": {\"own\": {\"command\": \"x\"}}\n}\n");
  put(h + "/.claude/CLAUDE.md", "# mine\r\n");
  auto b = buildFull(Context(), "claude", "en", f.env(), *PackByID("web-frontend"));
  ASSERT_TRUE(b) << b.error().message();
  const Plan& p = b->plan;
  EXPECT_EQ(summary(p), "tool:claude=keep rules:rules=add skill:frontend-design=add mcp:context7=add guard:guard=add "
                        "preset:preset=add ");
  EXPECT_EQ(p.Items[1].Reason, "Added after your own text; what you wrote is untouched.");
  const auto* s = change(p, f.settings());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Kind, "update");
  EXPECT_TRUE(s->After.starts_with("{\n    \"theme\": \"dark\",\n    \"permissions\": {\"deny\": [")) << s->After;
  auto after = parseJSONObject(s->After);
  ASSERT_TRUE(after);
  EXPECT_EQ(enc(*after->Find("permissions")), R"j({"deny":["Read(./secrets/**)","Read(./.env)","Read(./.env.*)"]})j");
  EXPECT_EQ(enc(*after->Find("theme")), "\"dark\"");
  const auto* m = change(p, h + "/.claude.json");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->After.starts_with("{\n  \"numStartups\": 12,\n  \"mcpServers\": {\"own\": {\"command\": \"x\"}")) << m->After;
  EXPECT_EQ(b->Patches[h + "/.claude.json"][0].CreatedParents, 0);
  const auto* r = change(p, h + "/.claude/CLAUDE.md");
  EXPECT_TRUE(r->After.starts_with("# mine\r\n\r\n<!-- kavra-deck:starter-pack:web-frontend begin -->\r\n"));

  // What the apply would write, then the same preview again: every item keeps.
  for (const auto& c : p.Change.Changes) put(c.Path, c.After);
  auto again = buildFull(Context(), "claude", "en", f.env(), *PackByID("web-frontend"));
  ASSERT_TRUE(again);
  EXPECT_EQ(summary(again->plan), "tool:claude=keep rules:rules=keep skill:frontend-design=keep mcp:context7=keep "
                                  "guard:guard=keep preset:preset=keep ");
  EXPECT_FALSE(again->plan.HasChanges());
  EXPECT_EQ(again->plan.Items[4].Reason, "Already on.");
  EXPECT_EQ(again->plan.Items[5].Reason, "Already set.");
}

TEST(BuildFull, AGlobalFileWithoutServersGetsTheMember) {
  Fixture f;
  put(f.home() + "/.claude.json", "{\n  \"numStartups\": 3\n}\n");
  auto b = buildFull(Context(), "claude", "en", f.env(), *PackByID("student-homework"));
  ASSERT_TRUE(b);
  const auto* m = change(b->plan, f.home() + "/.claude.json");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Kind, "update");
  EXPECT_TRUE(m->After.starts_with("{\n  \"numStartups\": 3,\n")) << m->After;
  auto after = parseJSONObject(m->After);
  ASSERT_TRUE(after);
  const json::Value* entry = after->Find("mcpServers") ? after->Find("mcpServers")->Find("sequential-thinking") : nullptr;
  ASSERT_TRUE(entry) << m->After;
  EXPECT_EQ(enc(*entry), R"j({"type":"stdio","command":"npx","args":["-y","@modelcontextprotocol/server-sequential-thinking"]})j");
  EXPECT_EQ(b->Patches[f.home() + "/.claude.json"][0].CreatedParents, 1);
}

TEST(BuildFull, UnsafeFilesAreLeftAloneWithRetry) {
  Fixture f;
  const std::string h = f.home();
  put(f.settings(), "{\n  // mine\n  \"theme\": \"dark\"\n}\n");
  put(h + "/.claude.json", R"j({"mcpServers": []})j");
  f.fetcher->fail = Error("network down");
  auto b = buildFull(Context(), "", "zh-CN", f.env(), *PackByID("student-homework"));
  ASSERT_TRUE(b) << b.error().message();
  const Plan& p = b->plan;
  EXPECT_EQ(summary(p), "tool:claude=keep rules:rules=add skill:pdf=skip! skill:doc-coauthoring=skip! "
                        "mcp:sequential-thinking=skip! guard:guard=skip! preset:preset=skip! ");
  EXPECT_TRUE(p.Items[5].Reason.starts_with("现有的配置文件格式有问题（")) << p.Items[5].Reason;
  EXPECT_EQ(p.Items[5].Reason, p.Items[6].Reason);
  EXPECT_EQ(p.Items[4].Reason, "文件里的 mcpServers 不是预期的格式，已跳过。");
  EXPECT_EQ(p.Items[2].Reason, "没能从官方来源取到技能：network down。检查网络后重新预览即可补上。");
  EXPECT_EQ(p.Warnings, std::vector<std::string>{p.Items[2].Reason});
  EXPECT_FALSE(change(p, f.settings()));
  EXPECT_FALSE(change(p, h + "/.claude.json"));
  EXPECT_TRUE(change(p, h + "/.claude/CLAUDE.md"));
}

TEST(BuildFull, ToolChoice) {
  Fixture f;
  Env e = f.env();
  e.Installed = [](const std::string&) { return false; };
  auto none = buildFull(Context(), "", "en", e, *PackByID("web-frontend"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->plan.NeedsTool);
  EXPECT_EQ(summary(none->plan), "tool:tool=skip ");
  EXPECT_FALSE(none->plan.HasChanges());
  EXPECT_TRUE(none->plan.CreatedDirs.empty());
  EXPECT_EQ(buildFull(Context(), "Claude", "en", f.env(), *PackByID("web-frontend")).error().message(),
            "pack \"web-frontend\" does not support tool \"Claude\"");
  EXPECT_TRUE(profileFor("Claude"));
}

TEST(BuildFull, CodexGetsRulesOnly) {
  Fixture f;
  Env e = f.env();
  e.Installed = [](const std::string& t) { return t == "codex"; };
  auto b = buildFull(Context(), "codex", "en", e, *PackByID("writing-office"));
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->plan.Items[1].Paths, std::vector<std::string>{f.home() + "/.codex/AGENTS.md"});
  for (const auto& i : b->plan.Items) {
    if (i.Kind == "mcp" || i.Kind == "guard" || i.Kind == "preset") {
      EXPECT_EQ(i.Status, "skip") << i.ID;
      EXPECT_FALSE(i.Retry) << i.ID;
    }
  }
}

TEST(BuildFull, PortableNpxAndMissingNode) {
  Fixture f;
  Env e = f.env();
  e.Node = [] { return NodeRuntime{true, "/data/runtime/node/bin/npx"}; };
  auto b = buildFull(Context(), "claude", "en", e, *PackByID("web-frontend"));
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->plan.Items[3].Reason.ends_with(" (uses Deck's built-in runtime)"));
  EXPECT_NE(change(b->plan, f.home() + "/.claude.json")->After.find("\"command\": \"/data/runtime/node/bin/npx\""),
            std::string::npos);
  e.Node = [] { return NodeRuntime{}; };
  auto n = buildFull(Context(), "claude", "en", e, *PackByID("web-frontend"));
  EXPECT_EQ(n->plan.Items[3].Status, "skip");
  EXPECT_TRUE(n->plan.Items[3].Retry);
}

TEST(BuildFull, CancelDuringTheFetchFailsTheBuild) {
  Fixture f;
  std::stop_source stop;
  f.fetcher->during = [&] { stop.request_stop(); };
  f.fetcher->fail = Error("killed");
  auto b = buildFull(Context(stop.get_token()), "", "en", f.env(), *PackByID("web-frontend"));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "context canceled");
}

TEST(BuildFull, SkillChecks) {
  Fixture f;
  FileMap many;
  many["SKILL.md"] = "s";
  for (int i = 1; i < 300; ++i) many["f" + std::to_string(i)] = "x";
  FileMap tooMany = many;
  tooMany["extra"] = "x";
  FileMap big = {{"SKILL.md", std::string(size_t{8} << 20, 'a')}};
  FileMap bigger = {{"SKILL.md", std::string((size_t{8} << 20) + 1, 'a')}};
  FileMap full = {{"SKILL.md", std::string(size_t{8} << 20, 'a')},
                  {"b", std::string(size_t{8} << 20, 'b')},
                  {"c", std::string(size_t{4} << 20, 'c')}};
  FileMap fuller = full;
  fuller["d"] = "x";
  struct Case {
    const char* name;
    FileMap files;
    std::string status;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"300 files", many, "add", "300 files from the official source."},
      {"301 files", tooMany, "skip", "This skill has an abnormal number of files; refused."},
      {"8 MiB", big, "add", "1 files from the official source."},
      {"8 MiB and a byte", bigger, "skip", "The skill contains an abnormally large file; refused."},
      {"20 MiB", full, "add", "3 files from the official source."},
      {"20 MiB and a byte", fuller, "skip", "This skill is abnormally large; refused."},
      {"backslash", {{"SKILL.md", "s"}, {"a\\b", "x"}}, "skip", "The skill contains an unsafe file path; refused."},
      {"dot dot inside", {{"SKILL.md", "s"}, {"a/../b", "x"}}, "skip", "The skill contains an unsafe file path; refused."},
  };
  for (const auto& c : cases) {
    f.fetcher->files["skills/frontend-design"] = c.files;
    auto b = buildFull(Context(), "", "en", f.env(), *PackByID("web-frontend"));
    ASSERT_TRUE(b) << c.name;
    const PlanItem& item = b->plan.Items[2];
    EXPECT_EQ(item.Status, c.status) << c.name;
    EXPECT_EQ(item.Reason, c.reason) << c.name;
  }
  // A skill folder that exists in any form stays the user's and is not fetched.
  (void)MkdirAll(f.home() + "/.claude/skills/frontend-design", 0755);
  f.fetcher->calls.clear();
  auto kept = buildFull(Context(), "", "en", f.env(), *PackByID("web-frontend"));
  EXPECT_EQ(kept->plan.Items[2].Status, "keep");
  EXPECT_TRUE(f.fetcher->calls.empty());
}

TEST(FetchSkills, APinnedSkillNeedsAFetcherThatCanPin) {
  fakeFetcher plain;
  auto r = fetchSkills(Context(), plain, "https://example.invalid/r", "abcdef1", {"s"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "skill source https://example.invalid/r is pinned to abcdef1 but this fetcher cannot pin a commit");
}

}  // namespace
}  // namespace deck::starterpack
