#include "process/monitor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "process/test_hooks_test_util.h"

namespace deck::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Eventually;

TEST(Ring, KeepsTheLastLines) {
  ringBuffer ring(kOutputLines);
  for (int i = 1; i <= 600; ++i) ring.append(Sprintf("line %d", i));
  struct Case {
    int n;
    std::size_t size;
    std::string first;
  };
  for (const Case& c : {Case{10, 10, "line 591"}, Case{0, 500, "line 101"}, Case{1000, 500, "line 101"},
                        Case{-1, 500, "line 101"}, Case{499, 499, "line 102"}, Case{500, 500, "line 101"}}) {
    auto got = ring.get(c.n);
    ASSERT_EQ(got.size(), c.size) << c.n;
    EXPECT_EQ(got.front(), c.first) << c.n;
    EXPECT_EQ(got.back(), "line 600") << c.n;
  }
}

TEST(Ring, SplitsLinesAndCutsLongOnes) {
  std::vector<std::string> lines;
  lineSplitter split([&](std::string l) { lines.push_back(std::move(l)); });
  split.Feed("one\r\ntw");
  split.Feed("o\n\n");
  // A line past the limit keeps its first 64 KiB; the next line is whole.
  split.Feed(std::string(kMaxOutputLine + 10, 'x'));
  split.Feed(std::string(kMaxOutputLine, 'y') + "\nafter\nlast");
  split.Finish();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "one");
  EXPECT_EQ(lines[1], "two");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], std::string(kMaxOutputLine, 'x'));
  EXPECT_EQ(lines[4], "after");
  EXPECT_EQ(lines[5], "last");
}

rawProc Row(int pid, int ppid, std::string name) {
  rawProc p;
  p.PID = pid;
  p.PPID = ppid;
  p.Name = std::move(name);
  return p;
}

TEST(MonitorListing, CachedSharedAndDroppedAfterAKill) {
  Monitor m;
  std::atomic<int> queries{0};
  std::atomic<bool> entered{false}, release{false};
  m.lister = [&](const Context&, const std::vector<std::string>& names) -> Result<rawListing> {
    EXPECT_EQ(names, watchedImages());
    ++queries;
    entered = true;
    while (!release) std::this_thread::sleep_for(1ms);
    return rawListing{{Row(20, 1, "codex"), Row(10, 1, "claude"), Row(11, 10, "claude")}, true};
  };
  std::vector<int> killed;
  m.killer = [&](const Context&, int pid) -> Result<void> {
    killed.push_back(pid);
    return {};
  };

  // One caller's context ends while it waits for another's listing.
  std::stop_source stop;
  std::vector<std::thread> callers;
  std::vector<Result<std::vector<ProcessInfo>>> got(10, Fail(Error("not run")));
  callers.emplace_back([&] { got[0] = m.ListCLIProcesses(Context()); });
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  Result<std::vector<ProcessInfo>> gaveUp = Fail(Error("not run"));
  std::thread impatient([&] { gaveUp = m.ListCLIProcesses(Context(stop.get_token())); });
  for (int i = 1; i < 10; ++i) callers.emplace_back([&, i] { got[i] = m.ListCLIProcesses(Context()); });
  stop.request_stop();
  impatient.join();
  ASSERT_FALSE(gaveUp.has_value());
  EXPECT_TRUE(gaveUp.error().Is(ErrContextCanceled())) << gaveUp.error().message();
  release = true;
  for (auto& t : callers) t.join();
  EXPECT_EQ(queries, 1);
  for (const auto& r : got) {
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->size(), 2u);  // claude's own child is folded into it
    EXPECT_EQ((*r)[0].Tool, "claude");
    EXPECT_EQ((*r)[0].PID, 10);
    EXPECT_EQ((*r)[1].Tool, "codex");
  }
  EXPECT_TRUE(m.ListDegraded());
  ASSERT_TRUE(m.ListCLIProcesses(Context()).has_value());
  EXPECT_EQ(queries, 1);

  // Only an id above 0, and for the page only a listed tool.
  auto zero = m.KillProcess(Context(), 0);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message(), "invalid pid 0");
  auto other = m.KillListedProcess(Context(), getpid());
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(), Sprintf("not a listed tool process: %d", getpid()));
  EXPECT_TRUE(killed.empty());
  EXPECT_EQ(queries, 2);  // the unknown id was looked for in a fresh listing

  ASSERT_TRUE(m.KillListedProcess(Context(), 20).has_value());
  EXPECT_EQ(killed, std::vector<int>{20});
  ASSERT_TRUE(m.ListCLIProcesses(Context()).has_value());
  EXPECT_EQ(queries, 3);  // the kill dropped the cache
}

TEST(MonitorListing, AFailureIsNotCached) {
  Monitor m;
  int queries = 0;
  m.lister = [&](const Context&, const std::vector<std::string>&) -> Result<rawListing> {
    if (++queries == 1) return Fail(Error("process query failed: exit status 1"));
    return rawListing{};
  };
  auto first = m.ListCLIProcesses(Context());
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(), "process query failed: exit status 1");
  auto second = m.ListCLIProcesses(Context());
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->empty());
  EXPECT_EQ(queries, 2);
  EXPECT_FALSE(m.ListDegraded());
}

