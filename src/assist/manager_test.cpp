#include "assist/manager.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "db/db.h"

namespace deck::assist {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

int Count(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<int>(std::count(v.begin(), v.end(), s));
}

std::string Sh(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, f) != nullptr) out += buf;
  ::pclose(f);
  return out;
}

int Mode(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path();
    home_ = root_ + "/home";
    work_ = root_ + "/work";
    log_ = root_ + "/agent.log";
    fs::create_directories(root_ + "/bin");
    fs::create_directories(home_);
    fs::create_directories(work_);
    fs::create_directories(root_ + "/data");
    bin_ = root_ + "/bin/quarn";
    fs::create_symlink(FAKE_AGENT_BIN, bin_);
    // A repository with one committed file, so the checkpoint has something to keep.
    std::ofstream(work_ + "/a.txt") << "one\n";
    Sh("cd '" + work_ + "' && git init -q . && git add a.txt && git -c user.email=t@t -c user.name=t commit -qm init 2>&1");
    auto d = db::Open(root_ + "/data");
    ASSERT_TRUE(d) << d.error().message();
    db_ = *d;
    store_ = std::make_shared<Store>(db_);
  }
  void TearDown() override {
    if (m_) m_->Close();
  }

  Options Opts() {
    Options o;
    o.Store = store_;
    o.Binary = [this] { return bin_; };
    o.Env = [this] {
      std::lock_guard lk(mu_);
      return std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home_, "FAKE_AGENT_LOG=" + log_,
                                      "FAKE_AGENT_SCENARIO=" + scenario_};
    };
    o.Emit = [this](const ThreadUpdate& u) {
      std::lock_guard lk(mu_);
      updates_.push_back(u);
    };
    o.Assistant = [this](const std::string&) -> Result<Assistant> {
      std::lock_guard lk(mu_);
      return profile_;
    };
    o.FlushEvery = 20ms;
    o.TempDir = root_ + "/run";
    o.Clock = &clock_;
    return o;
  }
  std::shared_ptr<Manager> Make() {
    m_ = NewManager(Opts());
    return m_;
  }
  void Scenario(std::string s) {
    std::lock_guard lk(mu_);
    scenario_ = std::move(s);
  }
  std::vector<nlohmann::json> Log() {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line, nullptr, false));
    return out;
  }
  std::vector<std::vector<std::string>> Runs() {
    std::vector<std::vector<std::string>> out;
    for (const auto& j : Log())
      if (j.is_object() && j.contains("argv")) out.push_back(j["argv"].get<std::vector<std::string>>());
    return out;
  }
  std::vector<std::string> Stdin() {
    std::vector<std::string> out;
    for (const auto& j : Log())
      if (j.is_object() && j.contains("stdin")) out.push_back(j["stdin"].get<std::string>());
    return out;
  }
  std::vector<int> Pids(const char* key) {
    std::vector<int> out;
    for (const auto& j : Log())
      if (j.is_object() && j.contains(key)) out.push_back(j[key].get<int>());
    return out;
  }
  Thread Get(const std::string& id) {
    auto v = m_->Thread(id);
    EXPECT_TRUE(v) << v.error().message();
    return v ? v->Thread : Thread{};
  }
  bool WaitStatus(const std::string& id, std::string_view status, std::chrono::milliseconds limit = 20s) {
    return Eventually([&] { return Get(id).Status == status; }, limit);
  }
  std::vector<Event> Emitted(const std::string& id) {
    std::lock_guard lk(mu_);
    std::vector<Event> out;
    for (const auto& u : updates_)
      if (u.ThreadID == id) out.insert(out.end(), u.Events.begin(), u.Events.end());
    return out;
  }
  std::vector<Event> History(const std::string& id) {
    auto v = m_->Thread(id);
    return v && v->Events ? *v->Events : std::vector<Event>{};
  }
  std::vector<std::string> Statuses(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : History(id))
      if (e.Kind == kKindStatus) out.push_back(e.Status);
    return out;
  }
  static bool HasError(const std::vector<Event>& events, std::string_view needle) {
    for (const auto& e : events)
      if (e.Kind == kKindError && e.Text.find(needle) != std::string::npos) return true;
    return false;
  }

  testutil::TempDir tmp_{"assist-manager"};
  std::string root_, home_, work_, log_, bin_;
  std::shared_ptr<db::DB> db_;
  std::shared_ptr<Store> store_;
  FakeClock clock_{Time::FromUnix(1777624200)};
  std::mutex mu_;
  std::string scenario_;
  Assistant profile_;
  std::vector<ThreadUpdate> updates_;
  std::shared_ptr<Manager> m_;
};

