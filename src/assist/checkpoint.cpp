#include "assist/checkpoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <set>

#include <nlohmann/json.hpp>

#include "applog/applog.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/process/process.h"

extern char** environ;

namespace deck::assist {

namespace proc = platform::process;

namespace {

constexpr std::size_t kMaxGitOutput = std::size_t{256} << 20;
constexpr std::string_view kKeepRefPrefix = "refs/kavra/checkpoints/";

struct GitRun {
  proc::Output out;
  std::optional<Error> err;  // the process error: could not start, a signal or a time-out
};

std::string processError(const proc::Output& o) {
  if (o.timed_out) return "context deadline exceeded";
  if (o.canceled) return "context canceled";
  proc::ExitStatus st{o.exit_code, o.signal};
  return st.String();
}

// One git process in dir under the shorter of kGitTimeout and ctx's deadline.
Result<GitRun> runGit(const Context& ctx, const std::string& dir, std::vector<std::string> args,
                      const GitOpts& opts) {
  if (auto e = ctx.Err()) return Fail(*e);
  proc::Command c;
  c.path = "git";
  c.args = std::move(args);
  c.dir = dir;
  c.new_session = true;  // no terminal: git never prompts
  c.cancel = ctx.token();
  c.max_output = kMaxGitOutput;
  c.timeout = kGitTimeout;
  if (auto left = ctx.Remaining(); left && *left < c.timeout) c.timeout = std::max(*left, std::chrono::milliseconds(1));
  if (!opts.env.empty()) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), opts.env.begin(), opts.env.end());
    c.env = std::move(env);
  }
  c.stdin_data = opts.stdin_data;
  auto out = proc::Run(c);
  if (!out) return Fail(out.error());
  GitRun r{std::move(*out), std::nullopt};
  if (r.out.stdout_truncated) r.err = Error("output too large");
  return r;
}

Error gitError(std::string_view sub, std::string_view perr, std::string_view stderr_text) {
  return Error(Sprintf("git %s: %v: %s", sub, perr, TrimSpace(stderr_text)));
}

Result<std::string> runChecked(const Context& ctx, const std::string& dir, std::vector<std::string> args,
                               std::string_view sub, const GitOpts& opts, bool allow_exit1) {
  auto r = runGit(ctx, dir, std::move(args), opts);
  if (!r) return Fail(gitError(sub, r.error().message(), ""));
  const auto& o = r->out;
  bool ok = !r->err && !o.timed_out && !o.canceled && (o.exit_code == 0 || (allow_exit1 && o.exit_code == 1));
  if (!ok) return Fail(gitError(sub, r->err ? r->err->message() : processError(o), o.stderr_data));
  return std::move(r->out.stdout_data);
}

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

std::vector<std::string> splitNUL(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find('\0', start);
    if (end == std::string_view::npos) end = s.size();
    if (end > start) out.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// G3. On this platform the top folder keeps its forward slashes.
Result<std::string> gitTopLevel(const Context& ctx, const std::string& dir) {
  auto out = git(ctx, dir, {"rev-parse", "--show-toplevel"});
  if (!out) return Fail(out.error());
  return trimmed(*out);
}

// G4.
Result<std::vector<std::string>> untrackedFiles(const Context& ctx, const std::string& top) {
  auto out = git(ctx, top, {"ls-files", "--others", "--exclude-standard", "-z"});
  if (!out) return Fail(out.error());
  return splitNUL(*out);
}

std::map<std::string, std::string> parseNameStatus(std::string_view out) {
  std::map<std::string, std::string> kinds;
  auto parts = splitNUL(out);
  for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
    const std::string& st = parts[i];
    std::string kind = "modified";
    if (HasPrefix(st, "A")) kind = "added";
    if (HasPrefix(st, "D")) kind = "deleted";
    kinds[parts[i + 1]] = kind;
  }
  return kinds;
}

