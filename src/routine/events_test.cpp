#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/testutil.h"
#include "routine/scheduler.h"

namespace deck::routine {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& pred) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

TEST(EventPaths, NormaliseWithinAndFolderFilter) {
  EXPECT_EQ(normPath("  C:\\Work\\Repo\\ "), "c:/work/repo");
  EXPECT_EQ(normPath("c:/work/repo"), "c:/work/repo");
  EXPECT_EQ(normPath("///"), "/");
  EXPECT_EQ(normPath(""), "");
  struct Case {
    const char* filter;
    const char* cwd;
    bool match;
  } cases[] = {
      {"C:\\Work\\Repo", "c:/work/repo", true},   {"C:\\Work\\Repo", "c:/work/repo/sub", true},
      {"C:\\Work\\Repo", "C:\\Work\\Repo2", false}, {"C:\\Work\\Repo", "", false},
      {"  ", "", true},                             {"", "/any", true},
      {"/", "/home/u", true},                       {"/home/u/p", "/home/u", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CwdMatches(c.filter, c.cwd), c.match) << c.filter << " " << c.cwd;
  EXPECT_TRUE(pathsOverlap("/a/b", "/a"));
  EXPECT_TRUE(pathsOverlap("/a", "/a/b/c"));
  EXPECT_FALSE(pathsOverlap("/a/b", "/a/bc"));
}

TEST(EventMatch, HookEventIgnoresCaseAndMatcherSearchesUnanchored) {
  struct Case {
    const char* event;
    const char* matcher;
    const char* gotEvent;
    const char* gotMatcher;
    bool match;
  } cases[] = {
      {"stop", "", "Stop", "", true},
      {"Stop", "", "SessionEnd", "", false},
      {"", "^(Edit|Write)$", "PostToolUse", "Edit", true},
      {"", "^(Edit|Write)$", "PostToolUse", "MultiEdit", false},
      {"", "Edit", "PostToolUse", "MultiEdit", true},
      {"", "(", "PostToolUse", "(", false},  // does not compile: matches nothing
  };
  for (const auto& c : cases) {
    EventTrigger t{.Kind = "cli_hook", .HookEvent = c.event, .HookMatcher = c.matcher};
    EventPayload p{.Kind = "cli_hook", .HookEvent = c.gotEvent, .HookMatcher = c.gotMatcher};
    EXPECT_EQ(MatchesHook(t, p), c.match) << c.event << " " << c.matcher << " " << c.gotMatcher;
  }
  EXPECT_TRUE(MatchesHook(std::nullopt, EventPayload{}));
}

TEST(EventCooldown, EndsExactlyAtItsLength) {
  Time fired = *ParseRFC3339("2026-03-02T10:00:00Z");
  WatchState st{.LastFiredAt = fired};
  EventTrigger t{.Kind = "cli_hook", .CooldownMinutes = 10};
  EXPECT_TRUE(inCooldown(st, t, fired + 9min));
  EXPECT_FALSE(inCooldown(st, t, fired + 10min));
  EXPECT_TRUE(inCooldown(st, std::nullopt, fired + 29min));  // 30 minutes without a trigger value
  EXPECT_FALSE(inCooldown(st, std::nullopt, fired + 30min));
  EXPECT_FALSE(inCooldown(WatchState{}, t, fired));
}

TEST(EventPrompt, ExpandsInOnePassAndFencesTheEventAsData) {
  EventPayload p{.Kind = "ci_failed", .Path = "/r/x.txt", .Summary = "build {{cwd}} ```rm -rf```"};
  EXPECT_EQ(ExpandPrompt("no braces {cwd}", "/w", p), "no braces {cwd}");
  EXPECT_EQ(ExpandPrompt("at {{cwd}} see {{path}} {{other}}", "/w", p), "at /w see /r/x.txt {{other}}");
  std::string out = ExpandPrompt("Fix: {{event}}", "/w", p);
  // The inserted text is not scanned again, and its backticks cannot close the fence.
  EXPECT_NE(out.find("build {{cwd}}"), std::string::npos);
  EXPECT_EQ(out.find("/w"), std::string::npos);
  auto open = out.find("````事件数据");
  ASSERT_NE(open, std::string::npos);
  EXPECT_EQ(out.substr(out.size() - 5), "````\n");
}

TEST(EventDescribe, LabelSummaryFolderAndCut) {
  EXPECT_EQ(DescribeEvent({.Kind = "session_done", .Cwd = "C:\\Work\\Repo"}), "会话完成 · Repo");
  EXPECT_EQ(DescribeEvent({.Kind = "git_commit", .Summary = "手动运行"}), "有新提交 · 手动运行");
  EXPECT_EQ(DescribeEvent({.Kind = "odd"}), "事件");
  std::string long_text = DescribeEvent({.Kind = "session_done", .Summary = std::string(400, 'a')});
  EXPECT_EQ(long_text, cutRunes("会话完成 · " + std::string(400, 'a'), 300));
  EXPECT_TRUE(long_text.ends_with("…"));
}

TEST(EventPrepare, FolderFromEventThenTriggerDefault) {
  testutil::TempDir dir;
  std::string file = dir.path() + "/notes.md";
  std::ofstream(file) << "x";
  Routine r{.Sched = {.Kind = "event", .Event = EventTrigger{.Kind = "file_change", .Path = file}},
            .Act = {.Kind = "assist", .Prompt = "look at {{cwd}}"}};
  EXPECT_EQ(prepareEventRun(r, {.Kind = "file_change"}).Act.Cwd, dir.path());
  EXPECT_EQ(prepareEventRun(r, {.Kind = "file_change"}).Act.Prompt, "look at " + dir.path());
  EXPECT_EQ(prepareEventRun(r, {.Kind = "file_change", .Cwd = "/e"}).Act.Cwd, "/e");
  r.Act.Cwd = "/mine";
  EXPECT_EQ(prepareEventRun(r, {.Kind = "file_change", .Cwd = "/e"}).Act.Cwd, "/mine");
  Routine ci{.Sched = {.Kind = "event", .Event = EventTrigger{.Kind = "ci_failed"}}, .Act = {.Kind = "assist"}};
  EXPECT_EQ(prepareEventRun(ci, {.Kind = "ci_failed"}).Act.Cwd, "");
  Routine git{.Sched = {.Kind = "event", .Event = EventTrigger{.Kind = "git_commit", .Path = "/repo"}}};
  EXPECT_EQ(eventDefaultCwd(git.Sched.Event), "/repo");
}

// A runner that records what it ran and holds each run until released.
struct Recorder {
  std::mutex mu;
  std::vector<std::pair<Routine, routine::Run>> runs;
  std::atomic<bool> open{true};
  Runner runner() {
    return [this](const Context& ctx, const Routine& r, const routine::Run& run) {
      {
        std::lock_guard lock(mu);
        runs.emplace_back(r, run);
      }
      while (!open && !ctx.Done()) std::this_thread::sleep_for(1ms);
      return RunResult{};
    };
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return runs.size();
  }
};

class EventSchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = db::Open(dir_.path());
    ASSERT_TRUE(d);
    db_ = *d;
    store_ = NewStore(db_);
  }
  Options options(Runner runner) {
    Options o;
    o.store = store_.get();
    o.runner = std::move(runner);
    o.now = [this] { return clock_.Now(); };
    o.tick = 1h;
    o.probe = [this](const Context&, const EventTrigger&) -> Result<Observation> {
      std::lock_guard lock(probeMu_);
      if (probeErr_) return std::unexpected(*probeErr_);
      return Observation{.Sig = sig_, .Detail = "main: commit " + sig_, .Cwd = "/repo"};
    };
    o.emit = [this](const Update& u) {
      std::lock_guard lock(probeMu_);
      updates_.push_back(u);
    };
    return o;
  }
  Routine hook(const std::string& id, const std::string& event, int cooldown = 30) {
    Routine r{.ID = id, .Name = id, .Enabled = true,
              .Sched = {.Kind = "event",
                        .Event = EventTrigger{.Kind = "cli_hook", .CooldownMinutes = cooldown, .HookEvent = event}},
              .Act = {.Kind = "digest", .Cwd = "/w"}};
    r.CreatedAt = clock_.Now();
    EXPECT_TRUE(store_->Save(r));
    return r;
  }
  void setSig(std::string s) {
    std::lock_guard lock(probeMu_);
    sig_ = std::move(s);
  }
  std::size_t updates() {
    std::lock_guard lock(probeMu_);
    return updates_.size();
  }

  testutil::TempDir dir_;
  std::shared_ptr<db::DB> db_;
  std::unique_ptr<Store> store_;
  FakeClock clock_{*ParseRFC3339("2026-03-02T11:00:00Z")};
  std::mutex probeMu_;
  std::string sig_ = "c1";
  std::optional<Error> probeErr_;
  std::vector<Update> updates_;
};

