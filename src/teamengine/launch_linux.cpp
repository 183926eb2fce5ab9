// The engine as a supervised child on Linux. The job a Windows build puts
// the engine in is its process group here: the group is signalled as a whole,
// and the death signal of platform/process ends the engine with the program.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/process/process.h"
#include "teamengine/teamengine.h"

namespace deck::teamengine {

namespace {

namespace proc = platform::process;
using Clock = std::chrono::steady_clock;

// How long the output copier may go on once the child has exited (a process
// it left behind may still hold the pipe).
constexpr std::chrono::seconds kOutputGrace{2};

class linuxProc final : public Process {
 public:
  linuxProc(std::unique_ptr<proc::Child> child, std::shared_ptr<Writer> out)
      : child_(std::move(child)), pid_(child_->pid()) {
    const int fd = child_->stdout_fd();
    reader_ = std::thread([this, fd, out = std::move(out)] { copyOutput(fd, out); });
  }
  ~linuxProc() override { Release(); }

  // Process
  Result<void> Interrupt() override {
    std::lock_guard lock(mu_);
    if (!child_) return Fail(Error("os: process already finished"));
    child_->SignalTree(SIGTERM);
    return {};
  }
  Result<void> Kill() override {
    std::lock_guard lock(mu_);
    if (child_) child_->KillTree();
    return {};
  }
  int PID() const override { return pid_; }
  void Release() override {
    std::unique_ptr<proc::Child> child;
    {
      std::lock_guard lock(mu_);
      child = std::move(child_);
    }
    if (!child) return;
    // The copier reads the child's pipe, which goes with the child.
    stopReader(Clock::now());
    child->KillTree();
    child.reset();  // reaps
  }
  Exit Wait() override {
    proc::Child* child;
    {
      std::lock_guard lock(mu_);
      child = child_.get();
    }
    if (!child) return {0, Error("os: process already released")};
    Exit exit;
    auto st = child->Wait();
    if (st) {
      exit.Code = st->exit_code;
    } else {
      exit.Err = st.error();
    }
    stopReader(Clock::now() + kOutputGrace);
    return exit;
  }

 private:
  void copyOutput(int fd, const std::shared_ptr<Writer>& out) {
    char buf[64 * 1024];
    for (;;) {
      const auto cut = cutAt_.load();
      if (cut != 0 && Clock::now().time_since_epoch().count() >= cut) return;
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, 100);
      if (ready < 0 && errno != EINTR) return;
      if (ready <= 0) continue;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n == 0) return;
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return;
      }
      (void)out->Write(std::string_view(buf, static_cast<size_t>(n)));
    }
  }
  // Lets the copier run until `until` at the latest, then waits for it.
  void stopReader(Clock::time_point until) {
    std::lock_guard lock(readerMu_);
    if (!reader_.joinable()) return;
    cutAt_.store(until.time_since_epoch().count());
    reader_.join();
  }

  std::mutex mu_;
  std::unique_ptr<proc::Child> child_;
  const int pid_;
  std::mutex readerMu_;
  std::thread reader_;
  std::atomic<Clock::rep> cutAt_{0};
};

}  // namespace

Result<std::shared_ptr<Process>> platformLaunch(const LaunchSpec& spec) {
  proc::Command cmd;
  cmd.path = spec.Exe;
  cmd.args = spec.Args;
  cmd.dir = spec.Dir;
  cmd.env = spec.Env;
  cmd.new_session = true;  // no controlling terminal; the session leads its own group
  proc::StartOptions io;
  io.stdout_to = proc::Stdio::Pipe();
  io.stderr_to = proc::Stdio::Stdout();
  auto child = proc::Child::Start(cmd, io);
  if (!child) return Fail(child.error());
  return std::shared_ptr<Process>(std::make_shared<linuxProc>(std::move(*child), spec.Out));
}

}  // namespace deck::teamengine
