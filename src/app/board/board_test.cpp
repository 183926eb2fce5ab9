#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/board/register.h"
#include "app/services.h"
#include "audit/audit.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "platform/process/process.h"

namespace deck::app {
namespace {

namespace fs = std::filesystem;
using testutil::ScopedEnv;

assist::Event textEvent(std::string text, std::string kind = std::string(assist::kKindText)) {
  assist::Event e;
  e.Kind = std::move(kind);
  e.Text = std::move(text);
  return e;
}

TEST(BoardText, LastAssistantText) {
  struct Case {
    std::vector<assist::Event> events;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{textEvent("  first  "), textEvent("  \n "), textEvent("tool", "tool_use")}, "first"},
      {{textEvent("a"), textEvent(" b\n")}, "b"},
      {{textEvent("only tool", "tool_result")}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lastAssistantText(c.events), c.want);

  std::string longText;
  for (int i = 0; i < 25; ++i) longText += "abcdefgh\n";  // 225 characters, 25 lines
  longText += std::string(25, 'z');
  auto cut = boardLastText({textEvent(longText)});
  EXPECT_EQ(RuneCount(cut), 201u);
  EXPECT_TRUE(HasSuffix(cut, "…"));
  EXPECT_FALSE(Contains(cut, "\n"));
  EXPECT_EQ(boardLastText({textEvent("short\n\ttext")}), "short text");
}

// A temporary repository driven by real git, the board file in the private
// data folder, and threads from a fake source.
class Board : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::canonical(tmp_.path()).string();
    repo = root + "/app";
    fs::create_directories(repo + "/sub");
    fs::create_directories(root + "/plain");
    std::ofstream(root + "/gitconfig") << "";
    global_.emplace("GIT_CONFIG_GLOBAL", root + "/gitconfig");
    nosys_.emplace("GIT_CONFIG_NOSYSTEM", "1");
    Sh("git init -q -b main . && git config user.email t@example.invalid && git config user.name t && "
       "echo a > a.txt && git add -A && git commit -q -m base");
    fs::remove(boardConfigPath());
    boardRoots().clear();
    saved_ = boardThreadSources();
    savedSink_ = boardChangedSink();
    boardThreadSources().stored = [this](const std::string& search, int limit) -> Result<std::vector<assist::Thread>> {
      EXPECT_EQ(limit, 200);
      std::vector<assist::Thread> out;
      for (const auto& t : threads)
        if (Contains(ToLower(t.Cwd), ToLower(search))) out.push_back(t);
      return out;
    };
    boardThreadSources().liveSessions = [this] {
      assist::SessionSet s;
      for (const auto& [id, view] : live) s[view.Thread.SessionID] = true;
      return s;
    };
    boardThreadSources().liveThread = [this](const std::string& id) -> Result<assist::ThreadView> {
      auto it = live.find(id);
      if (it == live.end()) return Fail("gone");
      return it->second;
    };
    boardChangedSink() = [this] { ++changed; };
  }
  void TearDown() override {
    boardThreadSources() = saved_;
    boardChangedSink() = savedSink_;
    boardRoots().clear();
  }

  std::string Sh(const std::string& line, const std::string& dir = {}) {
    platform::process::Command c;
    c.path = "/bin/sh";
    c.args = {"-c", line};
    c.dir = dir.empty() ? repo : dir;
    auto out = platform::process::Run(c);
    EXPECT_TRUE(out.has_value());
    if (!out) return "";
    EXPECT_EQ(out->exit_code, 0) << line << "\n" << out->stderr_data;
    return out->stdout_data;
  }

  assist::Thread Thread(const std::string& id, const std::string& cwd, const std::string& status, int64_t updated) {
    assist::Thread t;
    t.ID = id;
    t.SessionID = "s-" + id;
    t.Title = "title " + id;
    t.Cwd = cwd;
    t.Status = status;
    t.LastPrompt = "  prompt " + id + "  ";
    t.UpdatedAt = Time::FromUnix(1700000000 + updated);
    t.StartedAt = Time::FromUnix(1700000000);
    return t;
  }
  // The thread also held in memory by the manager, with its events.
  void Live(const assist::Thread& t, std::vector<assist::Event> events = {}) {
    live[t.ID] = assist::ThreadView{t, std::move(events)};
  }

