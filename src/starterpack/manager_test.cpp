#include "starterpack/manager.h"

#include <fstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "configapply/applier.h"

namespace deck::starterpack {
namespace {

TEST(Text, Pick) {
  const Text t{"中", "en"};
  for (const char* zh : {"zh", "zh-CN", "ZH"}) EXPECT_EQ(t.Pick(zh), "中") << zh;
  for (const char* en : {"", "en", "Zh", "fr", "z"}) EXPECT_EQ(t.Pick(en), "en") << en;
  EXPECT_EQ((Text{"中", ""}).Pick("en"), "中");
}

TEST(Catalogue, PacksAndOfficialSources) {
  std::vector<std::string> ids;
  for (const auto& p : Packs()) {
    ids.push_back(p.ID);
    EXPECT_EQ(p.Tools, (std::vector<std::string>{"claude", "codex"}));
    EXPECT_TRUE(p.Guard);
    EXPECT_TRUE(json::DeepEqual(p.Preset, secretsOverlay()));
    EXPECT_TRUE(p.Rules.ZH.starts_with("# ") && p.Rules.EN.starts_with("# ")) << p.ID;
    for (const char* n : {"1. ", "6. "}) EXPECT_NE(p.Rules.EN.find(n), std::string::npos) << p.ID;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"web-frontend", "writing-office", "student-homework"}));
  EXPECT_EQ(&Packs()[0].Preset.members(), &Packs()[0].Preset.members());
  EXPECT_NE(&Packs()[0].Preset, &Packs()[1].Preset);
  EXPECT_EQ(OfficialSkills().size(), 5u);
  EXPECT_EQ(OfficialMCPs().size(), 3u);
  EXPECT_EQ(OfficialMCPByID("memory")->Package, "@modelcontextprotocol/server-memory");
  EXPECT_EQ(OfficialSkillByID("docx")->Subdir, "skills/docx");
  EXPECT_FALSE(OfficialSkillByID("Docx"));
  EXPECT_TRUE(RepoAllowed(OfficialSkillByID("pdf")->Repo));
  EXPECT_TRUE(RepoAllowed("https://github.com/anthropics/skills///"));
  EXPECT_FALSE(RepoAllowed("https://github.com/anthropics/Skills"));
}

TEST(TruncateUTF8, CutsOnACharacterBoundary) {
  EXPECT_EQ(truncateUTF8(std::string(6000, 'a'), 6000).size(), 6000u);
  EXPECT_EQ(truncateUTF8(std::string(6001, 'a'), 6000).size(), 6000u);
  const std::string mid = std::string(5999, 'a') + "中";  // the character spans bytes 5999..6001
  EXPECT_EQ(truncateUTF8(mid, 6000), std::string(5999, 'a'));
  const std::string at = std::string(6000, 'a') + "中";
  EXPECT_EQ(truncateUTF8(at, 6000), std::string(6000, 'a'));
}

std::shared_ptr<const configapply::Applier> anApplier() {
  return std::make_shared<configapply::Applier>(nullptr);
}

struct Fixture {
  testutil::TempDir tmp{"deck-pack-mgr"};
  testutil::ScopedEnv noClaudeDir{"CLAUDE_CONFIG_DIR", std::nullopt};
  std::string records() const { return tmp.path() + "/data/starterpack"; }
  Env env(bool installed) const {
    Env e;
    e.Home = tmp.path();
    e.ToolConfigPath = [h = tmp.path()](const std::string&) -> Result<std::string> { return h + "/.claude/settings.json"; };
    e.Installed = [installed](const std::string& t) { return installed && t == "claude"; };
    e.Node = [] { return NodeRuntime{true, ""}; };
    e.GuardCommand = [] { return Result<GuardCmd>(GuardCmd{"/x/kavra-deck", {"--bashguard"}}); };
    return e;
  }
};

TEST(Manager, NewManagerMakesTheRecordsFolder) {
  Fixture f;
  EXPECT_EQ(NewManager(nullptr, f.records(), {}).error().message(), "starterpack: applier required");
  auto m = NewManager(anApplier(), f.records(), f.env(true));
  ASSERT_TRUE(m);
  auto st = Stat(f.records());
  ASSERT_TRUE(st && st->IsDir());
}

