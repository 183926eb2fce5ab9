#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/fmt.h"
#include "platform/process/process.h"

namespace deck::platform::process {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Go spells system errors in lower case ("permission denied").
std::string LowerFirst(std::string s) {
  if (s.size() >= 2 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'a' && s[1] <= 'z')
    s[0] = char(s[0] - 'A' + 'a');
  return s;
}

std::string ErrnoText(int e) {
  const char* d = strerrordesc_np(e);
  return d ? LowerFirst(d) : Sprintf("errno %d", e);
}

std::string SignalText(int sig) {
  const char* d = sigdescr_np(sig);
  return d ? LowerFirst(d) : Sprintf("signal %d", sig);
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) Reset(std::exchange(o.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Our own fds must never sit on 0-2 (possible when the program runs with a
// standard stream closed), or the child's dup2 onto 0-2 would clobber them.
int LiftFd(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

Result<std::pair<Fd, Fd>> MakePipe() {
  int p[2];
  if (pipe2(p, O_CLOEXEC) < 0) return Fail(Errorf("process: pipe: %s", ErrnoText(errno)));
  Fd r(LiftFd(p[0]));
  Fd w(LiftFd(p[1]));
  if (!r.valid() || !w.valid()) return Fail(Errorf("process: pipe: %s", ErrnoText(errno)));
  return std::pair<Fd, Fd>(std::move(r), std::move(w));
}

Result<Fd> OpenFile(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  Fd out(LiftFd(fd));
  if (!out.valid()) return Fail(Errorf("process: open %s: %s", path, ErrnoText(errno)));
  return out;
}

// Input handed over whole: a memory file needs no writer thread and cannot
// raise SIGPIPE in us when the child stops reading early.
Result<Fd> StdinFromData(std::string_view data) {
  Fd fd(LiftFd(memfd_create("deck-stdin", MFD_CLOEXEC)));
  if (!fd.valid()) return Fail(Errorf("process: stdin: %s", ErrnoText(errno)));
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("process: stdin: %s", ErrnoText(errno)));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (lseek(fd.get(), 0, SEEK_SET) < 0) return Fail(Errorf("process: stdin: %s", ErrnoText(errno)));
  return fd;
}

// Writes all of data; a reader that went away gives EPIPE rather than a
// process-wide SIGPIPE. Returns 0 or the errno.
int WriteAllNoSigpipe(int fd, std::string_view data) {
  sigset_t pipe_set, old, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  int err = 0;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (err == EPIPE && !was_pending) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return err;
}

Fd OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return Fd(LiftFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))));
#else
  (void)pid;
  return Fd();
#endif
}

// Children lead their own group (pgid == pid); one that moved itself out of
// it still gets the signal on its own.
void KillGroup(pid_t pgid, int sig) {
  if (pgid > 1 && ::kill(-pgid, sig) < 0) ::kill(pgid, sig);
}

ExitStatus FromWaitStatus(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.exit_code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  return s;
}

ExitStatus FromSiginfo(const siginfo_t& info) {
  ExitStatus s;
  if (info.si_code == CLD_EXITED) {
    s.exit_code = info.si_status;
  } else {
    s.signal = info.si_status;
  }
  return s;
}

void BlockAllSignals() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, nullptr);
}

// ---- children we own -------------------------------------------------------

// Pids whose exit status belongs to an owner in this package; the orphan
// reaper leaves those alone. Counted, because a pid can be reaped and reused
// by a new child before its old owner has crossed it off.
struct Registry {
  std::mutex mu;
  std::unordered_map<pid_t, int> managed;
  std::vector<pid_t> released;
  bool subreaper = false;
  bool reaper_running = false;
  std::condition_variable wake;
};

Registry& Reg() {
  static Registry* r = new Registry;  // never destroyed: threads use it until exit
  return *r;
}

void UnregisterLocked(Registry& reg, pid_t pid) {
  auto it = reg.managed.find(pid);
  if (it != reg.managed.end() && --it->second == 0) reg.managed.erase(it);
}

void Unregister(pid_t pid) {
  Registry& reg = Reg();
  std::lock_guard lk(reg.mu);
  UnregisterLocked(reg, pid);
}

std::vector<pid_t> ListChildren() {
  std::vector<pid_t> out;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return out;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string path = std::string("/proc/self/task/") + e->d_name + "/children";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    pid_t cur = 0;
    for (char c : text) {
      if (c >= '0' && c <= '9') {
        cur = cur * 10 + (c - '0');
      } else if (cur > 0) {
        out.push_back(cur);
        cur = 0;
      }
    }
    if (cur > 0) out.push_back(cur);
  }
  closedir(dir);
  return out;
}

void ReapReleasedLocked(Registry& reg) {
  std::erase_if(reg.released, [&](pid_t pid) {
    // Already reaped elsewhere and the pid now belongs to a new child of ours.
    if (reg.managed.contains(pid)) return true;
    pid_t r = waitpid(pid, nullptr, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
  });
}

void ReapStrangersLocked(Registry& reg) {
  for (int i = 0; i < 256; ++i) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (waitid(P_ALL, 0, &info, WEXITED | WNOWAIT | WNOHANG) < 0 || info.si_pid == 0) return;
    if (!reg.managed.contains(info.si_pid)) {
      waitpid(info.si_pid, nullptr, WNOHANG);
      continue;
    }
    // A child of ours waiting for its owner is first in line and hides any
    // orphans behind it, so look those up by name.
    for (pid_t pid : ListChildren()) {
      if (!reg.managed.contains(pid)) waitpid(pid, nullptr, WNOHANG);
    }
    return;
  }
}

