// Task worktrees: each board task runs in its own git worktree on its own
// "deck/<name>" branch, in a "<repo>.deck-worktrees" folder beside the
// repository. This package runs git for them: listing, creating, removing,
// the diff against the main worktree's branch, committing, the already-merged
// test and the merge back with its undo.
//
// Paths on this platform have one identity everywhere (SamePath, NormPath,
// the merge claim): the resolved real path when the path exists, else the
// lexically cleaned absolute path; compared case-sensitively.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "platform/process/process.h"

namespace deck::worktree {

// One worktree as `git worktree list --porcelain` reports it.
struct Info {
  std::string Path;
  std::string Branch;  // without refs/heads/; empty when HEAD is detached
  std::string Head;
  bool IsMain = false;
  bool Locked = false;
  bool Prunable = false;
  bool operator==(const Info&) const = default;
};
void to_json(nlohmann::ordered_json& j, const Info& i);

// Where git's standard output goes in runTo.
class Writer {
 public:
  virtual ~Writer() = default;
  // Always takes all of p; a sink that keeps less says so itself.
  virtual void Write(std::string_view p) = 0;
};

// Keeps the first `limit` bytes and drops the rest, so git is never blocked
// by a full sink; `truncated` tells that something was dropped.
struct cappedBuffer : Writer {
  explicit cappedBuffer(std::size_t lim) : limit(lim) {}
  void Write(std::string_view p) override;
  std::string buf;
  std::size_t limit;
  bool truncated = false;
};

// The error of a git command run through run or runTo. Its cause (Unwrap) is
// the process error: a non-zero exit, a start failure or the context's end.
struct gitError {
  std::string sub;
  std::string stderr_text;
  std::string err;
  std::string Error() const;
};

// The git subcommand of an argument list: the first argument that is not a
// "-c" pair.
std::string gitSubcommand(const std::vector<std::string>& args);

inline constexpr std::size_t kPatchLimit = 204800;

struct FileStat {
  std::string Path;
  int64_t Added = 0;
  int64_t Deleted = 0;
  std::string Status;  // added, deleted, modified, typechange, other
  bool Binary = false;
  bool operator==(const FileStat&) const = default;
};
void to_json(nlohmann::ordered_json& j, const FileStat& f);

struct DiffSummary {
  std::string RepoPath;
  std::string WorktreePath;
  std::string Base;
  bool BaseDetached = false;
  std::string Branch;
  int64_t Ahead = 0;
  int64_t Behind = 0;
  std::vector<FileStat> Files;
  int64_t Added = 0;
  int64_t Deleted = 0;
  bool Dirty = false;
  std::vector<std::string> DirtyFiles;
  std::string Patch;
  bool Truncated = false;
  bool MergedIntoBase = false;
};
void to_json(nlohmann::ordered_json& j, const DiffSummary& d);

struct CommitResult {
  std::string Commit;
  std::string Branch;
  std::string Message;
  std::vector<std::string> Files;
};
void to_json(nlohmann::ordered_json& j, const CommitResult& c);

struct MergeResult {
  bool OK = false;
  std::vector<std::string> Conflicts;
  std::string Commit;
  std::string Message;
  std::string Base;
  std::string Branch;
  bool Squash = false;
  bool UpToDate = false;
  int64_t Merged = 0;
};
void to_json(nlohmann::ordered_json& j, const MergeResult& m);

struct MergeOutcome {
  MergeResult result;
  std::optional<deck::Error> err;
};

// What resolveTarget finds: the main worktree, the task worktree, the base
// (the main worktree's branch, or its commit when detached) and the task branch.
struct mergeTarget {
  std::string RepoPath;
  std::string WorktreePath;
  std::string Base;
  bool BaseDetached = false;
  std::string Branch;
};

// The main worktree has uncommitted changes to tracked files. Is(ErrMainDirty).
struct MainDirtyError {
  std::vector<std::string> Files;  // at most 50
  std::string Error() const;
};
deck::Error NewMainDirtyError(std::vector<std::string> files);

const deck::Error& ErrNothingToCommit();
const deck::Error& ErrNotWorktree();
const deck::Error& ErrIsMainWorktree();
const deck::Error& ErrWorktreeDetached();
const deck::Error& ErrMainDetached();
const deck::Error& ErrSameBranch();
const deck::Error& ErrMainDirty();
const deck::Error& ErrBranchMissing();
const deck::Error& ErrMergeInProgress();
const deck::Error& ErrMergeConflicts();
const deck::Error& ErrRepoBusy();
const deck::Error& ErrMergeInterrupted();

// Stateless: callers make one where they need it. Shared state (the
// merged-into cache, the busy-repository set) is package-wide.
class Manager {
 public:
  // The runner. gitCmd prepares git in dir bound to ctx (killed when it ends)
  // with our environment unchanged; runTo adds the four entries that keep git
  // from prompting or opening an editor and its messages untranslated.
  platform::process::Command gitCmd(const Context& ctx, const std::string& dir,
                                    std::vector<std::string> args) const;
  Result<void> runTo(const Context& ctx, const std::string& dir, Writer& out,
                     const std::vector<std::string>& args) const;
  // The output gathered so far also comes back on failure, in `partial`.
  Result<std::string> run(const Context& ctx, const std::string& dir, const std::vector<std::string>& args,
                          std::string* partial = nullptr) const;

