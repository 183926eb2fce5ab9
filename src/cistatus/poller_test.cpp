#include "cistatus/poller.h"

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/testutil.h"

namespace deck::cistatus {
namespace {

using std::chrono::minutes;

RepoRef repo(std::string dir, std::string name = "r") {
  return RepoRef{std::move(dir), "o", std::move(name), true, ""};
}

RunInfo run(int64_t id, std::string conclusion, Time created, std::string status = "completed") {
  return RunInfo{id, "CI", std::move(status), std::move(conclusion), "https://github.com/o/r/actions/runs/" +
                 std::to_string(id), created, "main"};
}

// A poller on a temporary folder, with a hand-driven clock, a ready gh and a
// scripted run list.
class PollerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p = Poller::NewPoller(dir.path(), [this](const Event& e) {
      std::lock_guard lock(mu);
      events.push_back(e);
    });
    p->SetClock([this] { return clock.Now(); });
    p->SetCLIChecks([] { return true; }, [](const Context&) { return true; });
    p->SetLister([this](const Context&, const std::string& slug, int limit) -> Result<std::vector<RunInfo>> {
      std::lock_guard lock(mu);
      ++calls[slug];
      lastLimit = limit;
      if (fail) return Fail(Error("boom"));
      return runs;
    });
    ASSERT_TRUE(p->SetEnabled(true));
  }
  Time now() { return clock.Now(); }
  RepoStatus status(const std::string& dir) {
    for (auto& s : p->Snapshot().Repos)
      if (s.Dir == dir) return s;
    ADD_FAILURE() << "no status for " << dir;
    return {};
  }
  std::size_t reported() {
    std::lock_guard lock(mu);
    return events.size();
  }

  testutil::TempDir dir;
  FakeClock clock;
  std::shared_ptr<Poller> p;
  std::mutex mu;
  std::vector<Event> events;
  std::map<std::string, int> calls;
  int lastLimit = 0;
  bool fail = false;
  std::vector<RunInfo> runs;
};

TEST_F(PollerTest, FirstSightReportsOnlyRecentFailures) {
  p->SetRepos({repo("/a", "a")});
  runs = {run(1, "failure", now() - minutes(5))};
  p->Refresh(Context(), true);
  runs = {run(2, "failure", now() - minutes(7))};
  p->SetRepos({repo("/c", "c")});
  p->Refresh(Context(), false);
  ASSERT_EQ(reported(), 1u);
  EXPECT_EQ(events[0].Repo, "o/a");
  EXPECT_EQ(events[0].Dir, "/a");
  EXPECT_EQ(events[0].Summary, "o/a · main 分支 · CI 工作流失败");
  EXPECT_EQ(events[0].URL, "https://github.com/o/r/actions/runs/1");
  EXPECT_EQ(lastLimit, 10);
  // The old failure of the new folder is not news, yet it is recorded.
  auto c = status("/c");
  ASSERT_TRUE(c.LastRun);
  EXPECT_EQ(c.LastRun->ID, 2);
  EXPECT_EQ(c.ConsecutiveFailures, 1);
  EXPECT_EQ(c.Branch, "main");
}

TEST_F(PollerTest, ARunIsReportedAgainOnlyAfterItWasSeenNotFailed) {
  p->SetRepos({repo("/a")});
  const Time t0 = now();
  struct Step {
    RunInfo newest;
    std::size_t reportedAfter;
    int consecutive;
  } steps[] = {
      {run(1, "failure", t0), 1, 1},
      {run(1, "failure", t0), 1, 2},
      {run(1, "", t0, "in_progress"), 1, 0},  // re-run under the same id
      {run(1, "failure", t0), 2, 1},
      {run(2, "cancelled", t0), 2, 0},
      {run(3, "timed_out", t0), 2, 0},
      {run(4, "failure", t0 - minutes(600)), 3, 1},  // another id: whatever its age
  };
  for (const auto& s : steps) {
    runs = {s.newest};
    p->Refresh(Context(), true);
    EXPECT_EQ(reported(), s.reportedAfter) << s.newest.ID << " " << s.newest.Conclusion;
    EXPECT_EQ(status("/a").ConsecutiveFailures, s.consecutive) << s.newest.ID;
  }
}