int64_t parseCount(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

// Only paths for which git itself does the matching need this: a[1].txt
// must name that file, never a1.txt.
const GitOpts& literalPaths() {
  static const GitOpts o{{"GIT_LITERAL_PATHSPECS=1"}, std::nullopt};
  return o;
}

// The tree and ref that keep the untracked blobs and the tracked commit
// reachable. Best effort: a checkpoint without them still works until git gc
// prunes its objects, so a failure is logged, not returned.
void keepReachable(const Context& ctx, const std::string& top, const Checkpoint& cp) {
  std::string base = CheckpointKeepRef(cp);
  std::vector<std::string> updates;
  updates.push_back("update " + base + "/tracked " + cp.Ref);
  if (!cp.Untracked.empty()) {
    // Entry names are positions: mktree takes no slashes, and the paths are
    // already in the stored checkpoint.
    std::string input;
    int n = 0;
    for (const auto& [path, blob] : cp.Untracked) {
      input += "100644 blob " + blob + "\t" + std::to_string(n++);
      input.push_back('\0');
    }
    auto tree = git(ctx, top, {"mktree", "-z"}, GitOpts{{}, input});
    if (!tree) {
      applog::Printf("assist: checkpoint blobs of %s not kept reachable: %v", top, tree.error());
      return;
    }
    updates.push_back("update " + base + "/untracked " + trimmed(*tree));
  }
  std::string script;
  for (const auto& u : updates) script += u + "\n";
  auto done = git(ctx, top, {"update-ref", "--stdin"}, GitOpts{{}, script});
  if (!done) applog::Printf("assist: checkpoint of %s not kept reachable: %v", top, done.error());
}

// Joins top and a path from a change list; nullopt when it leaves top.
std::optional<std::string> insideTop(const std::string& top, const std::string& rel) {
  std::string full = CleanPath(top + "/" + rel);
  std::string clean_top = CleanPath(top);
  if (!HasPrefix(full, clean_top == "/" ? "/" : clean_top + "/") || full == clean_top) return std::nullopt;
  return full;
}

// The deepest existing folder above full must resolve inside the real top
// folder, so a symlinked folder planted by the agent cannot redirect a write
// or a deletion to a place outside the repository.
Result<void> parentsInside(const std::string& real_top, const std::string& full) {
  std::string dir = ParentDir(full);
  while (true) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0) break;
    std::string up = ParentDir(dir);
    if (up == dir) break;
    dir = up;
  }
  auto real = ResolveLinks(dir);
  if (!real) return Fail(real.error());
  if (*real != real_top && !HasPrefix(*real, real_top + "/")) return Fail("路径越界");
  return {};
}

// Writes a kept blob without following a link at the file's own name: a
// planted link is replaced by the file, its target never written.
Result<void> writeBlob(const Context& ctx, const std::string& top, const std::string& full, const std::string& blob) {
  auto data = gitBytes(ctx, top, {"cat-file", "blob", blob});
  if (!data) return Fail(data.error());
  if (auto mk = MkdirAll(ParentDir(full), 0755); !mk) return Fail(mk.error());
  struct stat st {};
  if (::lstat(full.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::unlink(full.c_str()) != 0)
    return Fail(ErrnoError("remove link " + full, errno));
  int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(ErrnoError("open " + full, errno));
  std::string_view rest = *data;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int code = errno;
      ::close(fd);
      return Fail(ErrnoError("write " + full, code));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return Fail(ErrnoError("close " + full, errno));
  return {};
}

// A tracked path at the checkpoint: G12 says present; otherwise only an
// ls-tree run that succeeds with no output proves the path was absent. Any
// other failure is an error, so a slow or damaged repository never has its
// files deleted.
Result<bool> presentAt(const Context& ctx, const std::string& top, const std::string& ref, const std::string& path) {
  if (git(ctx, top, {"cat-file", "-e", ref + ":" + path})) return true;
  auto out = git(ctx, top, {"ls-tree", "-z", ref, "--", path}, literalPaths());
  if (!out) return Fail(out.error());
  return !out->empty();
}

Result<void> restoreOne(const Context& ctx, const std::string& top, const std::string& real_top,
                        const Checkpoint& cp, const std::optional<Error>& ref_err, const FileChange& ch) {
  auto full = insideTop(top, ch.Path);
  if (!full) return Fail("路径越界");
  if (auto in = parentsInside(real_top, *full); !in) return Fail(in.error());
  if (auto it = cp.Untracked.find(ch.Path); it != cp.Untracked.end()) return writeBlob(ctx, top, *full, it->second);
  if (ref_err) return Fail(*ref_err);
  auto present = presentAt(ctx, top, cp.Ref, ch.Path);
  if (!present) return Fail(present.error());
  if (!*present) {
    if (::unlink(full->c_str()) != 0 && errno != ENOENT) return Fail(ErrnoError("remove " + *full, errno));
    return {};
  }
  auto r = git(ctx, top, {"restore", "--source=" + cp.Ref, "--worktree", "--", ch.Path}, literalPaths());
  if (!r) return Fail(r.error());
  return {};
}

nlohmann::ordered_json changeValue(const FileChange& c) {
  return {{"path", c.Path}, {"kind", c.Kind}, {"added", c.Added}, {"removed", c.Removed}, {"restorable", c.Restorable}};
}

}  // namespace

