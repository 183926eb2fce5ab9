/*
 * Covers rule dry runs through the router of the shared fixture: limits and time parsing of
 * samples, the verdict for each kind of rule outcome, the wording of failed picks, and the promise
 * that a preview leaves no trace. Tests build small drafts with Prefer and Pause, run PreviewDraft
 * or PreviewDraftExamples, and compare the results by position, since result i belongs to sample
 * or rule i.
 */
#include "relay/preview.h"

#include <nlohmann/json.hpp>

#include "relay/routertest.h"

namespace deck::relay {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class PreviewTest : public RouterFixture {
 protected:
  // Token estimate and tool flag keep their defaults. A blank time is accepted, as the first
  // sample of the next test shows.
  static RuleSample S(std::string tool, std::string model = "", std::string at = "") {
    RuleSample s;
    s.Tool = std::move(tool);
    s.Model = std::move(model);
    s.At = std::move(at);
    return s;
  }
};

TEST_F(PreviewTest, SamplesAreCappedAndTimesChecked) {
  AddChannel("a", "Alpha");
  // Five more than the cap, with two entries altered so that one bad time sits among good samples.
  std::vector<RuleSample> samples(25, S("claude", "m"));
  // A space in place of the T is enough to be rejected, and only this sample fails.
  samples[1].At = "2026-10-13 23:30";
  samples[2].At = "2026-10-13T23:30";
  auto r = router_->PreviewDraft({Prefer("to-a", "a")}, samples);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 20u);
  EXPECT_EQ((*r)[1].Error, "预览时间 \"2026-10-13 23:30\" 无法识别：请用“年-月-日T时:分”的写法，例如 2026-10-13T23:30");
  EXPECT_EQ((*r)[0].Error, "");
  EXPECT_EQ((*r)[2].EndpointName, "Alpha");
  EXPECT_EQ((*r)[2].RuleN, 1);
  // The preferred channel leads and the gateway follows as the next choice, although this test
  // added only Alpha.
  EXPECT_THAT((*r)[2].Order, ElementsAre("Alpha", "Kavra 官方网关"));
  // The verdict is blank and the target 0 because plain samples are not made for a rule and never
  // reach judge.
  EXPECT_EQ((*r)[2].String(), "target=0 ruleN=1 ep=a verdict= err=\"\"");
}

TEST_F(PreviewTest, DraftWithoutTargetFailsWhole) {
  // Names a tool to match but no channel to prefer or pause, so validation refuses the draft in
  // both entry points.
  Rule r;
  r.Name = "nothing";
  r.MatchTool = "claude";
  EXPECT_FALSE(router_->PreviewDraft({r}, {S("claude")}));
  EXPECT_FALSE(router_->PreviewDraftExamples({r}));
}

TEST_F(PreviewTest, VerdictsOfExamples) {
  AddChannel("a", "Alpha");
  AddChannel("b", "Beta");
  AddChannel("q", "Qwen", "qwen");
  AddChannel("r", "Resting");
  // A resting channel still lets its rule match, but another channel takes the request, which
  // gives hit_demoted.
  Rest("r", 100);
  // Rules that should not affect each other use different tools. Two pairs share one on purpose:
  // first and twin on codex, so the earlier rule wins, and pause-b and paused-hit on aider, so the
  // pause holds out the preferred channel.
  Rule first = Prefer("first", "a");
  first.MatchTool = "codex";
  Rule twin = Prefer("twin", "b");
  twin.MatchTool = "codex";
  Rule resting = Prefer("resting", "r");
  resting.MatchTool = "gemini";
  Rule onlyQwen = Pause("only-qwen", "q");
  onlyQwen.MatchTool = "";
  // Matches by model prefix with the tool left blank. The pause applies to the example, yet the
  // channel is kept, hence pause_kept; the later idle rule targets the same channel and finds it
  // in neither paused list.
  onlyQwen.MatchModelPrefix = "qwen";
  Rule pauseB = Pause("pause-b", "b");
  pauseB.MatchTool = "aider";
  Rule pausedHit = Prefer("paused-hit", "b");
  pausedHit.MatchTool = "aider";
  Rule idle = Pause("idle", "q");
  idle.MatchTool = "opencode";
  auto r = router_->PreviewDraftExamples({first, twin, resting, onlyQwen, pauseB, pausedHit, idle});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 7u);
  std::vector<std::string> verdicts;
  for (const auto& x : *r) verdicts.push_back(x.Verdict);
  EXPECT_THAT(verdicts, ElementsAre("hit", "shadowed", "hit_demoted", "pause_kept", "pause_active",
                                    "hit_paused", "pause_idle"));
  EXPECT_EQ((*r)[1].ShadowedBy, "first");
  EXPECT_EQ((*r)[1].ShadowedByN, 1);
  // Target and ShadowedByN both count from 1, so the second rule is 2 and the rule that beat it is
  // 1.
  EXPECT_EQ((*r)[1].Target, 2);
  EXPECT_THAT((*r)[2].Rested, ElementsAre("Resting"));
  EXPECT_THAT((*r)[3].PausedKept, ElementsAre("Qwen"));
  EXPECT_THAT((*r)[5].Paused, ElementsAre("Beta"));
  EXPECT_THAT((*r)[5].PausedBy, ElementsAre("pause-b"));
  const auto j = ToJSON((*r)[1]);
  EXPECT_EQ(j["verdict"], "shadowed");
  EXPECT_EQ(j["target"], 2);
  EXPECT_FALSE(j.contains("error"));
}

