/*
 * Runs git as a child process and manages the worktrees of a repository with it. There are two
 * ways to run git: run and runTo stream the output under an adjusted environment and return typed
 * errors, while runDirect collects it under the inherited one for listing, adding and removing
 * worktrees. Both start from gitCmd, which carries the context's cancellation and deadline into
 * the command. Create checks the name, folder and branch before adding a worktree, then reads the
 * list back to describe it; Discard removes the worktree first and its branch second.
 */
#include "worktree/worktree.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>
#include <stop_token>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"

extern char** environ;

namespace deck::worktree {

namespace proc = platform::process;

void to_json(nlohmann::ordered_json& j, const Info& i) {
  j = nlohmann::ordered_json{{"path", i.Path},     {"branch", i.Branch}, {"head", i.Head},
                             {"isMain", i.IsMain}, {"locked", i.Locked}, {"prunable", i.Prunable}};
}

// Keeps what fits and silently drops the rest. With a limit of 10 and 8 bytes stored, a write of 5
// keeps 2 and sets truncated; a write that fits exactly does not set it.
void cappedBuffer::Write(std::string_view p) {
  std::size_t room = buf.size() < limit ? limit - buf.size() : 0;
  if (p.size() > room) truncated = true;
  buf.append(p.substr(0, std::min(room, p.size())));
}

// git's own message is preferred; the process error is used only when standard error was blank.
std::string gitError::Error() const {
  std::string_view tail = TrimSpace(stderr_text);
  return Sprintf("git %s: %s", TrimSpace(sub), tail.empty() ? std::string_view(err) : tail);
}

// Skips leading "-c" pairs, so {"-c", "core.quotePath=false", "diff"} gives "diff". A list with
// nothing after them gives an empty string.
std::string gitSubcommand(const std::vector<std::string>& args) {
  std::size_t i = 0;
  while (i < args.size() && args[i] == "-c") i += 2;
  return i < args.size() ? args[i] : std::string();
}

namespace {

// Entries that keep git from waiting on a terminal or an editor and keep its
// messages in English. glibc's getenv takes the first entry of a name, so an
// inherited one is replaced rather than shadowed by a later duplicate.
constexpr std::array<std::string_view, 4> kGitEnv = {"GIT_TERMINAL_PROMPT=0", "GIT_EDITOR=true",
                                                     "GIT_MERGE_AUTOEDIT=no", "LC_ALL=C"};

std::vector<std::string> gitEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (auto want : kGitEnv) {
      // The name is compared with its "=", so "LC_ALL=" does not match a longer variable that
      // merely starts the same way.
      auto name = want.substr(0, want.find('=') + 1);
      if (HasPrefix(entry, name)) replaced = true;
    }
    if (!replaced) env.emplace_back(entry);
  }
  for (auto want : kGitEnv) env.emplace_back(want);
  return env;
}

// The process error of a finished run: the context's end when it killed git,
// else git's exit status.
deck::Error processError(bool canceled, bool timed_out, const proc::ExitStatus& st) {
  // A killed git also has a failing exit status, so the context is checked first; cancellation
  // wins if both apply.
  if (canceled) return ErrContextCanceled();
  if (timed_out) return ErrContextDeadlineExceeded();
  return deck::Error(st.String());
}

// err is empty only when git exited with success and the context did not end the run.
struct Streamed {
  std::string stderr_text;
  std::optional<deck::Error> err;
};