TEST_F(ManagerTest, StartWithoutPreflightRunsThenIdlesAndKeepsTheRow) {
  auto m = Make();
  auto t = m->StartTask({.Prompt = "  hello there \n", .Cwd = work_, .AssistantID = "", .Preflight = false, .BudgetUSD = 1},
                        std::nullopt);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_THAT(t->Status, AnyOf("running", "idle"));  // a fast agent may have answered already
  EXPECT_EQ(t->FirstPrompt, "hello there");
  EXPECT_FALSE(t->Preflight.has_value());
  ASSERT_TRUE(t->Checkpoint.has_value());
  ASSERT_TRUE(WaitStatus(t->ID, "idle"));
  EXPECT_EQ(m->LiveCount(), 0);
  EXPECT_TRUE(m->IsLive(t->ID));  // the process stays open for follow-ups
  EXPECT_TRUE(m->SessionIDs().contains(t->SessionID));

  // A change in the folder shows up after the next result; the follow-up goes
  // into the open process instead of starting another one.
  std::ofstream(work_ + "/a.txt") << "one\ntwo\n";
  clock_.Advance(1h);
  ASSERT_TRUE(m->Send(t->ID, "again"));
  ASSERT_TRUE(Eventually([&] { return Get(t->ID).Turns == 3 && Get(t->ID).Status == "idle"; }));
  EXPECT_EQ(Runs().size(), 1u);
  ASSERT_TRUE(Eventually([&] {
    auto row = store_->Get(t->ID);
    return row && row->Status == "idle" && row->Turns == 3 && !row->Changes.empty();
  }));

  auto run = Runs()[0];
  EXPECT_THAT(run, Contains("--session-id"));
  EXPECT_THAT(run, Contains("acceptEdits"));
  EXPECT_THAT(run, Contains("--max-budget-usd"));

  auto row = store_->Get(t->ID);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->StartedAt, Time::FromUnix(1777624200));
  EXPECT_EQ(row->UpdatedAt, Time::FromUnix(1777624200 + 3600));
  ASSERT_TRUE(row->Checkpoint.has_value());
  EXPECT_EQ(row->Checkpoint->Ref, t->Checkpoint->Ref);
  ASSERT_EQ(row->Changes.size(), 1u);
  EXPECT_EQ(row->Changes[0].Path, "a.txt");
  // Costs: the highest report of the one process (0.0125 per turn, two turns).
  EXPECT_DOUBLE_EQ(row->CostUSD, 0.025);

  m->Flush();
  auto events = Emitted(t->ID);
  ASSERT_FALSE(events.empty());
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].Seq, static_cast<int64_t>(i + 1)) << i;
  std::vector<std::string> kinds;
  for (const auto& e : events) kinds.push_back(e.Kind + ":" + (e.Kind == "status" ? e.Status : e.Text));
  EXPECT_EQ(kinds[0], "status:running");
  EXPECT_EQ(kinds[1], "user:hello there");
  EXPECT_THAT(kinds, Contains("text:echo: hello there"));
  EXPECT_THAT(kinds, Contains("status:idle"));
  EXPECT_THAT(kinds, Contains("user:again"));
  // Nothing new: nothing sent.
  std::size_t before;
  {
    std::lock_guard lk(mu_);
    before = updates_.size();
  }
  m->Flush();
  std::lock_guard lk(mu_);
  EXPECT_EQ(updates_.size(), before);
}

