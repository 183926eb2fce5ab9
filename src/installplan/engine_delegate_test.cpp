/*
 * Runs engineDelegate against fake engines and checks when it accepts work, when it gives up on a
 * task and where the finished file ends up. The fixture replaces the process-wide engineGetter
 * with one that returns `current`, and the delegate's clock is the same FakeClock that each
 * GetTask moves forward, so the pause limit is counted in queries instead of real seconds. A test
 * fills the script, calls Fetch, then reads what the engine recorded. TearDown restores the
 * getter.
 */
#include "installplan/engine_delegate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "appconfig/settings.h"
#include "base/files.h"
#include "base/testutil.h"

namespace deck::installplan {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// An engine whose task walks through a script of states, one per query; the
// file appears when the script reaches "completed". Each query moves the
// shared clock by one second.
class FakeEngine : public dlTaskAPI, public dlTaskCanceller {
 public:
  explicit FakeEngine(FakeClock& clock) : clock_(clock) {}

  // Must hold at least one entry before GetTask is called; once it runs out, the last entry is
  // repeated.
  std::vector<TaskDTO> script;
  std::string state = "running";
  std::optional<std::string> create_err;
  // Where the engine writes the finished file; empty: as asked.
  std::string finish_dir, finish_name;

  std::vector<CreateTaskRequest> created;
  std::vector<std::string> cancelled, forgotten;
  std::vector<bool> cancel_ctx_done;

  deck::Result<std::string> CreateTask(const Context&, const CreateTaskRequest& req) override {
    if (create_err) return Fail(*create_err);
    created.push_back(req);
    return std::string("task-1");
  }
  deck::Result<TaskDTO> GetTask(const Context&, const std::string&) override {
    clock_.Advance(1s);
    // step_ is not reset between Fetch calls, so a second Fetch on the same engine goes on where
    // the first stopped.
    TaskDTO t = script.at(std::min(step_++, script.size() - 1));
    if (t.Status == kTaskCompleted) {
      const CreateTaskRequest& req = created.back();
      const std::string dir = finish_dir.empty() ? req.SaveDir : finish_dir;
      const std::string name = finish_name.empty() ? req.FileName : finish_name;
      // The temporary stream closes at the end of this statement, so the body is written out
      // before the completed status is returned.
      std::ofstream(JoinPath(dir, name)) << "finished body";
      // Stays empty when the file went where it was asked to go, so the delegate must then fall
      // back to the directory it requested.
      t.SaveDir = finish_dir;
      t.FileName = name;
    }
    return t;
  }
  std::optional<EngineStatus> Status() override { return EngineStatus{state}; }
  deck::Result<void> CancelTask(const Context& ctx, const std::string& id) override {
    cancelled.push_back(id);
    cancel_ctx_done.push_back(ctx.Done());
    return {};
  }
  deck::Result<void> ForgetTask(const Context&, const std::string& id) override {
    forgotten.push_back(id);
    // Fails after recording the id, so a Fetch that succeeds shows that a failed forget does not
    // spoil a finished download.
    return Fail("engine busy");
  }

 private:
  FakeClock& clock_;
  size_t step_ = 0;
};

// Running and able to cancel, so in the Ready test the proxy answer alone explains why it is
// refused.
class ProxyBypassingEngine final : public FakeEngine, public dlProxyAware {
 public:
  using FakeEngine::FakeEngine;
  bool BypassesDeckProxy() override { return true; }
};

// An engine that cannot cancel: never used.
class BareEngine final : public dlTaskAPI {
 public:
  deck::Result<std::string> CreateTask(const Context&, const CreateTaskRequest&) override { return std::string("t"); }
  deck::Result<TaskDTO> GetTask(const Context&, const std::string&) override { return TaskDTO{}; }
  std::optional<EngineStatus> Status() override { return EngineStatus{"running"}; }
};

TaskDTO At(int status, int64_t done = 0) { return TaskDTO{.Status = status, .DownloadedBytes = done, .TotalBytes = 100}; }

class EngineDelegateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = engineGetter();
    engine = std::make_shared<FakeEngine>(clock);
    // Reads current at each call, so a test can swap engines midway. It captures this fixture,
    // which is why TearDown has to put the saved getter back.
    engineGetter() = [this] { return current; };
    current = engine;
    delegate.poll = 1ms;
    delegate.now = [this] { return clock.Now(); };
  }
  void TearDown() override { engineGetter() = saved_; }

  testutil::TempDir dir;
  EnvLookupRestore env = SetEnvLookupForTest(EnvFromMap({{"APPDATA", dir.path()}, {"HOME", dir.path()}}));
  // Declared before engine and current so that it outlives them; the fakes hold a reference to it.
  FakeClock clock;
  std::shared_ptr<FakeEngine> engine;
  std::shared_ptr<dlTaskAPI> current;
  engineDelegate delegate;
  std::string dest = dir.path() + "/dl/tool.bin";
  EngineGetter saved_;
};

TEST_F(EngineDelegateTest, TheDefaultGetterHasNoEngineSoDownloadsStayWithTheDownloader) {
  EXPECT_EQ(saved_(), nullptr);
  engineGetter() = saved_;
  EXPECT_FALSE(delegate.Ready());
  auto r = delegate.Fetch(Context(), "https://x/y", dest, nullptr, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "download engine cannot cancel tasks");
  EXPECT_FALSE(Exists(dir.path() + "/dl"));  // nothing was made before the refusal
}

