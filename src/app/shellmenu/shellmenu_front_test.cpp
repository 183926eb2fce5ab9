#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/shellmenu/register.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "shellmenu/platform.h"

namespace deck::app {
namespace {

// Each test gets its own hive, backup folder and projection, a program path
// and a PATH with exactly the tools it names.
class ShellMenuFront : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = shellMenuProviders();
    auto& p = shellMenuProviders();
    p.registry = [this]() -> Result<std::shared_ptr<shellmenu::Registry>> {
      if (gate_) gate_();
      return std::shared_ptr<shellmenu::Registry>(std::make_shared<shellmenu::hiveRegistry>(
          platform::winreg::Hive(JoinPath(tmp_.path(), "hkcu.json")),
          shellmenu::ProjectionDirs{share_, backupDir()}));
    };
    p.backupDir = [this] { return backupDir(); };
    p.exePath = [this]() -> Result<std::string> { return exe_; };
    p.language = [this] { return lang_; };
    p.lookPath = [this](std::string_view name) -> Result<std::string> {
      for (const auto& t : onPath_) {
        if (t == name) return "/usr/bin/" + t;
      }
      return Fail(Error("not found"));
    };
    p.emit = [this](const std::string& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    };
  }
  void TearDown() override { shellMenuProviders() = saved_; }

  std::string backupDir() const { return JoinPath(tmp_.path(), "data/shellmenu"); }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  testutil::TempDir tmp_;
  ShellMenuProviders saved_;
  std::string share_ = JoinPath(tmp_.path(), "share");
  std::string exe_ = "/opt/deck/kavra-deck";
  std::string lang_ = "zh";
  std::vector<std::string> onPath_ = {"claude", "codex"};
  std::function<void()> gate_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST_F(ShellMenuFront, StatusOffersInstalledToolsAndInstallReportsItems) {
  auto o = ShellMenuStatus();
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_TRUE(o->supported);
  EXPECT_FALSE(o->status.installed);
  std::vector<std::string> ids;
  for (const auto& it : o->available) ids.push_back(it.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"assist", "distill", "terminal:claude", "terminal:codex"}));
  EXPECT_EQ(o->exePath, exe_);

  auto r = ShellMenuInstall({"assist", "distill"}, false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->backupFile, "");
  EXPECT_EQ(r->items, (std::vector<std::string>{"assist", "distill"}));
  EXPECT_EQ(events(), std::vector<std::string>{"shellmenu:changed"});
  o = ShellMenuStatus();
  EXPECT_TRUE(o->status.installed);
  EXPECT_FALSE(o->status.partial);
  EXPECT_FALSE(o->stale);

  auto all = ShellMenuInstall({"assist"}, true);
  ASSERT_TRUE(all);
  EXPECT_TRUE(shellmenu::ValidBackupName(all->backupFile));
  EXPECT_EQ(all->items, (std::vector<std::string>{"assist", "terminal:claude", "terminal:codex"}));
  auto backups = ShellMenuBackups();
  ASSERT_EQ(backups->size(), 1u);
  EXPECT_EQ((*backups)[0].reason, "before-install");

  auto restored = ShellMenuRestore(all->backupFile);
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(restored->items, (std::vector<std::string>{"assist", "distill"}));
  auto un = ShellMenuUninstall();
  ASSERT_TRUE(un);
  EXPECT_TRUE(un->items.empty());
  EXPECT_EQ(events().size(), 4u);
}

TEST_F(ShellMenuFront, ToolsNotOnPathAreNotOfferedAndFailuresReleaseTheFlag) {
  onPath_ = {"codex"};
  auto r = ShellMenuInstall({"terminal:claude"}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid: \"claude\" 没有安装或不在可启动列表里,请先安装再启用");
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(ShellMenuInstall({"terminal:codex"}, false));  // the flag is free again
}

TEST_F(ShellMenuFront, PercentInProgramPathBlocksOnlyWhatNeedsIt) {
  ASSERT_TRUE(ShellMenuInstall({"assist"}, false));
  ASSERT_TRUE(ShellMenuInstall({"distill"}, false));
  exe_ = "/opt/100%/kavra-deck";
  for (auto r : {ShellMenuStatus().error(), ShellMenuPreview({"assist"}, false).error(),
                 ShellMenuInstall({"assist"}, false).error()}) {
    EXPECT_TRUE(HasPrefix(r.message(), "invalid: 程序路径含有不能放进右键菜单命令的字符")) << r.message();
  }
  auto backups = ShellMenuBackups();
  ASSERT_TRUE(backups);
  ASSERT_EQ(backups->size(), 1u);
  EXPECT_TRUE(ShellMenuRestore((*backups)[0].file));
  EXPECT_TRUE(ShellMenuUninstall());

  exe_ = "";
  auto missing = ShellMenuStatus();
  EXPECT_FALSE(missing);
}

TEST_F(ShellMenuFront, MovedProgramIsStale) {
  ASSERT_TRUE(ShellMenuInstall({"assist"}, false));
  exe_ = "/elsewhere/kavra-deck";
  EXPECT_TRUE(ShellMenuStatus()->stale);
  exe_ = "/opt/deck/./kavra-deck";  // the same path once cleaned
  EXPECT_FALSE(ShellMenuStatus()->stale);
}

TEST_F(ShellMenuFront, AMenuTheFileManagersCannotGetIsNotReportedAsDone) {
  share_ = JoinPath(tmp_.path(), "not-a-folder");
  { std::ofstream(share_) << "x"; }
  auto r = ShellMenuInstall({"assist"}, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(HasPrefix(r.error().message(), "failed: 右键菜单已写入注册表,但文件管理器的菜单文件没有写成: "))
      << r.error().message();
  EXPECT_TRUE(events().empty());
  share_ = JoinPath(tmp_.path(), "share");
  auto again = ShellMenuInstall({"assist"}, false);  // the next change writes them
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(Exists(shellmenu::dolphinMenuPath(share_)));
}

TEST_F(ShellMenuFront, EnglishLabels) {
  lang_ = "en-US";
  EXPECT_EQ(ShellMenuStatus()->available[0].Label, "Work here with Deck assistant");
  lang_ = "";
  EXPECT_EQ(ShellMenuStatus()->available[0].Label, "用 Deck 助手在此工作");
}

TEST_F(ShellMenuFront, UninstallWithNothingInstalledStillSendsTheEvent) {
  auto r = ShellMenuUninstall();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->backupFile, "");
  EXPECT_EQ(events(), std::vector<std::string>{"shellmenu:changed"});
}

TEST_F(ShellMenuFront, ASecondChangeIsRefusedWhileOneRuns) {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false;
  bool release = false;
  gate_ = [&] {
    std::unique_lock lock(m);
    if (entered) return;  // only the first call waits
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  Result<ShellMenuResult> first = Fail(Error("not run"));
  std::thread t([&] { first = ShellMenuInstall({"assist"}, false); });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
  }
  for (auto r : {ShellMenuInstall({"distill"}, false), ShellMenuUninstall(), ShellMenuRestore("x")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kShellMenuBusy);
  }
  EXPECT_TRUE(ShellMenuBackups());  // reads take no flag
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  t.join();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(events(), std::vector<std::string>{"shellmenu:changed"});
  gate_ = nullptr;
  EXPECT_EQ(ShellMenuStatus()->status.items, std::vector<std::string>{"assist"});
}

}  // namespace
}  // namespace deck::app