// Orphans are reaped by polling rather than from a SIGCHLD handler, which
// would take the signal away from the rest of the program.
void ReaperLoop() {
  BlockAllSignals();
  pthread_setname_np(pthread_self(), "deck-reaper");
  Registry& reg = Reg();
  std::unique_lock lk(reg.mu);
  for (;;) {
    reg.wake.wait_for(lk, milliseconds(200));
    ReapReleasedLocked(reg);
    if (reg.subreaper) ReapStrangersLocked(reg);
  }
}

Result<void> StartReaperLocked(Registry& reg) {
  if (reg.reaper_running) return {};
  try {
    std::thread(ReaperLoop).detach();
  } catch (const std::system_error& e) {
    return Fail(Errorf("process: reaper thread: %s", e.what()));
  }
  reg.reaper_running = true;
  return {};
}

// ---- the fork ----------------------------------------------------------------

// What the child sends back on the report pipe before exec; the pipe closes on
// a successful exec, so EOF alone means the program runs.
enum : int32_t { kReportPid = 1, kReportExec, kReportChdir, kReportSetup };
struct Report {
  int32_t kind;
  int32_t value;
};

// Everything the child needs, prepared before fork: the child may only make
// async-signal-safe calls, so nothing in it allocates.
struct SpawnPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;  // nullptr: our environment
  const char* dir = nullptr;
  int stdio[3] = {-1, -1, -1};
  int report_fd = -1;
  bool new_session = false;
  bool ctty = false;  // with new_session: stdin becomes the controlling terminal
  bool detached = false;
  // A job member: the forked process becomes the watchdog that starts the
  // program; control_fd is its end of the program's pipe, status_fd where it
  // tells how the program ended.
  bool job = false;
  int control_fd = -1;
  int status_fd = -1;
  pid_t parent = 0;
  int max_fd = 1024;
};

void WriteReport(int fd, int32_t kind, int32_t value) {
  Report r{kind, value};
  while (::write(fd, &r, sizeof r) < 0 && errno == EINTR) {
  }
}

[[noreturn]] void ChildFail(int fd, int32_t kind, int err) {
  WriteReport(fd, kind, err);
  _exit(127);
}

// Closes every fd from 3 up except the `n` in keep (each above 2).
void CloseInherited(const int* keep, int n, int max_fd) {
  int sorted[3];
  for (int i = 0; i < n; ++i) sorted[i] = keep[i];
  for (int i = 1; i < n; ++i) {
    for (int j = i; j > 0 && sorted[j - 1] > sorted[j]; --j) std::swap(sorted[j - 1], sorted[j]);
  }
  bool ok = true;
  int from = 3;
  for (int i = 0; i < n && ok; ++i) {
    if (sorted[i] > from) ok = close_range(static_cast<unsigned>(from), static_cast<unsigned>(sorted[i] - 1), 0) == 0;
    from = std::max(from, sorted[i] + 1);
  }
  if (ok) ok = close_range(static_cast<unsigned>(from), ~0U, 0) == 0;
  if (!ok) {
    for (int fd = 3; fd < max_fd; ++fd) {
      if (std::find(keep, keep + n, fd) == keep + n) ::close(fd);
    }
  }
}

// chdir, our signal mask lifted, exec: the last steps of every started program.
[[noreturn]] void ExecTarget(const SpawnPlan& p) {
  if (p.dir && chdir(p.dir) < 0) ChildFail(p.report_fd, kReportChdir, errno);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(p.path, p.argv, p.envp ? p.envp : environ);
  ChildFail(p.report_fd, kReportExec, errno);
}

// ---- the job watchdog ----------------------------------------------------------
//
// A forked copy of the program that never execs, so everything below makes
// only async-signal-safe calls and allocates nothing.

// What the watchdog writes on the status pipe once the program ended.
enum : int32_t { kJobExited = 1, kJobSignaled };
// The owner's commands on the control pipe; end of file ends the job.
constexpr char kJobKill = 'K';
constexpr char kJobRelease = 'R';

volatile sig_atomic_t g_job_stop = 0;
void OnJobStop(int) { g_job_stop = 1; }
void OnJobChild(int) {}

// The watchdog's children, read from /proc (zombies included).
pid_t g_job_kids[4096];

int JobChildren() {
  int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  int n = 0;
  pid_t cur = 0;
  char buf[512];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      if (buf[i] >= '0' && buf[i] <= '9') {
        cur = cur * 10 + (buf[i] - '0');
      } else if (cur > 0) {
        if (n < static_cast<int>(std::size(g_job_kids))) g_job_kids[n++] = cur;
        cur = 0;
      }
    }
  }
  if (cur > 0 && n < static_cast<int>(std::size(g_job_kids))) g_job_kids[n++] = cur;
  ::close(fd);
  return n;
}

// The program's exit as a status record, without reaping it: the zombie keeps
// its pid and group id from being reused while the owner may signal them.
bool JobTargetEnded(pid_t target, Report* out) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  if (waitid(P_PID, static_cast<id_t>(target), &info, WEXITED | WNOWAIT | WNOHANG) < 0) {
    if (errno != ECHILD) return false;
    *out = {kJobSignaled, SIGKILL};
    return true;
  }
  if (info.si_pid != target) return false;
  *out = info.si_code == CLD_EXITED ? Report{kJobExited, info.si_status} : Report{kJobSignaled, info.si_status};
  return true;
}

// Orphans of the tree reparent to the watchdog (a subreaper); collect them.
void JobReapOthers(pid_t target) {
  const int n = JobChildren();
  for (int i = 0; i < n; ++i) {
    if (g_job_kids[i] != target) waitpid(g_job_kids[i], nullptr, WNOHANG);
  }
}