// Runs c with stdout streamed into out and stderr kept in full; kills the
// process group when ctx is cancelled or its deadline passes.
Streamed stream(const Context& ctx, proc::Command c, Writer& out) {
  Streamed r;
  // A context that has already ended starts no process.
  if (auto e = ctx.Err()) {
    r.err = *e;
    return r;
  }
  proc::StartOptions so;
  so.stdout_to = proc::Stdio::Pipe();
  so.stderr_to = proc::Stdio::Pipe();
  auto started = proc::Child::Start(c, so);
  if (!started) {
    r.err = started.error();
    return r;
  }
  proc::Child& child = **started;
  std::atomic<bool> canceled{false};
  // The callback may run on the thread that requests the stop, hence the atomic flag. It is
  // declared after the child, so it is destroyed first and cannot touch a child that is gone.
  std::stop_callback on_stop(ctx.token(), [&] {
    canceled = true;
    child.KillTree();
  });
  bool timed_out = false;
  std::array<pollfd, 2> fds{pollfd{child.stdout_fd(), POLLIN, 0}, pollfd{child.stderr_fd(), POLLIN, 0}};
  std::array<char, 65536> buf{};
  // Both pipes are drained together, because git would block on a full one while the other was
  // being read. The loop ends when both have closed.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    int wait_ms = -1;
    // The deadline is checked at least once a second, which also keeps the value within int. After
    // the kill the wait is unlimited, since the dying processes close their pipe ends.
    if (auto left = ctx.Remaining(); left && !timed_out) {
      if (left->count() == 0) {
        timed_out = true;
        child.KillTree();
      } else {
        wait_ms = static_cast<int>(std::min<int64_t>(left->count(), 1000));
      }
    }
    int n = ::poll(fds.data(), fds.size(), wait_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      auto got = i == 0 ? child.ReadStdout(buf) : child.ReadStderr(buf);
      if (!got || *got == 0) {
        // poll ignores negative descriptors, so this retires the pipe. A read error is treated
        // like end of file.
        fds[i].fd = -1;
        continue;
      }
      std::string_view chunk(buf.data(), *got);
      if (i == 0) out.Write(chunk);
      else r.stderr_text.append(chunk);
    }
  }
  auto st = child.Wait();
  if (!st) {
    r.err = st.error();
    return r;
  }
  // A run that was cancelled or timed out is an error even if git managed to exit with 0.
  if (canceled || timed_out || !st->success()) r.err = processError(canceled, timed_out, *st);
  return r;
}

class stringWriter : public Writer {
 public:
  void Write(std::string_view p) override { s.append(p); }
  std::string s;
};

// Runs a command prepared by gitCmd to completion (for the operations that
// use git with the unchanged environment).
struct Direct {
  proc::Output out;
  std::optional<deck::Error> err;  // the process error
};
// The output is kept even when err is set, because the callers take git's message from it. If the
// run itself fails, only err is filled.
Direct runDirect(const proc::Command& c) {
  Direct d;
  auto out = proc::Run(c);
  if (!out) {
    d.err = out.error();
    return d;
  }
  d.out = std::move(*out);
  proc::ExitStatus st{d.out.exit_code, d.out.signal};
  if (d.out.canceled || d.out.timed_out || !st.success()) d.err = processError(d.out.canceled, d.out.timed_out, st);
  return d;
}

// A non-zero exit with something on standard error becomes that text.
deck::Error wrapExitErr(const deck::Error& err, const proc::Output& out) {
  std::string_view text = TrimSpace(out.stderr_data);
  if (out.exit_code > 0 && !text.empty()) return deck::Error(std::string(text));
  return err;
}

const RE2& namePattern() {
  static const RE2 re("^[a-z0-9-]+$");
  return re;
}

// Purely textual, unlike NormPath: links are not resolved. An unreadable current directory gives
// an empty string, which callers must check.
std::string absolute(const std::string& p) {
  if (p.empty()) return p;
  if (p.front() == '/') return CleanPath(p);
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return {};
  return CleanPath(std::string(cwd) + "/" + p);
}

}  // namespace

proc::Command Manager::gitCmd(const Context& ctx, const std::string& dir, std::vector<std::string> args) const {
  proc::Command c;
  c.path = "git";
  c.args = std::move(args);
  c.dir = dir;
  c.new_session = true;  // no controlling terminal, the hidden window of this platform
  c.cancel = ctx.token();
  // An expired deadline becomes 1 ms, never zero or a negative timeout. Without a deadline the
  // timeout is left unset.
  if (auto left = ctx.Remaining()) c.timeout = std::max(*left, std::chrono::milliseconds(1));
  return c;
}

