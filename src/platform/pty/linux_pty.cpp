#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/fmt.h"
#include "platform/process/process.h"
#include "platform/pty/pty.h"

extern char** environ;

namespace deck::platform::pty {

namespace {

using namespace std::chrono_literals;

// After the child ended by itself, what it left running gets this long to
// write its last output before the session is ended.
constexpr auto kAfterExit = 400ms;

Result<int> openMasterDefault() {
  int fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("posix_openpt: %s", std::strerror(errno)));
  if (grantpt(fd) < 0 || unlockpt(fd) < 0) {
    int e = errno;
    ::close(fd);
    return Fail(Errorf("unlockpt: %s", std::strerror(e)));
  }
  return fd;
}

void setSize(int fd, int cols, int rows) {
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(clampCells(cols));
  ws.ws_row = static_cast<unsigned short>(clampCells(rows));
  ioctl(fd, TIOCSWINSZ, &ws);
}

class LinuxPty final : public Pty {
 public:
  LinuxPty(int master, std::unique_ptr<process::Child> child) : master_(master), child_(std::move(child)) {
    watch_ = std::thread([this] { watch(); });
  }

  ~LinuxPty() override {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    child_->KillTree();
    if (watch_.joinable()) watch_.join();
    child_.reset();  // ends the job and reaps its watchdog
    ::close(master_);
  }

  Result<void> Close() override {
    {
      std::lock_guard lk(mu_);
      if (!exited_) closedByUs_ = true;
    }
    child_->KillTree();
    std::lock_guard lk(wmu_);
    inDone_ = true;
    return {};
  }

  Result<std::size_t> Read(std::span<char> buf) override {
    for (;;) {
      ssize_t n = ::read(master_, buf.data(), buf.size());
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) return Fail(ErrEndOfStream());
      if (errno == EINTR || errno == EAGAIN) continue;
      // EIO: every holder of the slave end is gone.
      return Fail(ErrEndOfStream());
    }
  }

  Result<void> Resize(int cols, int rows) override {
    setSize(master_, cols, rows);
    return {};
  }

  Result<int> Wait() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return exited_; });
    return code_;
  }

  Result<std::size_t> Write(std::string_view data) override {
    std::lock_guard lk(wmu_);
    if (inDone_) return Fail(ErrClosedPipe());
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(master_, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Errorf("pty: write: %s", std::strerror(errno)));
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

 private:
  void watch() {
    auto st = child_->Wait();
    std::unique_lock lk(mu_);
    if (!st) {
      code_ = -1;
    } else if (st->signal == 0) {
      code_ = st->exit_code;
    } else {
      code_ = closedByUs_ ? 1 : 128 + st->signal;
    }
    exited_ = true;
    cv_.notify_all();
    cv_.wait_for(lk, kAfterExit, [&] { return stopping_; });
    lk.unlock();
    // Whatever the child left behind ends now, which closes the last slave
    // ends and so the output.
    child_->KillTree();
  }

  const int master_;
  std::unique_ptr<process::Child> child_;
  std::thread watch_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool exited_ = false;
  bool closedByUs_ = false;
  bool stopping_ = false;
  int code_ = 0;
  std::mutex wmu_;
  bool inDone_ = false;
};

}  // namespace

const Error& ErrEndOfStream() {
  static const Error& e = *new Error("EOF");
  return e;
}

const Error& ErrClosedPipe() {
  static const Error& e = *new Error("io: read/write on closed pipe");
  return e;
}

int clampCells(int n) { return std::clamp(n, 1, 32000); }

Result<std::vector<std::string>> envBlock(const std::optional<std::vector<std::string>>& env) {
  std::vector<std::string> out;
  if (env) {
    out = *env;
  } else {
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  }
  bool term = false;
  for (const auto& e : out) {
    if (e.find('\0') != std::string::npos) return Fail(Error("environment entry contains NUL"));
    if (e.starts_with("TERM=")) term = true;
  }
  if (!term) out.emplace_back("TERM=xterm-256color");
  return out;
}

std::function<Result<int>()> openMaster = openMasterDefault;

Result<std::unique_ptr<Pty>> startPty(const Options& opts) {
  if (opts.path.empty()) return Fail(Error("empty command"));
  auto master = openMaster();
  if (!master) return Fail(Error("unsupported: 这个系统暂不支持内置终端，请改用「在新窗口里打开」"));
  auto env = envBlock(opts.env);
  if (!env) {
    ::close(*master);
    return Fail(env.error());
  }
  char name[128];
  if (ptsname_r(*master, name, sizeof name) != 0) {
    ::close(*master);
    return Fail(Errorf("ptsname: %s", std::strerror(errno)));
  }
  setSize(*master, opts.cols, opts.rows);
  int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    int e = errno;
    ::close(*master);
    return Fail(Errorf("open %s: %s", name, std::strerror(e)));
  }
  process::Command cmd;
  cmd.path = opts.path;
  cmd.args = opts.args;
  cmd.env = std::move(*env);
  cmd.dir = opts.dir;
  process::StartOptions so;
  so.job = true;
  so.tty_fd = slave;
  auto child = process::Child::Start(cmd, so);
  ::close(slave);  // the session holds it now; our copy would keep the output open
  if (!child) {
    ::close(*master);
    return Fail(Errorf("start %s: %w", opts.path, child.error()));
  }
  return std::unique_ptr<Pty>(new LinuxPty(*master, std::move(*child)));
}

}  // namespace deck::platform::pty
