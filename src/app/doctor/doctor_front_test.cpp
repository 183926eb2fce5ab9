#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "app/doctor/register.h"
#include "base/testutil.h"
#include "capability/capability.h"

namespace deck::app {
namespace {

TEST(DoctorFront, EmptyIdsAreRefusedFirst) {
  EXPECT_EQ(ApplyDoctorFix("").error().message(), "fix id must not be empty");
  EXPECT_EQ(PreviewDoctorFix("").error().message(), "fix id must not be empty");
  EXPECT_EQ(RestoreDoctorFix("").error().message(), "backup id must not be empty");
  EXPECT_FALSE(CancelDoctorFix());
}

TEST(DoctorFront, OneFixAtATimeAndCancel) {
  auto saved = doctor::InstallerManager;
  std::atomic<bool> started{false};
  // A reinstall that waits until it is cancelled, as a download that never answers.
  doctor::InstallerManager.ensureRuntime = [&](const Context& ctx, const std::string&) -> Result<doctor::InstallOutcome> {
    started = true;
    while (!ctx.Done()) std::this_thread::yield();
    return doctor::InstallOutcome{false, "cancelled"};
  };
  Result<doctor::FixResult> first = doctor::FixResult{};
  std::thread t([&] { first = ApplyDoctorFix("node-reinstall"); });
  ASSERT_TRUE(testutil::PollUntil([&] { return started.load(); }));
  auto second = ApplyDoctorFix("node-reinstall");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->Success);
  EXPECT_EQ(second->Message, kDoctorFixBusy);
  EXPECT_TRUE(CancelDoctorFix());
  t.join();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Message, "cancelled");
  EXPECT_FALSE(CancelDoctorFix());
  doctor::InstallerManager = saved;
}

// Without every right an apply or a restore is refused before any work.
TEST(DoctorFront, ApplyAndRestoreNeedEveryRight) {
  auto saved = doctor::InstallerManager;
  auto savedCap = capability::Current();
  bool reached = false;
  doctor::InstallerManager.ensureRuntime = [&](const Context&, const std::string&) -> Result<doctor::InstallOutcome> {
    reached = true;
    return doctor::InstallOutcome{true, ""};
  };
  capability::SetCurrent(capability::Token{"guest", {std::string(capability::kAuditRead)}});
  auto r = ApplyDoctorFix("node-reinstall");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "permission denied: guest lacks *");
  EXPECT_FALSE(reached);
  auto back = RestoreDoctorFix("a.b");
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().message(), "permission denied: guest lacks *");
  capability::SetCurrent(savedCap);
  doctor::InstallerManager = saved;
}

// The stages a fix reports leave as events naming the fix, in order.
TEST(DoctorFront, StagesOfTheRunningFixAreSentWithItsId) {
  auto saved = doctor::InstallerManager;
  auto savedEmit = DoctorStageEmitter();
  std::vector<std::pair<std::string, std::string>> seen;
  DoctorStageEmitter() = [&](const std::string& id, const std::string& stage) { seen.emplace_back(id, stage); };
  doctor::InstallerManager.ensureRuntime = [](const Context& ctx, const std::string&) -> Result<doctor::InstallOutcome> {
    doctor::reportStage(ctx, "download");
    doctor::reportStage(ctx, "install");
    return doctor::InstallOutcome{true, "已安装"};
  };
  auto r = ApplyDoctorFix("node-reinstall");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Success);
  EXPECT_EQ(r->Message, "已安装");
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"node-reinstall", "download"},
                                                                    {"node-reinstall", "install"}}));
  EXPECT_FALSE(CancelDoctorFix());  // the slot is free again
  DoctorStageEmitter() = savedEmit;
  doctor::InstallerManager = saved;
}

}  // namespace
}  // namespace deck::app
