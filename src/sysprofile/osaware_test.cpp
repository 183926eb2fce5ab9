#include "sysprofile/osaware.h"

#include <gtest/gtest.h>

#include "platform/dbusprop/fake_bus_test_util.h"
#include "platform/netcost/netcost.h"
#include "platform/power/power_profile.h"
#include "sysprofile/fakes_test_util.h"

namespace deck::sysprofile {
namespace {

using testing::Fixture;
using testing::Tree;

Profile Applied(const ProbeResult& r) {
  Profile p;
  if (r.apply) r.apply(p);
  return p;
}

TEST(Power, RecordsFromReadings) {
  struct Case {
    PowerReading in;
    bool battery, ac, onBattery, charging;
    int percent;
    bool saver;
  };
  const Case cases[] = {
      {{1, 8, 57, 0}, true, true, false, true, 57, false},
      {{0, 0, 80, 1}, true, false, true, false, 80, true},
      {{1, 128, 57, 0}, false, true, false, false, -1, false},
      {{255, 255, 255, 0}, false, false, false, false, -1, false},
      {{1, 255, 90, 0}, true, true, false, false, 90, false},
  };
  for (const auto& tc : cases) {
    const Power p = PowerFromReading(tc.in);
    EXPECT_TRUE(p.Supported);
    EXPECT_EQ(p.HasBattery, tc.battery);
    EXPECT_EQ(p.ACOnline, tc.ac);
    EXPECT_EQ(p.OnBattery, tc.onBattery);
    EXPECT_EQ(p.Charging, tc.charging);
    EXPECT_EQ(p.Percent, tc.percent);
    EXPECT_EQ(p.BatterySaver, tc.saver);
  }
}

TEST(Power, TheLinuxPowerSupplies) {
  struct Supply {
    std::string name;
    std::map<std::string, std::string> files;
  };
  struct Case {
    std::string what;
    std::vector<Supply> supplies;
    bool battery, ac, onBattery, charging;
    int percent;
  };
  const Case cases[] = {
      {"laptop charging on mains",
       {{"BAT0", {{"type", "Battery"}, {"present", "1"}, {"capacity", "57"}, {"status", "Charging"}}},
        {"AC", {{"type", "Mains"}, {"online", "1"}}}},
       true, true, false, true, 57},
      {"laptop on battery",
       {{"BAT1", {{"type", "Battery"}, {"capacity", "31"}, {"status", "Discharging"}}},
        {"ADP1", {{"type", "Mains"}, {"online", "0"}}}},
       true, false, true, false, 31},
      {"desktop with a mains entry", {{"AC", {{"type", "Mains"}, {"online", "1"}}}}, false, true, false, false, -1},
      {"desktop without entries", {}, false, true, false, false, -1},
      {"a mouse's battery is not the machine's",
       {{"hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "10"}, {"status", "Discharging"}}}},
       false, true, false, false, -1},
      {"full battery, charger on USB",
       {{"BAT0", {{"type", "Battery"}, {"capacity", "100"}, {"status", "Full"}}},
        {"ucsi-source-psy-1", {{"type", "USB"}, {"online", "1"}}}},
       true, true, false, false, 100},
  };
  for (const auto& tc : cases) {
    Tree t;
    t.Mkdir("/sys/class/power_supply");
    for (const auto& s : tc.supplies) {
      for (const auto& [f, v] : s.files) t.Write("/sys/class/power_supply/" + s.name + "/" + f, v + "\n");
    }
    auto r = powerReadingFrom(*osFS(t.root()));
    ASSERT_TRUE(r) << tc.what;
    const Power p = PowerFromReading(*r);
    EXPECT_EQ(p.HasBattery, tc.battery) << tc.what;
    EXPECT_EQ(p.ACOnline, tc.ac) << tc.what;
    EXPECT_EQ(p.OnBattery, tc.onBattery) << tc.what;
    EXPECT_EQ(p.Charging, tc.charging) << tc.what;
    EXPECT_EQ(p.Percent, tc.percent) << tc.what;
  }
  Tree none;
  auto missing = powerReadingFrom(*osFS(none.root()));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isUnsupported(missing.error().message()));
}

TEST(Power, TheProbeWithoutAReadingWithAFailureAndWithAProfile) {
  {
    Fixture fx;
    auto pc = fx.ctx();
    auto r = probePower(Context(), *pc);
    EXPECT_FALSE(r.err);  // "unsupported:" is never shown
    const Power p = Applied(r).Hardware.Power;
    EXPECT_FALSE(p.Supported);
    EXPECT_EQ(p.Percent, -1);
    EXPECT_EQ(p.Error, "");
  }
  {
    Fixture fx;
    auto pc = fx.ctx();
    pc->deps.Power = [] { return Result<PowerReading>(Fail(Error("GetSystemPowerStatus: access denied"))); };
    auto r = probePower(Context(), *pc);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->message(), "GetSystemPowerStatus: access denied");
    EXPECT_EQ(Applied(r).Hardware.Power.Error, "GetSystemPowerStatus: access denied");
    EXPECT_EQ(Applied(r).Hardware.Power.Percent, -1);
  }
  struct Case {
    std::string profile, scheme;
    bool saver;
  };
  for (const auto& tc : std::vector<Case>{{"balanced", "balanced", false},
                                          {"power-saver", "power-saver", true},
                                          {"performance", "high-performance", false},
                                          {"gaming", "custom", false}}) {
    Fixture fx;
    auto pc = fx.ctx();
    pc->deps.Power = [] { return Result<PowerReading>(PowerReading{1, 128, 255, 0}); };
    pc->deps.PowerProfile = [p = tc.profile] { return Result<std::string>(p); };
    const Power p = Applied(probePower(Context(), *pc)).Hardware.Power;
    EXPECT_EQ(p.Scheme, tc.scheme);
    EXPECT_EQ(p.SchemeName, tc.profile);
    EXPECT_EQ(p.SchemeGUID, "");
    EXPECT_EQ(p.BatterySaver, tc.saver);
    EXPECT_TRUE(fx.runner->calls().empty());  // powercfg belongs to Windows
  }
}

TEST(Power, WindowsAsksPowercfgForTheScheme) {
  Fixture fx;
  fx.goos = "windows";
  fx.environ = {"SystemRoot=C:\\Windows"};
  auto fs = std::make_shared<testing::MapFS>();
  fs->files["C:\\Windows\\System32\\powercfg.exe"] = "";
  fx.fs = fs;
  fx.runner = std::make_shared<testing::FakeRunner>(
      [](const Context&, const std::string&, const std::vector<std::string>&) -> RunOutput {
        return {"Power Scheme GUID: 381B4222-F694-41F0-9685-FF5BB260DF2E  (Balanced) *\r\n", "", std::nullopt};
      });
  auto pc = fx.ctx();
  pc->deps.Power = [] { return Result<PowerReading>(PowerReading{1, 8, 40, 0}); };
  const Power p = Applied(probePower(Context(), *pc)).Hardware.Power;
  EXPECT_EQ(p.Scheme, "balanced");
  EXPECT_EQ(p.SchemeName, "Balanced");
  EXPECT_EQ(p.SchemeGUID, "381b4222-f694-41f0-9685-ff5bb260df2e");
  ASSERT_EQ(fx.runner->calls().size(), 1u);
  EXPECT_EQ(fx.runner->calls()[0].first, "C:\\Windows\\System32\\powercfg.exe");
  EXPECT_EQ(fx.runner->calls()[0].second, std::vector<std::string>{"/getactivescheme"});

  // A failed run that printed no identifier is told; the reading stays.
  Fixture fail;
  fail.goos = "windows";
  auto pc2 = fail.ctx();
  pc2->deps.Power = [] { return Result<PowerReading>(PowerReading{1, 128, 255, 0}); };
  const Power q = Applied(probePower(Context(), *pc2)).Hardware.Power;
  EXPECT_TRUE(q.Supported);
  EXPECT_EQ(q.Error, "powercfg: exec: not found");
}

TEST(Power, ActiveSchemeFromPowercfg) {
  struct Case {
    std::string out, scheme, name, guid;
  };
  const Case cases[] = {
      {"Power Scheme GUID: a1841308-3541-4fab-bc81-f71556f20b4a  (Power saver)", "power-saver", "Power saver",
       "a1841308-3541-4fab-bc81-f71556f20b4a"},
      {"电源方案 GUID: 8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c  (高性能) *", "high-performance", "高性能",
       "8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c"},
      {"Power Scheme GUID: 381b4222-f694-41f0-9685-ff5bb260df2e  (\?\?\?\?)", "balanced", "",
       "381b4222-f694-41f0-9685-ff5bb260df2e"},
      {"warning\nGUID: 11111111-2222-3333-4444-555555555555  (Mine)", "custom", "Mine",
       "11111111-2222-3333-4444-555555555555"},
      {"Power Scheme GUID: e9a42b02-d5df-448d-aa00-03f14749eb61", "ultimate-performance", "",
       "e9a42b02-d5df-448d-aa00-03f14749eb61"},
      {"no scheme here", "", "", ""},
  };
  for (const auto& tc : cases) {
    const ActiveScheme s = parseActiveScheme(tc.out);
    EXPECT_EQ(s.scheme, tc.scheme) << tc.out;
    EXPECT_EQ(s.name, tc.name) << tc.out;
    EXPECT_EQ(s.guid, tc.guid) << tc.out;
  }
}

TEST(NetCost, NetworkManagersStatesAsCosts) {
  namespace nc = platform::netcost;
  struct Case {
    uint32_t metered, connectivity;
    std::string type;
    bool offline;
  };
  const Case cases[] = {
      {nc::kMeteredYes, nc::kConnectivityFull, "fixed", false},
      {nc::kMeteredGuessYes, nc::kConnectivityFull, "fixed", false},
      {nc::kMeteredNo, nc::kConnectivityFull, "unrestricted", false},
      {nc::kMeteredGuessNo, nc::kConnectivityLimited, "unrestricted", false},
      {nc::kMeteredUnknown, nc::kConnectivityNone, "unknown", true},
      {nc::kMeteredUnknown, nc::kConnectivityUnknown, "unknown", false},
  };
  for (const auto& tc : cases) {
    const NetworkCost c = costFromNetworkManager(tc.metered, tc.connectivity);
    EXPECT_EQ(c.Type, tc.type);
    EXPECT_EQ(c.Offline, tc.offline);
    EXPECT_EQ(c.Source, "hint");
    EXPECT_EQ(c.Metered(), tc.type == "fixed");
  }
}

TEST(NetCost, AHintFromAStandInNetworkManager) {
  platform::dbusprop::fake::PrivateBus bus;
  if (!bus.ok()) GTEST_SKIP() << "no dbus-daemon for a private bus";
  platform::dbusprop::fake::PropertyService nm(
      bus.address(), "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager",
      "org.freedesktop.NetworkManager",
      {{"Metered", "u", g_variant_new_uint32(platform::netcost::kMeteredGuessYes)},
       {"Connectivity", "u", g_variant_new_uint32(platform::netcost::kConnectivityFull)}});
  ASSERT_TRUE(nm.ready());
  Fixture fx;
  auto pc = fx.ctx();
  const std::string addr = bus.address();
  pc->deps.CostHint = [addr] { return platformCostHintAt(addr); };
  const NetworkCost c = Applied(probeNetCost(Context(), *pc)).Network.Cost;
  EXPECT_EQ(c.Type, "fixed");
  EXPECT_EQ(c.Source, "hint");
  EXPECT_TRUE(c.Metered());
  // No NetworkManager on the bus: the neutral record, and a clean probe.
  platform::dbusprop::fake::PrivateBus empty;
  const std::string none = empty.address();
  pc->deps.CostHint = [none] { return platformCostHintAt(none); };
  auto r = probeNetCost(Context(), *pc);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(Json(Applied(r).Network.Cost), Json::parse(R"({"type":"unknown","approachingLimit":false,"overLimit":false,"roaming":false})"));
}

TEST(NetCost, TheProbeOnLinuxAndOnWindows) {
  struct Case {
    std::string goos;
    Result<NetworkCost> hint;
    std::string psOut;
    std::string type, source, error;
    bool offline, psRun;
  };
  NetworkCost fixed;
  fixed.Type = "fixed";
  fixed.Source = "hint";
  NetworkCost silent;
  silent.Type = "unknown";
  silent.Source = "hint";
  const Case cases[] = {
      {"linux", fixed, "", "fixed", "hint", "", false, false},
      {"linux", silent, "", "unknown", "hint", "", false, false},
      {"linux", Fail(Error("NetworkManager Metered: timeout")), "", "unknown", "",
       "netcost: hint: NetworkManager Metered: timeout", false, false},
      {"windows", fixed, "", "fixed", "hint", "", false, false},
      {"windows", silent, "WARNING: slow\n\xEF\xBB\xBF{\"type\":\"Variable\",\"approaching\":true,\"over\":false,\"roaming\":true}",
       "variable", "winrt", "", false, true},
      {"windows", silent, "{\"type\":\"none\"}", "unknown", "winrt", "", true, true},
      {"windows", Fail(Error("GetNetworkConnectivityHint: 5")), "garbage", "unknown", "",
       "netcost: unexpected output; hint: GetNetworkConnectivityHint: 5", false, true},
      {"windows", Fail(Error("unsupported: old system")), "", "unknown", "", "", false, false},
  };
  for (const auto& tc : cases) {
    Fixture fx;
    fx.goos = tc.goos;
    fx.runner = std::make_shared<testing::FakeRunner>(
        [out = tc.psOut](const Context&, const std::string&, const std::vector<std::string>&) -> RunOutput {
          return {out, "", std::nullopt};
        });
    auto pc = fx.ctx();
    pc->deps.CostHint = [h = tc.hint] { return h; };
    auto r = probeNetCost(Context(), *pc);
    EXPECT_FALSE(r.err);  // its failures live in the record
    const NetworkCost c = Applied(r).Network.Cost;
    EXPECT_EQ(c.Type, tc.type) << tc.psOut;
    EXPECT_EQ(c.Source, tc.source) << tc.psOut;
    EXPECT_EQ(c.Error, tc.error) << tc.psOut;
    EXPECT_EQ(c.Offline, tc.offline) << tc.psOut;
    EXPECT_EQ(!fx.runner->calls().empty(), tc.psRun) << tc.psOut;
  }
}

TEST(NetCost, ParsingThePowerShellLineAndTheLiveReading) {
  auto ok = parseNetCostJSON("{\"type\":\"Fixed\",\"approaching\":false,\"over\":true,\"roaming\":false}");
  EXPECT_FALSE(ok.err);
  EXPECT_EQ(ok.cost.Type, "fixed");
  EXPECT_TRUE(ok.cost.OverLimit);
  auto odd = parseNetCostJSON("{\"type\":\"Whatever\"}");
  EXPECT_EQ(odd.cost.Type, "unknown");
  auto bad = parseNetCostJSON("");
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err->message(), "netcost: unexpected output");

  auto neutral = networkCostFromHint(Fail(Error("GetNetworkConnectivityHint unavailable: not found")));
  ASSERT_TRUE(neutral);
  EXPECT_EQ(neutral->Type, "unknown");
  EXPECT_TRUE(networkCostFromHint(Fail(Error("unsupported: no bus"))));
  EXPECT_FALSE(networkCostFromHint(Fail(Error("hint out of range"))));
  EXPECT_TRUE(isUnsupported("unsupported: x"));
  EXPECT_FALSE(isUnsupported("unsupported"));
  EXPECT_FALSE(isUnsupported("not unsupported: x"));
}

}  // namespace
}  // namespace deck::sysprofile
