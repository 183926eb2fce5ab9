// The fixed errors of the package; callers test for them with Is().
#include "worktree/worktree.h"

namespace deck::worktree {

// Each use defines an accessor whose error is built on the first call and then kept, so callers
// share one object. A function-local static also works when called during another file's static
// initialisation.
#define DECK_SENTINEL(name, text)      \
  const deck::Error& name() {          \
    static const deck::Error e(text);  \
    return e;                          \
  }
// Detail is added by wrapping with %w, as Merge does for ErrBranchMissing, not by changing these
// texts.
DECK_SENTINEL(ErrNothingToCommit, "工作区里没有需要提交的改动")
DECK_SENTINEL(ErrNotWorktree, "这个目录不是该仓库的工作区(可能已被清理),请刷新看板")
DECK_SENTINEL(ErrIsMainWorktree, "这是主仓本身,不是任务工作区")
DECK_SENTINEL(ErrWorktreeDetached, "工作区处于分离 HEAD 状态,没有可合并的分支;请在该工作区里先切到一个分支")
DECK_SENTINEL(ErrMainDetached, "主仓处于分离 HEAD 状态,请先在主仓切回主干分支再合并")
DECK_SENTINEL(ErrSameBranch, "工作区与主仓是同一个分支,没有可合并的内容")
DECK_SENTINEL(ErrMainDirty, "主仓有未提交的改动")
DECK_SENTINEL(ErrBranchMissing, "工作区分支不存在")
DECK_SENTINEL(ErrMergeInProgress, "主仓里还有一次没完成的合并,请先到终端完成它或执行 git merge --abort")
DECK_SENTINEL(ErrMergeConflicts, "合并有冲突,已自动撤销,主仓没有被改动")
DECK_SENTINEL(ErrRepoBusy, "这个仓库正在进行另一次合并,请稍候再试")
DECK_SENTINEL(ErrMergeInterrupted,
              "合并超时或被中断,主仓状态未知,请到终端执行 git status 检查;若显示合并进行中,可执行 git merge --abort 撤销")
#undef DECK_SENTINEL

}  // namespace deck::worktree