const Error& ErrNoCheckpoint() {
  static const Error& e = *new Error("no checkpoint");
  return e;
}

Result<std::string> git(const Context& ctx, const std::string& dir, const std::vector<std::string>& args,
                        const GitOpts& opts) {
  std::vector<std::string> full = {"-c", "core.quotepath=off"};
  full.insert(full.end(), args.begin(), args.end());
  return runChecked(ctx, dir, std::move(full), args.empty() ? "" : args[0], opts, false);
}

Result<std::string> gitBytes(const Context& ctx, const std::string& dir, const std::vector<std::string>& args) {
  return runChecked(ctx, dir, args, args.empty() ? "" : args[0], {}, false);
}

Result<std::string> gitAllowExit1(const Context& ctx, const std::string& dir, const std::vector<std::string>& args) {
  return runChecked(ctx, dir, args, args.empty() ? "" : args[0], {}, true);
}

namespace {

// The blob ids of files below top, in order, from one git process where it
// can take them: --stdin-paths reads a line per path and unquotes one that
// starts with a quote, so only the other paths go through it. A path the
// batch could not hash (it vanished, or the whole batch failed) is tried on
// its own; one that fails again gets no id.
std::vector<std::optional<std::string>> hashObjects(const Context& ctx, const std::string& top,
                                                    const std::vector<std::string>& paths, bool write) {
  std::vector<std::optional<std::string>> ids(paths.size());
  std::string input;
  std::vector<std::size_t> batch;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string& p = paths[i];
    if (p.empty() || p.front() == '"' || p.find('\n') != std::string::npos || p.back() == '\r') continue;
    input += p;
    input += '\n';
    batch.push_back(i);
  }
  if (batch.size() > 1) {
    std::vector<std::string> args = {"hash-object"};
    if (write) args.push_back("-w");
    args.push_back("--stdin-paths");
    if (auto out = git(ctx, top, args, GitOpts{{}, std::move(input)})) {
      auto lines = Split(TrimSpace(*out), "\n");
      if (lines.size() == batch.size())
        for (std::size_t k = 0; k < batch.size(); ++k) ids[batch[k]] = trimmed(lines[k]);
    }
  }
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (ids[i] || ctx.Err()) continue;
    std::vector<std::string> args = {"hash-object"};
    if (write) args.push_back("-w");
    args.insert(args.end(), {"--", paths[i]});
    if (auto one = git(ctx, top, args)) ids[i] = trimmed(*one);
  }
  return ids;
}

}  // namespace

int64_t countLines(const std::string& path) {
  auto data = ReadFile(path);
  if (!data || data->empty()) return 0;
  int64_t n = std::count(data->begin(), data->end(), '\n');
  if (data->back() != '\n') ++n;
  return n;
}

bool IsGitRepo(const Context& ctx, const std::string& dir) {
  auto out = git(ctx, dir, {"rev-parse", "--is-inside-work-tree"});
  return out && TrimSpace(*out) == "true";
}

int DirtyCount(const Context& ctx, const std::string& dir) {
  auto out = git(ctx, dir, {"status", "--porcelain", "-z"});
  if (!out) return 0;
  int n = 0;
  for (const auto& e : splitNUL(*out))
    if (e.size() > 3) ++n;
  return n;
}

Result<Checkpoint> CreateCheckpoint(const Context& ctx, const std::string& dir) {
  auto top = gitTopLevel(ctx, dir);
  if (!top) return Fail(top.error());
  auto stash = git(ctx, *top, {"stash", "create"});
  Checkpoint cp;
  if (stash) cp.Ref = trimmed(*stash);
  if (cp.Ref.empty()) {
    // git refuses stash create before the first commit; that case gets the
    // same answer as a clean tree without one.
    auto head = git(ctx, *top, {"rev-parse", "--verify", "HEAD"});
    if (!head) return Fail("仓库还没有任何提交,无法记检查点");
    if (!stash) return Fail(stash.error());
    cp.Ref = trimmed(*head);
  }
  cp.CreatedAt = Now().UTC();
  auto files = untrackedFiles(ctx, *top);
  if (!files) return Fail(files.error());
  // Each entry in path order: skipped at once, kept as a blob, or left out.
  enum class Fate { Out, Skip, Keep };
  std::vector<Fate> fates(files->size(), Fate::Out);
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < files->size(); ++i) {
    const std::string& entry = (*files)[i];
    auto info = Stat(JoinPath(*top, entry));
    if (!info || info->IsDir()) continue;  // still uses up its position
    if (i >= kMaxUntrackedBlobs || info->size > kMaxBlobBytes) {
      fates[i] = Fate::Skip;
      continue;
    }
    fates[i] = Fate::Keep;
    kept.push_back(entry);
  }
  auto blobs = hashObjects(ctx, *top, kept, true);
  for (std::size_t i = 0, k = 0; i < files->size(); ++i) {
    if (fates[i] == Fate::Out) continue;
    const std::string& entry = (*files)[i];
    if (fates[i] == Fate::Keep) {
      if (const auto& blob = blobs[k++]) {
        cp.Untracked[entry] = *blob;
        continue;
      }
    }
    cp.Skipped.push_back(entry);
  }
  keepReachable(ctx, *top, cp);
  return cp;
}