  bool IsGitRepo(const std::string& dir) const;
  Result<std::vector<Info>> List(const Context& ctx, const std::string& repoPath) const;
  Result<Info> Create(const Context& ctx, const std::string& repoPath, const std::string& name) const;
  Result<void> Remove(const Context& ctx, const std::string& repoPath, const std::string& wtPath, bool force) const;
  Result<void> Discard(const Context& ctx, const std::string& repoPath, const std::string& wtPath,
                       const std::string& branch) const;

  Result<mergeTarget> resolveTarget(const Context& ctx, const std::string& repoPath,
                                    const std::string& wtPath) const;
  Result<DiffSummary> Diff(const Context& ctx, const std::string& repoPath, const std::string& wtPath) const;
  Result<CommitResult> CommitAll(const Context& ctx, const std::string& repoPath, const std::string& wtPath,
                                 const std::string& message) const;
  Result<bool> MergedInto(const Context& ctx, const std::string& repoPath, const std::string& tip,
                          const std::string& base) const;
  Result<std::string> MainRoot(const Context& ctx, const std::string& path) const;

  // A failed merge still returns what it reached (the conflicting paths
  // among it) beside its error.
  MergeOutcome Merge(const Context& ctx, const std::string& repoPath, const std::string& wtPath, bool squash,
                     const std::string& message) const;
  MergeOutcome recoverFailedMerge(const Context& ctx, const deck::Error& mergeErr, bool squash,
                                  const mergeTarget& target, MergeResult res) const;
};

Result<std::string> sanitizeName(const std::string& name);
Result<std::string> worktreeBaseDir(const std::string& repoPath);
std::vector<Info> parsePorcelain(std::string_view text);
bool samePath(const std::string& a, const std::string& b);

std::string NormPath(const std::string& path);
bool SamePath(const std::string& a, const std::string& b);

std::vector<std::string> parsePorcelainStatus(std::string_view text, std::size_t most);
std::pair<int64_t, int64_t> parseLeftRight(std::string_view text);
struct numstat {
  int64_t added = 0;
  int64_t deleted = 0;
  bool binary = false;
};
struct nameStatus {
  std::string path;
  std::string status;
};
std::map<std::string, numstat> parseNumstatZ(std::string_view text);
std::vector<nameStatus> parseNameStatusZ(std::string_view text);
std::vector<FileStat> mergeFileStats(const std::map<std::string, numstat>& nums,
                                     const std::vector<nameStatus>& names);
bool parentsContainTip(std::string_view revList, std::string_view tip);

// Claims a repository for one merge without waiting; the release runs when
// the returned value goes.
class RepoClaim {
 public:
  explicit RepoClaim(std::string key) : key_(std::move(key)) {}
  RepoClaim(RepoClaim&& o) noexcept : key_(std::move(o.key_)) { o.key_.clear(); }
  RepoClaim(const RepoClaim&) = delete;
  RepoClaim& operator=(const RepoClaim&) = delete;
  RepoClaim& operator=(RepoClaim&&) = delete;
  ~RepoClaim();

 private:
  std::string key_;
};
Result<RepoClaim> acquireRepo(const std::string& repo);

// Answers of MergedInto for full commit ids, which never change. Bounded:
// when full it is emptied at once before the next answer goes in.
class mergedCache {
 public:
  explicit mergedCache(std::size_t max) : max_(max) {}
  std::optional<bool> get(const std::string& key);
  void put(const std::string& key, bool merged);
  std::size_t size();

 private:
  std::mutex mu_;
  std::size_t max_;
  std::unordered_map<std::string, bool> m_;
};
mergedCache& mergedIntoCache();

}  // namespace deck::worktree
