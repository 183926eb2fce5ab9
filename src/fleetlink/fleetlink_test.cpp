#include "fleetlink/fleetlink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "applog/applog.h"
#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/json.h"
#include "base/testutil.h"
#include "site/fake_platform_test_util.h"
#include "site/site.h"

namespace deck::fleetlink {
namespace {

using site::testing::LogCapture;
using site::testing::RecordingServer;
using site::testing::RefusingURL;

// Polls cond for up to 30 s.
bool eventually(const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

Json parsed(const std::string& body) {
  auto j = json::Unmarshal(body);
  EXPECT_TRUE(j) << body;
  return j ? *j : Json();
}

// A data folder holding an enrolled, linked and opted-in site.
void writeLinkedSite(const std::string& dir, const Json& overrides = Json::object()) {
  Json rec = {{"site_id", "site_42"},        {"role", "tenant"},       {"product_id", "deck"},
              {"install_id", "inst_1"},      {"fleet_deployment_id", "dep_7"}, {"fleet_opt_in", true}};
  for (auto it = overrides.begin(); it != overrides.end(); ++it) {
    if (it.value().is_null()) {
      rec.erase(it.key());
    } else {
      rec[it.key()] = it.value();
    }
  }
  ASSERT_TRUE(atomicfile::WriteFile(JoinPath(dir, "site.json"), rec.dump(2), 0600));
}

TEST(FleetSnapshot, ShapeWithAndWithoutTheHub) {
  struct Case {
    std::optional<bool> hub;
    std::string state, detail;
  } cases[] = {{std::nullopt, "", ""}, {true, "ok", "hub probe ok"}, {false, "down", "hub probe failed"}};
  for (const auto& c : cases) {
    Json j = BuildGUISnapshot("site_42", "deck", "dep_7", "reseller", c.hub, "v1.2.3");
    EXPECT_EQ(j["schema_version"], 1);
    EXPECT_EQ(j["deployment_id"], "dep_7");
    EXPECT_EQ(j["metadata"], (Json{{"arch", std::string(HostArch())},
                                   {"os", "linux"},
                                   {"product_id", "deck"},
                                   {"site_id", "site_42"}}));
    EXPECT_TRUE(HostArch() == "amd64" || HostArch() == "arm64");
    EXPECT_EQ(j["agent"], (Json{{"version", "v1.2.3"}, {"mode", "reseller"}}));
    const std::string at = j["observed_at"];
    EXPECT_TRUE(std::regex_match(at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << at;
    if (!c.hub) {
      EXPECT_FALSE(j.contains("components"));
      continue;
    }
    ASSERT_EQ(j["components"].size(), 1u);
    EXPECT_EQ(j["components"][0], (Json{{"id", "hub"},
                                        {"kind", "kavra.gantry"},
                                        {"display_name", "Delivery Hub"},
                                        {"health",
                                         {{"state", c.state},
                                          {"evidence_class", "blackbox"},
                                          {"observed_at", at},
                                          {"detail", c.detail}}}}));
  }
  // No deployment id: the key is left out.
  EXPECT_FALSE(Json(BuildGUISnapshot("s", "deck", "", "personal", std::nullopt, "v")).contains("deployment_id"));
}

TEST(FleetPost, RequestHeadersAndDefaults) {
  RecordingServer fleet;
  Snapshot bare;
  bare.SchemaVersion = 0;
  ASSERT_TRUE((Client{fleet.URL() + "//", "agent secret"}.PostSnapshot(Context(), bare)));
  auto reqs = fleet.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/v1/agent/snapshot");
  EXPECT_EQ(reqs[0].auth, "Bearer agent secret");
  EXPECT_EQ(reqs[0].contentType, "application/json");
  Json body = parsed(reqs[0].body);
  EXPECT_EQ(body["schema_version"], 1);
  EXPECT_EQ(body["metadata"], Json::object());
  EXPECT_FALSE(body["observed_at"].get<std::string>().empty());

  // Without an address or a credential nothing is sent and nothing fails.
  EXPECT_TRUE((Client{"  ", "c"}.PostSnapshot(Context(), bare)));
  EXPECT_TRUE((Client{fleet.URL(), " "}.PostSnapshot(Context(), bare)));
  EXPECT_EQ(fleet.Count(), 1u);

  fleet.Answer(401, " {\"error\":\"bad credential\"} \n");
  auto refused = Client{fleet.URL(), "c"}.PostSnapshot(Context(), bare);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), R"(fleetlink: HTTP 401: {"error":"bad credential"})");

  // The credential is never sent in clear text to a remote host.
  auto clear = Client{"http://fleet.example.test", "c"}.PostSnapshot(Context(), bare);
  ASSERT_FALSE(clear);
  EXPECT_EQ(fleet.Count(), 2u);
}

TEST(FleetHubProbe, AnyAnswerIsOkAndNoAnswerIsDown) {
  RecordingServer hub;
  hub.Answer(500, "");
  EXPECT_TRUE(ProbeHub(Context(), hub.URL() + "/"));
  auto reqs = hub.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "HEAD");
  EXPECT_EQ(reqs[0].path, "/");
  EXPECT_FALSE(ProbeHub(Context(), RefusingURL()));
  EXPECT_FALSE(ProbeHub(Context(), "not a url"));
}

// Every missing precondition makes a tick send nothing.
TEST(FleetTick, PreconditionsAreReadAtEveryTick) {
  RecordingServer fleet;
  struct Case {
    std::string name;
    std::string mode;
    Json overrides;
    bool cred;
    std::string fleetURL;  // "<fake>" for the fake's address
    bool sends;
  } cases[] = {
      {"all there, from the option", "personal", Json::object(), true, "<fake>", true},
      {"all there, from the record", "enterprise", {{"fleet_base_url", "<fake>"}}, true, "", true},
      {"end-user mode", "enduser", Json::object(), true, "<fake>", false},
      {"empty mode", "", Json::object(), true, "<fake>", false},
      {"opted out", "personal", {{"fleet_opt_in", false}}, true, "<fake>", false},
      {"no site id", "personal", {{"site_id", nullptr}}, true, "<fake>", false},
      {"pending", "personal", {{"pending_remote", true}}, true, "<fake>", false},
      {"no credential", "personal", Json::object(), false, "<fake>", false},
      {"no endpoint", "personal", Json::object(), true, "  ", false},
  };
  for (const auto& c : cases) {
    testutil::TempDir tmp("fleet");
    Json over = c.overrides;
    if (over.contains("fleet_base_url")) over["fleet_base_url"] = fleet.URL();
    writeLinkedSite(tmp.path(), over);
    if (c.cred) {
      ASSERT_TRUE(site::SaveFleetCredential(tmp.path(), "agent-secret"));
    }
    Options o;
    o.Dir = tmp.path();
    o.Version = "v9";
    o.FleetURL = c.fleetURL == "<fake>" ? fleet.URL() : c.fleetURL;
    const std::string mode = c.mode;
    o.Mode = [mode] { return mode; };
    Runner r(o);
    const size_t before = fleet.Count();
    EXPECT_EQ(r.Tick(Context()), c.sends) << c.name;
    EXPECT_EQ(fleet.Count(), before + (c.sends ? 1 : 0)) << c.name;
    if (!c.sends) continue;
    auto last = fleet.Requests().back();
    EXPECT_EQ(last.auth, "Bearer agent-secret") << c.name;
    Json body = parsed(last.body);
    EXPECT_EQ(body["deployment_id"], "dep_7");
    EXPECT_EQ(body["metadata"]["site_id"], "site_42");
    EXPECT_EQ(body["metadata"]["os"], "linux");
    EXPECT_EQ(body["agent"], (Json{{"version", "v9"}, {"mode", c.mode}}));
    // No hub bound: no components, and no probe.
    EXPECT_FALSE(body.contains("components"));
  }
  // Without a mode function the mode is "personal".
  testutil::TempDir tmp("fleet");
  writeLinkedSite(tmp.path());
  ASSERT_TRUE(site::SaveFleetCredential(tmp.path(), "c"));
  Runner plain(Options{tmp.path(), "v", fleet.URL(), {}, nullptr, nullptr});
  EXPECT_TRUE(plain.Tick(Context()));
  EXPECT_EQ(parsed(fleet.Requests().back().body)["agent"]["mode"], "personal");
}

TEST(FleetTick, TheBoundHubIsProbedAndAFailedSendIsLogged) {
  RecordingServer fleet;
  testutil::TempDir tmp("fleet");
  writeLinkedSite(tmp.path(), {{"hub_base_url", "https://hub.example.test"}});
  ASSERT_TRUE(site::SaveFleetCredential(tmp.path(), "c"));
  std::vector<std::string> probed;
  Options o{tmp.path(), "v", fleet.URL(), {}, [&](const Context&, const std::string& base) {
              probed.push_back(base);
              return false;
            },
            nullptr};
  Runner r(o);
  ASSERT_TRUE(r.Tick(Context()));
  EXPECT_EQ(probed, std::vector<std::string>{"https://hub.example.test"});
  Json body = parsed(fleet.Requests().back().body);
  ASSERT_TRUE(body.contains("components"));
  EXPECT_EQ(body["components"][0]["health"]["state"], "down");

  LogCapture log;
  fleet.Answer(401, R"({"error":"revoked"})");
  EXPECT_FALSE(r.Tick(Context()));
  EXPECT_NE(log.Text().find(R"([fleetlink] snapshot: fleetlink: HTTP 401: {"error":"revoked"})"), std::string::npos)
      << log.Text();
}

TEST(FleetRunner, TicksAtOnceThenEveryBeatAndFollowsTheMode) {
  RecordingServer fleet;
  testutil::TempDir tmp("fleet");
  writeLinkedSite(tmp.path());
  ASSERT_TRUE(site::SaveFleetCredential(tmp.path(), "c"));
  std::atomic<int> modeReads{0};
  std::atomic<bool> enduser{false};
  Options o;
  o.Dir = tmp.path();
  o.FleetURL = fleet.URL();
  o.Interval = std::chrono::milliseconds(10);
  o.Mode = [&] {
    ++modeReads;
    return std::string(enduser ? "enduser" : "reseller");
  };
  EXPECT_EQ(Runner(Options{}).options().Interval, std::chrono::seconds(60));
  auto r = NewRunner(o);
  std::stop_source app;
  r->Start(app.get_token());
  r->Start(app.get_token());  // a second start does nothing
  ASSERT_TRUE(eventually([&] { return fleet.Count() >= 3; })) << fleet.Count();

  // The end-user mode stops the snapshots from the next tick on; the runner goes on ticking.
  enduser = true;
  const int reads = modeReads;
  ASSERT_TRUE(eventually([&] { return modeReads >= reads + 2; }));
  const size_t sent = fleet.Count();
  const int reads2 = modeReads;
  ASSERT_TRUE(eventually([&] { return modeReads >= reads2 + 2; }));
  EXPECT_EQ(fleet.Count(), sent);

  // Back in a reporting mode: snapshots resume without a restart.
  enduser = false;
  ASSERT_TRUE(eventually([&] { return fleet.Count() > sent; }));

  // The application's stop ends the loop, so dropping the runner returns.
  app.request_stop();
  r.reset();
}

}  // namespace
}  // namespace deck::fleetlink