  testutil::TempDir tmp_;
  std::optional<ScopedEnv> global_, nosys_;
  std::string root, repo;
  std::vector<assist::Thread> threads;
  std::map<std::string, assist::ThreadView> live;
  int changed = 0;
  BoardThreadSources saved_;
  std::function<void()> savedSink_;
};

TEST_F(Board, EmptyBoard) {
  auto v = BoardSnapshot();
  ASSERT_TRUE(v);
  nlohmann::ordered_json j = *v;
  EXPECT_EQ(j["cards"], nlohmann::ordered_json::array());
  EXPECT_EQ(j["repos"], nlohmann::ordered_json::array());
  EXPECT_EQ(j["counts"].dump(),
            R"({"awaiting":0,"error":0,"idle":0,"planning":0,"running":0,"stopped":0,"total":0,"worktree":0})");
}

TEST_F(Board, AddRepoPinsTheRootOnce) {
  auto plain = BoardAddRepo(root + "/plain");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "「" + root +
                                         "/plain」不是 git 仓库:并行任务需要 git 来隔离每个任务的改动,请先在这个文件夹里 "
                                         "git init 或选择别的仓库");
  EXPECT_EQ(BoardAddRepo("  ").error().message(), "请先选择一个文件夹");
  EXPECT_FALSE(fs::exists(boardConfigPath()));

  ASSERT_TRUE(worktree::Manager{}.Create(Context(), repo, "fix-login"));
  fs::create_directory_symlink(repo, root + "/alias");
  for (const std::string& spelling : {repo + "/sub", root + "/alias", repo + "/"}) {
    auto v = BoardAddRepo(spelling);
    ASSERT_TRUE(v) << v.error().message();
  }
  auto v = BoardSnapshot();
  ASSERT_TRUE(v);
  ASSERT_EQ(v->Repos.size(), 1u);
  const auto& r = v->Repos[0];
  EXPECT_EQ(r.Path, repo);
  EXPECT_EQ(r.Name, "app");
  EXPECT_EQ(r.Branch, "main");
  EXPECT_TRUE(r.Pinned);
  ASSERT_EQ(r.Worktrees.size(), 2u);
  EXPECT_EQ(r.Worktrees[1].Branch, "deck/fix-login");
  EXPECT_EQ(v->Counts.at("total"), 0);

  struct stat st {};
  ASSERT_EQ(::stat(boardConfigPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto saved = nlohmann::json::parse(*ReadFile(boardConfigPath()));
  EXPECT_EQ(saved, nlohmann::json({{"repos", {repo}}}));

  EXPECT_EQ(BoardRemoveRepo(" ").error().message(), "缺少仓库路径");
  auto removed = BoardRemoveRepo(root + "/alias");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->Repos.empty());
}

TEST_F(Board, DamagedFileIsSetAsideBeforeTheNextWrite) {
  fs::create_directories(ParentDir(boardConfigPath()));
  std::ofstream(boardConfigPath()) << "{\"repos\": [\"/kept/by/hand\",";
  EXPECT_TRUE(pinnedBoardRepos().empty());
  ASSERT_TRUE(BoardAddRepo(repo));
  auto saved = nlohmann::json::parse(*ReadFile(boardConfigPath()));
  EXPECT_EQ(saved, nlohmann::json({{"repos", {repo}}}));
  int asides = 0;
  for (const auto& e : fs::directory_iterator(ParentDir(boardConfigPath()))) {
    if (!HasPrefix(e.path().filename().string(), "board.json.corrupt-")) continue;
    ++asides;
    EXPECT_EQ(*ReadFile(e.path().string()), "{\"repos\": [\"/kept/by/hand\",");
  }
  EXPECT_EQ(asides, 1);
}