TEST(Manager, CatalogCards) {
  Fixture f;
  auto m = NewManager(anApplier(), f.records(), f.env(true));
  ASSERT_TRUE(m);
  std::ofstream(f.records() + "/sp-20260101-000000-aaaaaaaa.json")
      << R"j({"id":"sp-20260101-000000-aaaaaaaa","packId":"writing-office","status":"applied",
             "appliedAt":"2026-01-01T00:00:00.000Z","skipped":["Excel spreadsheets"]})j";
  std::ofstream(f.records() + "/sp-20260102-000000-bbbbbbbb.json")
      << R"j({"packId":"web-frontend","status":"restored","appliedAt":"2026-01-02T00:00:00.000Z"})j";
  std::ofstream(f.records() + "/other.json") << R"j({"packId":"student-homework","status":"applied"})j";
  auto cards = (*m)->Catalog("en");
  ASSERT_EQ(cards.size(), 3u);
  EXPECT_EQ(cards[0].ID, "web-frontend");
  EXPECT_EQ(cards[0].ReadyTool, "claude");
  EXPECT_FALSE(cards[0].Applied) << "restored";
  EXPECT_EQ(cards[1].Skills, (std::vector<std::string>{"Document co-authoring", "Word documents", "Excel spreadsheets"}));
  EXPECT_EQ(cards[1].MCP, std::vector<std::string>{"Persistent memory"});
  EXPECT_EQ(cards[1].Sources.size(), 4u);
  EXPECT_TRUE(cards[1].Applied);
  EXPECT_EQ(cards[1].AppliedID, "sp-20260101-000000-aaaaaaaa");
  EXPECT_TRUE(cards[1].Incomplete);
  EXPECT_EQ(cards[1].MissingCount, 1);
  EXPECT_FALSE(cards[2].Applied) << "a file without the sp- prefix is no record";
  EXPECT_TRUE(cards[2].HasPreset);
  EXPECT_EQ((*m)->Catalog("zh")[2].Title, "学生作业");

  auto none = NewManager(anApplier(), f.records(), f.env(false));
  EXPECT_EQ((*none)->Catalog("en")[0].ReadyTool, "");
}

TEST(Manager, PreviewParksOnlyPlansWithChanges) {
  Fixture f;
  auto m = NewManager(anApplier(), f.records(), f.env(true));
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->Preview(Context(), "nope", {}).error().message(), "unknown starter pack: \"nope\"");
  auto v = (*m)->Preview(Context(), "web-frontend", {"", "en"});
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_TRUE(v->HasChanges);
  EXPECT_TRUE(v->Partial) << "the skills are skipped without a fetcher";
  EXPECT_FALSE(v->Token.empty());
  EXPECT_EQ(v->PackTitle, "Web front-end starter");
  EXPECT_EQ((*m)->parkedCount(), 1u);
  (*m)->Discard(v->Token);
  (*m)->Discard("unknown");
  EXPECT_EQ((*m)->parkedCount(), 0u);

  auto none = NewManager(anApplier(), f.records(), f.env(false));
  auto nv = (*none)->Preview(Context(), "web-frontend", {"", "en"});
  ASSERT_TRUE(nv);
  EXPECT_TRUE(nv->NeedsTool);
  EXPECT_FALSE(nv->Partial);
  EXPECT_EQ(nv->Token, "");
  EXPECT_EQ((*none)->parkedCount(), 0u);
}

// A fetcher with one long skill file, so its "create" diff runs past the cap.
class longSkill : public SkillFetcher {
 public:
  Result<FetchResult> Fetch(const Context&, const std::string&, const std::vector<std::string>& subdirs) const override {
    std::string text;
    while (text.size() < 9000) text += "第 " + std::to_string(text.size()) + " 行\n";
    FetchResult out;
    for (const auto& s : subdirs) out[s] = {{"SKILL.md", text}};
    return out;
  }
};

