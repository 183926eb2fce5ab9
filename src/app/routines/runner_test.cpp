#include "app/routines/runner.h"

#include <thread>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/assist/panel.h"
#include "app/board/register.h"
#include "app/projectmemory/register.h"
#include "app/routines/register.h"
#include "app/services.h"
#include "base/testutil.h"

namespace deck::app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

bool eventually(const std::function<bool()>& pred) {
  auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

TEST(RoutineMethods, WithoutSchedulerEveryMethodSaysSo) {
  SetCurrentRoutineScheduler(nullptr);
  bind::BindingTable table;
  ASSERT_TRUE(RegisterRoutinesBindings(table));
  for (auto [name, args] : std::vector<std::pair<const char*, Json>>{
           {"RoutineList", Json::array()},
           {"RoutineSave", Json::array({Json::object()})},
           {"RoutineDelete", Json::array({"x"})},
           {"RoutineRunNow", Json::array({"x"})},
           {"RoutineStop", Json::array({"x"})},
           {"RoutineRuns", Json::array({"x", 0})},
       }) {
    auto r = table.Call(name, args);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), kRoutinesUnavailable) << name;
  }
}

TEST(RoutineMethods, ActionNormalising) {
  testutil::TempDir dir;
  struct Case {
    const char* sched;
    const char* kind;
    const char* cwd;
    const char* last;
    const char* target;
    const char* wantCwd;
    const char* wantErr;
  } cases[] = {
      {"daily", "assist", "  ", "/last/./p", "", "/last/p", ""},
      {"daily", "assist", "", "", "", "", "请选择助手要工作的目录"},
      {"event", "assist", "", "/last", "", "", ""},
      {"manual", "assist", " /a/b/../c ", "", "", "/a/c", ""},
      {"daily", "distill", " ", "", "", "", "请选择要沉淀的项目目录"},
      {"daily", "distill", "/p/", "", "vim", "", "未知的说明文件类型 \"vim\""},
      {"daily", "digest", " x ", "", "", " x ", ""},
  };
  for (const auto& c : cases) {
    routine::Routine r{.Sched = {.Kind = c.sched}, .Act = {.Kind = c.kind, .Cwd = c.cwd, .MemoryTarget = c.target}};
    auto got = normalizeRoutineAction(r, c.last);
    if (*c.wantErr) {
      ASSERT_FALSE(got) << c.kind << " " << c.cwd;
      EXPECT_EQ(got.error().message(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(r.Act.Cwd, c.wantCwd) << c.kind << " " << c.cwd;
  }
  routine::Routine d{.Sched = {.Kind = "daily"}, .Act = {.Kind = "distill", .Cwd = dir.path()}};
  ASSERT_TRUE(normalizeRoutineAction(d, ""));
  EXPECT_EQ(d.Act.MemoryTarget, defaultMemoryTarget(dir.path()));
  EXPECT_FALSE(d.Act.MemoryTarget.empty());
}

TEST(RoutineHelpers, BlockedChecksAndLastTexts) {
  EXPECT_EQ(blockedChecks(std::nullopt), "未知原因");
  assist::Report rep;
  rep.Checks = {{.Status = "ok", .Title = "a"}, {.Status = "block", .Title = "没有登录"},
                {.Status = "warn", .Title = "c"}, {.Status = "block", .Title = "目录不存在"}};
  EXPECT_EQ(blockedChecks(rep), "没有登录;目录不存在");
  rep.Checks.resize(1);
  EXPECT_EQ(blockedChecks(rep), "未知原因");
  std::vector<assist::Event> ev = {{.Kind = "text", .Text = " first "}, {.Kind = "error", .Text = "boom"},
                                   {.Kind = "text", .Text = " second "}, {.Kind = "text", .Text = "  "},
                                   {.Kind = "tool_use", .Text = "x"}};
  EXPECT_EQ(lastAssistantText(ev), "second");
  EXPECT_EQ(lastErrorText(ev), "boom");
  EXPECT_EQ(lastErrorText({}), "");
}

TEST(RoutineNotice, TitlesBodiesCostAndCut) {
  routine::Routine r{.Name = "早报", .Act = {.Kind = "assist", .Cwd = "/work/repo/"}};
  Time now = *ParseRFC3339("2026-03-02T10:00:00Z");
  routine::Run ok{.ID = "run1", .Status = "success", .CostUSD = 0.004, .Summary = "写好了"};
  auto n = routineNotice(r, ok, now);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Kind, "routine_done");
  EXPECT_EQ(n->Severity, "success");
  EXPECT_EQ(n->Title, "例程「早报」完成");
  EXPECT_EQ(n->Body, "写好了\n花费 $0.00");
  EXPECT_EQ(n->ID, "run1");
  EXPECT_EQ(n->Project, "repo");

  routine::Run bad{.Status = "failed", .Summary = "半截", .Error = "超时", .TriggerDetail = "有新提交 · main"};
  n = routineNotice(r, bad, now);
  EXPECT_EQ(n->Severity, "error");
  EXPECT_EQ(n->Title, "例程「早报」失败");
  EXPECT_EQ(n->Body, "触发:有新提交 · main\n超时\n半截");

  routine::Run big{.Status = "success", .Summary = std::string(600, 'a')};
  n = routineNotice(r, big, now);
  EXPECT_EQ(n->Body, std::string(497, 'a') + "…");
}

TEST(RoutineNotice, DistillationNoticesOnlyWithCandidates) {
  testutil::TempDir dir;
  auto keep = distillPendingStore;
  distillPendingStore = [&] { return distill::PendingStore{dir.path()}; };
  routine::Routine r{.Name = "沉淀", .Act = {.Kind = "distill", .Cwd = "/p"}};
  EXPECT_FALSE(routineNotice(r, {.Status = "success", .Summary = "无"}, deck::Now()));
  EXPECT_TRUE(routineNotice(r, {.Status = "failed", .Error = "x"}, deck::Now()));
  distill::Pending p{.ID = "run9", .Cwd = "/p", .Target = "claude", .Days = 1, .CreatedAt = deck::Now()};
  for (int i = 0; i < 4; ++i) {
    p.Candidates.push_back({.ID = std::to_string(i), .Kind = "decision", .Text = "条目" + std::to_string(i)});
  }
  p.Candidates[0].Text = std::string(81, 'x');
  ASSERT_TRUE(distillPendingStore().Save(p));
  auto n = routineNotice(r, {.ID = "run9", .Status = "success", .Summary = "4 条", .PendingID = "run9"}, deck::Now());
  ASSERT_TRUE(n);
  std::string body = n->Body;
  EXPECT_TRUE(body.starts_with("4 条\n· "));
  EXPECT_NE(body.find(std::string(79, 'x') + "…"), std::string::npos);
  EXPECT_NE(body.find("条目2"), std::string::npos);
  EXPECT_EQ(body.find("条目3"), std::string::npos);
  EXPECT_TRUE(body.ends_with("\n请到 Deck「自动化」页审阅确认,确认后才会写入项目说明文件。"));
  EXPECT_EQ(routineDistillNotifyBody("s", {std::string(80, 'y')}),
            "s\n· " + std::string(80, 'y') + "\n请到 Deck「自动化」页审阅确认,确认后才会写入项目说明文件。");
  distillPendingStore = keep;
}

class RoutineRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = db::Open(dir_.path());
    ASSERT_TRUE(d);
    db_ = *d;
    store_ = routine::NewStore(db_);
    keepPending_ = distillPendingStore;
    keepCore_ = routineDistillCore;
    distillPendingStore = [this] { return distill::PendingStore{dir_.path() + "/pending"}; };
    SetCore(&core_);
    routine::Options o;
    o.store = store_.get();
    o.runner = runRoutine;
    o.tick = 1h;
    sched_ = routine::NewScheduler(std::move(o));
    SetCurrentRoutineScheduler(sched_.get());
  }
  void TearDown() override {
    SetCurrentRoutineScheduler(nullptr);
    sched_.reset();
    SetCore(nullptr);
    distillPendingStore = keepPending_;
    routineDistillCore = keepCore_;
  }
  routine::Run finished(const std::string& id) {
    routine::Run out;
    EXPECT_TRUE(eventually([&] {
      auto runs = sched_->Runs(id, 0);
      if (!runs || runs->empty() || runs->front().Status == "running") return false;
      out = runs->front();
      return true;
    }));
    return out;
  }

  testutil::TempDir dir_;
  std::shared_ptr<db::DB> db_;
  std::unique_ptr<routine::Store> store_;
  std::unique_ptr<routine::Scheduler> sched_;
  Services core_;
  decltype(distillPendingStore) keepPending_;
  decltype(routineDistillCore) keepCore_;
};