TEST_F(Board, MissingPinnedRepoCarriesItsError) {
  ASSERT_TRUE(BoardAddRepo(repo));
  fs::remove_all(repo);
  auto v = BoardSnapshot();
  ASSERT_TRUE(v);
  ASSERT_EQ(v->Repos.size(), 1u);
  EXPECT_TRUE(v->Repos[0].Worktrees.empty());
  EXPECT_TRUE(HasPrefix(v->Repos[0].Error, "读不到这个仓库:git worktree list: ")) << v->Repos[0].Error;
  nlohmann::ordered_json j = *v;
  EXPECT_EQ(j["repos"][0]["worktrees"], nlohmann::ordered_json::array());
}

TEST_F(Board, CardsFromThreadsAndWorktrees) {
  worktree::Manager m;
  auto merged = m.Create(Context(), repo, "merged");
  auto open = m.Create(Context(), repo, "open");
  auto fresh = m.Create(Context(), repo, "fresh");
  ASSERT_TRUE(merged && open && fresh);
  Sh("echo m > m.txt && git add -A && git commit -q -m m", merged->Path);
  Sh("echo o > o.txt && git add -A && git commit -q -m o", open->Path);
  auto mr = m.Merge(Context(), repo, merged->Path, false, "");
  ASSERT_FALSE(mr.err) << mr.err->message();
  Sh("git merge -q --ff-only main", fresh->Path);  // its head is the main head

  threads = {
      Thread("wt", merged->Path, "idle", 5),
      Thread("open", open->Path + "/", "running", 6),
      Thread("main", repo, "idle", 1),
      Thread("sub", repo + "/sub", "stopped", 3),
      Thread("outside", root + "/plain", "odd-status", 2),
      Thread("lost", fresh->Path, "planning", 4),
  };
  Live(threads[1], {textEvent("working on it\n")});
  auto v = BoardSnapshot();
  ASSERT_TRUE(v);
  ASSERT_EQ(v->Cards.size(), 6u);
  std::vector<std::string> order;
  for (const auto& c : v->Cards) order.push_back(c.ThreadID);
  EXPECT_EQ(order, (std::vector<std::string>{"open", "wt", "lost", "sub", "outside", "main"}));

  std::map<std::string, BoardCard> by;
  for (const auto& c : v->Cards) by[c.ThreadID] = c;
  EXPECT_EQ(by["wt"].WorktreePath, merged->Path);
  EXPECT_EQ(by["wt"].Branch, "deck/merged");
  EXPECT_EQ(by["wt"].Project, "app");
  EXPECT_EQ(by["wt"].RepoPath, repo);
  EXPECT_TRUE(by["wt"].Merged);
  EXPECT_FALSE(by["open"].Merged);
  EXPECT_EQ(by["open"].LastText, "working on it");
  EXPECT_EQ(by["open"].LastPrompt, "prompt open");
  EXPECT_FALSE(by["lost"].Merged);  // same head as main: never marked
  EXPECT_TRUE(by["lost"].Interrupted);
  EXPECT_EQ(by["lost"].Status, "stopped");
  EXPECT_EQ(by["lost"].LastText, "");
  EXPECT_EQ(by["main"].WorktreePath, "");
  EXPECT_EQ(by["main"].Branch, "main");
  EXPECT_EQ(by["sub"].RepoPath, repo);
  EXPECT_EQ(by["sub"].Branch, "main");
  EXPECT_EQ(by["sub"].WorktreePath, "");
  EXPECT_EQ(by["outside"].RepoPath, "");
  EXPECT_EQ(by["outside"].Project, "plain");

  // The repository is listed from its threads alone, unpinned.
  ASSERT_EQ(v->Repos.size(), 1u);
  EXPECT_FALSE(v->Repos[0].Pinned);
  EXPECT_EQ(v->Counts.at("total"), 6);
  EXPECT_EQ(v->Counts.at("stopped"), 2);
  EXPECT_EQ(v->Counts.at("running"), 1);
  EXPECT_EQ(v->Counts.at("odd-status"), 1);
  EXPECT_EQ(v->Counts.at("worktree"), 3);
  EXPECT_EQ(changed, 0);  // a snapshot sends no event
}

