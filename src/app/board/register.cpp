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

template <>
struct TsRecord<app::BoardView> {
  static constexpr std::string_view kName = "BoardView";
  static std::string Declaration() {
    return "export interface BoardRepo {\n  path: string\n  name: string\n  branch: string\n  pinned: boolean\n"
           "  worktrees: WorktreeInfo[]\n  error?: string\n}\n\n"
           "export interface BoardCard {\n  threadId: string\n  title: string\n  cwd: string\n  project: string\n"
           "  repoPath: string\n  worktreePath: string\n  branch: string\n  status: string\n  startedAt: string\n"
           "  updatedAt: string\n  costUsd: number\n  budgetUsd: number\n  changesCount: number\n  live: boolean\n"
           "  lastText: string\n  lastPrompt: string\n  interrupted: boolean\n  merged: boolean\n}\n\n"
           "export interface BoardView {\n  cards: BoardCard[]\n  repos: BoardRepo[]\n"
           "  counts: Record<string, number>\n}\n";
  }
};

}  // namespace deck::bind

namespace deck::app {

Result<void> RegisterBoardBindings(bind::BindingTable& table) {
  if (auto r = table.Register("ListWorktrees", [](const std::string& repoPath) { return ListWorktrees(repoPath); }); !r)
    return r;
  if (auto r = table.Register("CreateAgentWorktree", [](const std::string& repoPath, const std::string& name) {
        return CreateAgentWorktree(repoPath, name);
      });
      !r)
    return r;
  if (auto r = table.Register("IsGitRepo", [](const std::string& dir) { return IsGitRepo(dir); }); !r) return r;
  if (auto r = table.Register("PickDirectory", [](const std::string& title) { return PickDirectory(title); }); !r)
    return r;
  if (auto r = table.Register("BoardSnapshot", [] { return BoardSnapshot(); }); !r) return r;
  if (auto r = table.Register("BoardAddRepo", [](const std::string& dir) { return BoardAddRepo(dir); }); !r) return r;
  return table.Register("BoardRemoveRepo", [](const std::string& repoPath) { return BoardRemoveRepo(repoPath); });
}

}  // namespace deck::app
