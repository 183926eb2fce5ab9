#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/compat/register.h"
#include "app/toolversions/register.h"
#include "base/files.h"
#include "base/testutil.h"
#include "toolversions/fakes_test.h"

namespace deck::app {
namespace {

using Json = nlohmann::ordered_json;

// The passes over a service of the test's own, with the detection, the
// events and the probe's runner recorded.
class VersionWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    toolversions::Options o;
    o.installer = inst_;
    o.stateDir = tmp_.path() + "/data";
    o.http = platform::http::Client(std::make_shared<toolversions::fakes::FakeTransport>());
    o.classifyOrigin = [](std::string_view) { return std::string("npm"); };
    o.installCopies = [](std::string_view, std::string_view) { return std::vector<std::string>{}; };
    o.compat = &eng_;
    svc_ = std::make_unique<toolversions::Service>(std::move(o));
    eng_.Home = tmp_.path() + "/home";
    eng_.Getenv = EnvFromMap({});
    eng_.BackupRoot = tmp_.path() + "/data/upgrade-backups";
    eng_.Runner = [this](const Context&, const std::string& program, const std::vector<std::string>&,
                         const std::vector<std::string>&) {
      probed_.push_back(program);
      return compat::RunOutcome{"ok\n", 0, std::nullopt};
    };
    savedDetect_ = compatDetect;
    savedEmit_ = compatEmit;
    compatDetect = [this](const Context&) -> std::optional<std::map<std::string, installer::ToolStatus>> {
      ++detections_;
      return inst_->tools;
    };
    compatEmit = [this](const std::string& name, const Json& data) { events_.emplace_back(name, data); };
    ResetCompatSweepForTest();
  }
  void TearDown() override {
    compatDetect = savedDetect_;
    compatEmit = savedEmit_;
    ResetCompatSweepForTest();
  }
  void install(const std::string& tool, const std::string& v) {
    inst_->tools[tool] = installer::ToolStatus{tool, true, v, "", false, "/npm/bin/" + tool};
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [n, d] : events_) out.push_back(n);
    return out;
  }

  testutil::TempDir tmp_{"version-watch"};
  std::shared_ptr<toolversions::fakes::FakeInstaller> inst_ = std::make_shared<toolversions::fakes::FakeInstaller>();
  compat::Engine eng_;
  std::unique_ptr<toolversions::Service> svc_;
  std::vector<std::string> probed_;
  std::vector<std::pair<std::string, Json>> events_;
  int detections_ = 0;
  decltype(compatDetect) savedDetect_;
  decltype(compatEmit) savedEmit_;
};

TEST_F(VersionWatchTest, StartPassReportsOnlyALaterChange) {
  install("codex", "0.140.0");
  compatWatchPass(svc_.get(), &eng_, Context());
  EXPECT_EQ(names(), std::vector<std::string>{"compat:sweep"});
  ASSERT_EQ(events_[0].second.size(), 1u);
  EXPECT_EQ(events_[0].second[0]["tool"], "codex");
  EXPECT_TRUE(svc_->PendingChanges().empty());

  events_.clear();
  install("codex", "0.141.0");
  compatWatchPass(svc_.get(), &eng_, Context());
  ASSERT_EQ(names(), (std::vector<std::string>{"tool:version-changed", "compat:sweep"}));
  const Json& report = events_[0].second;
  EXPECT_EQ(report["tool"], "codex");
  EXPECT_EQ(report["from"], "0.140.0");
  EXPECT_EQ(report["to"], "0.141.0");
  EXPECT_EQ(report["source"], "external");
  EXPECT_EQ(report["probe"]["version"], "0.141.0");
  auto pending = svc_->PendingChanges();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(Json(pending[0]), report);
  // The reported change's probe and the sweep's own both ran the detected copy.
  EXPECT_EQ(probed_, (std::vector<std::string>{"/npm/bin/codex", "/npm/bin/codex", "/npm/bin/codex"}));
}

TEST_F(VersionWatchTest, StartPassWithNothingInstalledStillSendsTheSweep) {
  inst_->tools["gemini"] = installer::ToolStatus{"gemini", false, "", "", false, ""};
  compatWatchPass(svc_.get(), &eng_, Context());
  ASSERT_EQ(names(), std::vector<std::string>{"compat:sweep"});
  EXPECT_EQ(events_[0].second, Json::array());

  // Without a service or an engine nothing runs at all.
  events_.clear();
  compatWatchPass(nullptr, &eng_, Context());
  compatWatchPass(svc_.get(), nullptr, Context());
  EXPECT_TRUE(events_.empty());
}

TEST_F(VersionWatchTest, ScheduledCheckDetectsOnceAndOnlyForChanges) {
  svc_->ObserveVersions(Context(), {{"codex", "1.0.0"}, {"gemini", "2.0.0"}}, nullptr);
  std::vector<updater::UpdateInfoLite> same = {{"codex", "1.0.0", "1.1.0", true}, {"gemini", "2.0.0", "", false}};
  observeWith(svc_.get(), Context(), same);
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(detections_, 0);
  EXPECT_TRUE(GetCompatSweep().empty());

  install("codex", "1.0.1");
  install("gemini", "2.0.1");
  std::vector<updater::UpdateInfoLite> moved = {{"codex", "1.0.1", "1.1.0", true}, {"gemini", "2.0.1", "", false}};
  observeWith(svc_.get(), Context(), moved);
  EXPECT_EQ(detections_, 1);
  ASSERT_EQ(names(), (std::vector<std::string>{"tool:version-changed", "tool:version-changed", "compat:sweep"}));
  EXPECT_EQ(events_[0].second["tool"], "codex");
  EXPECT_EQ(events_[1].second["tool"], "gemini");
  auto sweep = GetCompatSweep();
  ASSERT_EQ(sweep.size(), 2u);
  EXPECT_EQ(sweep[0].Version, "1.0.1");
  EXPECT_EQ(probed_, std::vector<std::string>{"/npm/bin/codex"});  // gemini has no live probe
}

}  // namespace
}  // namespace deck::app
