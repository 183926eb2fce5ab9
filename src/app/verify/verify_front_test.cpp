#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "app/verify/register.h"
#include "base/files.h"
#include "base/testutil.h"
#include "sysenv/sysenv.h"

namespace deck::app {
namespace {

// Swaps the engine and the data folder for one test.
class VerifyFront : public ::testing::Test {
 protected:
  void SetUp() override {
    savedRun_ = verifyRun;
    savedDir_ = verifyDataDir;
    verifyDataDir = [this] { return dir_.path(); };
    verifyRun = [this](const Context& ctx, verify::Options o) {
      seen_.push_back(o);
      verify::Result r;
      r.toolId = o.tool.id;
      r.toolName = o.tool.name;
      r.steps = verify::newSteps();
      r.budgetUsd = o.budget.normalized().maxUsd;
      if (block_) {
        {
          std::lock_guard lock(mu_);
          entered_ = true;
        }
        cv_.notify_all();
        while (!ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        r.code = "canceled";
      }
      return r;
    };
  }
  void TearDown() override {
    verifyRun = savedRun_;
    verifyDataDir = savedDir_;
  }
  void waitEntered() {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_; }));
  }

  testutil::TempDir dir_;
  std::vector<verify::Options> seen_;
  bool block_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  decltype(verifyRun) savedRun_;
  decltype(verifyDataDir) savedDir_;
};

TEST_F(VerifyFront, NormalizesTheIdAndStoresUnderIt) {
  auto r = VerifyTool("  CLAUDE ");
  EXPECT_EQ(r.toolId, "claude");
  ASSERT_TRUE(VerifyLast("Claude"));
  EXPECT_EQ(VerifyLast("claude")->toolName, "Claude Code");
}

TEST_F(VerifyFront, BudgetIsCapped) {
  VerifyToolWithBudget("claude", 5);
  VerifyToolWithBudget("claude", -1);
  VerifyTool("claude");
  ASSERT_EQ(seen_.size(), 3u);
  EXPECT_DOUBLE_EQ(seen_[0].budget.maxUsd, 0.1);
  EXPECT_DOUBLE_EQ(seen_[1].budget.normalized().maxUsd, 0.01);
  EXPECT_DOUBLE_EQ(seen_[2].budget.normalized().maxUsd, 0.01);
  EXPECT_EQ(VerifyHistory("claude").size(), 3u);
}

TEST_F(VerifyFront, UnknownToolIsRefusedAndNotStored) {
  auto r = VerifyTool("no-such-tool");
  EXPECT_EQ(r.code, "unknown_tool");
  EXPECT_EQ(r.title, "目录里没有这个工具");
  for (const auto& s : r.steps) EXPECT_EQ(s.status, "skipped");
  EXPECT_FALSE(VerifyLast("no-such-tool"));
  EXPECT_TRUE(seen_.empty());
}

TEST_F(VerifyFront, OneRunPerToolAndCancel) {
  EXPECT_FALSE(VerifyCancel("claude"));
  block_ = true;
  auto first = std::async(std::launch::async, [] { return VerifyTool("claude"); });
  waitEntered();
  auto busy = VerifyTool("claude");
  EXPECT_EQ(busy.code, "verify_busy");
  ASSERT_TRUE(busy.action);
  EXPECT_EQ(busy.action->label, "稍后重试");
  EXPECT_TRUE(VerifyCancel("CLAUDE"));
  EXPECT_EQ(first.get().code, "canceled");
  EXPECT_FALSE(VerifyCancel("claude"));
  // Only the finished run is kept.
  EXPECT_EQ(VerifyHistory("claude").size(), 1u);
}

TEST(VerifyGetenv, PersistedUserValueWins) {
  auto restore = SetEnvLookupForTest(EnvFromMap({{"ANTHROPIC_MODEL", "from-process"}, {"ANTHROPIC_BASE_URL", "proc-url"}}));
  ASSERT_TRUE(sysenv::SetEnvVar("ANTHROPIC_MODEL", " from-user "));
  EXPECT_EQ(verifyGetenv("ANTHROPIC_MODEL"), "from-user");
  EXPECT_EQ(verifyGetenv("ANTHROPIC_BASE_URL"), "proc-url");
  EXPECT_EQ(verifyGetenv(""), "");
  ASSERT_TRUE(sysenv::DeleteEnvVar("ANTHROPIC_MODEL"));
}

}  // namespace
}  // namespace deck::app
