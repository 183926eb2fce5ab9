#include <gtest/gtest.h>

#include <thread>

#include "app/tools/tools_front.h"
#include "base/strings.h"

namespace deck::app {
namespace {

using installer::DepInstallResult;
using installer::InstallResult;

// The manager as the first-run install sees it; records the calls.
class FakeFirstRun : public firstRunInstaller {
 public:
  Result<std::vector<DepInstallResult>> EnsureToolDependencies(const Context&, const std::string& tool) override {
    calls.push_back("deps " + tool);
    if (deps_error) return Fail(Error(*deps_error));
    return deps;
  }
  Result<InstallResult> InstallTool(const Context& ctx, const std::string& tool) override {
    calls.push_back("install " + tool);
    if (progress_slot) progress_slot(10, 100, 10);
    if (during_install) during_install();
    (void)ctx;
    if (install_error) return Fail(Error(*install_error));
    return result;
  }
  void SetProgressCallback(const std::string& tool, installer::ProgressFn fn) override {
    calls.push_back(std::string(fn ? "progress on " : "progress off ") + tool);
    progress_slot = std::move(fn);
  }

  std::vector<DepInstallResult> deps;
  std::optional<std::string> deps_error, install_error;
  InstallResult result{"claude", true, "2.0.14", "安装成功", ""};
  std::function<void()> during_install;
  installer::ProgressFn progress_slot;
  std::vector<std::string> calls;
};

struct Run {
  std::vector<std::string> stages;
  std::vector<int> percents;
  Result<InstallResult> result = Fail(Error("not run"));
};

Run runWith(FakeFirstRun& inst, const Context& ctx = Context(), bool found = true) {
  Run run;
  run.result = runFirstRunInstall(
      ctx, inst, "claude", [&](const std::string& s) { run.stages.push_back(s); },
      [&](int64_t, int64_t, int p) { run.percents.push_back(p); },
      [found](std::string_view name) -> Result<std::string> {
        if (found) return "/usr/bin/" + std::string(name);
        return Fail(Error("not found"));
      });
  return run;
}

TEST(FirstRunInstall, ASuccessfulInstallWalksTheFourStagesAndGivesTheInstallersResult) {
  FakeFirstRun inst;
  auto run = runWith(inst);
  ASSERT_TRUE(run.result);
  EXPECT_EQ(Join(run.stages, ","), "prepare,install,verify,done");
  EXPECT_EQ(run.result->Version, "2.0.14");
  EXPECT_EQ(run.result->Message, "安装成功");
  EXPECT_EQ(run.percents, std::vector<int>{10});
  // The callback is registered for the install only.
  EXPECT_EQ(Join(inst.calls, "|"), "deps claude|progress on claude|install claude|progress off claude");
}

TEST(FirstRunInstall, FailuresBecomeResultsForTheUser) {
  struct Case {
    std::string name;
    std::function<void(FakeFirstRun&)> setup;
    bool found;
    std::string message, stages;
  } cases[] = {
      {"deps error", [](FakeFirstRun& f) { f.deps_error = "no disk"; }, true, "准备运行环境时出错：no disk", "prepare"},
      {"deps failed",
       [](FakeFirstRun& f) { f.deps = {{"nodejs", true, "24", ""}, {"bun", false, "", "下载失败"}}; },
       true, "准备运行环境失败（bun）：下载失败", "prepare"},
      {"install error", [](FakeFirstRun& f) { f.install_error = "boom"; }, true, "安装没有成功：boom", "prepare,install"},
      {"install failed", [](FakeFirstRun& f) { f.result = {"claude", false, "9", "网络不通", "https://h"}; }, true,
       "网络不通", "prepare,install"},
      {"blank message", [](FakeFirstRun& f) { f.result = {"claude", false, "", "  ", ""}; }, true, "安装没有成功",
       "prepare,install"},
      {"not found after", [](FakeFirstRun&) {}, false,
       "已经装好，但这台电脑暂时还找不到它。请点「重新检测」；还不行就重新打开本软件。", "prepare,install,verify"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFirstRun inst;
    c.setup(inst);
    auto run = runWith(inst, Context(), c.found);
    ASSERT_TRUE(run.result);
    EXPECT_FALSE(run.result->Success);
    EXPECT_EQ(run.result->Tool, "claude");
    EXPECT_EQ(run.result->Message, c.message);
    EXPECT_EQ(run.result->Version, "");  // only the tool and the message are carried
    EXPECT_EQ(run.result->HelpURL, "");
    EXPECT_EQ(Join(run.stages, ","), c.stages);
    EXPECT_FALSE(inst.progress_slot);
  }
  FakeFirstRun inst;
  inst.deps = {{"bun", false, "", "x"}};
  (void)runWith(inst);
  EXPECT_EQ(Join(inst.calls, "|"), "deps claude");  // the install never starts
}

TEST(FirstRunInstall, ACancelledSlotEndsTheInstallWithTheCancellationError) {
  cancelSlot slot;
  EXPECT_FALSE(slot.cancelCurrent());
  auto [ctx, release] = slot.begin(Context(), std::chrono::minutes(15));
  FakeFirstRun inst;
  inst.during_install = [&, &slot = slot] { EXPECT_TRUE(slot.cancelCurrent()); };
  auto run = runWith(inst, ctx);
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().message(), "cancelled: claude 已取消安装");
  EXPECT_EQ(Join(run.stages, ","), "prepare,install");
  EXPECT_FALSE(inst.progress_slot);
  release();
  EXPECT_FALSE(slot.cancelCurrent());
}

TEST(FirstRunInstall, ANewerInstallCancelsTheOlderAndTheOlderReleasesNothingOfIt) {
  cancelSlot slot;
  std::stop_source app;
  auto [first, release_first] = slot.begin(Context(app.get_token()), std::chrono::minutes(15));
  auto [second, release_second] = slot.begin(Context(), std::chrono::minutes(15));
  EXPECT_TRUE(first.Done());
  EXPECT_FALSE(second.Done());
  release_first();
  EXPECT_FALSE(second.Done());
  EXPECT_TRUE(slot.cancelCurrent());  // still the second's slot
  EXPECT_TRUE(second.Done());
  release_second();
  EXPECT_FALSE(slot.cancelCurrent());

  // The application's stop reaches the install; the limit bounds it.
  auto [third, release_third] = slot.begin(Context(app.get_token()), std::chrono::minutes(15));
  EXPECT_FALSE(third.Done());
  app.request_stop();
  EXPECT_TRUE(third.Done());
  release_third();
  auto [limited, release_limited] = slot.begin(Context(), std::chrono::milliseconds(0));
  EXPECT_TRUE(limited.Done());
  release_limited();
}

TEST(FirstRunInstall, TheGuideAcceptsOnlyTheRecommendedToolsAndNeedsTheManager) {
  auto bad = FirstRunInstallTool(" OpenCode ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "not-found: 向导只会安装推荐的工具，收到 \"opencode\"");
  auto none = FirstRunInstallTool(" Claude ");  // no application here
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "installer not initialized");
  EXPECT_FALSE(CancelFirstRunInstall());
  auto plan = GetFirstRunPlan();
  EXPECT_EQ(plan.tool, "quarn");
  EXPECT_FALSE(plan.installed);
  EXPECT_TRUE(plan.lineCheck);
  EXPECT_EQ(ConnectToolGuarded("vim").error().message(), "not-found: 不认识的工具 \"vim\"");
  EXPECT_EQ(ConnectToolGuarded(" OpenClaw ").error().message(), "services not initialized");
}

}  // namespace
}  // namespace deck::app