// Kills the program's group and every descendant, round by round: what
// leaves the group stays a descendant, and once its parent is killed it is
// reparented here and killed in the next round.
void JobKillAll(pid_t target) {
  for (int round = 0; round < 5000; ++round) {
    ::kill(-target, SIGKILL);
    ::kill(target, SIGKILL);
    const int n = JobChildren();
    bool others = false;
    for (int i = 0; i < n; ++i) {
      const pid_t c = g_job_kids[i];
      if (c == target) continue;
      others = true;
      ::kill(-c, SIGKILL);
      ::kill(c, SIGKILL);
      waitpid(c, nullptr, WNOHANG);
    }
    Report ignored;
    if (!others && JobTargetEnded(target, &ignored)) return;
    timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
}

[[noreturn]] void JobTargetMain(const SpawnPlan& p, pid_t watchdog) {
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int s : {SIGHUP, SIGTERM, SIGINT, SIGCHLD, SIGPIPE}) sigaction(s, &dfl, nullptr);
  if ((p.new_session ? setsid() : setpgid(0, 0)) < 0) ChildFail(p.report_fd, kReportSetup, errno);
  if (p.ctty && ioctl(0, TIOCSCTTY, 0) < 0) ChildFail(p.report_fd, kReportSetup, errno);
  // Should the watchdog itself be killed, the program goes with it.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) < 0) ChildFail(p.report_fd, kReportSetup, errno);
  if (getppid() != watchdog) _exit(127);
  ::close(p.control_fd);
  ::close(p.status_fd);
  ExecTarget(p);
}

[[noreturn]] void JobMain(const SpawnPlan& p) {
  const pid_t self = getpid();
  if (setpgid(0, 0) < 0) ChildFail(p.report_fd, kReportSetup, errno);
  // The program's end also shows as end of file on the control pipe; the
  // hang-up is the second word for it.
  if (prctl(PR_SET_PDEATHSIG, SIGHUP) < 0) ChildFail(p.report_fd, kReportSetup, errno);
  if (getppid() != p.parent) _exit(127);
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) < 0) ChildFail(p.report_fd, kReportSetup, errno);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnJobStop;
  for (int s : {SIGHUP, SIGTERM, SIGINT}) sigaction(s, &sa, nullptr);
  sa.sa_handler = OnJobChild;
  sigaction(SIGCHLD, &sa, nullptr);
  sa.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &sa, nullptr);

  // Signals stay blocked (the spawner's mask) except inside ppoll below.
  const pid_t target = _Fork();
  if (target < 0) ChildFail(p.report_fd, kReportSetup, errno);
  if (target == 0) JobTargetMain(p, self);
  if (!p.new_session) setpgid(target, target);
  WriteReport(p.report_fd, kReportPid, target);
  ::close(p.report_fd);
  // Our copies of the program's streams would keep its output pipes open.
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int i = 0; i < 3; ++i) {
    if (null >= 0 && null != i) dup2(null, i);
  }
  if (null > 2) ::close(null);

  bool reported = false;
  auto report = [&] {
    Report r;
    if (reported || !JobTargetEnded(target, &r)) return;
    while (::write(p.status_fd, &r, sizeof r) < 0 && errno == EINTR) {
    }
    ::close(p.status_fd);
    reported = true;
  };
  // Released, the job ends nothing: the watchdog only stays (its death
  // signal would kill the program) until the program ends by itself.
  bool released = false;
  int control = p.control_fd;
  sigset_t none;
  sigemptyset(&none);
  while (released || !g_job_stop) {
    JobReapOthers(target);
    report();
    if (released && reported) {
      waitpid(target, nullptr, 0);
      _exit(0);
    }
    pollfd pfd{control, POLLIN, 0};
    if (ppoll(&pfd, control >= 0 ? 1 : 0, nullptr, &none) < 0) {
      if (errno == EINTR) continue;
      if (released) _exit(0);
      break;
    }
    if (control < 0) continue;
    char cmds[64];
    ssize_t n = ::read(control, cmds, sizeof cmds);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The owner or the whole program went away.
      if (!released) break;
      ::close(control);
      control = -1;
      continue;
    }
    for (ssize_t i = 0; i < n; ++i) {
      if (cmds[i] == kJobRelease) released = true;
      if (cmds[i] == kJobKill && !released) JobKillAll(target);
    }
  }
  JobKillAll(target);
  report();
  waitpid(target, nullptr, 0);
  _exit(0);
}

[[noreturn]] void ChildMain(const SpawnPlan& p) {
  // Our handlers and ignored signals must not reach the program. The spawner
  // blocks every signal, so none can run a handler of ours in here meanwhile.
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) sigaction(s, &dfl, nullptr);
  }

  int src[3] = {p.stdio[0], p.stdio[1], p.stdio[2]};
  for (int i = 0; i < 3; ++i) {
    if (src[i] >= 0 && src[i] < 3 && src[i] != i) {
      src[i] = fcntl(src[i], F_DUPFD_CLOEXEC, 3);
      if (src[i] < 0) ChildFail(p.report_fd, kReportSetup, errno);
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (src[i] == i) {
      int fl = fcntl(i, F_GETFD);
      if (fl >= 0) fcntl(i, F_SETFD, fl & ~FD_CLOEXEC);
    } else if (src[i] >= 0 && dup2(src[i], i) < 0) {
      ChildFail(p.report_fd, kReportSetup, errno);
    }
  }
  const int keep[3] = {p.report_fd, p.control_fd, p.status_fd};
  CloseInherited(keep, p.job ? 3 : 1, p.max_fd);
  if (p.job) JobMain(p);

  if (p.detached) {
    // Session leader in the middle, so the program itself can never gain a
    // controlling terminal, and it is nobody's child of ours.
    if (setsid() < 0) ChildFail(p.report_fd, kReportSetup, errno);
    pid_t g = _Fork();
    if (g < 0) ChildFail(p.report_fd, kReportSetup, errno);
    if (g > 0) {
      WriteReport(p.report_fd, kReportPid, g);
      _exit(0);
    }
  } else {
    if ((p.new_session ? setsid() : setpgid(0, 0)) < 0) ChildFail(p.report_fd, kReportSetup, errno);
    if (p.ctty && ioctl(0, TIOCSCTTY, 0) < 0) ChildFail(p.report_fd, kReportSetup, errno);
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) < 0) ChildFail(p.report_fd, kReportSetup, errno);
    // We may have died before the death signal was armed.
    if (getppid() != p.parent) _exit(127);
  }

  ExecTarget(p);
}