TEST_F(EventSchedulerTest, OwnSessionEventsStartNothingForAnyRoutine) {
  hook("a", "Stop");
  hook("b", "");
  Recorder rec;
  Scheduler s(options(rec.runner()));
  s.Start();
  s.NoteOwnSession("sess-own");
  EXPECT_TRUE(s.IsOwnSession("sess-own"));
  EXPECT_FALSE(s.IsOwnSession(""));
  s.Trigger({.Kind = "cli_hook", .Cwd = "/w", .SessionID = "sess-own", .HookEvent = "Stop"});
  // A later foreign event proves the loop drained the own one first.
  s.Trigger({.Kind = "cli_hook", .Cwd = "/w", .SessionID = "other", .HookEvent = "Stop"});
  ASSERT_TRUE(eventually([&] { return rec.count() == 2; }));
  s.Stop();
  std::lock_guard lock(rec.mu);
  for (const auto& [r, run] : rec.runs) {
    EXPECT_EQ(run.Trigger, "event");
    EXPECT_EQ(run.TriggerDetail, "CLI 事件 · w");
  }
}

TEST_F(EventSchedulerTest, CooldownAndIgnoredKinds) {
  hook("a", "stop", 30);
  Recorder rec;
  Scheduler s(options(rec.runner()));
  s.Start();
  // Each step ends with an event for a routine of its own, so the loop has
  // drained the step before the clock moves on.
  int marks = 0;
  auto drained = [&](std::size_t runs_of_a) {
    std::string id = "mark" + std::to_string(++marks);
    hook(id, id);
    s.Trigger({.Kind = "cli_hook", .HookEvent = id});
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(rec.mu);
      std::size_t a = 0;
      bool mark = false;
      for (const auto& [r, run] : rec.runs) {
        a += r.ID == "a";
        mark |= r.ID == id;
      }
      return mark && a == runs_of_a && !s.IsRunning("a");
    }));
  };
  s.Trigger({.Kind = "git_commit", .Cwd = "/w"});  // a polled kind pushed: ignored
  s.Trigger({.Kind = "cli_hook", .Cwd = "/w", .HookEvent = "Stop"});
  drained(1);
  clock_.Advance(5min);
  s.Trigger({.Kind = "cli_hook", .Cwd = "/w", .HookEvent = "Stop"});            // in cooldown
  s.Trigger({.Kind = "cli_hook", .Cwd = "/w/sub", .HookEvent = "SessionEnd"});  // other hook event
  drained(1);
  clock_.Advance(26min);
  s.Trigger({.Kind = "cli_hook", .Cwd = "/w", .HookEvent = "Stop"});
  drained(2);
  s.Stop();
  EXPECT_EQ(FormatRFC3339(*store_->GetWatch("a")->LastFiredAt), "2026-03-02T11:31:00Z");
}

