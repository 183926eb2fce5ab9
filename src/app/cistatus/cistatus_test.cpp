#include <sys/stat.h>

#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "app/cistatus/register.h"
#include "app/notify/wiring.h"
#include "base/files.h"
#include "base/testutil.h"
#include "datadir/datadir.h"

namespace deck::app {
namespace {

TEST(CIFailureNotice, CarriesTheRunAndItsProject) {
  const Time now = Time::FromUnix(1700000000, 7);
  cistatus::Event e{"o/r", "/home/u/src/app", "main", "CI", "https://github.com/o/r/actions/runs/9", "ignored"};
  notify::Event n = ciFailureNotice(e, now);
  EXPECT_EQ(n.ID, "ci:https://github.com/o/r/actions/runs/9");
  EXPECT_EQ(n.Kind, "ci_failed");
  EXPECT_EQ(n.Severity, "error");
  EXPECT_EQ(n.Title, "o/r · main 分支 · CI 工作流失败");
  EXPECT_EQ(n.Body, e.URL);
  EXPECT_EQ(n.URL, e.URL);
  EXPECT_EQ(n.Project, "app");
  EXPECT_EQ(n.Cwd, "/home/u/src/app");
  EXPECT_TRUE(n.Tool.empty() && n.ThreadID.empty() && !n.Approval);
  EXPECT_EQ(n.time, now);

  e.URL.clear();
  n = ciFailureNotice(e, now);
  EXPECT_EQ(n.ID, "ci:o/r:1700000000000000007");
  EXPECT_TRUE(n.Body.empty() && n.URL.empty());
}

TEST(CIRunPage, OnlyHTTPSOnTheGitHubHost) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"HTTPS://GitHub.com:443/o/r/actions/runs/1", "https://GitHub.com:443/o/r/actions/runs/1"},
      {"  https://github.com/o/r/actions/runs/2?check=1#frag  ", "https://github.com/o/r/actions/runs/2?check=1#frag"},
      {"https://github.com/o/r/a b", "https://github.com/o/r/a%20b"},
      {"https://user:pw@github.com/o/r", "https://github.com/o/r"},
      {"http://github.com/o/r/actions/runs/1", ""},
      {"https://example.com/o/r/actions/runs/1", ""},
      {"https://github.com.evil.example/o/r", ""},
      {"javascript:alert(1)", ""},
      {"https://[::1", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = ciRunPage(c.url);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.url;
      EXPECT_EQ(got.error().message(), "不是有效的 GitHub 运行链接") << c.url;
    } else {
      ASSERT_TRUE(got) << c.url;
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_EQ(CIStatusOpenRun("http://github.com/o/r").error().message(), "不是有效的 GitHub 运行链接");
  EXPECT_TRUE(CIStatusOpenRun("https://github.com/o/r/actions/runs/3"));
}

// gh and git answered by stand-ins; restored after each test.
class CIStatusArea : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = cistatus::Ops();
    gh_ = JoinPath(dir_.path(), "gh");
    created_ = FormatRFC3339(Now());
    writeGH("[{\"databaseId\":7,\"name\":\"CI\",\"status\":\"completed\",\"conclusion\":\"failure\","
            "\"url\":\"https://github.com/o/r/actions/runs/7\",\"createdAt\":\"" + created_ + "\",\"headBranch\":\"main\"}]",
            0);
    cistatus::Ops().LocateGH = [this]() -> Result<std::string> { return gh_; };
    cistatus::Ops().ReadOrigin = [](const Context&, const std::string& dir) -> Result<std::string> {
      if (dir == "/p/r") return std::string("https://github.com/o/r.git");
      return Fail(Error("no origin"));
    };
    stopNotifySubsystem();
  }
  void TearDown() override {
    cistatus::Ops() = saved_;
    stopNotifySubsystem();
    (void)CIStatusOverview({}, true);
  }
  void writeGH(const std::string& runs, int authCode) {
    std::ofstream(JoinPath(dir_.path(), "runs.json")) << runs;
    std::ofstream(gh_) << "#!/bin/sh\nd=$(dirname \"$0\")\n"
                          "if [ \"$1\" = auth ]; then exit " << authCode << "; fi\ncat \"$d/runs.json\"\n";
    ::chmod(gh_.c_str(), 0755);
  }
  testutil::TempDir dir_;
  std::string gh_, created_;
  cistatus::Operations saved_;
};

