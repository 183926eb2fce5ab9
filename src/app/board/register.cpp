#include "app/board/register.h"

#include <nlohmann/json.hpp>

namespace deck::bind {

template <>
struct TsRecord<worktree::Info> {
  static constexpr std::string_view kName = "WorktreeInfo";
  static std::string Declaration() {
    return "export interface WorktreeInfo {\n  path: string\n  branch: string\n  head: string\n  isMain: boolean\n"
           "  locked: boolean\n  prunable: boolean\n}\n";
  }
};

// BoardView refers to BoardCard, declared with its own record below (the
// start method returns one card).
template <>
struct TsRecord<app::BoardView> {
  static constexpr std::string_view kName = "BoardView";
  static std::string Declaration() {
    return "export interface BoardRepo {\n  path: string\n  name: string\n  branch: string\n  pinned: boolean\n"
           "  worktrees: WorktreeInfo[]\n  error?: string\n}\n\n"
           "export interface BoardView {\n  cards: BoardCard[]\n  repos: BoardRepo[]\n"
           "  counts: Record<string, number>\n}\n";
  }
};

template <>
struct TsRecord<app::BoardCard> {
  static constexpr std::string_view kName = "BoardCard";
  static std::string Declaration() {
    return "export interface BoardCard {\n  threadId: string\n  title: string\n  cwd: string\n  project: string\n"
           "  repoPath: string\n  worktreePath: string\n  branch: string\n  status: string\n  startedAt: string\n"
           "  updatedAt: string\n  costUsd: number\n  budgetUsd: number\n  changesCount: number\n  live: boolean\n"
           "  lastText: string\n  lastPrompt: string\n  interrupted: boolean\n  merged: boolean\n}\n";
  }
};

template <>
struct TsRecord<worktree::DiffSummary> {
  static constexpr std::string_view kName = "DiffSummary";
  static std::string Declaration() {
    return "export interface FileStat {\n  path: string\n  added: number\n  deleted: number\n  status: string\n"
           "  binary: boolean\n}\n\n"
           "export interface DiffSummary {\n  repoPath: string\n  worktreePath: string\n  base: string\n"
           "  baseDetached: boolean\n  branch: string\n  ahead: number\n  behind: number\n  files: FileStat[]\n"
           "  added: number\n  deleted: number\n  dirty: boolean\n  dirtyFiles: string[]\n  patch: string\n"
           "  truncated: boolean\n  mergedIntoBase: boolean\n}\n";
  }
};

template <>
struct TsRecord<worktree::CommitResult> {
  static constexpr std::string_view kName = "CommitResult";
  static std::string Declaration() {
    return "export interface CommitResult {\n  commit: string\n  branch: string\n  message: string\n"
           "  files: string[]\n}\n";
  }
};

template <>
struct TsRecord<worktree::MergeResult> {
  static constexpr std::string_view kName = "MergeResult";
  static std::string Declaration() {
    return "export interface MergeResult {\n  ok: boolean\n  conflicts: string[]\n  commit: string\n"
           "  message: string\n  base: string\n  branch: string\n  squash: boolean\n  upToDate: boolean\n"
           "  merged: number\n}\n";
  }
};

}  // namespace deck::bind

namespace deck::app {

Result<void> RegisterBoardBindings(bind::BindingTable& table) {
  if (auto r = table.Register("ListWorktrees", [](const std::string& repoPath) { return ListWorktrees(repoPath); },
                              {"repoPath"});
      !r)
    return r;
  if (auto r = table.Register("CreateAgentWorktree", [](const std::string& repoPath, const std::string& name) {
        return CreateAgentWorktree(repoPath, name);
      }, {"repoPath", "name"});
      !r)
    return r;
  if (auto r = table.Register("IsGitRepo", [](const std::string& dir) { return IsGitRepo(dir); }, {"dir"}); !r)
    return r;
  if (auto r =
          table.Register("PickDirectory", [](const std::string& title) { return PickDirectory(title); }, {"title"});
      !r)
    return r;
  if (auto r = table.Register("BoardSnapshot", [] { return BoardSnapshot(); }); !r) return r;
  if (auto r = table.Register("BoardAddRepo", [](const std::string& dir) { return BoardAddRepo(dir); }, {"dir"}); !r)
    return r;
  if (auto r = table.Register("BoardRemoveRepo", [](const std::string& repoPath) { return BoardRemoveRepo(repoPath); },
                              {"repoPath"});
      !r)
    return r;
  if (auto r =
          table.Register("BoardStartTask", [](const BoardTaskRequest& req) { return BoardStartTask(req); }, {"req"});
      !r)
    return r;
  if (auto r = table.Register("BoardWorktreeDiff", [](const std::string& repoPath, const std::string& wtPath) {
        return BoardWorktreeDiff(repoPath, wtPath);
      }, {"repoPath", "wtPath"});
      !r)
    return r;
  if (auto r = table.Register("BoardCommitWorktree", [](const std::string& repoPath, const std::string& wtPath,
                                                        const std::string& message) {
        return BoardCommitWorktree(repoPath, wtPath, message);
      }, {"repoPath", "wtPath", "message"});
      !r)
    return r;
  if (auto r = table.Register("BoardMerge", [](const std::string& repoPath, const std::string& wtPath, bool squash,
                                               const std::string& message) {
        return BoardMerge(repoPath, wtPath, squash, message);
      }, {"repoPath", "wtPath", "squash", "message"});
      !r)
    return r;
  return table.Register("RemoveWorktree", [](const std::string& repoPath, const std::string& wtPath, bool force) {
    return RemoveWorktree(repoPath, wtPath, force);
  }, {"repoPath", "wtPath", "force"});
}

}  // namespace deck::app
