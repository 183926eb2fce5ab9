#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/board/register.h"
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
    boardThreadSources().stored = [this](int limit) -> Result<std::vector<assist::Thread>> {
      EXPECT_EQ(limit, 200);
      std::vector<assist::Thread> out;
      for (const auto& t : threads) out.push_back(t);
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

}  // namespace
}  // namespace deck::app