TEST_F(PollerTest, ErrorsBackOffDoublingToTheCeilingAndAGoodCheckResets) {
  p->SetRepos({repo("/a")});
  fail = true;
  for (int want : {3, 6, 12, 24, 30, 30}) {
    p->Refresh(Context(), true);
    auto s = status("/a");
    EXPECT_EQ(s.LastError, "boom");
    ASSERT_TRUE(s.NextCheckAt && s.LastCheckedAt);
    EXPECT_EQ(*s.NextCheckAt - *s.LastCheckedAt, std::chrono::nanoseconds(minutes(want)));
  }
  // Not due: an unforced refresh leaves it alone.
  int before = calls["o/r"];
  p->Refresh(Context(), false);
  EXPECT_EQ(calls["o/r"], before);
  fail = false;
  runs = {};
  p->Refresh(Context(), true);
  auto s = status("/a");
  EXPECT_EQ(s.LastError, "");
  EXPECT_FALSE(s.LastRun);
  EXPECT_EQ(*s.NextCheckAt - *s.LastCheckedAt, std::chrono::nanoseconds(minutes(3)));
  fail = true;
  p->Refresh(Context(), true);
  s = status("/a");
  EXPECT_EQ(*s.NextCheckAt - *s.LastCheckedAt, std::chrono::nanoseconds(minutes(3)));
}

TEST_F(PollerTest, NewFoldersAreStaggeredAndDueInTurn) {
  p->SetRepos({repo("/a", "a"), repo("/b", "b"), repo("/c", "c")});
  EXPECT_EQ(*status("/a").NextCheckAt, now());
  EXPECT_EQ(*status("/c").NextCheckAt - now(), std::chrono::nanoseconds(std::chrono::seconds(4)));
  p->Refresh(Context(), false);
  EXPECT_EQ(calls.size(), 1u);
  clock.Advance(std::chrono::seconds(4));
  p->Refresh(Context(), false);
  EXPECT_EQ(calls.size(), 3u);
}

TEST_F(PollerTest, TurnedOffOrUnsupportedRepositoriesAreNeverAsked) {
  RepoRef bad{"/x", "", "", false, "远端不是 GitHub 仓库"};
  p->SetRepos({repo("/a"), bad});
  ASSERT_TRUE(p->SetRepoEnabled("o/r", false));
  EXPECT_FALSE(status("/a").Enabled);
  runs = {run(1, "failure", now())};
  p->Refresh(Context(), true);
  EXPECT_TRUE(calls.empty());
  EXPECT_FALSE(status("/a").LastCheckedAt);
  EXPECT_EQ(status("/x").UnsupportedReason, "远端不是 GitHub 仓库");
  EXPECT_EQ(status("/x").Repo, "");
  // A folder with the slug off in the file starts off; others start on.
  p->SetRepos({repo("/b"), repo("/c", "c")});
  EXPECT_FALSE(status("/b").Enabled);
  EXPECT_TRUE(status("/c").Enabled);
}

TEST_F(PollerTest, ADroppedFolderComesBackNew) {
  p->SetRepos({repo("/a")});
  runs = {run(1, "failure", now() - minutes(60))};
  p->Refresh(Context(), true);
  EXPECT_EQ(status("/a").ConsecutiveFailures, 1);
  p->SetRepos({});
  EXPECT_TRUE(p->Snapshot().Repos.empty());
  p->SetRepos({repo("/a")});
  EXPECT_FALSE(status("/a").LastRun);
  p->Refresh(Context(), true);
  EXPECT_EQ(reported(), 0u);
}