TEST_F(ManagerTest, PreflightPlansThenExecuteResumesTheSession) {
  auto m = Make();
  Scenario("plan");
  auto t = m->StartTask({.Prompt = "edit a", .Cwd = work_, .AssistantID = "", .Preflight = true, .BudgetUSD = 0},
                        Report{});
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_THAT(t->Status, AnyOf("planning", "awaiting"));
  ASSERT_TRUE(WaitStatus(t->ID, "awaiting"));
  EXPECT_EQ(Statuses(t->ID), (std::vector<std::string>{"planning", "awaiting"}));
  Thread got = Get(t->ID);
  ASSERT_TRUE(got.Preflight.has_value());
  EXPECT_EQ(got.Preflight->Plan, "1. Edit a.txt\n2. Run the tests");
  EXPECT_THAT(got.Preflight->WillTouch, Contains("a.txt"));
  EXPECT_TRUE(got.Preflight->PlanError.empty());
  EXPECT_DOUBLE_EQ(got.Preflight->PlanCostUSD, 0.0125);

  auto plan_run = Runs().at(0);
  EXPECT_THAT(plan_run, Contains("--session-id"));
  EXPECT_THAT(plan_run, Contains("plan"));
  EXPECT_THAT(plan_run, Contains("--append-system-prompt-file"));
  EXPECT_THAT(plan_run, ::testing::Not(Contains("--max-budget-usd")));

  Scenario("");
  auto ex = m->Execute(t->ID, 3);
  ASSERT_TRUE(ex) << ex.error().message();
  EXPECT_THAT(ex->Status, AnyOf("running", "idle"));
  EXPECT_DOUBLE_EQ(ex->BudgetUSD, 3);
  ASSERT_TRUE(WaitStatus(t->ID, "idle"));
  EXPECT_EQ(Statuses(t->ID), (std::vector<std::string>{"planning", "awaiting", "running", "idle"}));
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(Count(runs[1], "--resume"), 1);
  EXPECT_THAT(runs[1], Contains(t->SessionID));
  EXPECT_THAT(runs[1], Contains("acceptEdits"));
  EXPECT_THAT(runs[1], ::testing::Not(Contains("--append-system-prompt-file")));
  bool sent = false;
  for (const auto& line : Stdin()) sent = sent || line.find("照此执行。") != std::string::npos;
  EXPECT_TRUE(sent);
  auto hist = History(t->ID);
  bool approve = false;
  for (const auto& e : hist) approve = approve || (e.Kind == "user" && e.Note == "approve" && e.Text == "照此执行。");
  EXPECT_TRUE(approve);
  // The plan cost stays the plan's; the thread's cost adds the execute run.
  got = Get(t->ID);
  EXPECT_DOUBLE_EQ(got.CostUSD, 0.025);
  EXPECT_EQ(m->Execute(t->ID, 0).error().message(), "当前状态(idle)不能执行");
}

TEST_F(ManagerTest, CrashReportsTheExitAndStderrTail) {
  auto m = Make();
  Scenario("crash");
  auto t = m->StartTask({.Prompt = "go", .Cwd = work_, .AssistantID = "", .Preflight = false, .BudgetUSD = 1}, std::nullopt);
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_TRUE(WaitStatus(t->ID, "error"));
  const Event* err = nullptr;
  auto hist = History(t->ID);
  for (const auto& e : hist)
    if (e.Kind == "error") err = &e;
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(err->IsError);
  EXPECT_THAT(err->Text, StartsWith("Quarn 意外退出: "));
  EXPECT_THAT(err->Text, HasSubstr("exit status 3"));
  auto lines = Split(err->Text, "\n");
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines.back(), "fake agent: fatal: the model went away");
  ASSERT_TRUE(Eventually([&] {
    auto row = store_->Get(t->ID);
    return row && row->Status == "error";
  }));
}

TEST_F(ManagerTest, StopEndsARunWithoutAnExitError) {
  auto m = Make();
  Scenario("hang");
  auto t = m->StartTask({.Prompt = "go", .Cwd = work_, .AssistantID = "", .Preflight = false, .BudgetUSD = 1}, std::nullopt);
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_TRUE(Eventually([&] { return !Pids("grandchild").empty(); }));
  EXPECT_EQ(m->LiveCount(), 1);
  ASSERT_TRUE(m->Stop(t->ID));
  Thread got = Get(t->ID);
  EXPECT_EQ(got.Status, "stopped");
  EXPECT_FALSE(got.Live);
  EXPECT_EQ(m->LiveCount(), 0);
  auto row = store_->Get(t->ID);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Status, "stopped");
  // The exit watcher has run once the thread saved; still no failure event.
  ASSERT_TRUE(Eventually([&] { return !m->IsLive(t->ID); }));
  m->Close();
  EXPECT_FALSE(HasError(History(t->ID), "意外退出"));
  EXPECT_EQ(Get(t->ID).Status, "stopped");
}

