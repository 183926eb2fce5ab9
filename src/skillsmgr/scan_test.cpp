#include "skillsmgr/scan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/strings.h"
#include "skillsmgr/internal.h"
#include "skillsmgr/test_util.h"

namespace deck::skillsmgr {
namespace {

using skilltest::writeFile;
namespace fs = std::filesystem;

class ScanTest : public skilltest::HomeTest {
 protected:
  Report scan(const std::vector<std::string>& projects = {}) {
    auto r = Scan(Context(), projects, Options{[] { return Time::FromUnix(1767225600); }});
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : Report{};
  }
  static const Item* find(const Report& r, std::string_view tool, std::string_view kind, std::string_view name) {
    for (const auto& i : r.Items) {
      if (i.ToolID == tool && i.Kind == kind && i.Name == name) return &i;
    }
    return nullptr;
  }
  static std::vector<std::string> codes(const Item* i) {
    std::vector<std::string> out;
    if (i == nullptr) return {"<no item>"};
    for (const auto& is : i->Issues) out.push_back(is.Code + "/" + is.Severity);
    return out;
  }
};

TEST_F(ScanTest, EmptyScanHasNullItems) {
  const Report r = scan();
  nlohmann::ordered_json j = r;
  EXPECT_EQ(j.dump(), R"({"scannedAt":"2026-01-01T00:00:00Z","items":null})");
}

TEST_F(ScanTest, SkillFindings) {
  const std::string skills = at(".claude/skills");
  skill(".claude/skills/good", "good", "Does good things", "body\n");
  writeFile(JoinPath(skills, "good/scripts/run.sh"), "echo hi\n");
  fs::create_directories(JoinPath(skills, "missing"));
  writeFile(JoinPath(skills, "empty/SKILL.md"), "");
  writeFile(JoinPath(skills, "nofm/SKILL.md"), "just words\n");
  skill(".claude/skills/my-skill", "My Skill", "x");
  writeFile(JoinPath(skills, "unclosed/SKILL.md"), "---\nname: unclosed\n");
  skill(".claude/skills/numname", "42", "x");
  skill(".claude/skills/long-desc", "long-desc", std::string(1025, 'a'));
  std::string zh;
  for (int i = 0; i < 1024; ++i) zh += "技";
  skill(".claude/skills/zh-desc", "zh-desc", zh);
  writeFile(JoinPath(skills, "bom/SKILL.md"), "\xEF\xBB\xBF\r\n\t ---\r\nname: bom\r\ndescription: d\r\n---\r\nbody");
  writeFile(JoinPath(skills, "loose.txt"), "not a skill");
  skill("outside/far", "far", "x");
  ASSERT_EQ(::symlink(at("outside/far").c_str(), JoinPath(skills, "link-out").c_str()), 0);
  ASSERT_EQ(::symlink(JoinPath(skills, "good").c_str(), JoinPath(skills, "link-in").c_str()), 0);

  const Report r = scan();
  EXPECT_EQ(codes(find(r, "claude", "skill", "good")), std::vector<std::string>{});
  const Item* good = find(r, "claude", "skill", "good");
  ASSERT_NE(good, nullptr);
  EXPECT_EQ(good->Files, std::vector<std::string>{"scripts/run.sh"});
  EXPECT_EQ(good->Bytes, int64_t(std::string("---\nname: good\ndescription: Does good things\n---\nbody\n").size() + 8));
  EXPECT_EQ(good->Path, JoinPath(skills, "good/SKILL.md"));
  EXPECT_EQ(good->ID, idFor({"claude", "user", "skill", JoinPath(skills, "good")}));

  const Item* missing = find(r, "claude", "skill", "missing");
  EXPECT_EQ(codes(missing), std::vector<std::string>{"file-missing/error"});
  EXPECT_TRUE(missing->Broken);
  EXPECT_TRUE(missing->ModifiedAt.IsZero());
  EXPECT_EQ(missing->Bytes, 0);
  EXPECT_EQ(codes(find(r, "claude", "skill", "empty")), std::vector<std::string>{"file-empty/error"});
  EXPECT_TRUE(find(r, "claude", "skill", "empty")->Files.empty());

  const Item* nofm = find(r, "claude", "skill", "nofm");
  EXPECT_EQ(codes(nofm), (std::vector<std::string>{"name-missing/error", "description-missing/error"}));
  EXPECT_EQ(nofm->Issues[0].Fix, "在 SKILL.md 的 frontmatter 里加上 name: nofm");

  const Item* mine = find(r, "claude", "skill", "My Skill");
  EXPECT_EQ(codes(mine), (std::vector<std::string>{"name-not-kebab-case/error", "name-dir-mismatch/error"}));
  EXPECT_EQ(mine->Issues[1].Message, "name 与所在目录名不一致(My Skill ≠ my-skill)");

  const Item* unclosed = find(r, "claude", "skill", "unclosed");
  EXPECT_EQ(codes(unclosed), std::vector<std::string>{"frontmatter-invalid/error"});
  EXPECT_EQ(unclosed->Issues[0].Message, "frontmatter 解析失败:frontmatter 没有结束的 ---");
  EXPECT_EQ(codes(find(r, "claude", "skill", "numname")), std::vector<std::string>{"name-missing/error"});
  EXPECT_EQ(codes(find(r, "claude", "skill", "long-desc")), std::vector<std::string>{"description-too-long/error"});
  EXPECT_EQ(codes(find(r, "claude", "skill", "zh-desc")), std::vector<std::string>{});
  EXPECT_EQ(codes(find(r, "claude", "skill", "bom")), std::vector<std::string>{});

  EXPECT_NE(find(r, "claude", "skill", "good"), nullptr);
  const Item* link_in = nullptr;
  for (const auto& i : r.Items) {
    if (i.Dir == JoinPath(skills, "link-in")) link_in = &i;
    EXPECT_NE(i.Dir, JoinPath(skills, "link-out"));
    EXPECT_NE(i.Name, "loose.txt");
  }
  ASSERT_NE(link_in, nullptr);
  EXPECT_EQ(link_in->Name, "good");  // the frontmatter name; listed under the link's folder
}

TEST_F(ScanTest, AgentsAndCommands) {
  writeFile(at(".claude/agents/reviewer.md"), "---\nname: reviewer\ndescription: Reviews\n---\nYou review.\n");
  writeFile(at(".claude/agents/Helper.MD"), "You help.\n");
  writeFile(at(".claude/agents/notes.txt"), "ignored");
  writeFile(at(".claude/agents/broken.md"), "---\nname: broken\n");
  writeFile(at(".claude/agents/nested/deep.md"), "---\nname: deep\ndescription: d\n---\n");
  writeFile(at(".claude/commands/deploy.md"), "\n  ## Deploy it  \nsteps\n");
  writeFile(at(".gemini/commands/ship.toml"), "prompt = \"  Ship the release  \"\n");
  writeFile(at(".gemini/commands/bad.toml"), "prompt = \n");

  const Report r = scan();
  EXPECT_EQ(codes(find(r, "claude", "agent", "reviewer")), std::vector<std::string>{});
  const Item* helper = find(r, "claude", "agent", "Helper");
  EXPECT_EQ(codes(helper), (std::vector<std::string>{"name-missing/error", "description-missing/warn"}));
  EXPECT_EQ(helper->Description, "You help.");
  const Item* broken = find(r, "claude", "agent", "broken");
  EXPECT_EQ(codes(broken),
            (std::vector<std::string>{"frontmatter-invalid/warn", "name-missing/error", "description-missing/warn"}));
  EXPECT_TRUE(broken->Issues[0].Fix.empty());
  EXPECT_NE(find(r, "claude", "agent", "deep"), nullptr);
  for (const auto& i : r.Items) EXPECT_NE(i.Name, "notes");

  const Item* deploy = find(r, "claude", "command", "deploy");
  ASSERT_NE(deploy, nullptr);
  EXPECT_EQ(deploy->Description, "Deploy it");
  EXPECT_EQ(deploy->Format, "md");
  const Item* ship = find(r, "gemini", "command", "ship");
  ASSERT_NE(ship, nullptr);
  EXPECT_EQ(ship->Description, "Ship the release");
  EXPECT_EQ(ship->Format, "toml");
  EXPECT_EQ(ship->Frontmatter->dump(), R"({"prompt":"  Ship the release  "})");
  EXPECT_EQ(codes(find(r, "gemini", "command", "bad")), std::vector<std::string>{"frontmatter-invalid/error"});
}

TEST_F(ScanTest, SharedFoldersProjectsDuplicatesAndOrder) {
  skill(".agents/skills/shared", "shared", "d");
  const std::string p1 = JoinPath(tmp_.path(), "p1");
  const std::string p2 = JoinPath(tmp_.path(), "p2");
  skill("../p1/.claude/skills/deploy", "deploy", "d");
  skill("../p2/.claude/skills/deploy", "deploy", "d");
  skill("../p2/.claude/skills/alpha", "alpha", "d");

  const Report r = scan({p1, " " + p1, p2, "relative/p", JoinPath(tmp_.path(), "absent"), p1 + "/"});
  std::vector<std::string> order;
  for (const auto& i : r.Items) order.push_back(i.ToolID + ":" + i.Kind + ":" + i.Name + ":" + i.Scope);
  EXPECT_EQ(order, (std::vector<std::string>{"claude:skill:alpha:project", "claude:skill:deploy:project",
                                             "claude:skill:deploy:project", "codex:skill:shared:user",
                                             "openclaw:skill:shared:user"}));
  ASSERT_EQ(r.Items.size(), 5u);
  const Item* first = &r.Items[1];
  const Item* second = &r.Items[2];
  EXPECT_EQ(first->ProjectDir, p1);
  EXPECT_EQ(codes(first), std::vector<std::string>{});
  EXPECT_EQ(second->ProjectDir, p2);
  EXPECT_EQ(codes(second), std::vector<std::string>{"duplicate-name/warn"});
  EXPECT_EQ(second->Issues[0].Message, "同一工具同一作用域下已经有一个同名的 skill");
  // One folder seen by two tools: two items, two ids, no duplicate mark.
  EXPECT_EQ(r.Items[3].Dir, r.Items[4].Dir);
  EXPECT_NE(r.Items[3].ID, r.Items[4].ID);
  EXPECT_TRUE(r.Items[4].Issues.empty());
}

TEST_F(ScanTest, Limits) {
  const std::string many = skill(".claude/skills/many", "many", "d");
  for (int i = 0; i < 4000; ++i) writeFile(JoinPath(many, "f" + std::to_string(10000 + i)), "");
  const std::string big = skill(".claude/skills/big", "big", "d");
  { std::ofstream(JoinPath(big, "blob"), std::ios::binary); }
  fs::resize_file(JoinPath(big, "blob"), 21 * 1024 * 1024);
  const std::string exact = skill(".claude/skills/exact", "exact", "d");
  { std::ofstream(JoinPath(exact, "blob"), std::ios::binary); }
  fs::resize_file(JoinPath(exact, "blob"), 20971520 - fs::file_size(JoinPath(exact, "SKILL.md")));
  std::string deep = JoinPath(big, "a/b/c/d/e/f/g/h");
  writeFile(JoinPath(deep, "seen"), "");
  writeFile(JoinPath(deep, "i/hidden"), "");
  for (int i = 0; i < 5000; ++i) writeFile(at(".quarn/agents/a" + std::to_string(i) + ".md"), "x");

  const Report r = scan();
  const Item* m = find(r, "claude", "skill", "many");
  EXPECT_EQ(codes(m), std::vector<std::string>{"scan-partial/info"});
  EXPECT_EQ(m->Files.size(), 3999u);  // SKILL.md is the first of the 4,000 walked
  const Item* b = find(r, "claude", "skill", "big");
  EXPECT_EQ(codes(b), std::vector<std::string>{"too-large/warn"});
  EXPECT_EQ(b->Files, (std::vector<std::string>{"a/b/c/d/e/f/g/h/seen", "blob"}));
  EXPECT_EQ(codes(find(r, "claude", "skill", "exact")), std::vector<std::string>{});
  size_t agents = 0;
  for (const auto& i : r.Items) agents += i.ToolID == "quarn" && i.Kind == "agent";
  EXPECT_EQ(agents, 4000u);
}

TEST_F(ScanTest, CancelledBeforeTheFirstTool) {
  std::stop_source stop;
  stop.request_stop();
  auto r = Scan(Context(stop.get_token()), {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrContextCanceled()));
}

TEST(Frontmatter, Blocks) {
  struct Case {
    std::string text;
    bool has;
    std::string map;  // JSON, or "error: ..." prefix, or "" for none
    std::string body;
  };
  const std::vector<Case> cases = {
      {"no block\n", false, "", "no block\n"},
      {"---\n---\nbody", true, "{}", "body"},
      {"---", true, "error: frontmatter 没有结束的 ---", ""},
      {"\xEF\xBB\xBF\n\n---\r\nb: 2\r\na: [1, x, true, ~, 1.5]\r\n---\r\n\r\nrest", true,
       R"({"a":[1,"x",true,null,1.5],"b":2})", "\nrest"},
      {"---\nname: '42'\nn: 42\nnested: {2: x, k: {z: 1, y: 2}}\n---\n", true,
       R"({"n":42,"name":"42","nested":{"2":"x","k":{"y":2,"z":1}}})", ""},
      {"---\n- a\n- b\n---\n", true, "error: yaml: frontmatter 不是键值映射", ""},
      {"---\na: 1\na: 2\n---\n", true, "error: yaml: line 2: mapping key \"a\" already defined", ""},
  };
  for (const auto& c : cases) {
    const Frontmatter fm = parseMarkdownFrontmatter(c.text);
    EXPECT_EQ(fm.has, c.has) << c.text;
    if (c.map.starts_with("error: ")) {
      ASSERT_TRUE(fm.err) << c.text;
      EXPECT_EQ(fm.err->message(), c.map.substr(7));
    } else if (c.map.empty()) {
      EXPECT_FALSE(fm.map) << c.text;
      EXPECT_FALSE(fm.err) << c.text;
    } else {
      ASSERT_TRUE(fm.map) << c.text << (fm.err ? fm.err->message() : "");
      EXPECT_EQ(fm.map->dump(), c.map);
    }
    EXPECT_EQ(fm.body, c.body) << c.text;
  }
  EXPECT_EQ(firstLine("\n  \n### Title ##\nnext"), "Title ##");
  EXPECT_EQ(RuneCount(firstLine(std::string(300, 'x'))), 200u);
  EXPECT_TRUE(isKebabCase("my-skill-2"));
  for (const char* bad : {"", "My", "a--b", "-a", "a-", "a_b"}) EXPECT_FALSE(isKebabCase(bad)) << bad;
}

}  // namespace
}  // namespace deck::skillsmgr