TEST_F(Board, BusyCheckCountsSubfoldersOfTheWorktree) {
  const std::string wt = root + "/wt";
  fs::create_directories(wt + "/deep/er");
  fs::create_directories(root + "/wt-2");
  struct Case {
    std::string cwd, status;
    bool inMemory;
    bool busy;
  } cases[] = {
      {wt, "running", true, true},
      {wt + "/deep/er", "planning", true, true},
      {wt, "idle", true, false},
      {wt, "stopped", true, false},
      {wt, "running", false, false},  // stored as running, no longer held
      {root + "/wt-2", "running", true, false},
  };
  for (const auto& c : cases) {
    threads = {Thread("t", c.cwd, c.status, 1)};
    live.clear();
    if (c.inMemory) Live(threads[0]);
    auto r = boardBusyIn(wt);
    EXPECT_EQ(!r, c.busy) << c.cwd << " " << c.status;
    if (!r) {
      EXPECT_EQ(r.error().message(), "任务「title t」还在这个工作区里运行,请先停止它或等它完成");
    }
  }
}

TEST_F(Board, RootCacheCountsSixtySecondsAndNegatives) {
  int asked = 0;
  auto saved = boardMainRoot();
  boardMainRoot() = [&](const Context&, const std::string&) -> Result<std::string> {
    ++asked;
    return Fail("not a repository");
  };
  EXPECT_EQ(repoRootOf(Context(), root + "/plain"), "");
  EXPECT_EQ(repoRootOf(Context(), root + "/plain"), "");
  EXPECT_EQ(asked, 1);
  auto& cache = boardRoots();
  const auto now = boardRootCache::Clock::now();
  cache.put("k", "/r", now);
  EXPECT_EQ(cache.get("k", now + std::chrono::seconds(60)), "/r");
  EXPECT_EQ(cache.get("k", now + std::chrono::seconds(61)), std::nullopt);
  cache.forget("k");
  EXPECT_EQ(cache.get("k", now), std::nullopt);
  EXPECT_EQ(repoRootOf(Context(), root + "/missing"), "");
  EXPECT_EQ(asked, 1);  // a missing folder never asks git
  boardMainRoot() = saved;
}

TEST_F(Board, WorktreeMethods) {
  EXPECT_EQ(ListWorktrees("").error().message(), "repoPath is required");
  EXPECT_EQ(CreateAgentWorktree("", "x").error().message(), "repoPath is required");
  auto wt = CreateAgentWorktree(repo, "fix-login");
  ASSERT_TRUE(wt) << wt.error().message();
  EXPECT_EQ(wt->Path, repo + ".deck-worktrees/fix-login");
  auto list = ListWorktrees(repo);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
  EXPECT_TRUE(IsGitRepo(repo));
  EXPECT_FALSE(IsGitRepo(root + "/plain"));
  auto picked = PickDirectory("");
  ASSERT_FALSE(picked);  // no window in a test
  EXPECT_EQ(picked.error().message(), "no application window is available");
}


// TZ pins the local time the names are made of.
TEST(BoardAutoName, BaseThenSuffixesThenNanoseconds) {
  ScopedEnv tz("TZ", "UTC");
  const Time at = Time::FromCivil({.year = 2026, .month = 12, .day = 3, .hour = 9, .minute = 5, .nanosecond = 123456789});
  struct Case {
    int takenUpTo;  // 0: nothing taken, 1: the base, n: the base and -2 ... -n
    std::string want;
  } cases[] = {{0, "task-1203-0905"}, {1, "task-1203-0905-2"}, {2, "task-1203-0905-3"},
               {98, "task-1203-0905-99"}, {99, "task-1203-0905-" + std::to_string(at.UnixNano() % 100000)}};
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    auto got = boardAutoName(at, [&](const std::string& n) {
      asked.push_back(n);
      if (n == "task-1203-0905") return c.takenUpTo >= 1;
      int suffix = std::stoi(n.substr(n.rfind('-') + 1));
      return suffix <= c.takenUpTo;
    });
    EXPECT_EQ(got, c.want) << c.takenUpTo;
    EXPECT_EQ(asked.size(), static_cast<std::size_t>(std::min(c.takenUpTo + 1, 99))) << c.takenUpTo;
  }
}