TEST_F(RoutineRunnerTest, DigestRunThroughTheMethods) {
  auto list = RoutineList();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  bind::BindingTable table;
  ASSERT_TRUE(RegisterRoutinesBindings(table));
  EXPECT_EQ(table.Call("RoutineList", Json::array())->dump(), "[]");
  auto saved = RoutineSave({.Name = "摘要", .Enabled = true, .Sched = {.Kind = "manual"},
                            .Act = {.Kind = "digest", .DigestDays = 7}});
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(table.Call("RoutineRuns", Json::array({saved->ID, 0}))->dump(), "[]");
  ASSERT_TRUE(RoutineRunNow(saved->ID));
  auto run = finished(saved->ID);
  EXPECT_EQ(run.Status, "success");
  auto d = buildDigest(nullptr, 7, deck::Now());
  EXPECT_EQ(run.Summary, d.Title + "\n" + d.Body);
  EXPECT_EQ(run.CostUSD, 0);
  // The run's row is written before the scheduler lets the run go.
  ASSERT_TRUE(eventually([&] { return !sched_->IsRunning(saved->ID); }));
  auto stop = RoutineStop(saved->ID);
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().message(), "这个例程当前没有在运行");
  ASSERT_TRUE(RoutineDelete(saved->ID));
  EXPECT_TRUE(RoutineList()->empty());
}