TEST_F(EventSchedulerTest, OwnSessionTablePrunesOnlyAboveItsLimit) {
  Scheduler s(options(Recorder{}.runner()));
  s.NoteOwnSession("old");
  clock_.Advance(49h);
  for (int i = 0; i < 255; ++i) s.NoteOwnSession("s" + std::to_string(i));
  EXPECT_TRUE(s.IsOwnSession("old"));  // 256 entries: not pruned, age is not looked at
  s.NoteOwnSession("one-more");
  EXPECT_FALSE(s.IsOwnSession("old"));
  EXPECT_TRUE(s.IsOwnSession("s0"));
}

TEST_F(EventSchedulerTest, HasEnabledEventRoutineByKind) {
  Scheduler s(options(Recorder{}.runner()));
  EXPECT_FALSE(s.HasEnabledEventRoutine("cli_hook"));
  Routine r = hook("a", "Stop");
  EXPECT_TRUE(s.HasEnabledEventRoutine("cli_hook"));
  EXPECT_FALSE(s.HasEnabledEventRoutine("ci_failed"));
  r.Enabled = false;
  ASSERT_TRUE(store_->Save(r));
  EXPECT_FALSE(s.HasEnabledEventRoutine("cli_hook"));
}

TEST_F(EventSchedulerTest, GitWatchBaselinesFiresSkipsBusyFoldersAndRebaselines) {
  Recorder rec;
  Scheduler s(options(rec.runner()));
  Routine watch{.Name = "w", .Enabled = true,
                .Sched = {.Kind = "event", .Event = EventTrigger{.Kind = "git_commit", .Path = "/repo"}},
                .Act = {.Kind = "assist", .Prompt = "review {{event}}"}};
  auto saved = s.Save(watch);
  ASSERT_TRUE(saved) << saved.error().message();
  s.Poll();  // the state at saving time never fires
  EXPECT_EQ(rec.count(), 0u);

  // A run of another routine working inside the repository: the watch waits,
  // and the baseline at that run's end absorbs its commit.
  Routine other{.ID = "busy", .Name = "busy", .Enabled = true, .Sched = {.Kind = "manual"},
                .Act = {.Kind = "digest", .Cwd = "/repo/sub"}};
  ASSERT_TRUE(store_->Save(other));
  rec.open = false;
  ASSERT_TRUE(s.RunNow("busy"));
  ASSERT_TRUE(eventually([&] { return rec.count() == 1; }));
  setSig("c2");
  s.Poll();
  EXPECT_EQ(rec.count(), 1u);
  rec.open = true;
  ASSERT_TRUE(eventually([&] { return !s.IsRunning("busy") && store_->GetWatch(saved->ID)->LastSeen == "c2"; }));
  s.Poll();
  EXPECT_EQ(rec.count(), 1u);

  setSig("c3");
  s.Poll();
  ASSERT_TRUE(eventually([&] { return rec.count() == 2; }));
  {
    std::lock_guard lock(rec.mu);
    const auto& [r, run] = rec.runs.back();
    EXPECT_EQ(r.ID, saved->ID);
    EXPECT_EQ(r.Act.Cwd, "/repo");
    EXPECT_NE(r.Act.Prompt.find("有新提交 · main: commit c3"), std::string::npos);
    EXPECT_EQ(run.TriggerDetail, "有新提交 · main: commit c3");
  }
  auto st = store_->GetWatch(saved->ID);
  EXPECT_EQ(st->Key, "git_commit|/repo");
  EXPECT_EQ(st->LastSeen, "c3");
}

