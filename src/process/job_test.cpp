#include "process/job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace deck::process {
namespace {

namespace proc = deck::platform::process;

TEST(Job, MadeOnFirstUseAndReused) {
  std::atomic<int> made{0};
  windowsJob job([&]() -> Result<uintptr_t> {
    ++made;
    return uintptr_t{77};
  });
  // Nothing started: nothing to assign, and no job made for it.
  EXPECT_TRUE(assignToJob(job, nullptr).has_value());
  EXPECT_EQ(made, 0);

  std::vector<std::thread> first;
  for (int i = 0; i < 8; ++i) first.emplace_back([&] { EXPECT_EQ(job.ensure().first, 77u); });
  for (auto& t : first) t.join();
  EXPECT_EQ(made, 1);

  proc::Command sleep;
  sleep.path = "/bin/sleep";
  sleep.args = {"1000"};
  proc::StartOptions opts;
  opts.job = true;
  auto child = proc::Child::Start(sleep, opts);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  EXPECT_TRUE(assignToJob(job, child->get()).has_value());
  EXPECT_EQ(made, 1);
}

TEST(Job, AFailedCreationIsRememberedAndNeverRetried) {
  int made = 0;
  windowsJob job([&]() -> Result<uintptr_t> {
    ++made;
    return Fail(Error("job objects are not available"));
  });
  proc::Command sleep;
  sleep.path = "/bin/sleep";
  sleep.args = {"1000"};
  auto child = proc::Child::Start(sleep);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  for (int i = 0; i < 3; ++i) {
    auto r = assignToJob(job, child->get());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "job objects are not available");
  }
  EXPECT_EQ(made, 1);
  // The child still runs, outside any job.
  EXPECT_FALSE((*child)->TryWait().has_value());
}

TEST(Job, TheProgramsJobCanBeMadeHere) {
  auto made = createKillOnCloseJob();
  EXPECT_TRUE(made.has_value()) << made.error().message();
  auto [handle, err] = programJob().ensure();
  EXPECT_FALSE(err.has_value());
  EXPECT_NE(handle, 0u);
}

}  // namespace
}  // namespace deck::process