// Forks every child from one thread that lives as long as the program: the
// death signal fires when the forking *thread* ends, so a child forked from a
// short-lived caller thread would die with that thread.
class Spawner {
 public:
  static Spawner* Get() {
    static Spawner* s = [] {
      auto* sp = new Spawner;  // never destroyed: the thread runs until exit
      try {
        std::thread([sp] { sp->Loop(); }).detach();
      } catch (const std::system_error&) {
        delete sp;
        return static_cast<Spawner*>(nullptr);
      }
      return sp;
    }();
    return s;
  }

  // The pid, or -1 with the fork errno.
  std::pair<pid_t, int> Fork(const SpawnPlan& plan) {
    Request req{&plan};
    std::unique_lock lk(mu_);
    queue_.push_back(&req);
    cv_.notify_one();
    done_cv_.wait(lk, [&] { return req.done; });
    return {req.pid, req.err};
  }

 private:
  struct Request {
    const SpawnPlan* plan;
    pid_t pid = -1;
    int err = 0;
    bool done = false;
  };

  void Loop() {
    BlockAllSignals();
    pthread_setname_np(pthread_self(), "deck-spawner");
    for (;;) {
      Request* r;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !queue_.empty(); });
        r = queue_.front();
        queue_.pop_front();
      }
      DoFork(*r);
      {
        std::lock_guard lk(mu_);
        r->done = true;
      }
      done_cv_.notify_all();
    }
  }

  static void DoFork(Request& r) {
    Registry& reg = Reg();
    // Held across fork and registration so the reaper never sees the new pid
    // unregistered.
    std::lock_guard lk(reg.mu);
    pid_t pid = fork();
    if (pid == 0) ChildMain(*r.plan);
    if (pid < 0) {
      r.err = errno;
      return;
    }
    ++reg.managed[pid];
    // Both sides set the group, whichever runs first; the child's exec makes
    // ours fail harmlessly.
    if (!r.plan->detached && !r.plan->new_session) setpgid(pid, pid);
    r.pid = pid;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<Request*> queue_;
};

// ---- commands ----------------------------------------------------------------

int CheckExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) < 0) return errno;
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return EACCES;
  if (faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) < 0) return errno;
  return 0;
}

struct Prepared {
  std::string path;  // resolved
  std::vector<char*> argv;
  std::vector<char*> envp;
  bool own_env = false;
};

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

Result<Prepared> Prepare(const Command& cmd) {
  bool nul = HasNul(cmd.path) || HasNul(cmd.dir);
  for (const auto& a : cmd.args) nul = nul || HasNul(a);
  if (cmd.env) {
    for (const auto& e : *cmd.env) nul = nul || HasNul(e);
  }
  if (nul) return Fail(Errorf("process: exec %q: invalid argument (NUL byte)", cmd.path));

  Prepared p;
  if (cmd.path.find('/') == std::string::npos) {
    auto found = LookPath(cmd.path);
    if (!found) return Fail(found.error());
    p.path = std::move(*found);
  } else {
    p.path = cmd.path;
    if (p.path[0] != '/' && !cmd.dir.empty()) p.path = cmd.dir + "/" + p.path;
    // The child changes folder before exec, so a relative path must not depend on ours.
    if (p.path[0] != '/') {
      char cwd[PATH_MAX];
      if (!getcwd(cwd, sizeof cwd)) return Fail(Errorf("process: getwd: %s", ErrnoText(errno)));
      p.path = std::string(cwd) + "/" + p.path;
    }
    if (int e = CheckExecutable(p.path)) return Fail(Errorf("process: exec %q: %s", cmd.path, ErrnoText(e)));
  }
  p.argv.reserve(cmd.args.size() + 2);
  p.argv.push_back(const_cast<char*>(cmd.path.c_str()));
  for (const auto& a : cmd.args) p.argv.push_back(const_cast<char*>(a.c_str()));
  p.argv.push_back(nullptr);
  if (cmd.env) {
    p.own_env = true;
    p.envp.reserve(cmd.env->size() + 1);
    for (const auto& e : *cmd.env) p.envp.push_back(const_cast<char*>(e.c_str()));
    p.envp.push_back(nullptr);
  }
  return p;
}

int MaxFd() {
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    return static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 1 << 20));
  }
  return 1 << 16;
}

// The pipes between a job's watchdog and its owner, both ends of each.
struct JobPipes {
  Fd control_theirs, control_ours;
  Fd status_theirs, status_ours;
};

struct SpawnIo {
  int stdio[3];
  bool new_session = false;
  bool detached = false;
  JobPipes* job = nullptr;
  bool ctty = false;
};

struct Spawned {
  pid_t forked = 0;   // our own child: the program, or its job's watchdog
  pid_t program = 0;  // the program that runs
};