// Fake tools on a PATH of their own.
class MonitorLaunch : public ::testing::Test {
 protected:
  MonitorLaunch() : bin_("deck-monitor"), path_("PATH", bin_.path() + ":/usr/bin:/bin") {}

  void Tool(const std::string& name, const std::string& body) {
    const std::string p = bin_.path() + "/" + name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
  }
  std::string Dir() const { return bin_.path(); }

  // The session's result once it ended.
  static Monitor::SessionResult ResultOf(Monitor& m, const std::string& id) {
    Monitor::SessionResult r;
    Eventually([&] {
      r = m.GetSessionResult(id);
      return r.found;
    });
    return r;
  }

  testutil::TempDir bin_;
  testutil::ScopedEnv path_;
};

TEST_F(MonitorLaunch, OutputStopAndTheWholeTreeEnds) {
  Tool("claude",
       "i=1; while [ $i -le 600 ]; do echo \"line $i\"; i=$((i+1)); done\n"
       "sleep 1000 &\necho $! > \"$1/grandchild.tmp\"\nmv \"$1/grandchild.tmp\" \"$1/grandchild\"\nwait\n");
  Monitor m;
  auto id = m.LaunchTool(Context(), "claude", {Dir()});
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_TRUE(HasPrefix(*id, "claude-"));
  ASSERT_TRUE(Eventually([&] {
    auto out = m.GetOutput(*id, 10);
    return out && !out->empty() && out->back() == "line 600";
  }));
  auto last = m.GetOutput(*id, 10);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->front(), "line 591");
  EXPECT_EQ(m.GetOutput(*id, 0)->size(), 500u);
  EXPECT_EQ(m.GetOutput(*id, 1000)->front(), "line 101");

  ASSERT_TRUE(Eventually([&] { return ReadFile(Dir() + "/grandchild").has_value(); }));
  const int grandchild = std::stoi(std::string(TrimSpace(*ReadFile(Dir() + "/grandchild"))));
  ASSERT_TRUE(m.StopSession(*id).has_value());
  auto r = ResultOf(m, *id);
  ASSERT_TRUE(r.found);
  EXPECT_TRUE(r.killed);
  EXPECT_EQ(r.code, 128 + SIGKILL);
  EXPECT_FALSE(m.GetSessionResult(*id).found);  // read once
  auto gone = m.GetOutput(*id, 10);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "session not found: " + *id);
  EXPECT_TRUE(Eventually([&] { return testutil::GoneOrZombie(grandchild); }));
  auto again = m.StopSession(*id);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "session not found: " + *id);
}

TEST_F(MonitorLaunch, IdsProgramsAndExitCodes) {
  Tool("pclaw", "echo \"pclaw in $(pwd)\"\nexit 3\n");
  Tool("claude", "exec sleep 1000\n");
  FakeClock clock;
  Monitor m;
  m.clock = &clock;

  auto unknown = m.LaunchTool(Context(), "Claude", {});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "unknown tool: Claude");
  auto missing = m.LaunchTool(Context(), "codex", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(HasPrefix(missing.error().message(), "failed to start codex: ")) << missing.error().message();

  // Two launches in one millisecond get two ids.
  auto a = m.LaunchTool(Context(), "claude", {});
  auto b = m.LaunchTool(Context(), "claude", {});
  ASSERT_TRUE(a.has_value() && b.has_value());
  const std::string ms = std::to_string(clock.Now().UnixMilli());
  EXPECT_EQ(*a, "claude-" + ms);
  EXPECT_EQ(*b, "claude-" + ms + "-2");

  testutil::TempDir work("deck-monitor-work");
  auto p = m.LaunchToolInDir(Context(), "picoclaw", {}, work.path());
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(*p, "picoclaw-" + ms);
  auto r = ResultOf(m, *p);
  ASSERT_TRUE(r.found);
  EXPECT_EQ(r.code, 3);
  EXPECT_FALSE(r.killed);

  m.StopAll();
  for (const auto& id : {*a, *b}) {
    auto s = ResultOf(m, id);
    ASSERT_TRUE(s.found) << id;
    EXPECT_TRUE(s.killed);
  }
}

TEST_F(MonitorLaunch, TheOldestResultGivesWayToThe129th) {
  Tool("codex", "exit 0\n");
  FakeClock clock;
  Monitor m;
  m.clock = &clock;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i <= kMaxResults; ++i) {
    clock.Advance(1s);
    auto id = m.LaunchTool(Context(), "codex", {});
    ASSERT_TRUE(id.has_value()) << id.error().message();
    // Ended: the session is gone and its result recorded.
    ASSERT_TRUE(Eventually([&] { return !m.GetOutput(*id, 1).has_value(); }));
    ids.push_back(*id);
  }
  EXPECT_FALSE(m.GetSessionResult(ids.front()).found);
  for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_TRUE(m.GetSessionResult(ids[i]).found) << i;
}

}  // namespace
}  // namespace deck::process