Result<std::vector<FileChange>> Changes(const Context& ctx, const std::string& dir,
                                        const std::optional<Checkpoint>& cp) {
  if (!cp) return Fail(ErrNoCheckpoint());
  auto top = gitTopLevel(ctx, dir);
  if (!top) return Fail(top.error());
  auto numstat = git(ctx, *top, {"diff", "--numstat", "-z", "--no-renames", cp->Ref});
  if (!numstat) return Fail(numstat.error());
  auto names = git(ctx, *top, {"diff", "--name-status", "-z", "--no-renames", cp->Ref});
  if (!names) return Fail(names.error());
  auto kinds = parseNameStatus(*names);

  std::vector<FileChange> list;
  std::set<std::string> listed;
  for (const auto& rec : splitNUL(*numstat)) {
    auto parts = SplitN(rec, "\t", 3);
    if (parts.size() != 3 || parts[2].empty()) continue;
    FileChange c;
    c.Path = parts[2];
    auto k = kinds.find(c.Path);
    c.Kind = k == kinds.end() ? "modified" : k->second;
    c.Added = parseCount(parts[0]);
    c.Removed = parseCount(parts[1]);
    c.Restorable = true;
    listed.insert(c.Path);
    list.push_back(std::move(c));
  }

  auto current = untrackedFiles(ctx, *top);
  if (!current) return Fail(current.error());
  std::set<std::string> now_untracked(current->begin(), current->end());
  std::set<std::string> skipped(cp->Skipped.begin(), cp->Skipped.end());
  // The files kept at the checkpoint that are still untracked, hashed at once.
  std::vector<std::string> rehash;
  for (const auto& path : *current)
    if (!skipped.count(path) && cp->Untracked.count(path)) rehash.push_back(path);
  auto ids = hashObjects(ctx, *top, rehash, false);
  std::map<std::string, std::optional<std::string>> now_ids;
  for (std::size_t i = 0; i < rehash.size(); ++i) now_ids[rehash[i]] = std::move(ids[i]);
  for (const auto& path : *current) {
    // A nested repository is listed as its folder; it is no file change.
    if (auto info = Lstat(JoinPath(*top, path)); info && info->IsDir()) continue;
    FileChange c;
    c.Path = path;
    if (skipped.count(path)) {
      c.Kind = "modified";
    } else if (auto it = cp->Untracked.find(path); it != cp->Untracked.end()) {
      const auto& id = now_ids[path];
      if (!id || *id == it->second) continue;
      c.Kind = "modified";
      c.Restorable = true;
    } else {
      c.Kind = "added";
      c.Added = countLines(JoinPath(*top, path));
      c.Restorable = true;
    }
    listed.insert(c.Path);
    list.push_back(std::move(c));
  }

  for (const auto& [path, blob] : cp->Untracked) {
    if (now_untracked.count(path) || listed.count(path)) continue;
    if (Lstat(JoinPath(*top, path))) continue;
    list.push_back(FileChange{path, "deleted", 0, 0, true});
  }
  std::sort(list.begin(), list.end(), [](const FileChange& a, const FileChange& b) { return a.Path < b.Path; });
  return list;
}

RestoreResult Restore(const Context& ctx, const std::string& dir, const std::optional<Checkpoint>& cp,
                      const std::vector<FileChange>& changes) {
  RestoreResult res;
  if (!cp) {
    res.Err = ErrNoCheckpoint();
    return res;
  }
  auto top = gitTopLevel(ctx, dir);
  if (!top) {
    res.Err = top.error();
    return res;
  }
  auto real_top = ResolveLinks(*top);
  // One check of the tracked ref for the whole call: a ref that does not
  // name a commit cannot tell which files were absent.
  std::optional<Error> ref_err;
  if (auto v = git(ctx, *top, {"rev-parse", "--verify", "--quiet", cp->Ref + "^{commit}"}); !v) ref_err = v.error();

  std::vector<std::string> failures;
  for (const auto& ch : changes) {
    if (!ch.Restorable) continue;
    if (auto e = ctx.Err()) {
      failures.push_back(ch.Path + ": " + e->message());
      continue;
    }
    Result<void> r = real_top ? restoreOne(ctx, *top, *real_top, *cp, ref_err, ch) : Result<void>(Fail(real_top.error()));
    if (r) {
      res.Restored.push_back(ch.Path);
    } else {
      failures.push_back(ch.Path + ": " + r.error().message());
    }
  }
  if (!failures.empty()) res.Err = Error(Join(failures, "; "));
  return res;
}