// The board's actions with a thread manager present (never started: the
// assistant start is replaced) and an audit journal in the temporary folder.
class BoardActions : public Board {
 protected:
  void SetUp() override {
    Board::SetUp();
    auto journal = audit::NewJournal(root + "/data");
    ASSERT_TRUE(journal);
    services_.auditJournal = std::move(*journal);
    services_.assistMgr = assist::NewManager(assist::Options{});
    SetCore(&services_);
    savedStart_ = boardStartAssist();
    savedAgent_ = boardAgentPath();
    boardAgentPath() = [this] { return agent; };
    boardStartAssist() = [this](const AssistTaskRequest& req) -> Result<assist::Thread> {
      starts.push_back(req);
      if (startHook) return startHook(req);
      assist::Thread t = Thread("new", req.cwd, "running", 9);
      threads.push_back(t);
      return t;
    };
  }
  void TearDown() override {
    boardStartAssist() = savedStart_;
    boardAgentPath() = savedAgent_;
    SetCore(nullptr);
    services_.assistMgr->Close();
    Board::TearDown();
  }

  std::vector<audit::Entry> Audit() { return services_.auditJournal->List(0, {}); }
  std::string WtDir(const std::string& name) { return repo + ".deck-worktrees/" + name; }
  std::string Branches() { return Sh("git branch --format='%(refname:short)'"); }
  Result<BoardCard> Start(std::string name, std::string repoPath = {}) {
    BoardTaskRequest req;
    req.RepoPath = repoPath.empty() ? repo : repoPath;
    req.Name = std::move(name);
    req.Prompt = "  fix the login  ";
    return BoardStartTask(req);
  }

  Services services_;
  BoardStartAssistFn savedStart_;
  BoardAgentPathFn savedAgent_;
  std::string agent = "/usr/local/bin/quarn";
  std::vector<AssistTaskRequest> starts;
  std::function<Result<assist::Thread>(const AssistTaskRequest&)> startHook;
};