// On failure the error combines the subcommand, git's standard error and the process error, with
// the last as its cause so that a timeout can still be recognised.
Result<void> Manager::runTo(const Context& ctx, const std::string& dir, Writer& out,
                            const std::vector<std::string>& args) const {
  auto c = gitCmd(ctx, dir, args);
  c.env = gitEnvironment();
  auto r = stream(ctx, std::move(c), out);
  if (!r.err) return {};
  gitError ge{gitSubcommand(args), r.stderr_text, r.err->message()};
  return Fail(deck::Error::Typed(std::move(ge), *r.err));
}

Result<std::string> Manager::run(const Context& ctx, const std::string& dir, const std::vector<std::string>& args,
                                 std::string* partial) const {
  stringWriter w;
  auto r = runTo(ctx, dir, w, args);
  // Filled before the error check, so a caller can get the output of a failed command.
  if (partial) *partial = w.s;
  if (!r) return Fail(r.error());
  return std::move(w.s);
}

bool Manager::IsGitRepo(const std::string& dir) const {
  if (dir.empty()) return false;
  auto d = runDirect(gitCmd(Context(), dir, {"rev-parse", "--is-inside-work-tree"}));
  // Inside a bare repository or a .git directory git exits with 0 but prints "false", so the text
  // has to be checked as well.
  return !d.err && TrimSpace(d.out.stdout_data) == "true";
}

Result<std::vector<Info>> Manager::List(const Context& ctx, const std::string& repoPath) const {
  if (repoPath.empty()) return Fail("repoPath is required");
  auto d = runDirect(gitCmd(ctx, repoPath, {"worktree", "list", "--porcelain"}));
  if (d.err) return Fail(Errorf("git worktree list: %w", wrapExitErr(*d.err, d.out)));
  return parsePorcelain(d.out.stdout_data);
}

// Records are groups of lines separated by a blank line. A missing final blank line is fine, as
// the last record is added after the loop. Keys that are not recognised are skipped.
std::vector<Info> parsePorcelain(std::string_view text) {
  std::vector<Info> out;
  std::optional<Info> cur;
  bool first = true;
  constexpr std::size_t kMaxLine = 64 * 1024;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // An overlong line ends the parsing; the record being read is still returned with what it has
    // so far.
    if (line.size() > kMaxLine) break;
    if (line.empty()) {
      if (cur) out.push_back(std::move(*cur));
      cur.reset();
      first = false;
      continue;
    }
    if (!cur) {
      cur.emplace();
      // Only the first record is the main worktree; `first` turns false at the first blank line.
      cur->IsMain = first;
    }
    if (HasPrefix(line, "worktree ")) cur->Path = std::string(line.substr(9));
    else if (HasPrefix(line, "HEAD ")) cur->Head = std::string(line.substr(5));
    else if (HasPrefix(line, "branch ")) cur->Branch = std::string(TrimPrefix(line.substr(7), "refs/heads/"));
    else if (line == "detached") cur->Branch.clear();
    else if (line == "locked" || HasPrefix(line, "locked ")) cur->Locked = true;
    else if (line == "prunable" || HasPrefix(line, "prunable ")) cur->Prunable = true;
  }
  if (cur) out.push_back(std::move(*cur));
  return out;
}

// Checks the name without changing it. Since slashes and dots are refused, the name is a single
// folder and cannot lead out of the base directory.
Result<std::string> sanitizeName(const std::string& name) {
  if (name.empty()) return Fail("worktree name is required");
  if (!RE2::FullMatch(name, namePattern()))
    return Fail(Sprintf("invalid worktree name %q: only lowercase letters, digits, and hyphens are allowed", name));
  return name;
}

// The folder sits beside the repository, not in it: /src/app gives /src/app.deck-worktrees.
Result<std::string> worktreeBaseDir(const std::string& repoPath) {
  std::string abs = absolute(repoPath);
  if (abs.empty()) return Fail(Errorf("resolve repo path: %w", ErrnoError("getwd", errno)));
  std::string parent = ParentDir(abs);
  std::string last = abs == "/" ? std::string() : abs.substr(abs.rfind('/') + 1);
  return JoinPath(parent, last + ".deck-worktrees");
}