// Starts the program and returns its pid once it has exec'd, or the reason it
// could not. A child that failed is reaped here.
Result<Spawned> Spawn(const Command& cmd, const Prepared& prep, const SpawnIo& io) {
  auto report = MakePipe();
  if (!report) return Fail(report.error());

  SpawnPlan plan;
  plan.path = prep.path.c_str();
  plan.argv = prep.argv.data();
  plan.envp = prep.own_env ? prep.envp.data() : nullptr;
  plan.dir = cmd.dir.empty() ? nullptr : cmd.dir.c_str();
  for (int i = 0; i < 3; ++i) plan.stdio[i] = io.stdio[i];
  plan.report_fd = report->second.get();
  plan.new_session = io.new_session || io.ctty;
  plan.ctty = io.ctty;
  plan.detached = io.detached;
  if (io.job) {
    plan.job = true;
    plan.control_fd = io.job->control_theirs.get();
    plan.status_fd = io.job->status_theirs.get();
  }
  plan.parent = getpid();
  plan.max_fd = MaxFd();

  Spawner* spawner = Spawner::Get();
  if (!spawner) return Fail(Error("process: spawner thread could not start"));
  auto [pid, fork_err] = spawner->Fork(plan);
  report->second.Reset();  // only the child holds the write end now
  if (io.job) {
    io.job->control_theirs.Reset();
    io.job->status_theirs.Reset();
  }
  if (pid < 0) return Fail(Errorf("process: fork: %s", ErrnoText(fork_err)));

  std::optional<Report> failure;
  pid_t program = pid;
  std::string got;
  char buf[64];
  for (;;) {
    ssize_t n = ::read(report->first.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  for (std::size_t off = 0; off + sizeof(Report) <= got.size(); off += sizeof(Report)) {
    Report r;
    std::memcpy(&r, got.data() + off, sizeof r);
    if (r.kind == kReportPid) {
      program = r.value;
    } else if (!failure) {
      failure = r;
    }
  }

  // A detached start's first child only forks once more and exits; a failed
  // child has already exited or is about to (a watchdog once its pipe closes).
  const bool no_pid = (io.detached || io.job) && program == pid;
  if (io.detached || failure || no_pid) {
    if (io.job) io.job->control_ours.Reset();
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    Unregister(pid);
  }
  if (failure) {
    std::string why = ErrnoText(failure->value);
    switch (failure->kind) {
      case kReportExec:
        return Fail(Errorf("process: exec %q: %s", prep.path, why));
      case kReportChdir:
        return Fail(Errorf("process: chdir %q: %s", cmd.dir, why));
      default:
        return Fail(Errorf("process: start %q: %s", prep.path, why));
    }
  }
  if (no_pid) return Fail(Errorf("process: start %q: no pid reported", prep.path));
  return Spawned{pid, program};
}

Result<Fd> OpenInput(const Command& cmd) {
  if (cmd.stdin_data) return StdinFromData(*cmd.stdin_data);
  return OpenFile("/dev/null", O_RDONLY);
}

// One captured stream of Run.
struct Capture {
  Fd fd;
  std::string* data;
  bool* truncated;
  std::size_t max;

  void Drain() {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) {
        fd.Reset();
        return;
      }
      std::size_t got = static_cast<std::size_t>(n);
      std::size_t room = max > data->size() ? max - data->size() : 0;
      if (got > room) *truncated = true;
      data->append(buf, std::min(got, room));
    }
  }
};

