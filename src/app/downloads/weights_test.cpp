#include "app/downloads/weights.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/downloads/register.h"
#include "appconfig/settings.h"
#include "base/testutil.h"
#include "dlengine/errors.h"

namespace deck::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Msg(const Error& e) {
  const auto* d = dlengine::AsError(e);
  return d ? d->Message : e.message();
}

// An engine in memory: tasks by id, an Ensure that can fail or hold.
class FakeBackend : public weightsBackend {
 public:
  Result<void> CancelTask(const Context&, const std::string& id) override {
    std::lock_guard lk(mu);
    cancelled.push_back(id);
    tasks.erase(id);
    return {};
  }
  Result<void> ForgetTask(const Context&, const std::string& id) override {
    std::lock_guard lk(mu);
    forgotten.push_back(id);
    tasks.erase(id);
    return {};
  }
  Result<std::string> CreateTask(const Context&, const dlengine::client::CreateTaskRequest& req) override {
    std::lock_guard lk(mu);
    std::string id = "task" + std::to_string(++made);
    dlengine::client::TaskDTO t;
    t.TaskID = id;
    t.URL = req.URL;
    t.FileName = req.FileName;
    t.SaveDir = req.SaveDir;
    tasks[id] = t;
    return id;
  }
  Result<dlengine::Status> Ensure(const Context& ctx) override {
    if (holdEnsure) {
      std::unique_lock lk(mu);
      ensuring = true;
      cv.notify_all();
      // Held until the start is aborted (bounded so a broken abort fails the test).
      for (int i = 0; i < 400 && !ctx.Done(); ++i) cv.wait_for(lk, 50ms);
      return Fail(Error("context canceled"));
    }
    if (ensureFails) return Fail(dlengine::MakeError(dlengine::kKindSpawn, "引擎没能启动"));
    return dlengine::Status{"running"};
  }
  Result<dlengine::client::TaskDTO> GetTask(const Context&, const std::string& id) override {
    std::lock_guard lk(mu);
    if (busy) return Fail(dlengine::MakeError(dlengine::kKindBusy, "引擎未运行,请先启动下载引擎"));
    auto it = tasks.find(id);
    if (it == tasks.end()) return Fail(Error("task not found"));
    return it->second;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, dlengine::client::TaskDTO> tasks;
  std::vector<std::string> cancelled, forgotten;
  int made = 0;
  bool ensureFails = false, holdEnsure = false, ensuring = false, busy = false;
};

class Weights : public ::testing::Test {
 protected:
  void SetUp() override {
    writeSettings("");
    clearWeightsPlans();
    auto& h = weightsOverrides();
    h.engine = [this]() -> weightsBackend* { return &engine_; };
    h.deps = [] {
      dlengine::WeightsDeps d;
      d.SizeProbe = [](const Context&, const std::string&) -> Result<int64_t> { return int64_t{1234}; };
      d.HomeFolder = []() -> Result<std::string> { return std::string("/nowhere"); };
      return d;
    };
    registry_ = std::make_unique<dlengine::WeightsRegistry>(tmp_.path() + "/weights-tasks.json");
    h.registry = [this] { return registry_.get(); };
    h.clock = [this] { return now_; };
    h.fileTest = [](const std::string&) { return true; };
  }
  void TearDown() override {
    resetWeightsOverrides();
    clearWeightsPlans();
    writeSettings("");
  }
  void writeSettings(const std::string& mode) {
    auto path = appconfig::SettingsPath();
    ASSERT_TRUE(path.has_value());
    fs::create_directories(fs::path(*path).parent_path());
    std::ofstream(*path) << (mode.empty() ? std::string("{}") : "{\"appMode\":\"" + mode + "\"}");
  }
  dlengine::WeightsRequest request(int n = 2) {
    dlengine::WeightsRequest r;
    r.RuntimeID = "ollama";
    for (int i = 0; i < n; ++i) r.URLs.push_back("http://127.0.0.1:9/m" + std::to_string(i) + ".gguf");
    r.SaveDir = tmp_.path() + "/models";
    return r;
  }