TEST_F(EventSchedulerTest, ProbeErrorShownOnceAndCleared) {
  Recorder rec;
  Scheduler s(options(rec.runner()));
  Routine watch{.Name = "w", .Enabled = true,
                .Sched = {.Kind = "event", .Event = EventTrigger{.Kind = "file_change", .Path = "/gone"}},
                .Act = {.Kind = "digest", .Cwd = "/x", .DigestDays = 1}};
  auto saved = s.Save(watch);
  ASSERT_TRUE(saved) << saved.error().message();
  {
    std::lock_guard lock(probeMu_);
    probeErr_ = Error("路径不存在");
  }
  std::size_t before = updates();
  s.Poll();
  s.Poll();
  EXPECT_EQ(updates(), before + 1);
  EXPECT_EQ((*s.List())[0].WatchError, "路径不存在");
  {
    std::lock_guard lock(probeMu_);
    probeErr_.reset();
  }
  s.Poll();
  EXPECT_EQ(updates(), before + 2);
  EXPECT_EQ((*s.List())[0].WatchError, "");
  EXPECT_EQ(rec.count(), 0u);
}

TEST_F(EventSchedulerTest, HandStartedEventRoutineDescribesItselfAsManual) {
  Recorder rec;
  Scheduler s(options(rec.runner()));
  Routine watch{.Name = "w", .Enabled = true,
                .Sched = {.Kind = "event", .Event = EventTrigger{.Kind = "git_commit", .Path = "/repo"}},
                .Act = {.Kind = "assist", .Prompt = "{{event}}"}};
  auto saved = s.Save(watch);
  ASSERT_TRUE(saved);
  ASSERT_TRUE(s.RunNow(saved->ID));
  ASSERT_TRUE(eventually([&] { return rec.count() == 1; }));
  std::lock_guard lock(rec.mu);
  EXPECT_EQ(rec.runs[0].first.Act.Cwd, "/repo");
  EXPECT_NE(rec.runs[0].first.Act.Prompt.find("有新提交 · 手动运行"), std::string::npos);
  EXPECT_EQ(rec.runs[0].second.Trigger, "manual");
}

}  // namespace
}  // namespace deck::routine