TEST_F(BoardActions, StartRefusalsLeaveNothingBehind) {
  struct Case {
    BoardTaskRequest req;
    bool manager;
    std::string want;
  } cases[] = {
      {{.RepoPath = repo, .Prompt = "x"}, false, "助手未初始化(数据库不可用)"},
      {{.RepoPath = repo, .Prompt = " \n "}, true, "请先写下要做的事"},
      {{.RepoPath = "  ", .Prompt = "x"}, true, "请先选择仓库"},
      {{.RepoPath = repo, .Prompt = "x", .AssistantID = "no-such"}, true, "助手库不可用"},
      {{.RepoPath = root + "/plain", .Prompt = "x"}, true,
       "「" + root + "/plain」不是 git 仓库,无法为任务建立独立工作区"},
      {{.RepoPath = repo, .Name = "Fix_1", .Prompt = "x"}, true,
       "任务名「Fix_1」不可用:只能用小写字母、数字和连字符,例如 fix-login"},
      {{.RepoPath = repo, .Name = " Fix ", .Prompt = "x"}, true,
       "任务名「Fix」不可用:只能用小写字母、数字和连字符,例如 fix-login"},
  };
  auto mgr = services_.assistMgr;
  for (const auto& c : cases) {
    services_.assistMgr = c.manager ? mgr : nullptr;
    auto r = BoardStartTask(c.req);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  services_.assistMgr = mgr;
  // Without an agent installed a task does not start at all, and says so.
  agent.clear();
  auto none = BoardStartTask({.RepoPath = repo, .Prompt = "x"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), kBoardNoAgent);
  EXPECT_TRUE(starts.empty());
  EXPECT_FALSE(fs::exists(repo + ".deck-worktrees"));
  EXPECT_EQ(Branches(), "main\n");
  EXPECT_TRUE(Audit().empty());
  EXPECT_EQ(changed, 0);
}

TEST_F(BoardActions, StartMakesTheWorktreeAndTheCard) {
  BoardTaskRequest req{.RepoPath = repo + "/sub", .Name = "  fix-login ", .Prompt = " fix it\n", .AssistantID = "",
                       .BudgetUSD = 2.5, .Preflight = true};
  auto card = BoardStartTask(req);
  ASSERT_TRUE(card) << card.error().message();
  const std::string wt = WtDir("fix-login");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].prompt, "fix it");
  EXPECT_EQ(starts[0].cwd, wt);
  EXPECT_TRUE(starts[0].preflight);
  EXPECT_EQ(starts[0].budgetUsd, 2.5);
  EXPECT_EQ(card->ThreadID, "new");
  EXPECT_EQ(card->RepoPath, repo);
  EXPECT_EQ(card->WorktreePath, wt);
  EXPECT_EQ(card->Branch, "deck/fix-login");
  EXPECT_EQ(card->Project, "app");
  EXPECT_EQ(card->Status, "running");
  EXPECT_FALSE(card->Interrupted);
  EXPECT_EQ(Sh("git symbolic-ref --short HEAD", wt), "deck/fix-login\n");
  EXPECT_EQ(changed, 1);
  auto entries = Audit();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].operation, "board.start");
  EXPECT_EQ(entries[0].target, repo);
  EXPECT_EQ(entries[0].before->dump(), R"({"name":"fix-login"})");
  EXPECT_EQ(entries[0].after->dump(), R"({"worktree":")" + wt + R"(","thread":"new"})");
  EXPECT_EQ(entries[0].error, "");
}

// Taken names are looked for in both the current minute and the next, so
// the test holds when the minute turns during the start.
TEST_F(BoardActions, UnnamedStartSkipsTakenNames) {
  std::vector<std::string> bases;
  for (auto at : {Now(), Now() + std::chrono::minutes(1)}) {
    bases.push_back(boardAutoName(at, [](const std::string&) { return false; }));
    // The base: a detached worktree whose folder has the name.
    Sh("git worktree add -q --detach " + WtDir(bases.back()));
    // Its "-2": a worktree elsewhere on the task branch of that name.
    Sh("git worktree add -q -b deck/" + bases.back() + "-2 " + root + "/elsewhere-" + bases.back());
  }
  auto card = Start("");
  ASSERT_TRUE(card) << card.error().message();
  const bool first = card->Branch == "deck/" + bases[0] + "-3";
  EXPECT_TRUE(first || card->Branch == "deck/" + bases[1] + "-3") << card->Branch;
  EXPECT_EQ(card->WorktreePath, WtDir((first ? bases[0] : bases[1]) + "-3"));
}