TEST_F(ManagerTest, StopDuringPlanningAwaitsWithThePlanStopped) {
  auto m = Make();
  Scenario("hang");
  auto t = m->StartTask({.Prompt = "plan it", .Cwd = work_, .AssistantID = "", .Preflight = true, .BudgetUSD = 1}, Report{});
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->Status, "planning");
  EXPECT_EQ(m->Execute(t->ID, 0).error().message(), "当前状态(planning)不能执行");
  EXPECT_EQ(m->Recheck(t->ID, Report{}).error().message(), "当前状态(planning)不能重新预检");
  EXPECT_EQ(m->Send(t->ID, "more").error().message(), "上一轮还在进行,可先停止");
  EXPECT_EQ(m->AllowAndRetry(t->ID, "Read").error().message(), "上一轮还在进行,可先停止");
  EXPECT_EQ(Get(t->ID).LastPrompt, "more");  // set before the refusal
  ASSERT_TRUE(Eventually([&] { return !Pids("grandchild").empty(); }));
  ASSERT_TRUE(m->Stop(t->ID));
  Thread got = Get(t->ID);
  EXPECT_EQ(got.Status, "awaiting");
  ASSERT_TRUE(got.Preflight.has_value());
  EXPECT_EQ(got.Preflight->PlanError, "预检已停止");
  EXPECT_FALSE(HasError(History(t->ID), "意外退出"));
}

TEST_F(ManagerTest, IdleCloseEndsTheProcessAndTheNextMessageResumes) {
  Options o = Opts();
  o.IdleClose = 150ms;
  m_ = NewManager(o);
  auto t = m_->StartTask({.Prompt = "one", .Cwd = work_, .AssistantID = "", .Preflight = false, .BudgetUSD = 1}, std::nullopt);
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_TRUE(WaitStatus(t->ID, "idle"));
  ASSERT_TRUE(Eventually([&] { return !m_->IsLive(t->ID); }));
  EXPECT_EQ(Get(t->ID).Status, "idle");  // every turn was answered: no failure
  EXPECT_FALSE(HasError(History(t->ID), "意外退出"));
  ASSERT_TRUE(m_->Send(t->ID, "two"));
  ASSERT_TRUE(Eventually([&] { return Get(t->ID).Turns == 2 && Get(t->ID).Status == "idle"; }));
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(Count(runs[1], "--resume"), 1);
  // The costs of both processes add up.
  EXPECT_DOUBLE_EQ(Get(t->ID).CostUSD, 0.025);
}

// Counts the readings taken once the manager it serves has closed.
class ProbeClock final : public deck::Clock {
 public:
  Time Now() const override {
    if (closed.load()) late.fetch_add(1);
    return Time::FromUnix(1777624200);
  }
  std::atomic<bool> closed{false};
  mutable std::atomic<int> late{0};
};

TEST_F(ManagerTest, NothingReadsTheClockOrSavesOnceCloseReturns) {
  // A process's exit watcher saves the thread's last state; Close must wait
  // for it, since the clock and the store may go right after Close.
  for (int round = 0; round < 8; ++round) {
    auto clock = std::make_shared<ProbeClock>();
    Options o = Opts();
    o.Clock = clock.get();
    auto m = NewManager(o);
    auto t = m->StartTask({.Prompt = "one", .Cwd = work_, .AssistantID = "", .Preflight = false, .BudgetUSD = 1},
                          std::nullopt);
    ASSERT_TRUE(t) << t.error().message();
    ASSERT_TRUE(Eventually([&] { return m->Thread(t->ID) && m->Thread(t->ID)->Thread.Status == "idle"; }));
    m->Close();
    clock->closed = true;
    std::weak_ptr<Manager> gone = m;
    m.reset();
    // Each watcher holds the manager: once it is gone, every watcher has ended.
    ASSERT_TRUE(Eventually([&] { return gone.expired(); }));
    EXPECT_EQ(clock->late.load(), 0) << "round " << round;
  }
}