  testutil::TempDir tmp_;
  FakeBackend engine_;
  std::unique_ptr<dlengine::WeightsRegistry> registry_;
  Time now_ = Time::FromUnix(1800000000).Local();
};

TEST_F(Weights, PlanIdentifiersAreRandomHex) {
  auto a = newWeightsPlanID(), b = newWeightsPlanID();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 26u);
  EXPECT_EQ(a.substr(0, 2), "wp");
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 2), std::string::npos);
}

TEST_F(Weights, AStoredPlanStartsOnceAndRecordsItsTasks) {
  auto plan = DlWeightsPlan(request());
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->ExpiresAt, FormatRFC3339(now_ + 15min));
  EXPECT_EQ(plan->TotalBytes, 2468);
  auto res = DlWeightsStart("  " + plan->PlanID + " ");
  ASSERT_TRUE(res) << res.error().message();
  ASSERT_EQ(res->TaskIDs.size(), 2u);
  EXPECT_EQ(registry_->Lookup(res->TaskIDs[1]), (std::pair<std::string, bool>{"ollama", true}));
  auto again = DlWeightsStart(plan->PlanID);
  ASSERT_FALSE(again);
  EXPECT_EQ(Msg(again.error()), "这份下载计划已过期，请重新检查一次");
}

TEST_F(Weights, PlansExpireAndTheStoreKeepsEight) {
  auto old = DlWeightsPlan(request(1));
  ASSERT_TRUE(old);
  now_ = now_ + 16min;
  auto r = DlWeightsStart(old->PlanID);
  ASSERT_FALSE(r);
  EXPECT_EQ(Msg(r.error()), "这份下载计划已过期，请重新检查一次");
  EXPECT_EQ(storedWeightsPlans(), 0u);

  std::vector<std::string> ids;
  for (int i = 0; i < 9; ++i) {
    now_ = now_ + 1s;
    auto p = DlWeightsPlan(request(1));
    ASSERT_TRUE(p);
    ids.push_back(p->PlanID);
  }
  EXPECT_EQ(storedWeightsPlans(), 8u);
  EXPECT_FALSE(DlWeightsStart(ids[0]));
  EXPECT_TRUE(DlWeightsStart(ids[1]));
  EXPECT_TRUE(DlWeightsStart(ids[8]));
}

TEST_F(Weights, AFailedStartLeavesThePlanStartable) {
  auto plan = DlWeightsPlan(request());
  ASSERT_TRUE(plan);
  engine_.ensureFails = true;
  auto r = DlWeightsStart(plan->PlanID);
  ASSERT_FALSE(r);
  EXPECT_EQ(dlengine::ErrorKind(r.error()), "dl-spawn");
  EXPECT_TRUE(engine_.tasks.empty());
  engine_.ensureFails = false;
  EXPECT_TRUE(DlWeightsStart(plan->PlanID));
}

TEST_F(Weights, AbortWhileWaitingForTheEngineCreatesNothing) {
  auto plan = DlWeightsPlan(request());
  ASSERT_TRUE(plan);
  engine_.holdEnsure = true;
  Result<dlengine::WeightsStartResult> res = Fail(Error("not run"));
  std::thread t([&] { res = DlWeightsStart(plan->PlanID); });
  {
    std::unique_lock lk(engine_.mu);
    ASSERT_TRUE(engine_.cv.wait_for(lk, 20s, [&] { return engine_.ensuring; }));
  }
  auto twice = DlWeightsStart(plan->PlanID);
  ASSERT_FALSE(twice);
  EXPECT_EQ(Msg(twice.error()), "这份计划已经在启动了，请稍等");
  EXPECT_TRUE(DlWeightsAbort(" " + plan->PlanID));
  t.join();
  ASSERT_FALSE(res);
  EXPECT_EQ(Msg(res.error()), "已取消，没有开始下载");
  EXPECT_EQ(engine_.made, 0);
  EXPECT_TRUE(DlWeightsAbort("wp-unknown"));
  engine_.holdEnsure = false;
  EXPECT_TRUE(DlWeightsStart(plan->PlanID));  // startable again
}