TEST_F(BoardActions, FailedStartKeepsAWorktreeWithAThreadElseCleansUp) {
  // A thread was saved before the start failed: the worktree stays for review.
  startHook = [this](const AssistTaskRequest& req) -> Result<assist::Thread> {
    threads.push_back(Thread("saved", req.cwd, "error", 9));
    return Fail("agent went away");
  };
  auto kept = Start("kept");
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().message(), "任务启动失败(agent went away),工作区已保留,可在看板「出错」列查看、审阅或清理");
  EXPECT_TRUE(fs::exists(WtDir("kept")));
  EXPECT_EQ(changed, 1);
  auto entries = Audit();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].before->dump(), R"({"name":"kept"})");
  EXPECT_EQ(entries[0].after->dump(), R"({"worktree":")" + WtDir("kept") + R"(","thread":"saved","kept":true})");
  EXPECT_EQ(entries[0].error, "agent went away");

  // No thread: worktree and branch go, nothing is recorded, the cause stays matchable.
  const Error cause("no agent");
  startHook = [&](const AssistTaskRequest&) -> Result<assist::Thread> { return Fail(cause); };
  auto gone = Start("gone");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "启动任务失败,已清理刚建的工作区: no agent");
  EXPECT_TRUE(Is(gone.error(), cause));
  EXPECT_FALSE(fs::exists(WtDir("gone")));
  EXPECT_EQ(Branches(), "deck/kept\nmain\n");
  EXPECT_EQ(Audit().size(), 1u);
  EXPECT_EQ(changed, 1);

  // The clean-up fails too (a locked worktree resists one --force): the folder is named.
  startHook = [&](const AssistTaskRequest& req) -> Result<assist::Thread> {
    Sh("git worktree lock " + req.cwd);
    return Fail(cause);
  };
  auto stuck = Start("stuck");
  ASSERT_FALSE(stuck);
  const std::string msg = stuck.error().message();
  EXPECT_TRUE(HasPrefix(msg, "启动任务失败: no agent;清理刚建的工作区也失败了(")) << msg;
  EXPECT_TRUE(HasSuffix(msg, "),请在看板上手动清理 " + WtDir("stuck"))) << msg;
  EXPECT_TRUE(fs::exists(WtDir("stuck")));
}

TEST_F(BoardActions, ThreadInTheWorktreeIsTheNewestWithTheSamePath) {
  EXPECT_EQ(boardThreadIn(WtDir("t")), std::nullopt);
  fs::create_directories(WtDir("t") + "/sub");
  threads = {Thread("below", WtDir("t") + "/sub", "idle", 3), Thread("newest", WtDir("t") + "/", "idle", 2),
             Thread("older", WtDir("t"), "idle", 1)};
  auto t = boardThreadIn(WtDir("t"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->ID, "newest");
  boardThreadSources().stored = [](const std::string&, int) -> Result<std::vector<assist::Thread>> {
    return Fail("store down");
  };
  EXPECT_EQ(boardThreadIn(WtDir("t")), std::nullopt);
}

TEST_F(BoardActions, ReviewCommitAndMergeNeedBothPaths) {
  for (auto [r, w] : {std::pair{std::string(" "), repo}, std::pair{repo, std::string("\t")}}) {
    EXPECT_EQ(BoardWorktreeDiff(r, w).error().message(), "缺少仓库或工作区路径");
    EXPECT_EQ(BoardCommitWorktree(r, w, "m").error().message(), "缺少仓库或工作区路径");
    EXPECT_EQ(BoardMerge(r, w, true, "m").error().message(), "缺少仓库或工作区路径");
  }
  EXPECT_TRUE(Audit().empty());
}

TEST_F(BoardActions, CommitAndMergeWaitForTheTaskAndAreAudited) {
  auto card = Start("feat");
  ASSERT_TRUE(card);
  const std::string wt = card->WorktreePath;
  Live(threads.back());  // the task runs
  Sh("echo feature > f.txt", wt);
  changed = 0;
  const std::string refusal = "任务「title new」还在这个工作区里运行,请先停止它或等它完成";
  EXPECT_EQ(BoardCommitWorktree(repo, wt, "add f").error().message(), refusal);
  EXPECT_EQ(BoardMerge(repo, wt, true, "").error().message(), refusal);
  EXPECT_EQ(Audit().size(), 1u);  // the start's only
  EXPECT_EQ(Sh("git status --porcelain", wt), "?? f.txt\n");

  live.clear();  // the task ended
  auto diff = BoardWorktreeDiff(repo, wt);
  ASSERT_TRUE(diff) << diff.error().message();
  EXPECT_EQ(diff->DirtyFiles, std::vector<std::string>{"f.txt"});
  auto merged0 = BoardMerge(repo, wt, true, "");  // nothing committed yet
  ASSERT_TRUE(merged0) << merged0.error().message();
  EXPECT_TRUE(merged0->UpToDate);
  EXPECT_EQ(changed, 0);

  auto c = BoardCommitWorktree(repo, wt, "add f");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(changed, 1);
  auto again = BoardCommitWorktree(repo, wt, "again");
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), worktree::ErrNothingToCommit()));
  EXPECT_EQ(changed, 1);

  auto m = BoardMerge(repo, wt, true, "squashed f");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_TRUE(m->OK);
  EXPECT_EQ(changed, 2);
  EXPECT_EQ(Sh("git show HEAD:f.txt"), "feature\n");

  auto entries = Audit();  // newest first
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].operation, "board.merge");
  EXPECT_EQ(entries[0].target, repo);
  EXPECT_EQ(entries[0].before->dump(), R"({"worktree":")" + wt + R"(","squash":true})");
  EXPECT_EQ(entries[0].after->dump(), R"({"ok":true,"commit":")" + m->Commit + R"(","conflicts":[]})");
  EXPECT_EQ(entries[1].operation, "board.commit");
  EXPECT_EQ(entries[1].after->dump(), R"({"commit":"","files":0})");
  EXPECT_EQ(entries[1].error, again.error().message());
  EXPECT_EQ(entries[2].operation, "board.commit");
  EXPECT_EQ(entries[2].before->dump(), R"({"worktree":")" + wt + R"("})");
  EXPECT_EQ(entries[2].after->dump(), R"({"commit":")" + c->Commit + R"(","files":1})");
  EXPECT_EQ(entries[2].error, "");
  EXPECT_EQ(entries[3].operation, "board.merge");
  EXPECT_EQ(entries[3].after->dump(), R"({"ok":true,"commit":"","conflicts":[]})");
}