TEST_F(CIStatusArea, FirstCallsShareOnePoller) {
  auto a = std::async(std::launch::async, [] { return ciStatus(); });
  auto b = std::async(std::launch::async, [] { return ciStatus(); });
  auto pa = a.get(), pb = b.get();
  EXPECT_EQ(pa, pb);
  EXPECT_EQ(ciStatus(), pa);
}

TEST_F(CIStatusArea, OverviewListsTheRepositoryAndPublishesItsFailureOnce) {
  // A bus with only the routine trigger on it keeps the recent notices.
  notify::store::AppConfig cfg = notify::store::DefaultAppConfig();
  cfg.Enabled = true;
  {
    std::lock_guard lock(notifyMu());
    rebuildNotifyLocked(nullptr, cfg);
  }
  ASSERT_TRUE(CIStatusSetEnabled(true));
  auto o = CIStatusOverview({"  ", "/p/r/", "/p/none"}, true);
  EXPECT_TRUE(o.CLIInstalled);
  EXPECT_TRUE(o.CLILoggedIn);
  ASSERT_EQ(o.Repos.size(), 2u);
  EXPECT_EQ(o.Repos[0].Dir, "/p/none");
  EXPECT_EQ(o.Repos[0].UnsupportedReason, "这个目录看不到 git 远端 origin");
  EXPECT_EQ(o.Repos[1].Repo, "o/r");
  ASSERT_TRUE(o.Repos[1].LastRun);
  EXPECT_EQ(o.Repos[1].LastRun->ID, 7);
  (void)CIStatusOverview({"/p/r"}, true);
  std::vector<notify::Event> ci;
  for (const auto& n : GetRecentNotifications())
    if (n.Kind == "ci_failed") ci.push_back(n);
  ASSERT_EQ(ci.size(), 1u);
  EXPECT_EQ(ci[0].Title, "o/r · main 分支 · CI 工作流失败");
  EXPECT_EQ(ci[0].Cwd, "/p/r");

  writeGH("[]", 1);
  o = CIStatusOverview({}, true);
  EXPECT_TRUE(o.Repos.empty());
  EXPECT_TRUE(o.CLIInstalled);
  EXPECT_FALSE(o.CLILoggedIn);
  EXPECT_TRUE(o.Enabled);
}

TEST_F(CIStatusArea, SettingsGoToTheFileAndABlankRepositoryIsRefusedFirst) {
  std::string path = JoinPath(datadir::AppDataBaseDir(), "cistatus.json");
  std::remove(path.c_str());
  auto r = CIStatusSetRepoEnabled("  ", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "仓库不能为空");
  EXPECT_FALSE(Exists(path));
  ASSERT_TRUE(CIStatusSetRepoEnabled(" o/r ", false));
  ASSERT_TRUE(CIStatusSetInterval(-5));
  auto cfg = cistatus::Load(datadir::AppDataBaseDir());
  ASSERT_TRUE(cfg);
  EXPECT_FALSE(cfg->RepoEnabled.at("o/r"));
  EXPECT_EQ(cfg->IntervalMin, 1);
  auto o = CIStatusOverview({"/p/r"}, false);
  ASSERT_EQ(o.Repos.size(), 1u);
  EXPECT_FALSE(o.Repos[0].Enabled);
  EXPECT_EQ(o.IntervalMin, 1);
  ASSERT_TRUE(CIStatusSetRepoEnabled("o/r", true));
  ASSERT_TRUE(CIStatusSetInterval(3));
}

}  // namespace
}  // namespace deck::app