TEST_F(PollerTest, NothingIsCheckedWhileOffOrWithoutASignedInTool) {
  p->SetRepos({repo("/a")});
  ASSERT_TRUE(p->SetEnabled(false));
  p->Refresh(Context(), true);
  EXPECT_TRUE(calls.empty());
  ASSERT_TRUE(p->SetEnabled(true));
  std::atomic<int> looks{0};
  p->SetCLIChecks([] { return true; }, [&](const Context&) {
    ++looks;
    return false;
  });
  auto o = p->Refresh(Context(), true);
  EXPECT_TRUE(o.CLIInstalled);
  EXPECT_FALSE(o.CLILoggedIn);
  EXPECT_TRUE(calls.empty());
  // The state is kept for 120 s unless forced.
  p->Refresh(Context(), false);
  clock.Advance(std::chrono::seconds(120));
  p->Refresh(Context(), false);
  EXPECT_EQ(looks.load(), 1);
  clock.Advance(std::chrono::seconds(1));
  p->Refresh(Context(), false);
  EXPECT_EQ(looks.load(), 2);
}

TEST_F(PollerTest, AtMostThreeChecksRunAtOnce) {
  std::vector<RepoRef> refs;
  for (int i = 0; i < 7; ++i) refs.push_back(repo("/r" + std::to_string(i), "r" + std::to_string(i)));
  p->SetRepos(refs);
  std::mutex m;
  std::condition_variable cv;
  int inFlight = 0, most = 0, done = 0;
  bool open = false;
  p->SetLister([&](const Context&, const std::string&, int) -> Result<std::vector<RunInfo>> {
    std::unique_lock lock(m);
    most = std::max(most, ++inFlight);
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    --inFlight;
    ++done;
    return std::vector<RunInfo>{};
  });
  std::thread refresher([&] { p->Refresh(Context(), true); });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return inFlight == 3; }));
    open = true;
  }
  cv.notify_all();
  refresher.join();
  EXPECT_EQ(most, 3);
  EXPECT_EQ(done, 7);
}

TEST_F(PollerTest, ChecksMayReadThePollerWhileARefreshRuns) {
  p->SetRepos({repo("/a")});
  p->SetLister([this](const Context&, const std::string&, int) -> Result<std::vector<RunInfo>> {
    // Would deadlock if the refresh held the poller's lock across checks.
    (void)p->Snapshot();
    EXPECT_TRUE(p->SetIntervalMinutes(5));
    return std::vector<RunInfo>{};
  });
  p->Refresh(Context(), true);
  EXPECT_EQ(*status("/a").NextCheckAt - *status("/a").LastCheckedAt, std::chrono::nanoseconds(minutes(3)));
}

TEST_F(PollerTest, SettingsAreStoredAndADamagedFileRefusesChanges) {
  ASSERT_TRUE(p->SetIntervalMinutes(0));
  EXPECT_EQ(p->Snapshot().IntervalMin, 1);
  ASSERT_TRUE(p->SetRepoEnabled("x/y", false));
  auto cfg = Load(dir.path());
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->Enabled);
  EXPECT_EQ(cfg->IntervalMin, 1);
  EXPECT_FALSE(cfg->RepoEnabled.at("x/y"));
  std::string path = JoinPath(dir.path(), "cistatus.json");
  std::ofstream(path) << "{broken";
  EXPECT_FALSE(p->SetEnabled(false));
  EXPECT_EQ(*ReadFile(path), "{broken");
  EXPECT_TRUE(p->Snapshot().Enabled);
  // A new poller over the damaged file runs with the defaults.
  auto q = Poller::NewPoller(dir.path(), {});
  EXPECT_FALSE(q->Snapshot().Enabled);
  EXPECT_EQ(q->Snapshot().IntervalMin, 3);
}

TEST_F(PollerTest, TheLoopChecksWhenEnabledAndStopJoinsIt) {
  p->SetTick(std::chrono::milliseconds(5));
  p->SetClock([] { return Now(); });
  p->SetRepos({repo("/a")});
  std::atomic<int> asked{0};
  p->SetLister([&](const Context&, const std::string&, int) -> Result<std::vector<RunInfo>> {
    ++asked;
    return std::vector<RunInfo>{};
  });
  std::stop_source app;
  p->Start(Context(app.get_token()));
  p->Start(Context(app.get_token()));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (asked.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(asked.load(), 1);  // the next check is an interval away
  app.request_stop();
  p->Stop();
  p->Stop();
  // Stopped for good, yet a refresh on demand still works.
  p->Start(Context());
  p->Refresh(Context(), true);
  EXPECT_EQ(asked.load(), 2);
}

}  // namespace
}  // namespace deck::cistatus
