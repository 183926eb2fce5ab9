#include "relay/teamchannels.h"

#include "relay/routertest.h"

namespace deck::relay {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class TeamTest : public RouterFixture {
 protected:
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& r : router_->Rules()) out.push_back(r.Name);
    return out;
  }
  std::string Active() {
    auto teams = router_->ListJoinedTeams();
    if (!teams) return "error";
    for (const auto& t : *teams) {
      if (t.Active) return t.ID;
    }
    return "";
  }
  ToolRelayMapping Mapping() { return store_->GetToolMapping().value_or(ToolRelayMapping{}); }
};

TEST(TeamNames, Recognition) {
  EXPECT_TRUE(IsJoinedTeamName("  队伍:Alpha  "));
  EXPECT_EQ(JoinedTeamDisplayName("  队伍: Alpha  "), "Alpha");
  EXPECT_TRUE(IsJoinedTeamName("队伍:"));
  EXPECT_FALSE(IsJoinedTeamName("队伍：Alpha"));  // full-width colon
  EXPECT_EQ(JoinedTeamDisplayName(" Plain "), "Plain");
}

TEST(TeamFunctions, NextActiveAndRemap) {
  EXPECT_EQ(NextActiveJoinedTeam({"a", " b ", "a", ""}, "", "x"), "a");
  EXPECT_EQ(NextActiveJoinedTeam({"a", "b"}, "b", "x"), "b");
  EXPECT_EQ(NextActiveJoinedTeam({"a", "b"}, "a", "a"), "b");
  EXPECT_EQ(NextActiveJoinedTeam({"a"}, "a", "a"), "");
  EXPECT_EQ(RemapAfterEndpointRemoved({{"claude", "a"}, {"codex", "b"}}, "a", " c "),
            (ToolRelayMapping{{"claude", "c"}, {"codex", "b"}}));
  EXPECT_EQ(RemapAfterEndpointRemoved({{"claude", "a"}, {"codex", "b"}}, "a", ""),
            (ToolRelayMapping{{"codex", "b"}}));
  EXPECT_EQ(BuildTeamSwitchRules(" ", {"a"}).error().message(),
            "请选择要切换到的队伍。下一步:在「我加入的队伍」里点一支队伍");
}

TEST_F(TeamTest, SwitchAmongThreeTeams) {
  AddChannel("ta", "队伍:A");
  AddChannel("tb", "队伍:B");
  AddChannel("tc", "队伍:C");
  AddChannel("own", "Mine");
  Rule mine = Prefer("mine", "own");
  mine.MatchTool = "aider";
  ASSERT_TRUE(router_->SaveRules({mine}));
  ASSERT_TRUE(store_->SaveToolMapping({{"claude", "tb"}, {"codex", "own"}}));
  ASSERT_TRUE(router_->SetActiveJoinedTeam("ta"));

  auto rules = router_->Rules();
  ASSERT_EQ(rules.size(), 16u);
  EXPECT_EQ(rules[0].Name, "team-switch:active");
  EXPECT_EQ(rules[0].PreferEndpointID, "ta");
  std::vector<std::string> expect;
  for (std::string team : {"tb", "tc"}) {
    for (auto tool : teamPauseTools) expect.push_back("team-switch:pause:" + team + ":" + std::string(tool));
  }
  const auto names = Names();
  EXPECT_EQ(std::vector<std::string>(names.begin() + 1, names.begin() + 15), expect);
  EXPECT_EQ(rules[1].MatchTool, "claude");
  EXPECT_EQ(rules[1].PauseEndpointID, "tb");
  EXPECT_EQ(rules[15].Name, "mine");
  EXPECT_EQ(Mapping(), (ToolRelayMapping{{"claude", "ta"}, {"codex", "own"}}));
  EXPECT_EQ(Active(), "ta");

  // A known tool sees the other teams paused; an unknown one keeps them behind the active team.
  auto claude = router_->Pick("claude", H("m"));
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->Endpoint.ID, "ta");
  EXPECT_THAT(claude->Paused, ElementsAre("tb", "tc"));
  auto other = router_->Pick("", H("m"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Endpoint.ID, "ta");
  EXPECT_THAT(other->Paused, IsEmpty());
  EXPECT_EQ(other->Ordered.size(), 5u);
}

TEST_F(TeamTest, TenTeamsFillTheRuleList) {
  for (int i = 0; i < 10; ++i) AddChannel("t" + std::to_string(i), "队伍:T" + std::to_string(i));
  ASSERT_TRUE(router_->SetActiveJoinedTeam("t3"));
  EXPECT_EQ(router_->Rules().size(), 64u);
  AddChannel("own", "Mine");
  Rule mine = Prefer("mine", "own");
  mine.MatchTool = "aider";
  auto withUser = router_->Rules();
  withUser.push_back(mine);
  ASSERT_FALSE(router_->SaveRules(withUser));
  ASSERT_TRUE(router_->SaveRules({mine}));
  auto refused = router_->SetActiveJoinedTeam("t4");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("规则太多"));
  EXPECT_THAT(Names(), ElementsAre("mine"));
}

