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

bool IsGitRepo(const std::string& dir) { return worktree::Manager{}.IsGitRepo(dir); }

Result<std::string> PickDirectory(const std::string& title) {
  App* app = ActiveApp();
  uiruntime::OpenDialogOptions opts;
  opts.title = title.empty() ? "Select Directory" : title;
  return uiruntime::OpenDirectoryDialog(app ? app->Context() : platform::shell::WindowContext(), opts);
}

}  // namespace deck::app
