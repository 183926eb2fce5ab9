// The task board area: task worktrees (list, create, remove, the
// git-repository test, the folder picker), the board itself (pinned
// repositories in board.json, one card per assistant thread with its
// repository, worktree, branch and merged mark, and the "board:changed"
// event) and its actions: a task started in a fresh worktree, its review,
// commit and merge back.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/assist/panel.h"
#include "app/bindings.h"
#include "assist/event.h"
#include "assist/manager.h"
#include "assist/store.h"
#include "base/context.h"
#include "base/time.h"
#include "worktree/worktree.h"

namespace deck::app {

Result<void> RegisterBoardBindings(bind::BindingTable& table);

// Front-end methods of worktrees.
Result<std::vector<worktree::Info>> ListWorktrees(const std::string& repoPath);
Result<worktree::Info> CreateAgentWorktree(const std::string& repoPath, const std::string& name);
bool IsGitRepo(const std::string& dir);
Result<std::string> PickDirectory(const std::string& title);
// Refuses while a task runs or plans in the worktree or below it, forced or not.
Result<void> RemoveWorktree(const std::string& repoPath, const std::string& wtPath, bool force);

struct BoardRepo {
  std::string Path;
  std::string Name;
  std::string Branch;
  bool Pinned = false;
  std::vector<worktree::Info> Worktrees;
  std::string Error;
};
void to_json(nlohmann::ordered_json& j, const BoardRepo& r);

struct BoardCard {
  std::string ThreadID;
  std::string Title;
  std::string Cwd;
  std::string Project;
  std::string RepoPath;
  std::string WorktreePath;
  std::string Branch;
  std::string Status;
  Time StartedAt;
  Time UpdatedAt;
  double CostUSD = 0;
  double BudgetUSD = 0;
  int64_t ChangesCount = 0;
  bool Live = false;
  std::string LastText;
  std::string LastPrompt;
  bool Interrupted = false;
  bool Merged = false;
};
void to_json(nlohmann::ordered_json& j, const BoardCard& c);

struct BoardView {
  std::vector<BoardCard> Cards;
  std::vector<BoardRepo> Repos;
  std::map<std::string, int64_t> Counts;
};
void to_json(nlohmann::ordered_json& j, const BoardView& v);

Result<BoardView> BoardSnapshot();
Result<BoardView> BoardAddRepo(const std::string& dir);
Result<BoardView> BoardRemoveRepo(const std::string& repoPath);

// One thread as the board sees it.
struct boardThread {
  assist::Thread t;
  std::string lastText;
  bool inMemory = false;
  bool interrupted = false;
};

// Where the board's threads come from; replaceable for tests. The defaults
// read the container's thread store and live manager (either may be absent).
struct BoardThreadSources {
  // Newest first; an empty search means all threads.
  std::function<Result<std::vector<assist::Thread>>(const std::string& search, int limit)> stored;
  std::function<assist::SessionSet()> liveSessions;
  std::function<Result<assist::ThreadView>(const std::string& id)> liveThread;
};
BoardThreadSources& boardThreadSources();

// The two collaborators between the board and git; defaults are the
// worktree Manager's MainRoot and MergedInto.
using BoardMainRootFn = std::function<Result<std::string>(const Context&, const std::string& dir)>;
using BoardMergedIntoFn = std::function<Result<bool>(const Context&, const std::string& repo, const std::string& tip,
                                                     const std::string& base)>;
BoardMainRootFn& boardMainRoot();
BoardMergedIntoFn& boardMergedInto();
// Where "board:changed" goes; default the window's event service.
std::function<void()>& boardChangedSink();

// The trimmed text of the last non-blank text event; empty when none.
std::string lastAssistantText(const std::vector<assist::Event>& events);
std::string boardLastText(const std::vector<assist::Event>& events);
std::string boardPathKey(const std::string& path);
// The last element of a cleaned path.
std::string boardLastElement(const std::string& path);

std::vector<boardThread> boardThreads();
using RootLookup = std::function<std::string(const std::string& dir)>;
std::vector<BoardCard> buildBoardCards(const std::vector<boardThread>& threads, const std::vector<BoardRepo>& repos,
                                       const RootLookup& rootOf);
// Fails while a thread held in memory is running or planning in the
// worktree or in a folder inside it.
Result<void> boardBusyIn(const std::string& wtPath);
void emitBoardChanged();

// Folder-to-root answers, negative ones included, counted for 60 s.
class boardRootCache {
 public:
  using Clock = std::chrono::steady_clock;
  std::optional<std::string> get(const std::string& key, Clock::time_point now);
  void put(const std::string& key, const std::string& root, Clock::time_point at);
  void forget(const std::string& key);
  void clear();

 private:
  struct entry {
    std::string root;
    Clock::time_point at;
  };
  std::mutex mu_;
  std::map<std::string, entry> m_;
};
boardRootCache& boardRoots();
std::string repoRootOf(const Context& ctx, const std::string& dir);

// What the board's new-task form sends.
struct BoardTaskRequest {
  std::string RepoPath;
  std::string Name;
  std::string Prompt;
  std::string AssistantID;
  double BudgetUSD = 0;
  bool Preflight = false;

  static constexpr std::string_view kTsName = "BoardTaskRequest";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("repoPath", &BoardTaskRequest::RepoPath),
                      bind::Field("name", &BoardTaskRequest::Name),
                      bind::Field("prompt", &BoardTaskRequest::Prompt),
                      bind::Field("assistantId", &BoardTaskRequest::AssistantID),
                      bind::Field("budgetUsd", &BoardTaskRequest::BudgetUSD),
                      bind::Field("preflight", &BoardTaskRequest::Preflight)};
  }
};

Result<BoardCard> BoardStartTask(const BoardTaskRequest& req);
Result<worktree::DiffSummary> BoardWorktreeDiff(const std::string& repoPath, const std::string& wtPath);
Result<worktree::CommitResult> BoardCommitWorktree(const std::string& repoPath, const std::string& wtPath,
                                                   const std::string& message);
Result<worktree::MergeResult> BoardMerge(const std::string& repoPath, const std::string& wtPath, bool squash,
                                         const std::string& message);

// How a board task's assistant starts; default AssistStart.
using BoardStartAssistFn = std::function<Result<assist::Thread>(const AssistTaskRequest&)>;
BoardStartAssistFn& boardStartAssist();
// The agent command line a task would run; empty when none is installed. Default: Quarn, else Claude Code.
using BoardAgentPathFn = std::function<std::string()>;
BoardAgentPathFn& boardAgentPath();
// The refusal of a task whose agent is not installed.
inline constexpr std::string_view kBoardNoAgent =
    "没有找到助手的命令行(Quarn 或 Claude Code),任务没有启动:请先在“工具”页安装其中一个,再启动任务";

// "task-MMDD-HHMM" of the local time, else with "-2" ... "-99", else with the
// Unix nanoseconds modulo 100000 (untested).
std::string boardAutoName(const Time& now, const std::function<bool(const std::string&)>& taken);
// The newest stored thread whose folder is the worktree.
std::optional<assist::Thread> boardThreadIn(const std::string& wtPath);

std::string boardConfigPath();
std::vector<std::string> pinnedBoardRepos();

}  // namespace deck::app