TEST_F(ManagerTest, AllowAndRetryAddsOnePairPerDistinctRule) {
  auto m = Make();
  Scenario("deny");
  auto t = m->StartTask({.Prompt = "clean", .Cwd = work_, .AssistantID = "", .Preflight = false, .BudgetUSD = 1}, std::nullopt);
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_TRUE(WaitStatus(t->ID, "idle"));
  EXPECT_EQ(m->AllowAndRetry(t->ID, "Bash(rm -rf").error().message(), "无效的工具规则 \"Bash(rm -rf\"");
  for (const char* rule : {"Bash(rm:*)", "Bash(rm:*)", "Read"}) {
    auto r = m->AllowAndRetry(t->ID, rule);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_THAT(r->Status, AnyOf("running", "idle"));
    ASSERT_TRUE(WaitStatus(t->ID, "idle")) << rule;
  }
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(Count(runs[0], "--allowedTools"), 0);
  EXPECT_EQ(Count(runs[1], "--allowedTools"), 1);
  EXPECT_EQ(Count(runs[2], "--allowedTools"), 1);
  EXPECT_EQ(Count(runs[3], "--allowedTools"), 2);
  EXPECT_THAT(runs[3], Contains("Bash(rm:*)"));
  EXPECT_THAT(runs[3], Contains("Read"));
  for (std::size_t i = 1; i < runs.size(); ++i) EXPECT_EQ(Count(runs[i], "--resume"), 1) << i;
  bool allow = false;
  for (const auto& e : History(t->ID))
    allow = allow || (e.Kind == "user" && e.Note == "allow" && e.ToolName == "Read" &&
                      e.Text == "已允许 Read,请重试刚才被拦下的操作并继续。");
  EXPECT_TRUE(allow);
  // Each new run closed the old one, whose costs moved into the base.
  EXPECT_DOUBLE_EQ(Get(t->ID).CostUSD, 4 * 0.0125);
}

TEST_F(ManagerTest, BlockedReportHoldsTheThreadUntilARecheck) {
  auto m = Make();
  Report blocked;
  blocked.Blocked = true;
  blocked.Estimate.SuggestedBudgetUSD = 1.5;
  auto t = m->StartTask({.Prompt = "do", .Cwd = work_, .AssistantID = "", .Preflight = false, .BudgetUSD = 0}, blocked);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->Status, "awaiting");
  ASSERT_TRUE(t->Preflight.has_value());
  EXPECT_DOUBLE_EQ(t->BudgetUSD, 1.5);
  for (auto r : {m->Execute(t->ID, 0), m->Send(t->ID, "go on"), m->AllowAndRetry(t->ID, "Bash")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "预检有未解决的阻断项");
  }
  EXPECT_TRUE(Runs().empty());
  EXPECT_EQ(m->Send(t->ID, "  ").error().message(), "消息为空");

  Scenario("plan");
  Report fresh;
  auto rc = m->Recheck(t->ID, fresh);
  ASSERT_TRUE(rc) << rc.error().message();
  EXPECT_THAT(rc->Status, AnyOf("planning", "awaiting"));
  ASSERT_TRUE(WaitStatus(t->ID, "awaiting"));
  EXPECT_EQ(Statuses(t->ID), (std::vector<std::string>{"awaiting", "planning", "awaiting"}));
  EXPECT_FALSE(Get(t->ID).Preflight->Plan.empty());
  EXPECT_EQ(Runs().size(), 1u);
  EXPECT_EQ(Stdin().at(0).find("\"do\"") != std::string::npos, true);
}