TEST_F(EngineDelegateTest, ReadyOnlyForARunningEngineThatCanCancelAndFollowsTheProxy) {
  EXPECT_TRUE(delegate.Ready());
  engine->state = "stopped";
  EXPECT_FALSE(delegate.Ready());
  current = std::make_shared<BareEngine>();
  EXPECT_FALSE(delegate.Ready());
  current = std::make_shared<ProxyBypassingEngine>(clock);
  EXPECT_FALSE(delegate.Ready());

  // Back to the engine that was accepted at the start, so the lock alone explains the refusal
  // below.
  current = engine;
  engine->state = "running";
  auto s = appconfig::DefaultAppSettings();
  s.appMode = "enduser";
  ASSERT_TRUE(appconfig::SaveAppSettings(&s));
  EXPECT_TRUE(dlLocked());
  EXPECT_FALSE(delegate.Ready());
}

TEST_F(EngineDelegateTest, ATaskPausedOver30SecondsFailsAndIsCancelledWithItsFiles) {
  engine->script = {At(1, 10)};
  // Counted from the start, the pause begins at 2 s. Query 32 is exactly 30 s into it and still
  // tolerated; query 33 is over the limit. The completed entry, the 42nd, is never reached.
  for (int i = 0; i < 40; ++i) engine->script.push_back(At(kTaskPaused, 10));
  engine->script.push_back(At(kTaskCompleted, 100));
  std::vector<std::pair<int64_t, int64_t>> seen;
  std::vector<std::string> ids;
  auto r = delegate.Fetch(
      Context(), "https://x/y", dest, [&](int64_t d, int64_t t) { seen.emplace_back(d, t); },
      [&](const std::string& id) { ids.push_back(id); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "download engine task stayed paused");
  EXPECT_THAT(engine->cancelled, ElementsAre("task-1"));
  EXPECT_THAT(ids, ElementsAre("task-1"));
  // First paused at the second query; 31 s later it gives up.
  EXPECT_EQ(seen.size(), 33u);
  EXPECT_EQ(seen.front(), std::make_pair(int64_t{10}, int64_t{100}));
  ASSERT_EQ(engine->created.size(), 1u);
  EXPECT_EQ(engine->created[0].URL, "https://x/y");
  EXPECT_EQ(engine->created[0].FileName, "tool.bin.part");
  EXPECT_EQ(engine->created[0].SaveDir, dir.path() + "/dl");
}

TEST_F(EngineDelegateTest, ATaskPaused20SecondsThenResumedCompletes) {
  engine->script = {At(1, 10)};
  for (int i = 0; i < 20; ++i) engine->script.push_back(At(kTaskPaused, 10));
  // Query 22 ends the first pause. Without a restart here the count from query 2 would pass 30 s
  // at query 33, inside the second pause, and Fetch would fail.
  engine->script.push_back(At(1, 50));
  for (int i = 0; i < 20; ++i) engine->script.push_back(At(kTaskPaused, 50));  // a new pause starts afresh
  engine->script.push_back(At(kTaskCompleted, 100));
  ASSERT_TRUE(delegate.Fetch(Context(), "https://x/y", dest, nullptr, nullptr));
  EXPECT_EQ(*ReadFile(dest), "finished body");
  EXPECT_FALSE(Exists(dest + ".part"));
  EXPECT_TRUE(engine->cancelled.empty());
  EXPECT_THAT(engine->forgotten, ElementsAre("task-1"));  // its failure is only logged
}

TEST_F(EngineDelegateTest, ATaskFinishedUnderAnotherNameReplacesTheDestination) {
  MkdirAll(dir.path() + "/dl");
  MkdirAll(dir.path() + "/engine");
  std::ofstream(dest) << "old file";
  engine->finish_dir = dir.path() + "/engine";
  engine->finish_name = "tool (1).bin";
  engine->script = {At(kTaskCompleted, 100)};
  ASSERT_TRUE(delegate.Fetch(Context(), "https://x/y", dest, nullptr, nullptr));
  EXPECT_EQ(*ReadFile(dest), "finished body");
  EXPECT_FALSE(Exists(dir.path() + "/engine/tool (1).bin"));
}

TEST_F(EngineDelegateTest, FailuresCancelTheTaskOnAContextTheCallerCannotStop) {
  // The entry has no ErrorMessage, so Fetch must supply its own text.
  engine->script = {At(kTaskError)};
  auto r = delegate.Fetch(Context(), "https://x/y", dest, nullptr, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "download engine reported an error");
  EXPECT_EQ(engine->cancelled.size(), 1u);

  std::stop_source stop;
  // Stopped before Fetch starts. The script still answers only with an error, so getting the
  // cancellation back shows that the stop takes precedence.
  stop.request_stop();
  auto cancelled = delegate.Fetch(Context(stop.get_token()), "https://x/y", dest, nullptr, nullptr);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), ErrContextCanceled()));
  EXPECT_THAT(engine->cancel_ctx_done, ElementsAre(false, false));

  engine->create_err = "引擎未运行,请先启动下载引擎";
  auto busy = delegate.Fetch(Context(), "https://x/y", dest, nullptr, nullptr);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "引擎未运行,请先启动下载引擎");
  EXPECT_EQ(engine->cancelled.size(), 2u);  // no task existed to cancel
}

}  // namespace
}  // namespace deck::installplan