TEST_F(Weights, ProgressChecksIdsAndNamesMissingTasks) {
  std::vector<std::string> many(21, "a");
  auto r = DlWeightsProgress(many);
  ASSERT_FALSE(r);
  EXPECT_EQ(Msg(r.error()), "一次最多查询 20 个任务");
  for (const std::string& bad : {std::string(129, 'x'), std::string("a b"), std::string("")}) {
    r = DlWeightsProgress({bad});
    ASSERT_FALSE(r);
    EXPECT_EQ(Msg(r.error()), "任务编号不合法");
  }
  EXPECT_TRUE(DlWeightsProgress({std::string(128, 'x')}));
  auto empty = DlWeightsProgress({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  engine_.tasks["t:1"] = dlengine::client::TaskDTO{"t:1", "u", "f.gguf", "/d", 1, 5, 10};
  r = DlWeightsProgress({"t:1", "gone"});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].State, "downloading");
  EXPECT_EQ((*r)[0].DownloadedBytes, 5);
  EXPECT_EQ((*r)[1].TaskID, "gone");
  EXPECT_EQ((*r)[1].State, "missing");
  engine_.busy = true;
  r = DlWeightsProgress({"t:1"});
  ASSERT_FALSE(r);
  EXPECT_EQ(dlengine::ErrorKind(r.error()), "dl-busy");
}

TEST_F(Weights, CancelOnlyOwnTasksAndKeepsFinishedFiles) {
  engine_.tasks["foreign"] = dlengine::client::TaskDTO{"foreign"};
  auto c = DlWeightsCancel("foreign");
  ASSERT_FALSE(c);
  EXPECT_EQ(Msg(c.error()), "这不是权重下载创建的任务，请在下载中心里管理它");
  EXPECT_TRUE(engine_.cancelled.empty());
  EXPECT_EQ(Msg(DlWeightsCancel("bad id").error()), "任务编号不合法");

  auto plan = DlWeightsPlan(request());
  ASSERT_TRUE(plan);
  auto res = DlWeightsStart(plan->PlanID);
  ASSERT_TRUE(res);
  const auto running = res->TaskIDs[0], done = res->TaskIDs[1];
  engine_.tasks[done].Status = 3;
  ASSERT_TRUE(DlWeightsCancel(running));
  ASSERT_TRUE(DlWeightsCancel(done));
  EXPECT_EQ(engine_.cancelled, std::vector<std::string>{running});
  EXPECT_EQ(engine_.forgotten, std::vector<std::string>{done});
  EXPECT_FALSE(registry_->Lookup(running).second);
  EXPECT_FALSE(registry_->Lookup(done).second);
}

TEST_F(Weights, ImportGuideUsesTheRegistryRuntime) {
  auto plan = DlWeightsPlan(request(1));
  ASSERT_TRUE(plan);
  auto res = DlWeightsStart(plan->PlanID);
  ASSERT_TRUE(res);
  const auto id = res->TaskIDs[0];
  auto g = DlWeightsImportGuide(id);
  ASSERT_FALSE(g);
  EXPECT_EQ(Msg(g.error()), "文件还没下载完，完成后再看导入指引");
  engine_.tasks[id].Status = 3;
  g = DlWeightsImportGuide(id);
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(g->RuntimeID, "ollama");
  EXPECT_EQ(g->Path, tmp_.path() + "/models/m0.gguf");
  EXPECT_NE(g->Text.find(g->Path), std::string::npos);

  // A finished task the weights screen did not make gets both runtimes' steps.
  engine_.tasks["other"] = dlengine::client::TaskDTO{"other", "u", "x.gguf", "/d", 3};
  auto both = DlWeightsImportGuide("other");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->RuntimeID, "");
  EXPECT_GT(both->Steps.size(), g->Steps.size());
}

TEST_F(Weights, EndUserModeRefusesEveryMethod) {
  writeSettings("enduser");
  std::vector<Error> errs;
  errs.push_back(DlWeightsPlan(request()).error());
  errs.push_back(DlWeightsStart("wp1").error());
  errs.push_back(DlWeightsAbort("wp1").error());
  errs.push_back(DlWeightsProgress({}).error());
  errs.push_back(DlWeightsCancel("t").error());
  errs.push_back(DlWeightsImportGuide("t").error());
  for (const auto& e : errs) EXPECT_EQ(e.message(), "dl-locked: 下载中心在该模式下不可用");
}

}  // namespace
}  // namespace deck::app