TEST_F(BoardActions, ConflictingMergeIsAnOutcomeNotAnError) {
  auto card = Start("clash");
  ASSERT_TRUE(card);
  const std::string wt = card->WorktreePath;
  Sh("echo task > a.txt", wt);
  ASSERT_TRUE(BoardCommitWorktree(repo, wt, "task edit"));
  Sh("echo main > a.txt && git commit -q -am 'main edit'");
  const std::string head = Sh("git rev-parse HEAD");
  changed = 0;
  auto m = BoardMerge(repo, wt, false, "");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_FALSE(m->OK);
  EXPECT_EQ(m->Conflicts, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(changed, 0);
  EXPECT_EQ(Sh("git rev-parse HEAD"), head);
  EXPECT_EQ(Sh("git status --porcelain"), "");
  auto entries = Audit();
  EXPECT_EQ(entries[0].operation, "board.merge");
  EXPECT_EQ(entries[0].after->dump(), R"({"ok":false,"commit":"","conflicts":["a.txt"]})");
  EXPECT_NE(entries[0].error, "");
}

TEST_F(BoardActions, RemoveWorktreeRefusesUnderAWorkingTaskEvenForced) {
  auto card = Start("rm");
  ASSERT_TRUE(card);
  const std::string wt = card->WorktreePath;
  EXPECT_EQ(RemoveWorktree("", wt, false).error().message(), "repoPath is required");
  EXPECT_EQ(RemoveWorktree(repo, "", false).error().message(), "wtPath is required");
  fs::create_directories(wt + "/pkg");
  threads = {Thread("deep", wt + "/pkg", "planning", 9)};
  Live(threads[0]);
  changed = 0;
  auto r = RemoveWorktree(repo, wt, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "任务「title deep」还在这个工作区里运行,请先停止它或等它完成");
  EXPECT_TRUE(fs::exists(wt));
  EXPECT_EQ(changed, 0);

  live.clear();
  Sh("echo x > pkg/x.txt", wt);
  EXPECT_FALSE(RemoveWorktree(repo, wt, false));  // git keeps a dirty worktree without force
  EXPECT_TRUE(fs::exists(wt));
  ASSERT_TRUE(RemoveWorktree(repo, wt, true));
  EXPECT_FALSE(fs::exists(wt));
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(Audit().size(), 1u);  // the start's only
}

}  // namespace
}  // namespace deck::app
