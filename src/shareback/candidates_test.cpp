#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testutil.h"
#include "shareback/shareback.h"

namespace deck::shareback {
namespace {

namespace fs = std::filesystem;

void put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class ShareCandidates : public ::testing::Test {
 protected:
  std::string home() const { return tmp_.path() + "/home"; }
  testutil::TempDir tmp_{"shareback-cand"};
  testutil::ScopedEnv claudeDir_{"CLAUDE_CONFIG_DIR", std::nullopt};
  testutil::ScopedEnv codexHome_{"CODEX_HOME", std::nullopt};
};

std::vector<std::string> ids(const std::vector<Candidate>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.ID);
  return out;
}

TEST_F(ShareCandidates, OwnSkillsAndAgentsOnly) {
  const std::string skills = home() + "/.claude/skills", agents = home() + "/.claude/agents";
  put(skills + "/review/SKILL.md", "# review\n");
  put(skills + "/review/ref/list.md", "1234");
  put(skills + "/review/.git/HEAD", "ignored");
  put(skills + "/delivered/SKILL.md", "# from the pack\n");
  put(skills + "/delivered/ref/x.md", "x");
  put(skills + "/Imported/SKILL.md", "# from a bundle\n");
  put(skills + "/code-kit/SKILL.md", "# from a bundle, named\n");
  fs::create_directories(skills + "/nomain");
  put(home() + "/elsewhere.md", "x");
  fs::create_directories(skills + "/linked");
  fs::create_symlink(home() + "/elsewhere.md", skills + "/linked/SKILL.md");
  put(skills + "/.hidden/SKILL.md", "x");
  put(agents + "/Reviewer.MD", "agent");
  put(agents + "/notes.txt", "not an agent");
  put(agents + "/helper.md", "delivered agent");
  // Codex and OpenClaw share ~/.agents/skills: listed once, under codex.
  put(home() + "/.agents/skills/tidy/SKILL.md", "# tidy\n");

  std::vector<teampack::deliver::Entry> ledger(2);
  ledger[0].Path = skills + "/delivered/ref/x.md";
  ledger[1].Path = agents + "/helper.md";
  bundle::ImportRecord rec;
  rec.Items = {{"skill", "whatever", "imported", ""}, {"skill", "Code Kit", "", ""}, {"prompt", "review", "review", ""}};

  auto got = Candidates(home(), {"openclaw", "claude_code", "codex", "claude"}, ledger, {rec});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(ids(*got), (std::vector<std::string>{"agent:claude:Reviewer", "skill:claude:review", "skill:codex:tidy"}));
  const Candidate& review = (*got)[1];
  EXPECT_EQ(review.Kind, "skill");
  EXPECT_EQ(review.Path, skills + "/review");
  EXPECT_EQ(review.Files, 2) << ".git is not counted";
  EXPECT_EQ(review.Bytes, 9 + 4);
  EXPECT_TRUE(review.ModifiedAt.ends_with("Z")) << review.ModifiedAt;
  EXPECT_EQ((*got)[0].Files, 1);
  EXPECT_EQ((*got)[0].Bytes, 5);
}

TEST_F(ShareCandidates, MissingFoldersListNothing) {
  auto got = Candidates(home(), {"claude", "unknown-tool", ""}, {}, {});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->empty());
}

TEST_F(ShareCandidates, CollectSkipsGitAndBlocksLinks) {
  const std::string dir = tmp_.path() + "/skill";
  put(dir + "/SKILL.md", "main");
  put(dir + "/a/b.md", "bb");
  put(dir + "/a/.git/config", "no");
  fs::create_symlink(dir + "/SKILL.md", dir + "/link.md");
  Candidate c{.ID = "skill:claude:rev", .Kind = "skill", .Name = "rev", .Tool = "claude", .Path = dir};
  auto got = collectSources(c, "web");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].dest, "skills/web/rev/SKILL.md");
  EXPECT_TRUE((*got)[0].main);
  EXPECT_EQ((*got)[1].dest, "skills/web/rev/a/b.md");
  EXPECT_FALSE((*got)[1].main);
  EXPECT_EQ((*got)[1].size, 2);
  EXPECT_EQ((*got)[2].problem, "skills/web/rev/link.md 是符号链接或特殊文件,不能分享。请删掉它再重试");
  EXPECT_TRUE((*got)[2].src.empty());

  Candidate gone = c;
  gone.Path = dir + "/missing";
  EXPECT_EQ(collectSources(gone, "").error().message(), gone.Path + " 已不存在,请重新扫描后再选");
  Candidate bad = c;
  bad.Name = "a:b";
  EXPECT_EQ(collectSources(bad, "").error().message(), "名称 \"a:b\" 不是合法的目录名,不能分享");
  Candidate other = c;
  other.Kind = "rule";
  EXPECT_EQ(collectSources(other, "").error().message(), "暂不支持分享 \"rule\" 这一类内容");

  put(tmp_.path() + "/agent.md", "a");
  Candidate agent{.ID = "agent:claude:x", .Kind = "agent", .Name = "x", .Tool = "claude", .Path = tmp_.path() + "/agent.md"};
  auto a = collectSources(agent, "");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->at(0).dest, "agents/x.md");
  EXPECT_TRUE(a->at(0).main);
  fs::remove(tmp_.path() + "/agent.md");
  fs::create_symlink(dir + "/SKILL.md", tmp_.path() + "/agent.md");
  a = collectSources(agent, "");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->at(0).problem, "agents/x.md 不是普通文件(符号链接或特殊文件),不能分享");
}

}  // namespace
}  // namespace deck::shareback
