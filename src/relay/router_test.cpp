#include "relay/router.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "relay/routertest.h"

namespace deck::relay {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

class RouterTest : public RouterFixture {};

TEST_F(RouterTest, WithoutStoreEveryPickFails) {
  auto built = NewRouter(data_, nullptr, nullptr);
  auto r = built.router->Pick("claude", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "router not initialised");
  EXPECT_FALSE(built.router->IsActive());
  EXPECT_EQ(built.router->SaveRules({}).error().message(), kRouterNotReady);
}

TEST_F(RouterTest, PauseRuleHoldingOutEverythingKeepsTheChannels) {
  AddChannel("q1", "Qwen local", "qwen");
  Rule p = Pause("hold-qwen", "q1");
  p.MatchModelPrefix = "qwen";
  ASSERT_TRUE(router_->SaveRules({p}));
  auto r = router_->Pick("claude", H("qwen-7b"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Endpoint.ID, "q1");
  EXPECT_THAT(r->Paused, IsEmpty());
  EXPECT_THAT(r->PausedKept, ElementsAre("q1"));
  EXPECT_THAT(r->PausedBy, ElementsAre("hold-qwen"));
}

TEST_F(RouterTest, FirstOfTwoPauseRulesOnOneChannelNamesIt) {
  AddChannel("a", "A");
  AddChannel("b", "B");
  ASSERT_TRUE(router_->SaveRules({Pause("z-first", "a"), Pause("a-second", "a")}));
  auto r = router_->Pick("claude", {});
  ASSERT_TRUE(r);
  EXPECT_THAT(r->Paused, ElementsAre("a"));
  EXPECT_THAT(r->PausedBy, ElementsAre("z-first"));
  EXPECT_THAT(IDs(r->Ordered), ElementsAre("kavra-api", "b"));
}

TEST_F(RouterTest, EveryCandidateRestingStillOrdersByRecovery) {
  AddChannel("a", "A");
  AddChannel("b", "B");
  Rest("kavra-api", 300);
  Rest("a", 200);
  Rest("b", 100);
  auto r = router_->Pick("claude", H("gpt-4o"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(r->Healthy, IsEmpty());
  EXPECT_THAT(IDs(r->Ordered), ElementsAre("b", "a", "kavra-api"));
  EXPECT_THAT(r->Rested, ElementsAre("b", "a", "kavra-api"));
  EXPECT_EQ(r->Endpoint.ID, "b");
}

TEST_F(RouterTest, ScopedPickWithEveryDedicatedChannelRestingTriesTheFirstToRecover) {
  AddChannel("q1", "Q1", "qwen");
  AddChannel("q2", "Q2", "qwen");
  AddChannel("a", "A");
  Rest("q1", 200);
  Rest("q2", 100);
  auto r = router_->Pick("claude", H("qwen-7b"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(r->Healthy, IsEmpty());
  EXPECT_THAT(IDs(r->Ordered), ElementsAre("q2"));
  EXPECT_EQ(r->HalfOpen, "q2");
  EXPECT_EQ(ToJSON(*r)["halfOpen"], "q2");
  // One of them back: the resting one is skipped again.
  breaker_->Reset("q1");
  r = router_->Pick("claude", H("qwen-7b"));
  ASSERT_TRUE(r);
  EXPECT_THAT(IDs(r->Ordered), ElementsAre("q1"));
  EXPECT_EQ(r->HalfOpen, "");
  // Other models never see the dedicated channels; prefix matching counts case.
  auto other = router_->Pick("claude", H("Qwen-7b"));
  ASSERT_TRUE(other);
  EXPECT_THAT(IDs(other->Ordered), ElementsAre("kavra-api", "a"));
}

TEST_F(RouterTest, HostedChannelTakesPartOnlyWhenSignedInAndOn) {
  AddChannel("a", "A");
  struct Case {
    bool signedIn;
    bool on;
    std::vector<std::string> want;
  } cases[] = {
      {true, true, {"kavra-api", "a"}},
      {false, true, {"a"}},
      {true, false, {"a"}},
      {false, false, {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "signed in " << c.signedIn << ", on " << c.on);
    hostedSignedIn_ = c.signedIn;
    RoutingSettings s = router_->Settings();
    s.HostedChannel = c.on;
    ASSERT_TRUE(router_->SetSettings(s));
    auto r = router_->Pick("claude", H("gpt-4o"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(IDs(r->Ordered), c.want);
  }
  // Without the user's channels nothing is left to route to.
  ASSERT_TRUE(store_->DeleteEndpoint("a"));
  auto r = router_->Pick("claude", H("gpt-4o"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "router: no healthy endpoints available");
  // The switch is kept with the routing settings, and written only when off.
  Reopen();
  EXPECT_FALSE(router_->Settings().HostedChannel);
  EXPECT_EQ(ToJSON(router_->Settings(), false)["hostedChannel"], false);
  EXPECT_FALSE(ToJSON(DefaultRoutingSettings(), false).contains("hostedChannel"));
}


TEST_F(RouterTest, RulePreferringDeletedLocalEngineFails) {
  AddChannel("localstack-ollama", "Local");
  AddChannel("a", "A");
  ASSERT_TRUE(router_->SaveRules({Prefer("local", "localstack-ollama")}));
  ASSERT_TRUE(store_->DeleteEndpoint("localstack-ollama"));
  auto r = router_->Pick("claude", H("llama3"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrPrivateEndpointUnavailable()));
  EXPECT_THAT(r.error().message(), HasSubstr("model \"llama3\""));
}

TEST_F(RouterTest, RestingPreferredChannelFollowsAmongResting) {
  AddChannel("a", "A");
  AddChannel("b", "B");
  ASSERT_TRUE(store_->SaveToolMapping({{"claude", "b"}}));
  ASSERT_TRUE(router_->SaveRules({Prefer("to-a", "a")}));
  Rest("a", 100);
  auto r = router_->Pick("claude", {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->MatchedBy, "to-a");
  EXPECT_EQ(r->RuleN, 1);
  // A deciding rule leaves the tool mapping out; the strategy decides the head.
  EXPECT_THAT(IDs(r->Ordered), ElementsAre("kavra-api", "b", "a"));
  EXPECT_THAT(r->Rested, ElementsAre("a"));
}

TEST_F(RouterTest, ToolMappingCountsUnderLatencyOnly) {
  AddChannel("a", "A");
  AddChannel("b", "B");
  ASSERT_TRUE(store_->SaveToolMapping({{"claude", "b"}}));
  for (std::string strategy : {"latency", "order", "rotate", "weight", "usage"}) {
    SCOPED_TRACE(strategy);
    RoutingSettings s = DefaultRoutingSettings();
    s.Strategy = strategy;
    ASSERT_TRUE(router_->SetSettings(s));
    auto mapped = router_->Preview("claude", {});
    auto plain = router_->Preview("codex", {});
    ASSERT_TRUE(mapped && plain);
    EXPECT_EQ(mapped->Strategy, strategy);
    if (strategy == "latency") {
      EXPECT_EQ(mapped->Endpoint.ID, "b");
    } else {
      EXPECT_EQ(IDs(mapped->Ordered), IDs(plain->Ordered));
    }
  }
}

TEST_F(RouterTest, RoundHoldsTheDecidingRule) {
  AddChannel("a", "A");
  AddChannel("b", "B");
  Rule small = Prefer("small", "a");
  small.MaxTokens = 1000;
  Rule big = Prefer("big", "b");
  big.MinTokens = 1000;
  ASSERT_TRUE(router_->SaveRules({small, big}));
  PickHint h = H("m", 10, "sess-1");
  auto first = router_->Pick("claude", h);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->MatchedBy, "small");
  EXPECT_FALSE(first->RuleHeld);

  now_ += 10s;
  h.EstimatedInputTokens = 5000;
  auto held = router_->Pick("claude", h);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->MatchedBy, "small");
  EXPECT_TRUE(held->RuleHeld);
  EXPECT_EQ(held->Endpoint.ID, "a");

  h.NewTurn = true;
  auto fresh = router_->Pick("claude", h);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->MatchedBy, "big");
  EXPECT_FALSE(fresh->RuleHeld);

  // Another session, and the same one after the round expired, decide afresh.
  h.NewTurn = false;
  h.EstimatedInputTokens = 10;
  now_ += 21s;
  auto later = router_->Pick("claude", h);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->MatchedBy, "small");
  EXPECT_FALSE(later->RuleHeld);
}

TEST_F(RouterTest, HeldRoundWithoutRuleKeepsNoRule) {
  AddChannel("a", "A");
  Rule big = Prefer("big", "a");
  big.MinTokens = 1000;
  ASSERT_TRUE(router_->SaveRules({big}));
  PickHint h = H("m", 10, "s");
  ASSERT_TRUE(router_->Pick("claude", h));
  h.EstimatedInputTokens = 5000;
  auto r = router_->Pick("claude", h);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->RuleHeld);
  EXPECT_EQ(r->RuleN, 0);
  // Preview never writes the round table.
  PickHint other = H("m", 0, "s2");
  ASSERT_TRUE(router_->Preview("claude", other));
  EXPECT_EQ(router_->RoundEntries(), 1u);
}

TEST_F(RouterTest, PreviewShowsTheNextPickAndChangesNothing) {
  AddChannel("a", "A");
  AddChannel("b", "B");
  for (std::string strategy : {"rotate", "weight", "usage"}) {
    SCOPED_TRACE(strategy);
    RoutingSettings s = DefaultRoutingSettings();
    s.Strategy = strategy;
    s.Weights = {{"a", 300}, {"b", 100}, {"kavra-api", 100}};
    ASSERT_TRUE(router_->SetSettings(s));
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(router_->Pick("claude", {}));
      auto p1 = router_->Preview("claude", {});
      auto p2 = router_->Preview("claude", {});
      auto next = router_->Pick("claude", {});
      ASSERT_TRUE(p1 && p2 && next);
      EXPECT_EQ(IDs(p1->Ordered), IDs(p2->Ordered));
      EXPECT_EQ(IDs(p1->Ordered), IDs(next->Ordered));
    }
  }
}

TEST_F(RouterTest, SaveRulesWritesTheFileAndChecksChannels) {
  ASSERT_TRUE(router_->SaveRules({}));
  EXPECT_EQ(ReadFile(RulesPath()).value_or(""), "# 由路由规则编辑器生成；当前没有规则。\nrules: []\n");
  struct stat st{};
  ASSERT_EQ(::stat(RulesPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  AddChannel("a", "A");
  auto refused = router_->SaveRules({Prefer("ok", "a"), Pause("bad", "missing")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "第 2 条规则指向的渠道 \"missing\" 已不存在：请重新选择一个现有渠道");
  EXPECT_THAT(router_->Rules(), IsEmpty());

  const std::string yaml = "# mine\nrules:\n  - name: bad\n    match_tool: claude\n    pause_endpoint_id: missing\n";
  ASSERT_TRUE(router_->LoadRulesYAML(yaml));
  EXPECT_EQ(router_->RulesYAML(), yaml);
  ASSERT_EQ(router_->Rules().size(), 1u);

  // What was saved is what the next start reads.
  ASSERT_TRUE(router_->SaveRules({Prefer("ok", "a")}));
  Reopen();
  EXPECT_FALSE(loadError_);
  ASSERT_EQ(router_->Rules().size(), 1u);
  EXPECT_EQ(router_->Rules()[0].PreferEndpointID, "a");
  EXPECT_TRUE(router_->IsActive());
}

TEST_F(RouterTest, ForgetEndpointLeavesNothingNamingTheDeletedChannel) {
  AddChannel("a", "A");
  AddChannel("b", "B");
  ASSERT_TRUE(router_->SaveRules({Prefer("to-a", "a"), Pause("hold-b", "b"), Pause("hold-a", "a")}));
  ASSERT_TRUE(store_->SaveToolMapping({{"claude", "a"}, {"codex", "b"}, {"gemini", "a"}}));
  RoutingSettings s = DefaultRoutingSettings();
  s.Order = {"b", "a"};
  s.Weights = {{"a", 3}, {"b", 2}};
  ASSERT_TRUE(router_->SetSettings(s));

  ASSERT_TRUE(store_->DeleteEndpoint("a"));
  auto gone = router_->ForgetEndpoint("a");
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_THAT(gone->Tools, ElementsAre("claude", "gemini"));
  ASSERT_EQ(gone->Rules.size(), 2u);
  EXPECT_EQ(gone->Rules[0].Name, "to-a");
  EXPECT_EQ(gone->Rules[1].Name, "hold-a");
  EXPECT_TRUE(gone->Ordered);

  ASSERT_EQ(router_->Rules().size(), 1u);
  EXPECT_EQ(router_->Rules()[0].Name, "hold-b");
  EXPECT_EQ(*store_->GetToolMapping(), (ToolRelayMapping{{"codex", "b"}}));
  EXPECT_THAT(router_->Settings().Order, ElementsAre("b"));
  EXPECT_EQ(router_->Settings().Weights.count("a"), 0u);
  // The rules file on disk says the same after a restart.
  auto again = NewRouter(data_, store_.get(), breaker_);
  ASSERT_EQ(again.router->Rules().size(), 1u);
  EXPECT_EQ(again.router->Rules()[0].Name, "hold-b");

  // A channel nothing names: nothing to forget, nothing written.
  auto none = router_->ForgetEndpoint("zzz");
  ASSERT_TRUE(none);
  EXPECT_THAT(none->Tools, IsEmpty());
  EXPECT_THAT(none->Rules, IsEmpty());
  EXPECT_FALSE(none->Ordered);
}

TEST_F(RouterTest, LoadRulesYAMLIsStrict) {
  auto r = router_->LoadRulesYAML("rules:\n  - name: x\n    colour: red\n");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("relay router: parse rules: "));
  EXPECT_FALSE(Exists(RulesPath()));
}

TEST_F(RouterTest, DamagedRulesFileGivesRouterWithoutRules) {
  ASSERT_TRUE(atomicfile::WriteFile(RulesPath(), "rules: [ {name: x\n", 0600));
  Reopen();
  ASSERT_TRUE(loadError_);
  EXPECT_THAT(loadError_->message(), ::testing::StartsWith("relay router: load rules: "));
  EXPECT_THAT(router_->Rules(), IsEmpty());
  EXPECT_TRUE(router_->Pick("claude", {}));
}

TEST_F(RouterTest, StickySessionAfterSuccess) {
  AddChannel("a", "A");
  AddChannel("b", "B");
  AttemptEvent ev;
  ev.EndpointID = "b";
  ev.Status = 200;
  ev.LatencyMs = 120;
  ev.SessionKey = "conv-9";
  router_->ReportAttempt(ev, Failure{});
  auto r = router_->Pick("claude", H("", 0, "conv-9"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Endpoint.ID, "b");
  EXPECT_TRUE(r->Sticky);
  Rest("b", 100);
  auto resting = router_->Pick("claude", H("", 0, "conv-9"));
  ASSERT_TRUE(resting);
  EXPECT_FALSE(resting->Sticky);
  EXPECT_EQ(resting->StickyWhy, "resting");
  ASSERT_TRUE(store_->DeleteEndpoint("b"));
  auto gone = router_->Pick("claude", H("", 0, "conv-9"));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->StickyWhy, "gone");
}

TEST_F(RouterTest, PickResultJSONCarriesNoKeys) {
  AddChannel("a", "A", "", {"sk-secret-1", "sk-secret-2"});
  ASSERT_TRUE(router_->SaveRules({Prefer("to-a", "a")}));
  auto r = router_->Preview("claude", {});
  ASSERT_TRUE(r);
  const std::string text = ToJSON(*r).dump();
  EXPECT_EQ(text.find("sk-secret"), std::string::npos);
  EXPECT_NE(text.find("\"ruleN\":1"), std::string::npos);
  EXPECT_EQ(text.find("\"sticky\""), std::string::npos);
}

}  // namespace
}  // namespace deck::relay