TEST_F(ManagerTest, CloseStopsEveryRunInParallelAndLeavesNoChild) {
  auto m = Make();
  Scenario("hang");
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto t = m->StartTask({.Prompt = "hang " + std::to_string(i), .Cwd = work_, .AssistantID = "", .Preflight = false, .BudgetUSD = 1},
                          std::nullopt);
    ASSERT_TRUE(t) << t.error().message();
    ids.push_back(t->ID);
  }
  ASSERT_TRUE(Eventually([&] { return Pids("grandchild").size() == 3; }));
  EXPECT_EQ(m->LiveCount(), 3);
  auto t0 = std::chrono::steady_clock::now();
  m->Close();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 7s);  // one after another would take 9 s
  for (int pid : Pids("pid")) EXPECT_TRUE(Eventually([&] { return testutil::GoneOrZombie(pid); }, 5s)) << pid;
  for (int pid : Pids("grandchild")) EXPECT_TRUE(Eventually([&] { return testutil::GoneOrZombie(pid); }, 5s)) << pid;
  for (const auto& id : ids) {
    EXPECT_EQ(Get(id).Status, "running");  // shutdown leaves statuses as they were
    EXPECT_FALSE(HasError(History(id), "意外退出"));
  }
  m->Close();
  auto late = m->StartTask({.Prompt = "x", .Cwd = work_, .AssistantID = "", .Preflight = false, .BudgetUSD = 1}, std::nullopt);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "assist: shutting down");
}

TEST_F(ManagerTest, ReopenRepairsStatusesKeepsCostAndRegistersOnce) {
  auto stored = [&](std::string id, std::string status) {
    Thread t;
    t.ID = std::move(id);
    t.SessionID = NewUUIDv4();
    t.Cwd = work_;
    t.Status = std::move(status);
    t.FirstPrompt = t.LastPrompt = "old";
    t.CostUSD = 1.25;
    t.Turns = 4;
    t.BudgetUSD = 2;
    t.StartedAt = t.UpdatedAt = Time::FromUnix(1700000000);
    EXPECT_TRUE(store_->Save(t));
    return t;
  };
  Thread running = stored("r1", "running");
  Thread planning = stored("p1", "planning");
  stored("i1", "idle");
  auto m = Make();

  auto not_live = m->Thread("r1");
  ASSERT_TRUE(not_live);
  EXPECT_EQ(not_live->Thread.Status, "running");
  EXPECT_FALSE(not_live->Events.has_value());
  EXPECT_TRUE(m->Thread("nope").error().Is(ErrThreadNotFound()));

  auto r = m->Reopen("r1", {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Thread.Status, "stopped");
  auto p = m->Reopen("p1", {});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Thread.Status, "awaiting");
  ASSERT_TRUE(p->Thread.Preflight.has_value());
  EXPECT_EQ(p->Thread.Preflight->PlanError, "预检已停止");
  EXPECT_EQ(store_->Get("r1")->Status, "running");  // the repair waits for the next save

  // The next run resumes the stored session, and the stored cost is the base.
  auto s = m->Send("r1", "continue");
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(WaitStatus("r1", "idle"));
  EXPECT_EQ(Count(Runs().at(0), "--resume"), 1);
  EXPECT_THAT(Runs().at(0), Contains(running.SessionID));
  ASSERT_TRUE(Eventually([&] {
    auto row = store_->Get("r1");
    return row && row->Status == "idle";
  }));
  EXPECT_DOUBLE_EQ(store_->Get("r1")->CostUSD, 1.25 + 0.0125);
  EXPECT_EQ(store_->Get("r1")->Turns, 5);

  // Two first uses at once share one live thread.
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  auto use = [&] {
    start.wait();
    return m->Send("i1", "both");
  };
  auto a = std::async(std::launch::async, use);
  auto b = std::async(std::launch::async, use);
  go.set_value();
  auto ra = a.get();
  auto rb = b.get();
  EXPECT_TRUE(ra || rb);
  ASSERT_TRUE(WaitStatus("i1", "idle"));
  // Both messages reached the one live thread (a second registration would
  // have dropped one of them with its thread).
  ASSERT_TRUE(WaitStatus("i1", "idle"));
  int both = 0;
  for (const auto& e : History("i1")) both += e.Kind == "user" && e.Text == "both";
  EXPECT_EQ(both, 2);
  EXPECT_EQ(Get("i1").LastPrompt, "both");

  // Concurrent reopens hand back one history.
  Thread other = stored("o1", "idle");
  Event e1, e2;
  e1.Kind = e2.Kind = "text";
  e1.Text = "from a";
  e2.Text = "from b";
  std::promise<void> go2;
  std::shared_future<void> start2 = go2.get_future().share();
  auto ha = std::async(std::launch::async, [&] { start2.wait(); return m->Reopen("o1", {e1}); });
  auto hb = std::async(std::launch::async, [&] { start2.wait(); return m->Reopen("o1", {e2}); });
  go2.set_value();
  auto va = ha.get(), vb = hb.get();
  ASSERT_TRUE(va && vb);
  ASSERT_EQ(va->Events->size(), 1u);
  ASSERT_EQ(vb->Events->size(), 1u);
  EXPECT_EQ((*va->Events)[0].Text, (*vb->Events)[0].Text);
  EXPECT_EQ(History("o1").at(0).Text, (*va->Events)[0].Text);
}