TEST_F(RoutineRunnerTest, DistillRunsKeepCandidatesUnderTheRunIdAndNoteTheirSessions) {
  std::string session;
  routineDistillCore = [&](const Context&, const std::string& cwd, int days, const std::string&,
                           const std::function<void(const std::string&)>& on_session) -> Result<distill::Result> {
    session = "sess-" + cwd;
    on_session(session);
    if (days == 2) return Fail(errNoDistillSessions());
    if (days == 3) return distill::Result{.CostUSD = 0.5};
    return distill::Result{.Candidates = {{.ID = "c1", .Kind = "lesson", .Text = "先跑测试"}}, .CostUSD = 0.25};
  };
  routine::Routine r{.ID = "d", .Act = {.Kind = "distill", .Cwd = " /p/ ", .DistillDays = 0}};
  auto res = runDistillRoutine(Context(), r, {.ID = "run-1"});
  EXPECT_FALSE(res.Err);
  EXPECT_EQ(res.PendingID, "run-1");
  EXPECT_EQ(res.CostUSD, 0.25);
  EXPECT_EQ(res.Summary, distill::SummaryLine({{.Kind = "lesson", .Text = "先跑测试"}}));
  EXPECT_TRUE(sched_->IsOwnSession("sess-/p"));
  auto pending = distillPendingStore().Get("run-1");
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->RoutineID, "d");
  EXPECT_EQ(pending->Cwd, "/p");
  EXPECT_EQ(pending->Days, 1);
  EXPECT_EQ(pending->Candidates.size(), 1u);

  EXPECT_TRUE(runDistillRoutine(Context(), r, {}).Err);  // no run id
  EXPECT_EQ(runDistillRoutine(Context(), r, {}).Err->message(), "沉淀运行缺少运行 id,无法保存候选");
  r.Act.DistillDays = 2;
  EXPECT_EQ(runDistillRoutine(Context(), r, {.ID = "x"}).Summary, "这段时间没有可提炼的会话,无需沉淀");
  r.Act.DistillDays = 3;
  auto none = runDistillRoutine(Context(), r, {.ID = "y"});
  EXPECT_EQ(none.Summary, "这段时间没有提炼出值得长期记住的内容");
  EXPECT_EQ(none.CostUSD, 0.5);
  EXPECT_FALSE(none.Err);
}

TEST_F(RoutineRunnerTest, AssistWithoutManagerOrEventFolder) {
  routine::Routine ev{.Sched = {.Kind = "event"}, .Act = {.Kind = "assist", .Cwd = " "}};
  EXPECT_EQ(runRoutine(Context(), ev, {}).Err->message(), kNoEventFolder);
  routine::Routine daily{.Sched = {.Kind = "daily"}, .Act = {.Kind = "assist", .Cwd = "/p"}};
  EXPECT_EQ(runRoutine(Context(), daily, {}).Err->message(), kAssistUnavailable);
}