TEST_F(TeamTest, SwitchToOrdinaryChannelChangesNothing) {
  AddChannel("ta", "队伍:A");
  AddChannel("own", "Mine");
  ASSERT_TRUE(router_->SetActiveJoinedTeam("ta"));
  auto before = router_->Rules();
  auto r = router_->SetActiveJoinedTeam("own");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "这支队伍不在本机渠道列表里。下一步:用加入链接重新导入后再切换");
  EXPECT_EQ(router_->Rules(), before);
}

TEST_F(TeamTest, ActiveFromMappingWithoutRule) {
  AddChannel("ta", "队伍:A");
  AddChannel("tb", "队伍:B");
  ASSERT_TRUE(store_->SaveToolMapping({{"claude", "ta"}, {"codex", "tb"}, {"gemini", "ta"}}));
  EXPECT_EQ(Active(), "ta");
  auto teams = router_->ListJoinedTeams();
  ASSERT_TRUE(teams);
  ASSERT_EQ(teams->size(), 2u);
  EXPECT_EQ((*teams)[0], (JoinedTeam{"ta", "A", "队伍:A", true}));
}

TEST_F(TeamTest, LeavingTeams) {
  AddChannel("ta", "队伍:A");
  AddChannel("tb", "队伍:B");
  AddChannel("own", "Mine");
  Rule aUser = Prefer("to-a", "ta");
  aUser.MatchTool = "aider";
  ASSERT_TRUE(router_->SaveRules({aUser}));
  ASSERT_TRUE(router_->SetActiveJoinedTeam("ta"));
  ASSERT_TRUE(store_->SaveToolMapping({{"claude", "ta"}, {"codex", "ta"}, {"aider", "own"}}));

  ASSERT_TRUE(router_->LeaveJoinedTeam("ta"));
  EXPECT_EQ(Active(), "tb");
  EXPECT_THAT(Names(), ElementsAre("team-switch:active"));
  EXPECT_EQ(Mapping(), (ToolRelayMapping{{"aider", "own"}, {"claude", "tb"}, {"codex", "tb"}}));

  ASSERT_TRUE(router_->LeaveJoinedTeam("tb"));
  EXPECT_THAT(Names(), IsEmpty());
  EXPECT_EQ(Mapping(), (ToolRelayMapping{{"aider", "own"}}));
}

TEST_F(TeamTest, LeaveRefusals) {
  AddChannel("own", "Mine");
  EXPECT_EQ(router_->LeaveJoinedTeam(" ").error().message(), "请选择要离开的队伍。下一步:在「我加入的队伍」里点离开");
  EXPECT_EQ(router_->LeaveJoinedTeam("nope").error().message(), "找不到这支队伍渠道。下一步:刷新列表后重试");
  EXPECT_EQ(router_->LeaveJoinedTeam("own").error().message(),
            "只能离开「队伍:」渠道。下一步:普通渠道请到渠道页删除");
  EXPECT_EQ(store_->ListEndpoints()->size(), 2u);
}

TEST_F(TeamTest, ClearingKeepsMapping) {
  AddChannel("ta", "队伍:A");
  AddChannel("tb", "队伍:B");
  ASSERT_TRUE(router_->SetActiveJoinedTeam("tb"));
  ASSERT_TRUE(router_->SetActiveJoinedTeam(""));
  EXPECT_THAT(Names(), IsEmpty());
  ASSERT_TRUE(store_->SaveToolMapping({{"claude", "tb"}}));
  ASSERT_TRUE(router_->SetActiveJoinedTeam(""));
  EXPECT_EQ(Mapping(), (ToolRelayMapping{{"claude", "tb"}}));
}

// A rule list that the leave would have to save but cannot (a user rule
// naming a channel that is gone) stops the leave before the channel goes.
TEST_F(TeamTest, LeaveRefusedBeforeDeleting) {
  AddChannel("ta", "队伍:A");
  AddChannel("tb", "队伍:B");
  ASSERT_TRUE(router_->SetActiveJoinedTeam("ta"));
  ASSERT_TRUE(router_->LoadRulesYAML("rules:\n  - name: old\n    match_tool: aider\n    prefer_endpoint_id: gone\n"));
  auto r = router_->LeaveJoinedTeam("ta");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("\"gone\""));
  EXPECT_EQ(store_->ListEndpoints()->size(), 3u);
}

// A user rule that only the lenient check accepts (no target) never blocks
// the system's own switch rules.
TEST_F(TeamTest, LenientUserRuleDoesNotBlockSwitch) {
  AddChannel("ta", "队伍:A");
  AddChannel("tb", "队伍:B");
  ASSERT_TRUE(router_->LoadRulesYAML("rules:\n  - name: note\n    match_tool: aider\n"));
  ASSERT_TRUE(router_->SetActiveJoinedTeam("tb"));
  EXPECT_EQ(router_->Rules().size(), 9u);
  EXPECT_EQ(router_->Rules().back().Name, "note");
  ASSERT_TRUE(router_->LeaveJoinedTeam("tb"));
  EXPECT_EQ(Active(), "ta");
  EXPECT_EQ(router_->Rules().back().Name, "note");
}

}  // namespace
}  // namespace deck::relay