int PollTimeout(Clock::time_point now, Clock::time_point next) {
  if (next == Clock::time_point::max()) return -1;
  if (next <= now) return 0;
  auto ms = std::chrono::ceil<milliseconds>(next - now).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

// ---- supervised children -------------------------------------------------------

// A child of ours, or (with a watchdog) the one program of a job, whose
// watchdog is our child instead and tells us how the program ended.
class LinuxChild final : public Child {
 public:
  LinuxChild(pid_t pid, Fd in, Fd out, Fd err)
      : pid_(pid), pidfd_(OpenPidFd(pid)), in_(std::move(in)), out_(std::move(out)), err_(std::move(err)) {}
  LinuxChild(pid_t pid, Fd in, Fd out, Fd err, pid_t watchdog, Fd control, Fd job_status)
      : pid_(pid),
        watchdog_(watchdog),
        in_(std::move(in)),
        out_(std::move(out)),
        err_(std::move(err)),
        control_(std::move(control)),
        job_status_(std::move(job_status)) {}

  ~LinuxChild() override {
    if (released_) return;
    if (watchdog_ > 0) {
      // End of file on its pipe: the watchdog ends the whole job and exits.
      control_.Reset();
      while (waitpid(watchdog_, nullptr, 0) < 0 && errno == EINTR) {
      }
      Unregister(watchdog_);
      return;
    }
    KillGroup(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    Unregister(pid_);
  }

  int pid() const override { return pid_; }
  int pgid() const override { return pid_; }
  int stdin_fd() const override { return in_.get(); }
  int stdout_fd() const override { return out_.get(); }
  int stderr_fd() const override { return err_.get(); }

  Result<void> WriteStdin(std::string_view data) override {
    if (!in_.valid()) return Fail(Error("process: write stdin: not a pipe"));
    if (int e = WriteAllNoSigpipe(in_.get(), data))
      return Fail(Errorf("process: write stdin: %s", ErrnoText(e)));
    return {};
  }
  void CloseStdin() override { in_.Reset(); }

  Result<std::size_t> ReadStdout(std::span<char> buf) override { return ReadFrom(out_, buf, "stdout"); }
  Result<std::size_t> ReadStderr(std::span<char> buf) override { return ReadFrom(err_, buf, "stderr"); }

  // The exit is only peeked at (WNOWAIT): the zombie keeps the pid and the
  // group id ours until the object goes, so KillTree never hits a stranger.
  Result<ExitStatus> Wait() override {
    if (auto s = Cached()) return *s;
    if (released_) return Fail(Error("process: wait: child was released"));
    if (watchdog_ > 0) {
      for (;;) {
        if (auto s = JobStatus(-1)) return *s;
        if (released_) return Fail(Error("process: wait: child was released"));
      }
    }
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    int r;
    do {
      r = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return Fail(Errorf("process: wait %d: %s", pid_, ErrnoText(errno)));
    return Store(FromSiginfo(info));
  }

  std::optional<ExitStatus> TryWait() override {
    if (auto s = Cached()) return s;
    if (released_ || lost_) return std::nullopt;
    if (watchdog_ > 0) return JobStatus(0);
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | WNOHANG) < 0) {
      if (errno == ECHILD) lost_ = true;
      return std::nullopt;
    }
    if (info.si_pid == 0) return std::nullopt;
    return Store(FromSiginfo(info));
  }

  std::optional<ExitStatus> WaitFor(milliseconds timeout) override {
    const auto deadline = Clock::now() + timeout;
    if (watchdog_ > 0) {
      for (;;) {
        if (auto s = Cached()) return s;
        if (released_) return std::nullopt;
        auto now = Clock::now();
        if (auto s = JobStatus(PollTimeout(now, deadline))) return s;
        if (Clock::now() >= deadline) return std::nullopt;
      }
    }
    milliseconds step(1);
    for (;;) {
      if (auto s = TryWait()) return s;
      if (released_ || lost_) return std::nullopt;
      auto now = Clock::now();
      if (now >= deadline) return std::nullopt;
      if (pidfd_.valid()) {
        pollfd p{pidfd_.get(), POLLIN, 0};
        poll(&p, 1, PollTimeout(now, deadline));
      } else {
        std::this_thread::sleep_for(std::min<Clock::duration>(step, deadline - now));
        step = std::min(step * 2, milliseconds(10));
      }
    }
  }

  Result<void> Signal(int sig) override {
    if (released_) return Fail(Error("process: signal: child was released"));
    if (::kill(pid_, sig) < 0) return Fail(Errorf("process: signal %d: %s", pid_, ErrnoText(errno)));
    return {};
  }

  void KillTree() override {
    if (released_) return;
    KillGroup(pid_, SIGKILL);
    // The watchdog also ends what left the group.
    if (watchdog_ > 0) SendJob(kJobKill);
  }
  void SignalTree(int sig) override {
    if (!released_) KillGroup(pid_, sig);
  }

  Result<ExitStatus> Terminate(milliseconds grace) override {
    if (released_) return Fail(Error("process: terminate: child was released"));
    KillGroup(pid_, SIGTERM);
    WaitFor(grace);
    // Also takes down stragglers left in the group after the child itself went.
    KillTree();
    return Wait();
  }

  void Release() override {
    if (released_.exchange(true)) return;
    // A released job's watchdog leaves without ending anything.
    if (watchdog_ > 0) {
      std::lock_guard lk(mu_);
      if (control_.valid()) (void)WriteAllNoSigpipe(control_.get(), std::string_view(&kJobRelease, 1));
      control_.Reset();
    }
    const pid_t ours = watchdog_ > 0 ? watchdog_ : pid_;
    Registry& reg = Reg();
    std::lock_guard lk(reg.mu);
    UnregisterLocked(reg, ours);
    reg.released.push_back(ours);
    (void)StartReaperLocked(reg);  // without it the child stays a zombie until we exit
    reg.wake.notify_one();
  }

 private:
  std::optional<ExitStatus> Cached() {
    std::lock_guard lk(mu_);
    return status_;
  }
  ExitStatus Store(ExitStatus s) {
    std::lock_guard lk(mu_);
    if (!status_) status_ = s;
    return *status_;
  }

  void SendJob(char cmd) {
    std::lock_guard lk(mu_);
    if (control_.valid()) (void)WriteAllNoSigpipe(control_.get(), std::string_view(&cmd, 1));
  }

  // The status the watchdog sends once the program ended, waiting up to
  // timeout_ms (-1: as long as it takes). It closes the pipe after the one
  // record, so a reader that comes late sees end of file at once.
  std::optional<ExitStatus> JobStatus(int timeout_ms) {
    pollfd p{job_status_.get(), POLLIN, 0};
    int r;
    do {
      r = poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR && timeout_ms < 0);
    if (auto s = Cached()) return s;
    if (r <= 0) return std::nullopt;
    std::lock_guard lk(mu_);
    if (status_) return status_;
    Report rec{};
    ssize_t n;
    do {
      n = ::read(job_status_.get(), &rec, sizeof rec);
    } while (n < 0 && errno == EINTR);
    ExitStatus st;
    if (n == static_cast<ssize_t>(sizeof rec) && rec.kind == kJobExited) {
      st.exit_code = rec.value;
    } else if (n == static_cast<ssize_t>(sizeof rec)) {
      st.signal = rec.value;
    } else if (n == 0) {
      st.signal = SIGKILL;  // the watchdog was killed, and the program with it
    } else {
      return std::nullopt;
    }
    status_ = st;
    return status_;
  }

  static Result<std::size_t> ReadFrom(const Fd& fd, std::span<char> buf, const char* name) {
    if (!fd.valid()) return Fail(Errorf("process: read %s: not a pipe", name));
    for (;;) {
      ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return Fail(Errorf("process: read %s: %s", name, ErrnoText(errno)));
    }
  }

  const pid_t pid_;
  const pid_t watchdog_ = 0;
  Fd pidfd_;
  Fd in_, out_, err_;
  Fd control_, job_status_;
  std::atomic<bool> released_{false};
  std::atomic<bool> lost_{false};  // reaped from under us: nothing left to wait for
  std::mutex mu_;
  std::optional<ExitStatus> status_;
};

// The child's end and our end of one output stream of a supervised child.
struct OutputEnds {
  Fd child;
  Fd ours;
  int child_fd = -1;
};

Result<OutputEnds> OpenOutput(const Stdio& s, int target) {
  OutputEnds e;
  switch (s.kind) {
    case Stdio::Kind::kNull: {
      auto f = OpenFile("/dev/null", O_WRONLY);
      if (!f) return Fail(f.error());
      e.child = std::move(*f);
      break;
    }
    case Stdio::Kind::kPipe: {
      auto p = MakePipe();
      if (!p) return Fail(p.error());
      e.ours = std::move(p->first);
      e.child = std::move(p->second);
      break;
    }
    case Stdio::Kind::kFile: {
      auto f = OpenFile(s.path, O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (!f) return Fail(f.error());
      e.child = std::move(*f);
      break;
    }
    case Stdio::Kind::kInherit:
      e.child_fd = target;
      return e;
    case Stdio::Kind::kStdout:
      return Fail(Error("process: only stderr can go where stdout goes"));
  }
  e.child_fd = e.child.get();
  return e;
}

}  // namespace

const Error& ErrNotFound() {
  static const Error* err = new Error("executable file not found in $PATH");
  return *err;
}

std::string ExitStatus::String() const {
  if (signal != 0) return "signal: " + SignalText(signal);
  return Sprintf("exit status %d", exit_code);
}

Result<std::string> LookPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (int e = CheckExecutable(path)) return Fail(Errorf("process: exec %q: %s", name, ErrnoText(e)));
    return path;
  }
  const char* env = std::getenv("PATH");
  if (!name.empty() && env != nullptr) {
    std::string_view rest(env);
    for (;;) {
      std::size_t colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      // Relative entries ("", ".") would run whatever sits in the current folder.
      if (!dir.empty() && dir[0] == '/') {
        std::string candidate(dir);
        if (candidate.back() != '/') candidate += '/';
        candidate += name;
        if (CheckExecutable(candidate) == 0) return candidate;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return Fail(Errorf("process: exec %q: %w", name, ErrNotFound()));
}

Result<Output> Run(const Command& cmd) {
  const auto start = Clock::now();
  Output out;
  if (cmd.cancel.stop_requested()) {
    out.canceled = true;
    return out;
  }
  auto prep = Prepare(cmd);
  if (!prep) return Fail(prep.error());
  auto in = OpenInput(cmd);
  if (!in) return Fail(in.error());
  auto out_pipe = MakePipe();
  if (!out_pipe) return Fail(out_pipe.error());
  // A merged run gives the child one pipe on both streams.
  auto err_pipe = cmd.merge_stderr ? Result<std::pair<Fd, Fd>>(std::pair<Fd, Fd>()) : MakePipe();
  if (!err_pipe) return Fail(err_pipe.error());
  const int err_fd = cmd.merge_stderr ? out_pipe->second.get() : err_pipe->second.get();

  SpawnIo io{{in->get(), out_pipe->second.get(), err_fd}, cmd.new_session, false};
  auto spawned = Spawn(cmd, *prep, io);
  in->Reset();
  out_pipe->second.Reset();
  err_pipe->second.Reset();
  if (!spawned) return Fail(spawned.error());
  const pid_t child = spawned->program;

  Capture streams[2] = {
      {std::move(out_pipe->first), &out.stdout_data, &out.stdout_truncated, cmd.max_output},
      {std::move(err_pipe->first), &out.stderr_data, &out.stderr_truncated, cmd.max_output},
  };
  for (auto& s : streams) {
    if (s.fd.valid()) fcntl(s.fd.get(), F_SETFL, fcntl(s.fd.get(), F_GETFL) | O_NONBLOCK);
  }

  Fd pidfd = OpenPidFd(child);
  // Declared before the callback, which writes to it: the callback goes first.
  Fd wake;
  auto notify = [&wake] {
    uint64_t one = 1;
    if (::write(wake.get(), &one, sizeof one) < 0) {
    }
  };
  std::optional<std::stop_callback<decltype(notify)>> on_cancel;
  if (cmd.cancel.stop_possible()) {
    wake = Fd(LiftFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)));
    if (wake.valid()) on_cancel.emplace(cmd.cancel, notify);
  }

  const auto never = Clock::time_point::max();
  const auto deadline = cmd.timeout.count() > 0 ? start + cmd.timeout : never;
  auto kill_at = never;
  auto drain_until = never;
  bool exited = false, stopping = false, killed = false;
  int status = 0;

  auto stop = [&](Clock::time_point now) {
    stopping = true;
    if (cmd.kill_grace.count() > 0) {
      KillGroup(child, SIGTERM);
      kill_at = now + cmd.kill_grace;
    } else {
      KillGroup(child, SIGKILL);
      killed = true;
    }
  };

  for (;;) {
    auto now = Clock::now();
    if (!exited) {
      if (!stopping && now >= deadline) {
        out.timed_out = true;
        stop(now);
      }
      if (stopping && !killed && now >= kill_at) {
        KillGroup(child, SIGKILL);
        killed = true;
      }
    }
    const bool open = streams[0].fd.valid() || streams[1].fd.valid();
    if (exited && (!open || now >= drain_until)) {
      out.io_cut_short = open;
      break;
    }

    auto next = never;
    if (exited) {
      next = drain_until;
    } else {
      if (!stopping) next = deadline;
      if (stopping && !killed) next = kill_at;
      if (!pidfd.valid()) next = std::min(next, now + milliseconds(10));
    }

    pollfd fds[4];
    int n = 0, i_out = -1, i_err = -1, i_pid = -1, i_wake = -1;
    if (streams[0].fd.valid()) fds[i_out = n++] = {streams[0].fd.get(), POLLIN, 0};
    if (streams[1].fd.valid()) fds[i_err = n++] = {streams[1].fd.get(), POLLIN, 0};
    if (!exited && pidfd.valid()) fds[i_pid = n++] = {pidfd.get(), POLLIN, 0};
    if (!exited && !stopping && wake.valid()) fds[i_wake = n++] = {wake.get(), POLLIN, 0};
    if (poll(fds, static_cast<nfds_t>(n), PollTimeout(now, next)) < 0 && errno != EINTR) {
      // Cannot wait for anything: make sure the child goes and collect it.
      KillGroup(child, SIGKILL);
      i_pid = i_out = i_err = -1;
      streams[0].fd.Reset();
      streams[1].fd.Reset();
      pidfd.Reset();
    }

    if (i_out >= 0 && fds[i_out].revents != 0) streams[0].Drain();
    if (i_err >= 0 && fds[i_err].revents != 0) streams[1].Drain();
    if (i_wake >= 0 && fds[i_wake].revents != 0) {
      out.canceled = true;
      stop(Clock::now());
    }
    if (!exited && (!pidfd.valid() || (i_pid >= 0 && fds[i_pid].revents != 0))) {
      pid_t w;
      do {
        w = waitpid(child, &status, pidfd.valid() ? 0 : WNOHANG);
      } while (w < 0 && errno == EINTR);
      if (w == child || w < 0) {
        if (w < 0) status = -1;  // collected by someone else: neither an exit code nor a signal
        exited = true;
        drain_until = Clock::now() + cmd.wait_delay;
        Unregister(child);
      }
    }
  }

  ExitStatus st = FromWaitStatus(status);
  out.exit_code = st.exit_code;
  out.signal = st.signal;
  out.elapsed = Clock::now() - start;
  return out;
}