// A scripted assistant: each look at the thread returns the next view, the
// last one repeating; the n-th look can also end the run's context.
struct FakeAssistant {
  std::vector<assist::Thread> views;
  std::vector<std::vector<assist::Event>> events;
  assist::Thread started{.ID = "t1", .Status = "running"};
  std::optional<std::string> startErr, threadErr;
  std::vector<AssistTaskRequest> requests;
  std::vector<std::string> stopped;
  std::vector<std::string> ownAtStart;  // sessions the scheduler called its own when the task started
  std::stop_source cancel;
  int cancelAtLook = -1;
  int looks = 0;
  routine::Scheduler* sched = nullptr;

  RoutineAssistant ops() {
    return RoutineAssistant{
        .start = [this](const AssistTaskRequest& req) -> Result<assist::Thread> {
          requests.push_back(req);
          if (sched && sched->IsOwnSession(req.sessionId)) ownAtStart.push_back(req.sessionId);
          if (startErr) return Fail(Error(*startErr));
          return started;
        },
        .thread = [this](const std::string& id) -> Result<assist::ThreadView> {
          EXPECT_EQ(id, started.ID);
          if (threadErr) return Fail(Error(*threadErr));
          std::size_t i = std::min<std::size_t>(looks, views.size() - 1);
          if (++looks == cancelAtLook) cancel.request_stop();
          return assist::ThreadView{.Thread = views[i], .Events = events[std::min(i, events.size() - 1)]};
        },
        .stop = [this](const std::string& id) -> Result<void> {
          stopped.push_back(id);
          return {};
        },
    };
  }
};

class RoutineAssistRunnerTest : public RoutineRunnerTest {
 protected:
  void SetUp() override {
    RoutineRunnerTest::SetUp();
    keepAssistant_ = routineAssistant;
    keepPoll_ = routineAssistPoll;
    routineAssistPoll = 1ms;
    fake_.sched = sched_.get();
    routineAssistant = [this] { return std::optional<RoutineAssistant>(fake_.ops()); };
  }
  void TearDown() override {
    routineAssistant = keepAssistant_;
    routineAssistPoll = keepPoll_;
    RoutineRunnerTest::TearDown();
  }
  routine::RunResult run(const Context& ctx = Context()) {
    routine::Routine r{.ID = "r", .Sched = {.Kind = "daily"},
                       .Act = {.Kind = "assist", .Prompt = "整理 TODO", .Cwd = "/p", .AssistantID = "a1", .BudgetUSD = 1.5}};
    return runRoutine(ctx, r, {.ID = "run"});
  }
  static assist::Thread view(const char* status, double cost, const char* session = "") {
    return assist::Thread{.ID = "t1", .SessionID = session, .Status = status, .CostUSD = cost};
  }

  FakeAssistant fake_;
  decltype(routineAssistant) keepAssistant_;
  std::chrono::milliseconds keepPoll_{};
};

TEST_F(RoutineAssistRunnerTest, IdleEndsInSuccessWithTheLastTextAndCost) {
  fake_.views = {view("running", 0.1), view("running", 0.2, "agent-s2"), view("idle", 0.31, "agent-s2")};
  fake_.events = {{{.Kind = "text", .Text = "进行中"}},
                  {{.Kind = "text", .Text = "进行中"}},
                  {{.Kind = "text", .Text = " 做完了 "}, {.Kind = "text", .Text = " "}}};
  auto res = run();
  EXPECT_FALSE(res.Err) << res.Err->message();
  EXPECT_EQ(res.Status, "success");
  EXPECT_EQ(res.Summary, "做完了");
  EXPECT_EQ(res.ThreadID, "t1");
  EXPECT_DOUBLE_EQ(res.CostUSD, 0.31);
  EXPECT_EQ(fake_.looks, 3);
  EXPECT_TRUE(fake_.stopped.empty());
  ASSERT_EQ(fake_.requests.size(), 1u);
  const auto& req = fake_.requests[0];
  EXPECT_EQ(req.prompt, "整理 TODO");
  EXPECT_EQ(req.cwd, "/p");
  EXPECT_EQ(req.assistantId, "a1");
  EXPECT_FALSE(req.preflight);
  EXPECT_DOUBLE_EQ(req.budgetUsd, 1.5);
  // The chosen session is the scheduler's own before the task starts; the
  // agent's session seen later is noted too.
  ASSERT_FALSE(req.sessionId.empty());
  EXPECT_EQ(fake_.ownAtStart, std::vector<std::string>{req.sessionId});
  EXPECT_TRUE(sched_->IsOwnSession("agent-s2"));
}

