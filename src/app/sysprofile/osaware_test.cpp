#include "app/sysprofile/osaware.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/time.h"
#include "base/testutil.h"

namespace deck::app {
namespace {

using namespace std::chrono_literals;

// A keeper whose platform request is recorded instead of made.
struct FakeKeeper {
  ~FakeKeeper() { keeper->Close(); }
  std::atomic<int> sets{0};
  std::shared_ptr<keepawake::Keeper> keeper = keepawake::Keeper::New({keepawake::WithSet(
      [this](bool) {
        ++sets;
        return Result<void>();
      },
      true)});
  std::vector<std::string> reasons() { return keeper->Status().Reasons; }
};

using Reasons = std::vector<std::string>;

template <class F>
bool waitFor(F done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

struct Counters {
  std::atomic<int> live{0};
  std::atomic<int> running{0};
  std::function<int()> liveFn() {
    return [this] { return live.load(); };
  }
  std::function<OSAwareRoutines()> routineFn() {
    return [this] { return OSAwareRoutines{0, 0, running.load()}; };
  }
};

TEST(OSAwareSettings, LoadTable) {
  testutil::TempDir dir("osaware");
  struct Case {
    std::string name;
    std::optional<std::string> file;
    bool want;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, true},
      {"off", R"({"keepAwake": false})", false},
      {"on", R"({"keepAwake": true})", true},
      {"empty object", "{}", true},
      {"not json", "keepAwake=false", true},
      {"wrong type", R"({"keepAwake": "false"})", true},
  };
  for (const auto& c : cases) {
    const std::string path = dir.path() + "/" + std::to_string(&c - cases.data()) + ".json";
    if (c.file) std::ofstream(path) << *c.file;
    EXPECT_EQ(loadOSAwareSettings(path), c.want) << c.name;
  }
}

TEST(OSAwareCtl, HoldsAssistWhileATaskIsLive) {
  testutil::TempDir dir("osaware");
  FakeKeeper k;
  Counters n;
  n.live = 1;
  auto ctl = newOSAwareCtl(k.keeper, dir.path() + "/osaware.json", n.liveFn(), n.routineFn());
  ctl->tick = 20ms;
  ctl->start(Context());
  // The keeper changes first and the controller's own view after it, on its own thread.
  EXPECT_TRUE(waitFor([&] { return k.reasons() == Reasons{"assist"} && ctl->info().active; }))
      << "active " << ctl->info().active;
  n.live = 0;
  EXPECT_TRUE(waitFor([&] { return k.reasons().empty() && !ctl->info().active; })) << "active " << ctl->info().active;
  EXPECT_TRUE(k.reasons().empty());
  ctl->shutdown();
}

TEST(OSAwareCtl, OffDropsEveryHoldAndOnReacquiresOnlyItsOwn) {
  testutil::TempDir dir("osaware");
  FakeKeeper k;
  Counters n;
  n.live = 1;
  const std::string path = dir.path() + "/osaware.json";
  auto ctl = newOSAwareCtl(k.keeper, path, n.liveFn(), n.routineFn());
  ctl->evaluate();
  ctl->keeper().Acquire("team-sharing");
  EXPECT_EQ(k.reasons(), (Reasons{"assist", "team-sharing"}));

  ASSERT_TRUE(ctl->setEnabled(false));
  EXPECT_EQ(k.reasons(), Reasons{});
  EXPECT_FALSE(ctl->info().enabled);
  EXPECT_EQ(*ReadFile(path), "{\n  \"keepAwake\": false\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ctl->evaluate();  // off: an evaluation holds nothing
  EXPECT_EQ(k.reasons(), Reasons{});

  ASSERT_TRUE(ctl->setEnabled(true));  // at once, not at the next tick
  EXPECT_EQ(k.reasons(), Reasons{"assist"});
  EXPECT_TRUE(loadOSAwareSettings(path));
}

TEST(OSAwareCtl, EvaluationsLeaveOtherFeaturesHoldsAlone) {
  testutil::TempDir dir("osaware");
  FakeKeeper k;
  Counters n;
  auto ctl = newOSAwareCtl(k.keeper, dir.path() + "/osaware.json", n.liveFn(), n.routineFn());
  ctl->keeper().Acquire("team-sharing");
  n.running = 1;  // a routine running, whether turned on or not
  ctl->evaluate();
  EXPECT_EQ(k.reasons(), (Reasons{"routine", "team-sharing"}));
  n.running = 0;
  ctl->evaluate();
  EXPECT_EQ(k.reasons(), Reasons{"team-sharing"});
}

TEST(OSAwareCtl, AFailedSaveChangesNothing) {
  testutil::TempDir dir("osaware");
  FakeKeeper k;
  Counters n;
  n.live = 1;
  const std::string path = dir.path() + "/osaware.json";
  std::filesystem::create_directories(path);  // the file's place is taken: it cannot be written
  auto ctl = newOSAwareCtl(k.keeper, path, n.liveFn(), n.routineFn());
  ctl->evaluate();
  auto r = ctl->setEnabled(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("保存防睡眠设置失败:", 0), 0u) << r.error().message();
  EXPECT_TRUE(ctl->info().enabled);
  EXPECT_EQ(k.reasons(), Reasons{"assist"});

  // A folder that cannot be made fails the same way.
  std::ofstream(dir.path() + "/plain") << "x";
  FakeKeeper k2;
  auto ctl2 = newOSAwareCtl(k2.keeper, dir.path() + "/plain/sub/osaware.json", n.liveFn(), n.routineFn());
  auto r2 = ctl2->setEnabled(false);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message().rfind("保存防睡眠设置失败:", 0), 0u) << r2.error().message();
  EXPECT_TRUE(ctl2->info().enabled);
}

TEST(OSAwareCtl, ReleaseIsFinalAndRepeatable) {
  testutil::TempDir dir("osaware");
  FakeKeeper k;
  Counters n;
  n.live = 1;
  auto ctl = newOSAwareCtl(k.keeper, dir.path() + "/osaware.json", n.liveFn(), n.routineFn());
  ctl->tick = 20ms;
  ctl->start(Context());
  ASSERT_TRUE(waitFor([&] { return k.reasons() == Reasons{"assist"}; }));
  ctl->keeper().Acquire("team-sharing");
  ctl->shutdown();
  EXPECT_EQ(k.reasons(), Reasons{});
  ctl->shutdown();
  ctl->release();
  ctl->evaluate();
  ctl->start(Context());
  EXPECT_EQ(k.reasons(), Reasons{});
  // Turning on after the end stores the choice but holds nothing.
  ASSERT_TRUE(ctl->setEnabled(true));
  EXPECT_EQ(k.reasons(), Reasons{});
}

TEST(OSAwareCtl, TheEndOfTheStartContextReleases) {
  testutil::TempDir dir("osaware");
  FakeKeeper k;
  Counters n;
  n.live = 1;
  auto ctl = newOSAwareCtl(k.keeper, dir.path() + "/osaware.json", n.liveFn(), n.routineFn());
  std::stop_source stop;
  ctl->start(Context(stop.get_token()));  // tick of 15 s: the stop must end the wait
  ASSERT_TRUE(waitFor([&] { return k.reasons() == Reasons{"assist"}; }));
  stop.request_stop();
  ASSERT_TRUE(waitFor([&] { return k.reasons().empty(); }));
  ctl->shutdown();
}

TEST(OSAwareCtl, PrewarmRunsOncePerController) {
  testutil::TempDir dir("osaware");
  FakeKeeper k;
  Counters n;
  auto ctl = newOSAwareCtl(k.keeper, dir.path() + "/osaware.json", n.liveFn(), n.routineFn());
  ctl->prewarmDelay = 10ms;
  auto runs = std::make_shared<std::atomic<int>>(0);
  ctl->schedulePrewarm(Context(), [runs] { ++*runs; });
  ctl->schedulePrewarm(Context(), [runs] { ++*runs; });
  ASSERT_TRUE(waitFor([&] { return runs->load() == 1; }));

  // A pre-warm whose context ended first never runs.
  FakeKeeper k2;
  auto other = newOSAwareCtl(k2.keeper, dir.path() + "/o.json", n.liveFn(), n.routineFn());
  other->prewarmDelay = 1h;
  std::stop_source stop;
  auto late = std::make_shared<std::atomic<int>>(0);
  other->schedulePrewarm(Context(stop.get_token()), [late] { ++*late; });
  stop.request_stop();
  other->shutdown();
  EXPECT_EQ(late->load(), 0);
  EXPECT_EQ(runs->load(), 1);
}

TEST(OSAwareRoutineLoad, CountsTable) {
  auto rt = [](bool enabled, bool running, std::string schedule, std::string action) {
    routine::Routine r;
    r.Enabled = enabled;
    r.Running = running;
    r.Sched.Kind = std::move(schedule);
    r.Act.Kind = std::move(action);
    return r;
  };
  struct Case {
    std::string name;
    std::vector<routine::Routine> list;
    int enabled, heavy, running;
  };
  const std::vector<Case> cases = {
      {"none", {}, 0, 0, 0},
      {"scheduled assist is heavy", {rt(true, false, "daily", "assist")}, 1, 1, 0},
      {"scheduled distill is heavy", {rt(true, false, "event", "distill")}, 1, 1, 0},
      {"manual assist is not heavy", {rt(true, false, "manual", "assist")}, 1, 0, 0},
      {"digest is not heavy", {rt(true, false, "daily", "digest")}, 1, 0, 0},
      {"turned off but running", {rt(false, true, "daily", "assist")}, 0, 0, 1},
      {"mixed",
       {rt(true, true, "interval", "assist"), rt(false, false, "daily", "assist"), rt(true, false, "manual", "distill")},
       2, 1, 1},
  };
  for (const auto& c : cases) {
    auto got = routineLoadOf(c.list);
    EXPECT_EQ(std::make_tuple(got.enabled, got.heavy, got.running), std::make_tuple(c.enabled, c.heavy, c.running))
        << c.name;
  }
}

TEST(OSAwareJSON, RecordShapes) {
  KeepAwakeInfo info;
  info.enabled = true;
  EXPECT_EQ(nlohmann::ordered_json(info).dump(),
            R"({"enabled":true,"supported":false,"active":false,"reasons":[]})");
  info.error = "no bus";
  EXPECT_EQ(nlohmann::ordered_json(info)["error"], "no bus");
  PortOwnerInfo free;
  free.port = 7891;
  EXPECT_EQ(nlohmann::ordered_json(free).dump(), R"({"port":7891,"busy":false})");
  OSAwareState s;
  auto keys = nlohmann::ordered_json(s);
  std::vector<std::string> names;
  for (auto it = keys.begin(); it != keys.end(); ++it) names.push_back(it.key());
  EXPECT_EQ(names, (std::vector<std::string>{"ready", "collectedAt", "power", "networkCost", "gatewayPort",
                                               "portsScanned", "ports", "keepAwake", "routines", "liveAssist"}));
  EXPECT_TRUE(keys["ports"].is_array());
}

// The process's controller and the snapshot over replaced readings. One test,
// as the controller is made once per process.
TEST(OSAwareProcess, SnapshotPortOwnerAndStop) {
  testutil::TempDir dir("osaware");
  FakeKeeper k;
  auto& h = osAwareHooks();
  const OSAwareHooks saved = h;
  h.newKeeper = [&] { return k.keeper; };
  h.osAwareSettingsFile = [&] { return dir.path() + "/osaware.json"; };
  h.readPower = [] { return Result<sysprofile::Power>(Fail(Error("battery: broken"))); };
  h.readNetworkCost = [] {
    sysprofile::NetworkCost c;
    c.Type = "fixed";
    return Result<sysprofile::NetworkCost>(c);
  };
  std::shared_ptr<const sysprofile::Profile> cached;
  auto prewarms = std::make_shared<std::atomic<int>>(0);
  h.cachedProfile = [&](App*) { return CachedProfile{cached, [prewarms] { ++*prewarms; }}; };
  h.portListener = [](const Context&, int port) -> Result<sysprofile::ListenerLookup> {
    if (port == 81) return Fail(Error("proc: no readable /proc/net/tcp"));
    sysprofile::ListenerLookup r;
    r.use.Port = port;
    if (port == 7890) {
      r.found = true;
      r.use = {7890, 77, "python3", "proxy", false};
    }
    return r;
  };
  osAware().prewarmDelay = 10ms;
  EXPECT_EQ(&osAware(), &osAware());

  // No profile yet: neutral records, the live cost, the failed power read's text, one pre-warm.
  auto s = nlohmann::ordered_json(OSAwareSnapshot());
  EXPECT_FALSE(s["ready"].get<bool>());
  EXPECT_EQ(s["collectedAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(s["ports"], nlohmann::ordered_json::array());
  EXPECT_EQ(s["power"]["percent"], -1);
  EXPECT_EQ(s["power"]["error"], "battery: broken");
  EXPECT_EQ(s["networkCost"]["type"], "fixed");
  EXPECT_TRUE(s["keepAwake"]["enabled"].get<bool>());
  (void)OSAwareSnapshot();
  ASSERT_TRUE(waitFor([&] { return prewarms->load() == 1; }));

  // An unsupported live read leaves no error text.
  h.readPower = [] { return Result<sysprofile::Power>(Fail(Error("unsupported: no power supply class"))); };
  s = nlohmann::ordered_json(OSAwareSnapshot());
  EXPECT_FALSE(s["power"].contains("error"));

  // From a cached profile, with the live power keeping the profile's scheme.
  auto p = std::make_shared<sysprofile::Profile>();
  p->GeneratedAt = Time::FromUnix(1767225600);
  p->Hardware.Power.Supported = true;
  p->Hardware.Power.Scheme = "balanced";
  p->Hardware.Power.SchemeName = "balanced";
  p->Network.Cost.Type = "unrestricted";
  p->Network.GatewayPort = 19090;
  p->Network.PortsScanned = true;
  p->Network.Ports.push_back({19090, 42, "kavra-deck", "gateway", false});
  cached = p;
  h.readPower = [] {
    sysprofile::Power live;
    live.Supported = true;
    live.HasBattery = true;
    live.Percent = 80;
    return Result<sysprofile::Power>(live);
  };
  s = nlohmann::ordered_json(OSAwareSnapshot());
  EXPECT_TRUE(s["ready"].get<bool>());
  EXPECT_EQ(s["collectedAt"], FormatRFC3339Nano(p->GeneratedAt));
  EXPECT_EQ(s["power"]["percent"], 80);
  EXPECT_EQ(s["power"]["scheme"], "balanced");
  EXPECT_EQ(s["networkCost"]["type"], "unrestricted");
  EXPECT_EQ(s["gatewayPort"], 19090);
  EXPECT_EQ(s["ports"].size(), 1u);
  h.readPower = [] { return Result<sysprofile::Power>(Fail(Error("battery: broken"))); };
  s = nlohmann::ordered_json(OSAwareSnapshot());
  EXPECT_EQ(s["power"]["scheme"], "balanced");
  EXPECT_FALSE(s["power"].contains("error"));  // the profile's record stays

  // The port-owner query.
  for (int bad : {0, -5, 65536}) {
    auto r = PortOwner(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "端口号无效:" + std::to_string(bad));
  }
  auto failed = PortOwner(81);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "查询端口占用失败:proc: no readable /proc/net/tcp");
  auto busy = PortOwner(7890);
  ASSERT_TRUE(busy);
  EXPECT_EQ(nlohmann::ordered_json(*busy).dump(),
            R"({"port":7890,"busy":true,"owner":{"port":7890,"pid":77,"process":"python3","role":"proxy","self":false}})");
  auto free = PortOwner(7891);
  ASSERT_TRUE(free);
  EXPECT_EQ(nlohmann::ordered_json(*free).dump(), R"({"port":7891,"busy":false})");

  // Stopped twice: harmless, and the stopped controller still answers.
  k.keeper->Acquire("team-sharing");
  stopOSAware();
  stopOSAware();
  EXPECT_EQ(KeepAwakeStatus().reasons, Reasons{});
  h = saved;
}

}  // namespace
}  // namespace deck::app
