#include <nlohmann/json.hpp>

#include "app/agents/register.h"
#include "app/app.h"
#include "app/board/register.h"
#include "app/services.h"
#include "assist/resolve.h"
#include "audit/audit.h"
#include "base/fmt.h"
#include "base/strings.h"

namespace deck::app {

namespace {

using OJ = nlohmann::ordered_json;

constexpr auto kStartDeadline = std::chrono::seconds(45);
constexpr int kThreadSearchLimit = 200;
constexpr int kMaxNameSuffix = 99;

constexpr std::string_view kOpStart = "board.start";
constexpr std::string_view kOpCommit = "board.commit";
constexpr std::string_view kOpMerge = "board.merge";

void record(std::string_view op, const std::string& target, OJ before, OJ after, const std::optional<Error>& err) {
  audit::RecordOutcomeFull(Core().auditJournal.get(), op, target, audit::Value(before), audit::Value(after), err);
}

Result<void> needPaths(const std::string& repoPath, const std::string& wtPath) {
  if (TrimSpace(repoPath).empty() || TrimSpace(wtPath).empty()) return Fail("缺少仓库或工作区路径");
  return {};
}

// Taken: a worktree on the task's branch, or one whose folder has its name
// (git would refuse the folder, whatever branch it is on).
bool nameTaken(const std::vector<worktree::Info>& wts, const std::string& name) {
  for (const auto& w : wts)
    if (w.Branch == "deck/" + name || boardLastElement(w.Path) == name) return true;
  return false;
}

// The failed start leaves either a thread to review in the kept worktree, or
// nothing at all.
Error failedStart(const std::string& root, const std::string& name, const worktree::Info& wt, const Error& err) {
  if (auto t = boardThreadIn(wt.Path)) {
    record(kOpStart, root, OJ{{"name", name}}, OJ{{"worktree", wt.Path}, {"thread", t->ID}, {"kept", true}}, err);
    emitBoardChanged();
    return Error(Sprintf("任务启动失败(%s),工作区已保留,可在看板「出错」列查看、审阅或清理", err.message()));
  }
  // The clean-up runs to its end even when the program is stopping.
  const Context clean = Context().WithTimeout(kStartDeadline);
  if (auto d = worktree::Manager{}.Discard(clean, root, wt.Path, wt.Branch); !d)
    return Error(Sprintf("启动任务失败: %s;清理刚建的工作区也失败了(%s),请在看板上手动清理 %s", err.message(),
                         d.error().message(), wt.Path));
  return Errorf("启动任务失败,已清理刚建的工作区: %w", err);
}

}  // namespace

BoardStartAssistFn& boardStartAssist() {
  static BoardStartAssistFn f = [](const AssistTaskRequest& req) -> Result<assist::Thread> {
    auto t = AssistStart(req);
    if (!t) return Fail(t.error());
    return std::move(t->thread);
  };
  return f;
}

BoardAgentPathFn& boardAgentPath() {
  static BoardAgentPathFn f = [] { return assist::ResolveClaude(); };
  return f;
}

std::string boardAutoName(const Time& now, const std::function<bool(const std::string&)>& taken) {
  const CivilTime c = now.Local().Civil();
  const std::string base = Sprintf("task-%02d%02d-%02d%02d", c.month, c.day, c.hour, c.minute);
  if (!taken(base)) return base;
  for (int i = 2; i <= kMaxNameSuffix; ++i) {
    std::string name = Sprintf("%s-%d", base, i);
    if (!taken(name)) return name;
  }
  return Sprintf("%s-%d", base, now.UnixNano() % 100000);
}

std::optional<assist::Thread> boardThreadIn(const std::string& wtPath) {
  auto& src = boardThreadSources();
  if (!src.stored) return std::nullopt;
  auto list = src.stored(boardLastElement(wtPath), kThreadSearchLimit);
  if (!list) return std::nullopt;
  const std::string key = boardPathKey(wtPath);
  for (auto& t : *list)
    if (!key.empty() && boardPathKey(t.Cwd) == key) return std::move(t);
  return std::nullopt;
}

Result<BoardCard> BoardStartTask(const BoardTaskRequest& req) {
  if (!Core().assistMgr) return Fail(Error(std::string(kAssistUnavailable)));
  const std::string prompt(TrimSpace(req.Prompt));
  if (prompt.empty()) return Fail("请先写下要做的事");
  const std::string repo(TrimSpace(req.RepoPath));
  if (repo.empty()) return Fail("请先选择仓库");
  if (auto a = resolveAssistant(req.AssistantID); !a) return Fail(a.error());
  // Without an agent the thread would only wait: no worktree is made and the user hears why.
  if (boardAgentPath()().empty()) return Fail(Error(std::string(kBoardNoAgent)));

  const Context ctx = ActiveAppContext().WithTimeout(kStartDeadline);
  worktree::Manager m;
  if (!m.IsGitRepo(repo)) return Fail(Sprintf("「%s」不是 git 仓库,无法为任务建立独立工作区", repo));
  auto root = boardMainRoot()(ctx, repo);
  if (!root) return Fail(Errorf("无法确定仓库根目录: %w", root.error()));

  std::string name(TrimSpace(req.Name));
  if (!name.empty()) {
    if (!worktree::sanitizeName(name))
      return Fail(Sprintf("任务名「%s」不可用:只能用小写字母、数字和连字符,例如 fix-login", name));
  } else {
    const auto wts = m.List(ctx, *root).value_or(std::vector<worktree::Info>{});
    name = boardAutoName(Now(), [&wts](const std::string& n) { return nameTaken(wts, n); });
  }

  auto wt = m.Create(ctx, *root, name);
  if (!wt) return Fail(Errorf("建立任务工作区失败: %w", wt.error()));

  auto started = boardStartAssist()(AssistTaskRequest{.prompt = prompt,
                                                      .cwd = wt->Path,
                                                      .assistantId = req.AssistantID,
                                                      .preflight = req.Preflight,
                                                      .budgetUsd = req.BudgetUSD});
  if (!started) return Fail(failedStart(*root, name, *wt, started.error()));

  record(kOpStart, *root, OJ{{"name", name}}, OJ{{"worktree", wt->Path}, {"thread", started->ID}}, std::nullopt);
  emitBoardChanged();
  BoardRepo r;
  r.Path = *root;
  r.Name = boardLastElement(*root);
  r.Worktrees = {*wt};
  auto cards = buildBoardCards({boardThread{.t = std::move(*started), .inMemory = true}}, {r}, nullptr);
  return std::move(cards.front());
}

Result<worktree::DiffSummary> BoardWorktreeDiff(const std::string& repoPath, const std::string& wtPath) {
  if (auto r = needPaths(repoPath, wtPath); !r) return Fail(r.error());
  return worktree::Manager{}.Diff(ActiveAppContext(), repoPath, wtPath);
}

Result<worktree::CommitResult> BoardCommitWorktree(const std::string& repoPath, const std::string& wtPath,
                                                   const std::string& message) {
  if (auto r = needPaths(repoPath, wtPath); !r) return Fail(r.error());
  if (auto busy = boardBusyIn(wtPath); !busy) return Fail(busy.error());
  auto c = worktree::Manager{}.CommitAll(ActiveAppContext(), repoPath, wtPath, message);
  const worktree::CommitResult shown = c ? *c : worktree::CommitResult{};
  record(kOpCommit, repoPath, OJ{{"worktree", wtPath}}, OJ{{"commit", shown.Commit}, {"files", shown.Files.size()}},
         c ? std::nullopt : std::optional<Error>(c.error()));
  if (!c) return Fail(c.error());
  emitBoardChanged();
  return c;
}

Result<worktree::MergeResult> BoardMerge(const std::string& repoPath, const std::string& wtPath, bool squash,
                                         const std::string& message) {
  if (auto r = needPaths(repoPath, wtPath); !r) return Fail(r.error());
  if (auto busy = boardBusyIn(wtPath); !busy) return Fail(busy.error());
  auto out = worktree::Manager{}.Merge(ActiveAppContext(), repoPath, wtPath, squash, message);
  record(kOpMerge, repoPath, OJ{{"worktree", wtPath}, {"squash", squash}},
         OJ{{"ok", out.result.OK}, {"commit", out.result.Commit}, {"conflicts", out.result.Conflicts}}, out.err);
  // Conflicts are an outcome to show: the merge was undone and nothing changed.
  if (out.err && Is(*out.err, worktree::ErrMergeConflicts())) return std::move(out.result);
  if (out.err) return Fail(*out.err);
  if (out.result.OK && !out.result.UpToDate) emitBoardChanged();
  return std::move(out.result);
}

}  // namespace deck::app