TEST_F(ManagerTest, ContinueSessionForksAndTheHistoryIsCapped) {
  auto m = Make();
  const std::string sid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_EQ(m->ContinueSession("not-a-session", work_, "x", "", false, 0, {}).error().message(),
            "无效的会话 id \"not-a-session\"");
  std::vector<Event> old(2001);
  for (std::size_t i = 0; i < old.size(); ++i) {
    old[i].Kind = "text";
    old[i].Text = "old " + std::to_string(i);
  }
  auto t = m->ContinueSession(sid, work_, "go on", "", true, 0, old);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_DOUBLE_EQ(t->BudgetUSD, 2);
  EXPECT_EQ(t->ForkedFrom, sid);
  EXPECT_FALSE(t->Resumed);
  ASSERT_TRUE(WaitStatus(t->ID, "idle"));
  auto run = Runs().at(0);
  EXPECT_THAT(run, Contains("--fork-session"));
  EXPECT_THAT(run, Contains(sid));
  Thread got = Get(t->ID);
  EXPECT_NE(got.SessionID, sid);  // the agent reported the fork's own id
  EXPECT_EQ(got.ForkedFrom, sid);
  auto hist = History(t->ID);
  ASSERT_EQ(hist.size(), kMaxThreadEvents);
  EXPECT_GT(hist.front().Seq, 1);
  EXPECT_EQ(hist.back().Seq - hist.front().Seq, 1999);
  EXPECT_NE(hist.front().Text, "old 0");
}

TEST_F(ManagerTest, TempFilesArePrivateAndGoneAfterTheRun) {
  fs::create_directories(root_ + "/run");
  ::chmod((root_ + "/run").c_str(), 0755);
  std::ofstream(root_ + "/run/assist-mcp-left.json") << "{}";
  std::ofstream(root_ + "/run/keep.txt") << "x";
  {
    std::lock_guard lk(mu_);
    profile_.SystemPrompt = "be brief";
    profile_.MCPConfigJSON = R"({"mcpServers":{"s":{"command":"x","env":{"TOKEN":"secret"}}}})";
  }
  auto m = Make();
  EXPECT_FALSE(fs::exists(root_ + "/run/assist-mcp-left.json"));
  EXPECT_TRUE(fs::exists(root_ + "/run/keep.txt"));
  EXPECT_EQ(Mode(root_ + "/run"), 0700);

  auto t = m->StartTask({.Prompt = "go", .Cwd = work_, .AssistantID = "", .Preflight = false, .BudgetUSD = 1}, std::nullopt);
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_TRUE(WaitStatus(t->ID, "idle"));
  auto run = Runs().at(0);
  auto at = [&](const std::string& flag) {
    auto it = std::find(run.begin(), run.end(), flag);
    return it == run.end() || it + 1 == run.end() ? std::string() : *(it + 1);
  };
  std::string sys = at("--append-system-prompt-file"), mcp = at("--mcp-config");
  ASSERT_FALSE(sys.empty());
  ASSERT_FALSE(mcp.empty());
  EXPECT_EQ(fs::path(sys).parent_path(), fs::path(root_ + "/run"));
  EXPECT_THAT(fs::path(sys).filename().string(), StartsWith("assist-sys-"));
  EXPECT_THAT(fs::path(mcp).filename().string(), StartsWith("assist-mcp-"));
  EXPECT_EQ(Mode(sys), 0600);
  EXPECT_EQ(Mode(mcp), 0600);
  std::ifstream in(mcp);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(body, R"({"mcpServers":{"s":{"command":"x","env":{"TOKEN":"secret"}}}})");
  ASSERT_TRUE(m->Stop(t->ID));
  EXPECT_TRUE(Eventually([&] { return !fs::exists(sys) && !fs::exists(mcp); }));
}

