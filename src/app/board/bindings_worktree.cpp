#include "app/app.h"
#include "app/board/register.h"
#include "uiruntime/uiruntime.h"

namespace deck::app {

// Git under these methods runs without a deadline of its own, as a window's
// call would: the user waits for it.
Result<std::vector<worktree::Info>> ListWorktrees(const std::string& repoPath) {
  if (repoPath.empty()) return Fail("repoPath is required");
  return worktree::Manager{}.List(Context(), repoPath);
}

Result<worktree::Info> CreateAgentWorktree(const std::string& repoPath, const std::string& name) {
  if (repoPath.empty()) return Fail("repoPath is required");
  return worktree::Manager{}.Create(Context(), repoPath, name);
}

Result<void> RemoveWorktree(const std::string& repoPath, const std::string& wtPath, bool force) {
  if (repoPath.empty()) return Fail("repoPath is required");
  if (wtPath.empty()) return Fail("wtPath is required");
  // Below the worktree counts too: --force would pull the folder from under
  // an agent working in a subfolder of it.
  if (auto busy = boardBusyIn(wtPath); !busy) return busy;
  if (auto r = worktree::Manager{}.Remove(ActiveAppContext(), repoPath, wtPath, force); !r) return r;
  emitBoardChanged();
  return {};
}

bool IsGitRepo(const std::string& dir) { return worktree::Manager{}.IsGitRepo(dir); }

Result<std::string> PickDirectory(const std::string& title) {
  App* app = ActiveApp();
  uiruntime::OpenDialogOptions opts;
  opts.title = title.empty() ? "Select Directory" : title;
  return uiruntime::OpenDirectoryDialog(app ? app->Context() : platform::shell::WindowContext(), opts);
}

}  // namespace deck::app