TEST(Manager, LongDiffsAreCutOnACharacter) {
  Fixture f;
  Env e = f.env(true);
  e.Fetcher = std::make_shared<longSkill>();
  auto m = NewManager(anApplier(), f.records(), e);
  auto v = (*m)->Preview(Context(), "web-frontend", {"claude", "zh"});
  ASSERT_TRUE(v) << v.error().message();
  int cut = 0;
  for (const auto& file : v->Files) {
    EXPECT_LE(file.Diff.size(), kMaxDiffBytes);
    EXPECT_TRUE(ValidUTF8(file.Diff)) << file.Path;
    if (file.Truncated) {
      ++cut;
      EXPECT_TRUE(file.Path.ends_with("/skills/frontend-design/SKILL.md")) << file.Path;
    }
  }
  EXPECT_EQ(cut, 1);
  auto parked = (*m)->parked(v->Token);
  ASSERT_TRUE(parked);
  EXPECT_EQ(parked->lang, "zh");
}

TEST(Manager, ParkingKeepsEightForFifteenMinutes) {
  Fixture f;
  auto m = NewManager(anApplier(), f.records(), f.env(true));
  Time now = Now();
  (*m)->now = [&] { return now; };
  std::vector<std::string> tokens;
  for (int i = 0; i < 8; ++i) {
    tokens.push_back((*m)->park(built{}, "en"));
    now = now + std::chrono::seconds(1);
  }
  EXPECT_EQ((*m)->parkedCount(), 8u);
  tokens.push_back((*m)->park(built{}, "en"));
  EXPECT_EQ((*m)->parkedCount(), 8u);
  EXPECT_FALSE((*m)->parked(tokens[0])) << "the oldest went";
  EXPECT_TRUE((*m)->parked(tokens[1]));
  now = now + std::chrono::seconds(900);
  (*m)->park(built{}, "zh");
  EXPECT_FALSE((*m)->parked(tokens[1])) << "older than 15 minutes";
  EXPECT_TRUE((*m)->parked(tokens[8]));
  EXPECT_EQ((*m)->parked(tokens[8])->lang, "en");
}

}  // namespace
}  // namespace deck::starterpack

namespace deck::starterpack {
namespace {

TEST(Env, TheGlobalFileFollowsTheConfigFolderOverride) {
  {
    testutil::ScopedEnv unset("CLAUDE_CONFIG_DIR", std::nullopt);
    EXPECT_EQ(userScopeMCPFile("/home/u", "claude"), "/home/u/.claude.json");
    EXPECT_EQ(skillsDir("/home/u", "claude"), "/home/u/.claude/skills");
  }
  testutil::ScopedEnv set("CLAUDE_CONFIG_DIR", "/srv/claude-conf");
  // The agent reads its servers from the moved folder, so they must go there.
  EXPECT_EQ(userScopeMCPFile("/home/u", "claude"), "/srv/claude-conf/.claude.json");
  EXPECT_EQ(skillsDir("/home/u", "claude"), "/srv/claude-conf/skills");
  EXPECT_EQ(userScopeMCPFile("/home/u", "codex"), std::nullopt);
  EXPECT_EQ(userScopeMCPFile("", "claude"), std::nullopt);
  EXPECT_EQ(skillsDir("/home/u", "codex"), "/home/u/.agents/skills");
  EXPECT_EQ(skillsDir("/home/u", "nope"), std::nullopt);
}

TEST(Env, ChooseTool) {
  const StarterPack& pack = *PackByID("web-frontend");
  Env e;
  e.Installed = [](const std::string& t) { return t == "codex"; };
  EXPECT_EQ(*chooseTool("", pack, e), "codex");
  EXPECT_EQ(*chooseTool("claude", pack, e), "") << "listed but not installed";
  EXPECT_EQ(chooseTool("gemini", pack, e).error().message(), "pack \"web-frontend\" does not support tool \"gemini\"");
  StarterPack odd = pack;
  odd.Tools = {"gemini"};
  EXPECT_EQ(chooseTool("gemini", odd, e).error().message(), "tool \"gemini\" has no starter-pack profile");
}

}  // namespace
}  // namespace deck::starterpack