TEST_F(ManagerTest, ALinkedTempFolderIsRefused) {
  fs::create_directories(root_ + "/elsewhere");
  fs::create_directory_symlink(root_ + "/elsewhere", root_ + "/run");
  {
    std::lock_guard lk(mu_);
    profile_.SystemPrompt = "be brief";
  }
  auto m = Make();
  auto t = m->StartTask({.Prompt = "go", .Cwd = work_, .AssistantID = "", .Preflight = false, .BudgetUSD = 1}, std::nullopt);
  ASSERT_FALSE(t);
  EXPECT_THAT(t.error().message(), HasSubstr("is not private"));
  EXPECT_TRUE(Runs().empty());
  EXPECT_TRUE(fs::is_empty(root_ + "/elsewhere"));
  // A plan run's failure lands in the plan error instead.
  auto p = m->StartTask({.Prompt = "go", .Cwd = work_, .AssistantID = "", .Preflight = true, .BudgetUSD = 1}, std::nullopt);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Status, "awaiting");
  ASSERT_TRUE(p->Preflight.has_value());
  EXPECT_THAT(p->Preflight->PlanError, HasSubstr("is not private"));
}

TEST_F(ManagerTest, DefaultTempFolderIsPrivateUnderTheRuntimeDir) {
  testutil::ScopedEnv xdg("XDG_RUNTIME_DIR", root_ + "/xdg");
  fs::create_directories(root_ + "/xdg");
  Options o = Opts();
  o.TempDir.clear();
  auto m = NewManager(o);
  EXPECT_EQ(m->TempDir(), root_ + "/xdg/kavra-deck");
  EXPECT_EQ(Mode(root_ + "/xdg/kavra-deck"), 0700);
  m->Close();
}

TEST(ManagerHelpers, TitleAndLastLines) {
  std::string sixty_one;
  for (int i = 0; i < 61; ++i) sixty_one += "字";
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "字";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  fix the bug  \nand more", "fix the bug"},
      {sixty_one, sixty + "…"},
      {sixty, sixty},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Title(c.in), c.want) << c.in;
  EXPECT_EQ(lastLines("a\nb\nc", 2), "b\nc");
  EXPECT_EQ(lastLines("a", 6), "a");
}

TEST(ManagerHelpers, UpdateJSON) {
  ThreadUpdate u;
  u.ThreadID = "t1";
  u.Thread.ID = "t1";
  Event e;
  e.Kind = "status";
  e.Seq = 1;
  e.Status = "idle";
  u.Events = {e};
  std::string j = ThreadUpdateJSON(u);
  EXPECT_THAT(j, StartsWith(R"({"threadId":"t1","thread":{"id":"t1",)"));
  EXPECT_THAT(j, HasSubstr(R"("events":[{)"));
  EXPECT_THAT(j, HasSubstr(R"("status":"idle")"));
}

TEST(ManagerNoStore, OperationsOnUnknownThreads) {
  testutil::TempDir tmp{"assist-nostore"};
  Options o;
  o.TempDir = tmp.path() + "/run";
  auto m = NewManager(o);
  EXPECT_TRUE(m->Thread("x").error().Is(ErrThreadNotFound()));
  EXPECT_TRUE(m->Stop("x").error().Is(ErrThreadNotFound()));
  EXPECT_EQ(m->StartTask({}, std::nullopt).error().message(), "请先写下要做的事");
  Options refuse = o;
  refuse.OnSession = [](const std::string&) -> Result<void> { return Fail("full"); };
  auto m2 = NewManager(refuse);
  auto r = m2->StartTask({.Prompt = "x", .Cwd = tmp.path(), .AssistantID = "", .Preflight = false, .BudgetUSD = 1}, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("assist: cannot record session "));
  EXPECT_THAT(r.error().message(), HasSubstr(": full"));
  EXPECT_EQ(m2->LiveCount(), 0);
}

}  // namespace
}  // namespace deck::assist
