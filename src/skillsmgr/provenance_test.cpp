#include "skillsmgr/provenance.h"

#include <gtest/gtest.h>

#include "skillsmgr/sources.h"

namespace deck::skillsmgr {
namespace {

Item skillAt(std::string dir) {
  Item it;
  it.Kind = std::string(kKindSkill);
  it.Dir = dir;
  it.Path = dir + "/SKILL.md";
  return it;
}

TEST(NormPath, TrimsCleansAndIgnoresCase) {
  EXPECT_EQ(normPath("  /Home/A/.Claude//skills/x/ "), "/home/a/.claude/skills/x");
  EXPECT_EQ(normPath("."), "");
  EXPECT_EQ(normPath(" "), "");
  EXPECT_EQ(normPath("/ÄB"), "/äb");
}

TEST(IsSkillPath, SkillsFoldersAndSkillFiles) {
  EXPECT_TRUE(isSkillPath("/h/.claude/skills/x"));
  EXPECT_TRUE(isSkillPath("C:\\h\\.claude\\skills\\x\\a.txt"));
  EXPECT_TRUE(isSkillPath("/h/elsewhere/Skill.MD"));
  EXPECT_FALSE(isSkillPath("/h/.claude/Skills/x"));
  EXPECT_FALSE(isSkillPath("/h/.claude/settings.json"));
}

TEST(AnnotateProvenance, TeamBeatsStarterAndFirstOfEqualRankStays) {
  std::vector<Item> items{skillAt("/h/.claude/skills/a"), skillAt("/h/.claude/skills/b"),
                          skillAt("/h/.claude/skills/c"), skillAt("/h/.claude/skills/d")};
  Item agent;
  agent.Kind = std::string(kKindAgent);
  agent.Path = "/h/.claude/skills/a/helper.md";
  agent.Dir = "/h/.claude/skills/a";
  items.push_back(agent);
  items[3].Provenance = "team";
  items[3].ProvenanceLabel = "kept";
  const std::vector<ProvenanceHint> hints{
      {"/h/.claude/skills/a/SKILL.md", "starter", "入门包"},
      {"/h/.claude/skills/a", "team", "平台组"},
      {"/H/.CLAUDE/skills/b/skill.md", "starter", "入门包"},
      {"/h/.claude/skills/c", "starter", "first"},
      {"/h/.claude/skills/c/", "starter", "second"},
      {"", "team", "blank"},
  };
  AnnotateProvenance(items, hints);
  EXPECT_EQ(items[0].Provenance, "team");
  EXPECT_EQ(items[0].ProvenanceLabel, "平台组");
  EXPECT_EQ(items[1].Provenance, "starter");
  EXPECT_EQ(items[1].ProvenanceLabel, "入门包");
  EXPECT_EQ(items[2].ProvenanceLabel, "first");
  // No hint for it: what it had stays.
  EXPECT_EQ(items[3].ProvenanceLabel, "kept");
  EXPECT_EQ(items[4].Provenance, "");
}

TEST(AnnotateProvenance, PathMatchOfHigherRankWinsOverFolderMatch) {
  std::vector<Item> items{skillAt("/h/s/x")};
  AnnotateProvenance(items, {{"/h/s/x", "starter", "folder"}, {"/h/s/x/SKILL.md", "team", "file"}});
  EXPECT_EQ(items[0].ProvenanceLabel, "file");
}

TEST(Sources, FiveBuiltInFoldersOfOneRepository) {
  auto all = Sources();
  ASSERT_EQ(all.size(), 5u);
  for (const auto& s : all) {
    EXPECT_EQ(s.Repo, all[0].Repo);
    EXPECT_TRUE(s.Repo.starts_with("https://")) << s.Repo;
    EXPECT_TRUE(s.SourceURL.ends_with("/tree/main/" + s.Subdir)) << s.SourceURL;
  }
  auto pdf = LookupSource("anthropic-skill-pdf");
  ASSERT_TRUE(pdf);
  EXPECT_EQ(pdf->Subdir, "skills/pdf");
  EXPECT_EQ(pdf->Title, "PDF");
  EXPECT_FALSE(LookupSource("Anthropic-skill-pdf"));
  EXPECT_EQ(ErrUnknownSource("x").message(), "not-found: 没有这个内置源: x");
}

}  // namespace
}  // namespace deck::skillsmgr