TEST_F(RoutineAssistRunnerTest, EndStatesAndFailures) {
  struct Case {
    const char* name;
    std::vector<assist::Thread> views;
    std::vector<assist::Event> events;
    std::optional<std::string> threadErr;
    std::string wantErr, wantSummary;
    double wantCost;
  };
  const std::vector<Case> cases = {
      {"error with its text", {view("running", 0.1), view("error", 0.2)},
       {{.Kind = "text", .Text = "写了一半"}, {.Kind = "error", .Text = "额度用完"}, {.Kind = "error", .Text = " "}},
       std::nullopt, "额度用完", "写了一半", 0.2},
      {"error without text", {view("error", 0.05)}, {}, std::nullopt, "助手运行出错", "", 0.05},
      {"stopped", {view("planning", 0), view("stopped", 0.4)}, {{.Kind = "text", .Text = "停在这里"}},
       std::nullopt, "助手被停止", "停在这里", 0.4},
      {"thread lost", {view("running", 0)}, {}, "assist: thread not found", "assist: thread not found", "", 0.01},
  };
  for (const auto& tc : cases) {
    fake_ = FakeAssistant{};
    fake_.sched = sched_.get();
    fake_.started.CostUSD = 0.01;
    fake_.views = tc.views;
    fake_.events = {tc.events};
    fake_.threadErr = tc.threadErr;
    auto res = run();
    ASSERT_TRUE(res.Err) << tc.name;
    EXPECT_EQ(res.Err->message(), tc.wantErr) << tc.name;
    EXPECT_EQ(res.Status, "") << tc.name;
    EXPECT_EQ(res.Summary, tc.wantSummary) << tc.name;
    EXPECT_DOUBLE_EQ(res.CostUSD, tc.wantCost) << tc.name;
    EXPECT_EQ(res.ThreadID, "t1") << tc.name;
    EXPECT_TRUE(fake_.stopped.empty()) << tc.name;
  }
}

TEST_F(RoutineAssistRunnerTest, BlockedOrRefusedStartPollsNothing) {
  fake_.started.Status = "awaiting";
  fake_.started.Preflight = assist::Report{.Checks = {{.Status = "block", .Title = "没有登录"}}};
  fake_.views = {view("idle", 0)};
  fake_.events = {{}};
  auto res = run();
  ASSERT_TRUE(res.Err);
  EXPECT_EQ(res.Err->message(), "预检未通过:没有登录");
  EXPECT_EQ(res.ThreadID, "t1");
  EXPECT_EQ(fake_.looks, 0);

  fake_ = FakeAssistant{};
  fake_.startErr = "请先写下要做的事";
  res = run();
  ASSERT_TRUE(res.Err);
  EXPECT_EQ(res.Err->message(), "请先写下要做的事");
  EXPECT_EQ(fake_.looks, 0);

  routineAssistant = [] { return std::optional<RoutineAssistant>(); };
  EXPECT_EQ(run().Err->message(), kAssistUnavailable);
}

TEST_F(RoutineAssistRunnerTest, EndOfTheRunStopsTheTaskAndKeepsItsCostAndText) {
  // Still running when the run's context ends (the user's stop or the time
  // limit): the task is stopped and read once more.
  fake_.views = {view("running", 0.1), view("running", 0.2), view("stopped", 0.25)};
  fake_.events = {{{.Kind = "text", .Text = "第一步"}}, {{.Kind = "text", .Text = "第二步"}},
                  {{.Kind = "text", .Text = "停下前的话"}}};
  fake_.cancelAtLook = 2;
  auto res = run(Context(fake_.cancel.get_token()));
  ASSERT_TRUE(res.Err);
  EXPECT_TRUE(res.Err->Is(ErrContextCanceled()));
  EXPECT_EQ(fake_.stopped, std::vector<std::string>{"t1"});
  EXPECT_EQ(fake_.looks, 3);
  EXPECT_DOUBLE_EQ(res.CostUSD, 0.25);
  EXPECT_EQ(res.Summary, "停下前的话");
  EXPECT_EQ(res.Status, "");

  // A deadline that has passed is the context's own error too.
  fake_ = FakeAssistant{};
  fake_.views = {view("running", 0.3)};
  fake_.events = {{}};
  res = run(Context().WithTimeout(0ms));
  ASSERT_TRUE(res.Err);
  EXPECT_TRUE(res.Err->Is(ErrContextDeadlineExceeded()));
  EXPECT_EQ(fake_.stopped, std::vector<std::string>{"t1"});
  EXPECT_DOUBLE_EQ(res.CostUSD, 0.3);
}

}  // namespace
}  // namespace deck::app