Result<std::string> Diff(const Context& ctx, const std::string& dir, const std::optional<Checkpoint>& cp,
                         const std::string& path) {
  if (!cp) return Fail(ErrNoCheckpoint());
  auto top = gitTopLevel(ctx, dir);
  if (!top) return Fail(top.error());
  if (auto it = cp->Untracked.find(path); it != cp->Untracked.end() && !it->second.empty()) {
    auto now = git(ctx, *top, {"hash-object", "-w", "--", path});
    if (!now) return Fail(now.error());
    return git(ctx, *top, {"diff", "--no-color", it->second, trimmed(*now)});
  }
  auto out = git(ctx, *top, {"diff", "--no-color", "--no-renames", cp->Ref, "--", path}, literalPaths());
  if (!out) return Fail(out.error());
  if (!out->empty()) return out;
  auto added = gitAllowExit1(ctx, *top, {"diff", "--no-color", "--no-index", "--", "/dev/null", path});
  return added ? *added : std::string();
}

std::string CheckpointKeepRef(const Checkpoint& cp) {
  return std::string(kKeepRefPrefix) + cp.Ref + "-" + std::to_string(cp.CreatedAt.UnixNano());
}

Result<void> DropCheckpoint(const Context& ctx, const std::string& dir, const Checkpoint& cp) {
  auto top = gitTopLevel(ctx, dir);
  if (!top) return Fail(top.error());
  std::string base = CheckpointKeepRef(cp);
  std::string script = "delete " + base + "/tracked\ndelete " + base + "/untracked\n";
  auto r = git(ctx, *top, {"update-ref", "--stdin"}, GitOpts{{}, script});
  if (!r) return Fail(r.error());
  return {};
}

std::string CheckpointJSON(const Checkpoint& cp) {
  nlohmann::ordered_json o;
  o["ref"] = cp.Ref;
  nlohmann::ordered_json u = nlohmann::ordered_json::object();
  for (const auto& [p, b] : cp.Untracked) u[p] = b;
  o["untracked"] = std::move(u);
  if (!cp.Skipped.empty()) o["skipped"] = cp.Skipped;
  o["createdAt"] = FormatRFC3339Nano(cp.CreatedAt);
  return json::Marshal(o, {.indent = ""});
}

Result<Checkpoint> ParseCheckpoint(std::string_view text) {
  auto v = json::Unmarshal(text);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail("assist: checkpoint is not an object");
  Checkpoint cp;
  try {
    cp.Ref = v->value("ref", "");
    if (auto u = v->find("untracked"); u != v->end() && u->is_object())
      for (const auto& [p, b] : u->items()) cp.Untracked[p] = b.get<std::string>();
    if (auto s = v->find("skipped"); s != v->end() && s->is_array())
      for (const auto& p : *s) cp.Skipped.push_back(p.get<std::string>());
    if (auto at = v->value("createdAt", ""); !at.empty()) {
      auto t = ParseRFC3339(at);
      if (!t) return Fail(t.error());
      cp.CreatedAt = *t;
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("assist: checkpoint: ") + e.what());
  }
  return cp;
}

std::string ChangesJSON(const std::vector<FileChange>& changes) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& c : changes) a.push_back(changeValue(c));
  return json::Marshal(a, {.indent = ""});
}

Result<std::vector<FileChange>> ParseChanges(std::string_view text) {
  auto v = json::Unmarshal(text);
  if (!v) return Fail(v.error());
  if (!v->is_array()) return Fail("assist: change list is not an array");
  std::vector<FileChange> out;
  try {
    for (const auto& e : *v) {
      FileChange c;
      c.Path = e.value("path", "");
      c.Kind = e.value("kind", "");
      c.Added = e.value("added", int64_t{0});
      c.Removed = e.value("removed", int64_t{0});
      c.Restorable = e.value("restorable", false);
      out.push_back(std::move(c));
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("assist: change list: ") + e.what());
  }
  return out;
}

}  // namespace deck::assist
