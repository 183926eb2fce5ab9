// What the board reads about a task worktree (its diff against the base),
// committing it, the already-merged test and the path identity.
#include <unistd.h>

#include <charconv>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "worktree/worktree.h"

namespace deck::worktree {

// ordered_json keeps the keys in the order written here, where plain json would sort them. The
// library finds these overloads by argument-dependent lookup, so they belong in the namespace of
// their types.
void to_json(nlohmann::ordered_json& j, const FileStat& f) {
  j = nlohmann::ordered_json{{"path", f.Path},     {"added", f.Added},  {"deleted", f.Deleted},
                             {"status", f.Status}, {"binary", f.Binary}};
}

// The files array is converted element by element through the FileStat overload above.
void to_json(nlohmann::ordered_json& j, const DiffSummary& d) {
  j = nlohmann::ordered_json{{"repoPath", d.RepoPath},
                             {"worktreePath", d.WorktreePath},
                             {"base", d.Base},
                             {"baseDetached", d.BaseDetached},
                             {"branch", d.Branch},
                             {"ahead", d.Ahead},
                             {"behind", d.Behind},
                             {"files", d.Files},
                             {"added", d.Added},
                             {"deleted", d.Deleted},
                             {"dirty", d.Dirty},
                             {"dirtyFiles", d.DirtyFiles},
                             {"patch", d.Patch},
                             {"truncated", d.Truncated},
                             {"mergedIntoBase", d.MergedIntoBase}};
}

void to_json(nlohmann::ordered_json& j, const CommitResult& c) {
  j = nlohmann::ordered_json{
      {"commit", c.Commit}, {"branch", c.Branch}, {"message", c.Message}, {"files", c.Files}};
}


namespace {

// Accepts a string only if it is a number from end to end: "12" gives 12, while "12x", an empty
// string or a value beyond 64 bits gives 0.
int64_t toInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

// The pieces are views into s, so s must outlive them. A terminator leaves an empty last piece:
// "a\0b\0" gives "a", "b" and "", which the callers have to tolerate.
std::vector<std::string_view> splitNUL(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find('\0', start);
    if (end == std::string_view::npos) end = s.size();
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// 40 and 64 hex digits are the lengths of full SHA-1 and SHA-256 object ids. Branch names and
// short ids fail here, which keeps them out of the merged cache.
bool fullCommitID(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

constexpr std::size_t kMergedCacheMax = 512;

// Caps the file names handed back in DirtyFiles and in CommitResult::Files.
constexpr std::size_t kMaxListed = 50;

}  // namespace

// nullopt means not known yet, which is different from a stored false.
std::optional<bool> mergedCache::get(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = m_.find(key);
  if (it == m_.end()) return std::nullopt;
  return it->second;
}

// A full map is emptied rather than trimmed entry by entry. The check comes before the insert, so
// the size stays within a positive max_, and a dropped answer only costs another git run.
void mergedCache::put(const std::string& key, bool merged) {
  std::lock_guard lock(mu_);
  if (m_.size() >= max_) m_.clear();
  m_[key] = merged;
}

std::size_t mergedCache::size() {
  std::lock_guard lock(mu_);
  return m_.size();
}

// One cache for the whole process, built on first use; its own mutex makes it usable from several
// threads.
mergedCache& mergedIntoCache() {
  static mergedCache c(kMergedCacheMax);
  return c;
}

// Makes the path absolute, cleans it and then resolves symbolic links, so that different spellings
// of one directory compare equal. If links cannot be resolved the cleaned path is returned, and if
// getcwd fails a relative path stays relative.
std::string NormPath(const std::string& path) {
  if (path.empty()) return path;
  std::string abs = path;
  if (abs.front() != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) != nullptr) abs = std::string(cwd) + "/" + abs;
  }
  abs = CleanPath(abs);
  if (auto real = ResolveLinks(abs)) return *real;
  return abs;
}

// An empty path matches nothing, not even another empty path, so a missing path cannot select a
// worktree.
bool SamePath(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  return NormPath(a) == NormPath(b);
}

// Each status line is two state letters, a space and the path, so " M a.txt" gives "a.txt" and
// anything under four characters has no path. A rename stays one entry, "old -> new". At most
// `most` paths are returned, so the result's size is not the real total once that cap is reached.
std::vector<std::string> parsePorcelainStatus(std::string_view text, std::size_t most) {
  std::string norm = ReplaceAll(text, "\r\n", "\n");
  std::vector<std::string> out;
  for (const auto& line : Split(norm, "\n")) {
    if (line.size() < 4) continue;
    if (out.size() >= most) break;
    out.emplace_back(TrimSpace(std::string_view(line).substr(3)));
  }
  return out;
}

// For base...branch the left number counts commits only on the base and the right one commits only
// on the branch: "3\t5" gives {3, 5}. Output that does not have exactly two fields gives zeros.
std::pair<int64_t, int64_t> parseLeftRight(std::string_view text) {
  auto f = Fields(text);
  if (f.size() != 2) return {0, 0};
  return {toInt(f[0]), toInt(f[1])};
}

// An entry looks like "12\t3\tsrc/a.cpp". Splitting into at most three parts keeps a tab inside
// the path, and git prints "-" instead of counts for a binary file. Diff passes --no-renames
// because a rename under -z would spread its two paths over further entries.
std::map<std::string, numstat> parseNumstatZ(std::string_view text) {
  std::map<std::string, numstat> out;
  for (auto entry : splitNUL(text)) {
    if (entry.empty()) continue;
    auto parts = SplitN(entry, "\t", 3);
    if (parts.size() < 3) continue;
    numstat n;
    if (parts[0] == "-" || parts[1] == "-") n.binary = true;
    else n = {toInt(parts[0]), toInt(parts[1]), false};
    out[parts[2]] = n;
  }
  return out;
}

// Entries alternate between status and path, hence the step of two: "M\0a\0" splits into "M", "a"
// and "", and the loop stops before the lone empty piece. A rename record carries two paths and
// would shift all later pairs, so this too relies on --no-renames.
std::vector<nameStatus> parseNameStatusZ(std::string_view text) {
  auto entries = splitNUL(text);
  std::vector<nameStatus> out;
  for (std::size_t i = 0; i + 1 < entries.size(); i += 2) {
    if (entries[i].empty()) break;
    std::string status;
    switch (entries[i][0]) {
      case 'A': status = "added"; break;
      case 'D': status = "deleted"; break;
      case 'M': status = "modified"; break;
      case 'T': status = "typechange"; break;
      default: status = "other";
    }
    out.push_back({std::string(entries[i + 1]), status});
  }
  return out;
}

// Keeps the order of the name list and looks up the counts by path. Paths known only from the
// counts follow in sorted order, marked "modified" because no status was read for them.
std::vector<FileStat> mergeFileStats(const std::map<std::string, numstat>& nums, const std::vector<nameStatus>& names) {
  std::vector<FileStat> out;
  std::unordered_map<std::string, bool> named;
  for (const auto& n : names) {
    FileStat f{n.path, 0, 0, n.status, false};
    if (auto it = nums.find(n.path); it != nums.end()) {
      f.Added = it->second.added;
      f.Deleted = it->second.deleted;
      f.Binary = it->second.binary;
    }
    named[n.path] = true;
    out.push_back(std::move(f));
  }
  for (const auto& [path, n] : nums)
    if (!named.count(path)) out.push_back({path, n.added, n.deleted, "modified", n.binary});
  return out;
}

// Each line holds a merge commit followed by its parents, so index 0 is the merge and index 1 the
// line it was made on. Starting at 2 accepts only a tip that was merged in: with tip T, "M A T"
// matches and "M T A" does not.
bool parentsContainTip(std::string_view revList, std::string_view tip) {
  for (const auto& line : Split(revList, "\n")) {
    auto f = Fields(line);
    for (std::size_t i = 2; i < f.size(); ++i)
      if (EqualFold(f[i], tip)) return true;
  }
  return false;
}

// Common entry check for Diff, CommitAll and Merge. The paths returned are the ones git listed,
// not the caller's spelling, and the task must be a linked worktree with a branch of its own.
Result<mergeTarget> Manager::resolveTarget(const Context& ctx, const std::string& repoPath,
                                           const std::string& wtPath) const {
  if (TrimSpace(repoPath).empty()) return Fail("repoPath is required");
  if (TrimSpace(wtPath).empty()) return Fail("wtPath is required");
  auto list = List(ctx, repoPath);
  if (!list) return Fail(list.error());
  if (list->empty()) return Fail(ErrNotWorktree());
  // git lists the main worktree first, whichever worktree the command was run in.
  const Info& main = list->front();
  const Info* task = nullptr;
  for (const auto& i : *list)
    if (SamePath(i.Path, wtPath)) {
      task = &i;
      break;
    }
  if (!task) return Fail(ErrNotWorktree());
  if (task->IsMain) return Fail(ErrIsMainWorktree());
  if (task->Branch.empty()) return Fail(ErrWorktreeDetached());
  mergeTarget t{main.Path, task->Path, main.Branch, false, task->Branch};
  // With the main worktree on a detached HEAD its commit id stands in as the base. Diff can still
  // compare against that, while Merge refuses it through BaseDetached.
  if (t.Base.empty()) {
    t.Base = main.Head;
    t.BaseDetached = true;
  }
  if (t.Base.empty()) return Fail(ErrMainDetached());
  if (t.Branch == t.Base) return Fail(ErrSameBranch());
  return t;
}

Result<DiffSummary> Manager::Diff(const Context& outer, const std::string& repoPath, const std::string& wtPath) const {
  // One 30 second budget is shared by all the git commands below, not granted to each.
  Context ctx = outer.WithTimeout(std::chrono::seconds(30));
  auto target = resolveTarget(ctx, repoPath, wtPath);
  if (!target) return Fail(target.error());
  DiffSummary d;
  d.RepoPath = target->RepoPath;
  d.WorktreePath = target->WorktreePath;
  d.Base = target->Base;
  d.BaseDetached = target->BaseDetached;
  d.Branch = target->Branch;
  // The three dots mean different things to the two commands. rev-list takes the commits on either
  // side but not both; diff compares the merge base with the branch, so later work on the base
  // does not appear as changes of the task.
  const std::string range = d.Base + "..." + d.Branch;

  auto counts = run(ctx, d.RepoPath, {"rev-list", "--left-right", "--count", range, "--"});
  if (!counts) return Fail(Errorf("统计提交差异失败: %w", counts.error()));
  std::tie(d.Behind, d.Ahead) = parseLeftRight(*counts);

  // Nothing ahead can mean a branch without commits or one already merged, and MergedInto tells
  // them apart. This is extra information, so a failure here leaves the field at its default
  // instead of failing the diff.
  if (d.Ahead == 0) {
    if (auto tip = run(ctx, d.RepoPath, {"rev-parse", "--verify", "-q", "refs/heads/" + d.Branch})) {
      if (auto merged = MergedInto(ctx, d.RepoPath, std::string(TrimSpace(*tip)), d.Base)) d.MergedIntoBase = *merged;
    }
  }

  // These options shield the parsers and the patch from user configuration: unescaped non-ASCII
  // paths, no external diff tool, no colour codes, and a rename shown as a delete plus an add.
  const std::vector<std::string> diffArgs = {"-c", "core.quotePath=false", "diff", "--no-renames", "--no-ext-diff",
                                             "--no-color"};
  // The options go before the range, and the closing "--" makes git read the range as a revision,
  // not as a file name.
  auto withTail = [&](std::vector<std::string> extra) {
    auto a = diffArgs;
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back(range);
    a.push_back("--");
    return a;
  };
  auto nums = run(ctx, d.RepoPath, withTail({"--numstat", "-z"}));
  if (!nums) return Fail(Errorf("统计文件改动失败: %w", nums.error()));
  auto names = run(ctx, d.RepoPath, withTail({"--name-status", "-z"}));
  if (!names) return Fail(Errorf("读取文件状态失败: %w", names.error()));
  d.Files = mergeFileStats(parseNumstatZ(*nums), parseNameStatusZ(*names));
  for (const auto& f : d.Files) {
    d.Added += f.Added;
    d.Deleted += f.Deleted;
  }

  // The buffer drops what exceeds kPatchLimit but keeps accepting writes, so git runs to its
  // normal end and a large patch is not an error.
  cappedBuffer patch(kPatchLimit);
  if (auto r = runTo(ctx, d.RepoPath, patch, withTail({})); !r) return Fail(Errorf("读取补丁失败: %w", r.error()));
  d.Patch = std::move(patch.buf);
  d.Truncated = patch.truncated;
  if (d.Truncated) {
    // End on a whole line so the page never shows half a line.
    auto nl = d.Patch.rfind('\n');
    // With "ab\ncd" the newline is at 2 and three bytes remain. A patch without a newline past its
    // first byte is left as cut.
    if (nl != std::string::npos && nl > 0) d.Patch.resize(nl + 1);
  }

  // Runs in the task worktree, because uncommitted and untracked files are not part of the branch
  // range compared above.
  auto status = run(ctx, d.WorktreePath, {"-c", "core.quotePath=false", "status", "--porcelain"});
  if (!status) return Fail(Errorf("读取工作区状态失败: %w", status.error()));
  d.DirtyFiles = parsePorcelainStatus(*status, kMaxListed);
  d.Dirty = !d.DirtyFiles.empty();
  return d;
}

// Stages and commits everything in the task worktree, untracked files and deletions included. The
// returned file list comes from the status taken before staging.
Result<CommitResult> Manager::CommitAll(const Context& outer, const std::string& repoPath, const std::string& wtPath,
                                        const std::string& message) const {
  Context ctx = outer.WithTimeout(std::chrono::seconds(120));
  auto target = resolveTarget(ctx, repoPath, wtPath);
  if (!target) return Fail(target.error());
  const std::string& wt = target->WorktreePath;
  auto status = run(ctx, wt, {"-c", "core.quotePath=false", "status", "--porcelain"});
  if (!status) return Fail(Errorf("读取工作区状态失败: %w", status.error()));
  // The cap of 1048576 is far above the listing limit; the list is cut to kMaxListed only after
  // the commit.
  auto paths = parsePorcelainStatus(*status, std::size_t{1} << 20);
  if (paths.empty()) return Fail(ErrNothingToCommit());
  std::string msg(TrimSpace(message));
  if (msg.empty()) msg = "提交任务成果 " + target->Branch;
  if (auto r = run(ctx, wt, {"add", "-A", "--", "."}); !r) return Fail(Errorf("暂存改动失败: %w", r.error()));
  // When the commit fails, for example because a hook rejects it, the reset empties the index back
  // to HEAD and leaves the files themselves alone. Its own result is ignored so that the commit
  // error is the one reported.
  if (auto r = run(ctx, wt, {"commit", "-m", msg}); !r) {
    (void)run(ctx, wt, {"reset", "-q"});
    return Fail(Errorf("提交失败,改动仍原样留在工作区: %w", r.error()));
  }
  auto head = run(ctx, wt, {"rev-parse", "HEAD"});
  // The commit already exists at this point, so the message says so; repeating the call would
  // usually find nothing to commit.
  if (!head) return Fail(Errorf("已提交,但读取新提交失败: %w", head.error()));
  CommitResult c;
  c.Commit = std::string(TrimSpace(*head));
  c.Branch = target->Branch;
  c.Message = msg;
  if (paths.size() > kMaxListed) paths.resize(kMaxListed);
  c.Files = std::move(paths);
  return c;
}

// True only if a merge commit between tip and base has tip as a second or later parent. A
// fast-forward or a squash leaves no such commit and gives false, as does an empty tip or base.
Result<bool> Manager::MergedInto(const Context& ctx, const std::string& repoPath, const std::string& tipIn,
                                 const std::string& baseIn) const {
  std::string tip(TrimSpace(tipIn)), base(TrimSpace(baseIn));
  if (tip.empty() || base.empty()) return false;
  const std::string key = ToLowerASCII(tip + ".." + base);
  // Two full ids name fixed history, so the answer cannot change. A branch name can move, so an
  // answer that depends on one is computed each time. Errors are not stored either.
  const bool cacheable = fullCommitID(tip) && fullCommitID(base);
  if (cacheable)
    if (auto hit = mergedIntoCache().get(key)) return *hit;
  auto out = run(ctx, repoPath, {"rev-list", "--merges", "--parents", "--ancestry-path", tip + ".." + base, "--"});
  if (!out) return Fail(Errorf("检查是否已合并失败: %w", out.error()));
  bool merged = parentsContainTip(*out, tip);
  if (cacheable) mergedIntoCache().put(key, merged);
  return merged;
}

// Works from a path inside a linked worktree too, since the list still starts with the main one.
// The result is normalised and can serve as a repository's identity.
Result<std::string> Manager::MainRoot(const Context& ctx, const std::string& path) const {
  auto list = List(ctx, path);
  if (!list) return Fail(list.error());
  if (!list->empty() && !list->front().Path.empty()) return NormPath(list->front().Path);
  return Fail(Sprintf("无法确定 %s 所属的仓库", path));
}

}  // namespace deck::worktree
