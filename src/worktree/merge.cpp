// Bringing a task branch back into the main worktree's branch, one merge per
// repository at a time, with a failed merge undone so the main worktree is
// left as it was.
#include <charconv>
#include <mutex>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/strings.h"
#include "worktree/worktree.h"

namespace deck::worktree {

void to_json(nlohmann::ordered_json& j, const MergeResult& m) {
  j = nlohmann::ordered_json{{"ok", m.OK},         {"conflicts", m.Conflicts}, {"commit", m.Commit},
                             {"message", m.Message}, {"base", m.Base},         {"branch", m.Branch},
                             {"squash", m.Squash}, {"upToDate", m.UpToDate},   {"merged", m.Merged}};
}


// Names at most five files and adds an ellipsis for more: seven files give the count 7, five names
// and "…". Merge collects no more than 50 paths, so the count stops there as well.
std::string MainDirtyError::Error() const {
  std::vector<std::string> shown(Files.begin(), Files.begin() + std::min<std::size_t>(Files.size(), 5));
  return Sprintf("主仓有 %d 个文件未提交(%s%s),请先在主仓提交或贮藏(stash)这些改动再合并", Files.size(),
                 Join(shown, "、"), Files.size() > 5 ? "…" : "");
}

// Joins the file list with ErrMainDirty, so the error carries both the details and the fixed
// error.
deck::Error NewMainDirtyError(std::vector<std::string> files) {
  return deck::Error::Typed(MainDirtyError{std::move(files)}, ErrMainDirty());
}

namespace {

// Guards busyRepos. The claims live in this process's memory, so a git command started elsewhere
// is not held back by them.
std::mutex busyMu;
std::unordered_set<std::string>& busyRepos() {
  static std::unordered_set<std::string> s;
  return s;
}

constexpr auto kMergeTimeout = std::chrono::seconds(120);
// Undoing gets its own budget, because the merge's may be used up by the time it is needed.
constexpr auto kUndoTimeout = std::chrono::seconds(30);

// Returns the partly filled result with the error, so the caller still sees the branch, the base
// and any conflicts.
MergeOutcome fail(MergeResult res, deck::Error err) { return {std::move(res), std::move(err)}; }

}  // namespace

// An empty key means there is no claim to release; this must be tested before taking the lock.
RepoClaim::~RepoClaim() {
  if (key_.empty()) return;
  std::lock_guard lock(busyMu);
  busyRepos().erase(key_);
}

// The key is the normalised path, so a repository reached through a symbolic link shares one
// claim. A taken key fails at once instead of waiting. The claim lasts as long as the returned
// object.
Result<RepoClaim> acquireRepo(const std::string& repo) {
  std::string key = NormPath(repo);
  std::lock_guard lock(busyMu);
  if (!busyRepos().insert(key).second) return Fail(ErrRepoBusy());
  // The temporary claim is destroyed while busyMu is still held, so a moved-from claim must have
  // an empty key or its destructor would lock the mutex a second time.
  return RepoClaim(std::move(key));
}

// Called after a failed git merge: collects the conflicts, undoes what was started and picks the
// error. An interruption is reported first, then a failed undo, then conflicts, then the plain
// merge error.
MergeOutcome Manager::recoverFailedMerge(const Context& ctx, const deck::Error& mergeErr, bool squash,
                                                const mergeTarget& target, MergeResult res) const {
  const bool interrupted = ctx.Done();
  // A fresh context, since the merge's own may be cancelled or expired and would stop the undo
  // commands from starting.
  const Context undo = Context().WithTimeout(kUndoTimeout);
  const std::string& repo = target.RepoPath;
  // The unmerged paths must be read before the undo, which clears them from the index. The
  // separator below needs its explicit length, as a plain "\0" literal would become an empty
  // string.
  if (auto names = run(undo, repo, {"-c", "core.quotePath=false", "diff", "--name-only", "--diff-filter=U", "-z"})) {
    for (const auto& p : Split(*names, std::string_view("\0", 1)))
      if (!p.empty()) res.Conflicts.push_back(p);
  }
  // A squash writes no MERGE_HEAD, so it is undone with reset --merge instead of merge --abort. A
  // normal merge with neither MERGE_HEAD nor conflicts left nothing to undo.
  bool inMerge = !squash && run(undo, repo, {"rev-parse", "-q", "--verify", "MERGE_HEAD"}).has_value();
  std::optional<deck::Error> undoErr;
  if (inMerge) {
    if (auto r = run(undo, repo, {"merge", "--abort"}); !r) undoErr = r.error();
  } else if (squash || !res.Conflicts.empty()) {
    if (auto r = run(undo, repo, {"reset", "--merge"}); !r) undoErr = r.error();
  }
  res.OK = false;
  if (interrupted && undoErr)
    return fail(res, Errorf("%w(原因: %v;自动撤销也失败: %v)", ErrMergeInterrupted(), mergeErr, *undoErr));
  if (interrupted) return fail(res, Errorf("%w(原因: %v;已尝试自动撤销)", ErrMergeInterrupted(), mergeErr));
  if (undoErr)
    return fail(res, Errorf("合并失败,且自动撤销也失败了,请到终端执行 git merge --abort 或 git reset --merge 手动恢复: %w",
                       *undoErr));
  if (!res.Conflicts.empty()) return fail(res, ErrMergeConflicts());
  return fail(res, Errorf("合并失败,主仓已恢复原状: %w", mergeErr));
}

// The checks run before anything is changed, and the claim is taken before them so that no other
// Merge in this process can alter what they saw.
MergeOutcome Manager::Merge(const Context& outer, const std::string& repoPath, const std::string& wtPath,
                                   bool squash, const std::string& message) const {
  const Context ctx = outer.WithTimeout(kMergeTimeout);
  auto target = resolveTarget(ctx, repoPath, wtPath);
  if (!target) return fail({}, target.error());
  if (target->BaseDetached) return fail({}, ErrMainDetached());
  auto claim = acquireRepo(target->RepoPath);
  if (!claim) return fail({}, claim.error());

  const std::string& repo = target->RepoPath;
  MergeResult res;
  res.Base = target->Base;
  res.Branch = target->Branch;
  res.Squash = squash;
  // The full ref name keeps a tag of the same name from being picked.
  const std::string ref = "refs/heads/" + target->Branch;

  if (!run(ctx, repo, {"rev-parse", "--verify", "-q", ref}))
    return fail(res, Errorf("%w: %s", ErrBranchMissing(), target->Branch));
  // Success here means somebody's merge is still open. Going on could let the recovery abort that
  // merge instead of ours.
  if (run(ctx, repo, {"rev-parse", "-q", "--verify", "MERGE_HEAD"})) return fail(res, ErrMergeInProgress());
  // Only changes to tracked files block the merge. They must be absent because the recovery's
  // reset --merge would throw staged changes away.
  auto status = run(ctx, repo, {"-c", "core.quotePath=false", "status", "--porcelain", "--untracked-files=no"});
  if (!status) return fail(res, Errorf("读取主仓状态失败: %w", status.error()));
  if (auto dirty = parsePorcelainStatus(*status, 50); !dirty.empty()) return fail(res, NewMainDirtyError(std::move(dirty)));
  auto count = run(ctx, repo, {"rev-list", "--count", target->Base + ".." + ref, "--"});
  if (!count) return fail(res, Errorf("统计待合并提交失败: %w", count.error()));
  {
    // The newline has to be trimmed, because the parse is accepted only if it ends exactly at the
    // end of the text.
    auto text = TrimSpace(*count);
    int64_t n = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    res.Merged = (ec == std::errc() && p == text.data() + text.size()) ? n : 0;
  }
  // The base already contains the branch. This counts as success, with no commit made and Commit
  // left unset.
  if (res.Merged == 0) {
    res.OK = true;
    res.UpToDate = true;
    return {res, std::nullopt};
  }
  res.Message = std::string(TrimSpace(message));
  if (res.Message.empty()) res.Message = "合并 " + target->Branch;

  if (squash) {
    // --squash stages the combined change without committing, so a separate commit follows. That
    // commit has no link to the branch, and MergedInto will not recognise it.
    if (auto r = run(ctx, repo, {"merge", "--squash", ref}); !r)
      return recoverFailedMerge(ctx, r.error(), true, *target, std::move(res));
    if (auto c = run(ctx, repo, {"commit", "-m", res.Message}); !c) {
      const bool interrupted = ctx.Done();
      // The squash is already staged when the commit fails, so it is removed again, under a fresh
      // context in case ctx has ended.
      auto reset = run(Context().WithTimeout(kUndoTimeout), repo, {"reset", "--merge"});
      if (interrupted && !reset)
        return fail(res, Errorf("%w(提交阶段: %v;自动撤销也失败: %v)", ErrMergeInterrupted(), c.error(), reset.error()));
      if (!reset)
        return fail(res, Errorf("提交失败(%v),且自动撤销也失败了,请到终端执行 git reset --merge: %w", c.error(),
                           reset.error()));
      if (interrupted)
        return fail(res, Errorf("%w(提交阶段: %v;已尝试 git reset --merge 撤销)", ErrMergeInterrupted(), c.error()));
      return fail(res, Errorf("提交失败,已撤销压缩合并,主仓没有被改动: %w", c.error()));
    }
  } else if (auto r = run(ctx, repo, {"merge", "--no-ff", "--no-edit", "-m", res.Message, ref}); !r) {
    // --no-ff forces a merge commit even where a fast-forward would do. Its second parent is the
    // branch tip, which is what parentsContainTip looks for later.
    return recoverFailedMerge(ctx, r.error(), false, *target, std::move(res));
  }
  auto head = run(ctx, repo, {"rev-parse", "HEAD"});
  // The merge stands even though this fails, so nothing is undone and OK is not set.
  if (!head) return fail(res, Errorf("合并已完成,但读取新提交失败: %w", head.error()));
  res.Commit = std::string(TrimSpace(*head));
  res.OK = true;
  return {res, std::nullopt};
}

}  // namespace deck::worktree
