#include "process/kill.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <map>
#include <set>
#include <vector>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "process/platform.h"

namespace deck::process {

Result<void> taskkillTree(const Context& ctx, int pid) {
  QueryCommand cmd;
  cmd.program = "taskkill";
  cmd.args = {"/PID", std::to_string(pid), "/T", "/F"};
  QueryOutput out = hooks().run(ctx.WithTimeout(std::chrono::seconds(10)), cmd, true);
  if (!out.runErr) return {};
  std::string_view text = TrimSpace(out.out);
  if (!text.empty()) return Fail(Errorf("taskkill %d failed: %s: %w", pid, text, *out.runErr));
  return Fail(Errorf("taskkill %d failed: %w", pid, *out.runErr));
}

namespace {

// Parent of every process, from the stat files.
std::map<int, std::vector<int>> ChildrenByParent(const std::string& proc_root) {
  std::map<int, std::vector<int>> kids;
  auto entries = ListDir(proc_root);
  if (!entries) return kids;
  for (const auto& e : *entries) {
    int pid = 0;
    auto [end, ec] = std::from_chars(e.name.data(), e.name.data() + e.name.size(), pid);
    if (ec != std::errc() || end != e.name.data() + e.name.size() || pid <= 0) continue;
    auto stat = ReadFile(proc_root + "/" + e.name + "/stat");
    if (!stat) continue;
    auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    auto fields = Fields(std::string_view(*stat).substr(close + 1));
    if (fields.size() < 2) continue;
    int ppid = 0;
    std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), ppid);
    kids[ppid].push_back(pid);
  }
  return kids;
}

// A process held by a pidfd where the kernel has them, so a signal never
// reaches a newcomer that took the number of one that ended.
class Target {
 public:
  explicit Target(int pid) : pid_(pid) {
#ifdef SYS_pidfd_open
    fd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#endif
  }
  Target(Target&& o) noexcept : pid_(o.pid_), fd_(std::exchange(o.fd_, -1)) {}
  Target(const Target&) = delete;
  ~Target() {
    if (fd_ >= 0) ::close(fd_);
  }
  int pid() const { return pid_; }
  // 0 or the errno.
  int Send(int sig) const {
#ifdef SYS_pidfd_send_signal
    if (fd_ >= 0) return syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0) == 0 ? 0 : errno;
#endif
    return ::kill(pid_, sig) == 0 ? 0 : errno;
  }

 private:
  int pid_;
  int fd_ = -1;
};

}  // namespace

Result<void> killTree(int pid, const std::string& proc_root) {
  Target root(pid);
  // Frozen first, so the tree cannot grow while it is collected.
  if (int e = root.Send(SIGSTOP)) return Fail(Errorf("kill %d failed: %w", pid, Error::Typed(Errno{e})));
  std::vector<Target> order;  // parents before their children
  std::set<int> seen{pid};
  for (int round = 0; round < 8; ++round) {
    auto kids = ChildrenByParent(proc_root);
    bool grew = false;
    std::vector<int> queue{pid};
    for (std::size_t i = 0; i < queue.size(); ++i) {
      for (int c : kids[queue[i]]) {
        queue.push_back(c);
        if (!seen.insert(c).second) continue;
        Target t(c);
        if (t.Send(SIGSTOP) == 0) {
          order.push_back(std::move(t));
          grew = true;
        }
      }
    }
    if (!grew) break;
  }
  for (auto it = order.rbegin(); it != order.rend(); ++it) it->Send(SIGKILL);
  if (int e = root.Send(SIGKILL)) return Fail(Errorf("kill %d failed: %w", pid, Error::Typed(Errno{e})));
  return {};
}

Result<void> defaultKillTree(const Context& ctx, int pid) {
  if (hooks().os() == "windows") return taskkillTree(ctx, pid);
  return killTree(pid);
}

}  // namespace deck::process