Result<std::unique_ptr<Child>> Child::Start(const Command& cmd, const StartOptions& opts) {
  auto prep = Prepare(cmd);
  if (!prep) return Fail(prep.error());

  Fd child_in, our_in;
  const bool tty = opts.tty_fd >= 0;
  if (tty) {
    // The terminal carries all three streams.
  } else if (opts.stdin_pipe) {
    auto p = MakePipe();
    if (!p) return Fail(p.error());
    child_in = std::move(p->first);
    our_in = std::move(p->second);
  } else {
    auto f = OpenInput(cmd);
    if (!f) return Fail(f.error());
    child_in = std::move(*f);
  }
  auto out = tty ? Result<OutputEnds>(OutputEnds{}) : OpenOutput(opts.stdout_to, 1);
  if (!out) return Fail(out.error());
  const bool shared = tty || opts.stderr_to.kind == Stdio::Kind::kStdout;
  auto err = shared ? Result<OutputEnds>(OutputEnds{}) : OpenOutput(opts.stderr_to, 2);
  if (!err) return Fail(err.error());
  if (shared) err->child_fd = out->child_fd;
  if (tty) out->child_fd = err->child_fd = opts.tty_fd;

  JobPipes job;
  if (opts.job) {
    auto control = MakePipe();
    if (!control) return Fail(control.error());
    auto status = MakePipe();
    if (!status) return Fail(status.error());
    job.control_theirs = std::move(control->first);
    job.control_ours = std::move(control->second);
    job.status_ours = std::move(status->first);
    job.status_theirs = std::move(status->second);
    fcntl(job.status_ours.get(), F_SETFL, fcntl(job.status_ours.get(), F_GETFL) | O_NONBLOCK);
  }
  SpawnIo io{{tty ? opts.tty_fd : child_in.get(), out->child_fd, err->child_fd}, cmd.new_session, false,
             opts.job ? &job : nullptr, tty};
  auto spawned = Spawn(cmd, *prep, io);
  if (!spawned) return Fail(spawned.error());
  if (!opts.job) {
    return std::unique_ptr<Child>(
        new LinuxChild(spawned->program, std::move(our_in), std::move(out->ours), std::move(err->ours)));
  }
  return std::unique_ptr<Child>(new LinuxChild(spawned->program, std::move(our_in), std::move(out->ours),
                                               std::move(err->ours), spawned->forked, std::move(job.control_ours),
                                               std::move(job.status_ours)));
}

Result<int> StartDetached(const Command& cmd, const std::string& log_path) {
  auto prep = Prepare(cmd);
  if (!prep) return Fail(prep.error());
  auto in = OpenInput(cmd);
  if (!in) return Fail(in.error());
  auto log = log_path.empty() ? OpenFile("/dev/null", O_WRONLY)
                              : OpenFile(log_path, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (!log) return Fail(log.error());
  SpawnIo io{{in->get(), log->get(), log->get()}, true, true};
  auto spawned = Spawn(cmd, *prep, io);
  if (!spawned) return Fail(spawned.error());
  return static_cast<int>(spawned->program);
}

Result<void> EnableSubreaper() {
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) < 0) return Fail(Errorf("process: subreaper: %s", ErrnoText(errno)));
  Registry& reg = Reg();
  std::lock_guard lk(reg.mu);
  reg.subreaper = true;
  return StartReaperLocked(reg);
}

}  // namespace deck::platform::process
