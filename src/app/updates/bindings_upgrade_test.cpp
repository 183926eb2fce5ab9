#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/updates/register.h"
#include "base/files.h"
#include "base/testutil.h"
#include "updater/gate.h"
#include "updater/scheduler.h"
#include "updater/selfupdater.h"

namespace deck::app {
namespace {

class UpgradeBindingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    updater::ResetStd();
    updater::InitStd(dir_.path());
    ResetUpgradeRecordForTest();
    exe_ = JoinPath(dir_.path(), "kavra-deck");
    std::ofstream(exe_) << "current";
    updater::SetExecutableForTest(exe_);
  }
  void TearDown() override {
    updater::SetExecutableForTest(std::nullopt);
    SetRollbackHookForTest(nullptr);
    ResetUpgradeRecordForTest();
    updater::ResetStd();
  }
  std::vector<updater::Entry> History() { return updater::StdHistory()->List(0); }

  testutil::TempDir dir_;
  std::string exe_;
};

TEST_F(UpgradeBindingsTest, RollbackWithoutAPreviousBuildWritesNothing) {
  auto r = RollbackSelfUpdate();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "没有可回退的上个版本");
  EXPECT_TRUE(History().empty());
}

TEST_F(UpgradeBindingsTest, AFailedRollbackLeavesAFailureAfterTheRollbackEntry) {
  std::ofstream(exe_ + ".previous") << "previous";
  std::string asked;
  SetRollbackHookForTest([&](const std::string& exe) -> Result<void> {
    asked = exe;
    return Fail(Error("no previous binary at x"));
  });
  auto r = RollbackSelfUpdate();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "回退失败: no previous binary at x");
  EXPECT_EQ(asked, exe_);
  auto h = History();  // newest first
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[1].outcome, "rolled_back");
  EXPECT_EQ(h[0].outcome, "failed");
  EXPECT_EQ(h[0].error, "回退失败: no previous binary at x");
  EXPECT_EQ(h[0].kind, "self");
  EXPECT_EQ(h[0].name, "deck");
}

TEST_F(UpgradeBindingsTest, HealthMarkerOnceUnderTheGate) {
  std::string marker = JoinPath(dir_.path(), "self-update-healthy.json");
  ::setenv("KAVRA_DECK_HEALTH_MARKER", marker.c_str(), 1);
  ::setenv("KAVRA_DECK_HEALTH_NONCE", "n1", 1);
  markUpgradeHealthy("1.1.0");
  EXPECT_EQ(std::getenv("KAVRA_DECK_HEALTH_MARKER"), nullptr) << "later children do not inherit it";
  auto m = updater::ReadHealthMarker(marker, "n1");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->version, "1.1.0");
  auto h = History();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].outcome, "success");
  EXPECT_EQ(h[0].toVersion, "1.1.0");
  ::setenv("KAVRA_DECK_HEALTH_MARKER", marker.c_str(), 1);
  ::setenv("KAVRA_DECK_HEALTH_NONCE", "n2", 1);
  markUpgradeHealthy("1.1.0");
  EXPECT_FALSE(updater::ReadHealthMarker(marker, "n2")) << "once per process";
  ::unsetenv("KAVRA_DECK_HEALTH_MARKER");
  ::unsetenv("KAVRA_DECK_HEALTH_NONCE");
}

TEST_F(UpgradeBindingsTest, BootPassClearsLeftoversButKeepsPrevious) {
  for (const char* s : {".failed", ".rolledback", ".new", ".previous"}) std::ofstream(exe_ + s) << s;
  std::string data = JoinPath(dir_.path(), "data");
  ASSERT_TRUE(MkdirAll(data));
  runUpgradeBoot(data, "1.0.0", Context());
  for (const char* s : {".failed", ".rolledback", ".new"}) EXPECT_FALSE(Exists(exe_ + s)) << s;
  EXPECT_TRUE(Exists(exe_ + ".previous"));
  EXPECT_TRUE(Exists(JoinPath(data, "upgrade-state.json")));
}

}  // namespace
}  // namespace deck::app