TEST_F(PreviewTest, PreferredChannelHeldOutIsHitPaused) {
  AddChannel("a", "Alpha");
  Rule pa = Pause("pause-a", "a");
  Rule pref = Prefer("to-a", "a");
  pref.MatchTool = "claude";
  // The pause stands after the rule that prefers the channel and still takes effect, so list
  // position does not shield a preferred channel.
  auto r = router_->PreviewDraftExamples({pref, pa});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].Verdict, "hit_paused");
  EXPECT_EQ((*r)[1].Verdict, "pause_active");
  // No rule matches a plain sample of another tool.
  auto plain = router_->PreviewDraft({pref}, {S("codex")});
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)[0].RuleN, 0);
}

TEST_F(PreviewTest, OrderListsAtMostEight) {
  // Eleven added channels exceed the cap of 8, so the list has to be cut.
  for (int i = 0; i < 11; ++i) AddChannel("c" + std::to_string(i), "");
  // An empty draft is valid and simply matches nothing.
  auto r = router_->PreviewDraft({}, {S("claude")});
  ASSERT_TRUE(r);
  ASSERT_EQ((*r)[0].Order.size(), 8u);
  EXPECT_EQ((*r)[0].Order[1], "c0");  // a channel without a name shows its id
}

TEST_F(PreviewTest, PrivateEngineWording) {
  // A rule keeping the model on a local engine that is gone (a resting
  // dedicated channel is still tried, so it no longer gives this answer).
  auto r = router_->PreviewDraft({Prefer("local", "localstack-gone")}, {S("claude", "qwen-2")});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].Error, "这类请求只能由本地私有渠道处理，但它现在不可用：请先启动本地模型，或到渠道页检查该渠道。");
  // Built as a plain error with this text, which exercises the branch that looks for a phrase in
  // the message.
  EXPECT_EQ(previewErr(Error("router: no healthy endpoints available")),
            "没有可用的渠道：请先到渠道页添加渠道并做一次健康检查。");
}

TEST_F(PreviewTest, PreviewsRecordNothing) {
  AddChannel("a", "Alpha");
  RoutingSettings s = DefaultRoutingSettings();
  // Rotation makes stray state visible: if the previews counted as picks, the order seen before
  // and after could differ.
  s.Strategy = "rotate";
  ASSERT_TRUE(router_->SetSettings(s));
  auto before = router_->Preview("claude", H("m"));
  // Five samples in one call, each running a pick of its own, between the two orders being
  // compared.
  ASSERT_TRUE(router_->PreviewDraft({Prefer("to-a", "a")}, std::vector<RuleSample>(5, S("claude", "m"))));
  auto after = router_->Preview("claude", H("m"));
  ASSERT_TRUE(before && after);
  EXPECT_EQ(IDs(before->Ordered), IDs(after->Ordered));
  EXPECT_EQ(router_->RoundEntries(), 0u);
}

}  // namespace
}  // namespace deck::relay