// Compares cleaned text only. SamePath also resolves links and relative paths.
bool samePath(const std::string& a, const std::string& b) { return CleanPath(a) == CleanPath(b); }

Result<Info> Manager::Create(const Context& ctx, const std::string& repoPath, const std::string& name) const {
  if (repoPath.empty()) return Fail("repoPath is required");
  auto clean = sanitizeName(name);
  if (!clean) return Fail(clean.error());
  auto base = worktreeBaseDir(repoPath);
  if (!base) return Fail(base.error());
  std::string folder = JoinPath(*base, name);
  // Lstat does not follow links, so even a dangling link counts as taken.
  if (Lstat(folder)) return Fail(Sprintf("工作区 %q 已存在(%s),请换一个任务名或先清理它", name, folder));
  if (auto mk = MkdirAll(*base, 0755); !mk) return Fail(Errorf("create worktree base dir: %w", mk.error()));
  std::string branch = "deck/" + name;
  // Success means the branch exists. A leftover branch is refused here rather than reused, and
  // this happens before git creates the folder.
  if (run(ctx, repoPath, {"rev-parse", "--verify", "-q", "refs/heads/" + branch}))
    return Fail(Sprintf("分支 %s 已存在(可能是之前的同名任务留下的),请换一个任务名", branch));
  auto add = gitCmd(ctx, repoPath, {"worktree", "add", folder, "-b", branch});
  // Puts git's messages into stdout_data, where the error below reads them.
  add.merge_stderr = true;
  auto d = runDirect(add);
  if (d.err) return Fail(Errorf("git worktree add: %s: %w", TrimSpace(d.out.stdout_data), *d.err));
  auto list = List(ctx, repoPath);
  if (!list) return Fail(list.error());
  std::string abs = absolute(folder);
  for (const auto& i : *list)
    if (!abs.empty() && samePath(i.Path, abs)) return i;
  // Reached when git lists the folder under another spelling, for instance with links resolved.
  // The worktree exists, so it is described from what is known, without Head.
  Info i;
  i.Path = abs;
  i.Branch = branch;
  return i;
}

// Without force, git refuses to remove a worktree that has modified or untracked files. git's text
// becomes the error, and the process error is used only if there is none.
Result<void> Manager::Remove(const Context& ctx, const std::string& repoPath, const std::string& wtPath,
                             bool force) const {
  if (repoPath.empty()) return Fail("repoPath is required");
  if (wtPath.empty()) return Fail("wtPath is required");
  std::vector<std::string> args = {"worktree", "remove"};
  if (force) args.emplace_back("--force");
  args.push_back(wtPath);
  auto c = gitCmd(ctx, repoPath, std::move(args));
  c.merge_stderr = true;
  auto d = runDirect(c);
  if (!d.err) return {};
  std::string_view text = TrimSpace(d.out.stdout_data);
  if (text.empty()) return Fail(*d.err);
  return Fail(std::string(text));
}

// The order matters, as git will not delete a branch that is checked out in a worktree. The branch
// step is tried even if the removal failed, and both errors are then reported, one per line.
Result<void> Manager::Discard(const Context& ctx, const std::string& repoPath, const std::string& wtPath,
                              const std::string& branch) const {
  std::vector<deck::Error> errs;
  if (auto r = Remove(ctx, repoPath, wtPath, true); !r) errs.push_back(r.error());
  // -d, unlike -D, refuses a branch that is not fully merged, so unmerged commits keep their
  // branch although uncommitted files are gone.
  if (!branch.empty())
    if (auto r = run(ctx, repoPath, {"branch", "-d", branch}); !r) errs.push_back(r.error());
  if (errs.empty()) return {};
  if (errs.size() == 1) return Fail(errs[0]);
  std::vector<std::string> lines;
  for (const auto& e : errs) lines.push_back(e.message());
  return Fail(deck::Error(Join(lines, "\n"), errs));
}

}  // namespace deck::worktree
