#include "app/flow/register.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/services.h"
#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/testutil.h"
#include "datadir/datadir.h"

namespace deck::app {
namespace {

namespace fs = std::filesystem;

TEST(FlowPrefs, ReadsOnlyAWellTypedAmbient) {
  testutil::TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> text;
    bool want;
  };
  const Case cases[] = {
      {"missing", std::nullopt, true},   {"off", R"({"ambient":false})", false},
      {"on", R"({"ambient":true})", true}, {"damaged", "{ambient", true},
      {"wrong type", R"({"ambient":"no"})", true}, {"not an object", "false", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(JoinPath(dir.path(), kFlowPrefsFile));
    if (c.text) {
      ASSERT_TRUE(atomicfile::WriteFile(JoinPath(dir.path(), kFlowPrefsFile), *c.text, 0644));
    }
    EXPECT_EQ(loadFlowPrefs(dir.path()), c.want);
  }
  ASSERT_TRUE(saveFlowPrefs(dir.path(), false));
  EXPECT_EQ(*ReadFile(JoinPath(dir.path(), kFlowPrefsFile)), R"({"ambient":false})");
  EXPECT_EQ(fs::status(JoinPath(dir.path(), kFlowPrefsFile)).permissions() & fs::perms::all,
            fs::perms(0644));
  EXPECT_FALSE(loadFlowPrefs(dir.path()));
}

TEST(FlowGatewayHook, SignalBecomesAGatewayEvent) {
  Time clock = Time::FromUnix(1'800'000'000);
  std::shared_ptr<flow::Aggregator> agg = flow::New(flow::Options{.Now = [&] { return clock; }});
  gateway::RequestHook hook = flowGatewayHook(agg);
  auto signal = [&](std::string phase, std::string tool, std::string model, std::string id) {
    gateway::RequestSignal s;
    s.Phase = std::move(phase);
    s.At = clock;
    s.AppID = "a1";
    s.Tool = std::move(tool);
    s.Model = std::move(model);
    s.ResponseID = std::move(id);
    return s;
  };
  hook(signal("start", "", "claude-x", ""));
  gateway::RequestSignal finished = signal("end", "codex", "gpt-4o", "");
  finished.TokensIn = 10;
  finished.TokensOut = 5;
  finished.CacheRead = 2;
  finished.ServedBy = "ch";
  hook(finished);
  auto [frame, hot] = agg->Tick();
  ASSERT_EQ(frame.Events.size(), 2u);
  EXPECT_EQ(frame.Events[0].Phase, "start");
  EXPECT_EQ(frame.Events[0].source.Label, "a1") << "the app id labels a request without a tool";
  const flow::Event& end = frame.Events[1];
  EXPECT_EQ(end.Origin, "gateway");
  EXPECT_EQ(end.source.Kind, "gateway-app");
  EXPECT_EQ(end.source.ID, "gw:a1");
  EXPECT_EQ(end.source.Label, "codex");
  EXPECT_EQ(end.source.Tool, "codex");
  EXPECT_EQ(end.Model, "gpt-4o");
  EXPECT_EQ(end.TokensIn, 10);
  EXPECT_EQ(end.TokensOut, 5);
  EXPECT_EQ(end.CacheRead, 2);
  EXPECT_EQ(end.CacheWrite, 0);
  EXPECT_EQ(end.ServedBy, "ch");
  // A response id holds the event for the transcript's turn.
  hook(signal("end", "", "gpt-4o", "r1"));
  EXPECT_TRUE(agg->Tick().first.Events.empty());
}

TEST(TraySpend, Threshold) {
  EXPECT_EQ(traySpendText(0.0009), "");
  EXPECT_EQ(traySpendText(0.001), "≈$0.001/min 估算");
  EXPECT_EQ(traySpendText(0.125), "≈$0.125/min 估算");
}

TEST(FlowMethods, WithoutAMeter) {
  setCurrentFlow({});
  EXPECT_TRUE(GetFlowAmbient());
  flow::Frame f = GetFlowSnapshot();
  EXPECT_TRUE(f.Models.empty());
  EXPECT_EQ(f.TotalCostPerMin, 0);
  EXPECT_EQ(traySpendSummary(), "");
  auto r = SetFlowAmbient(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "flow stream not initialized");
  contextdiet::Report rep = ContextDietReport();
  EXPECT_TRUE(rep.Tools.empty());
  EXPECT_FALSE(rep.GeneratedAt.IsZero());
}

TEST(FlowMethods, AmbientSurvivesARestartAndAFailedSaveChangesNothing) {
  const std::string dir = datadir::AppDataBaseDir();
  {
    BuiltServices built = NewServices(dir, "0.1.0");
    ASSERT_TRUE(built.services->gatewaySrv);
    ASSERT_TRUE(currentFlow().flowAgg);
    ASSERT_TRUE(currentFlow().contextDiet) << "the gateway is built, so is its body observer";
    ASSERT_TRUE(built.services->gatewaySrv->requestHook());
    ASSERT_TRUE(built.services->gatewaySrv->contextObserver());
    ASSERT_TRUE(SetFlowAmbient(false));
    EXPECT_FALSE(GetFlowAmbient());
    EXPECT_FALSE(GetFlowSnapshot().AmbientEnabled);
  }
  BuiltServices again = NewServices(dir, "0.1.0");
  EXPECT_FALSE(GetFlowAmbient());

  // The data folder cannot take the file: the error is wrapped and the flag stays.
  const std::string file = JoinPath(dir, kFlowPrefsFile);
  fs::remove(file);
  fs::create_directories(JoinPath(file, "blocker"));
  auto r = SetFlowAmbient(true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("save flow preference: atomicfile: rename")) << r.error().message();
  EXPECT_FALSE(GetFlowAmbient());
  fs::remove_all(file);
  EXPECT_TRUE(loadFlowPrefs(dir)) << "no file: ambient on";
  setCurrentFlow({});
}

}  // namespace
}  // namespace deck::app
