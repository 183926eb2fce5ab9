#include "recallo/sidecar/launch.h"

#include <poll.h>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <set>
#include <span>
#include <thread>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "platform/process/process.h"

namespace deck::recallo::sidecar {

namespace {

using Clock = std::chrono::steady_clock;

// How long the output copier may go on once the server has ended.
constexpr auto kWaitDelay = std::chrono::seconds(2);

std::string envName(std::string_view entry) {
  const size_t eq = entry.find('=');
  return std::string(eq == std::string_view::npos || eq == 0 ? entry : entry.substr(0, eq));
}

// As the process runner of the platform the server comes from: when a name
// is given twice the last entry counts.
std::vector<std::string> lastEntryWins(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (seen.insert(envName(*it)).second) out.push_back(*it);
  }
  return {out.rbegin(), out.rend()};
}

// The default Process: the child in its own group, its one output pipe copied
// into the launch request's writer by a task that gets 2 seconds after the exit.
class execProc final : public Process {
 public:
  execProc(std::unique_ptr<platform::process::Child> child, Writer out)
      : child_(std::move(child)), out_(std::move(out)) {
    copier_ = std::thread([this] { copy(); });
  }
  ~execProc() override {
    if (!exited_) {
      child_->KillTree();
      (void)Wait();
    }
    if (copier_.joinable()) copier_.join();
  }

  int Pid() const override { return child_ ? child_->pid() : 0; }

  Result<void> Wait() override {
    std::call_once(waited_, [this] {
      auto st = child_->Wait();
      {
        std::lock_guard lock(mu_);
        copyUntil_ = Clock::now() + kWaitDelay;
      }
      cv_.notify_all();
      if (copier_.joinable()) copier_.join();
      if (!st) {
        result_ = st.error();
      } else if (!st->success()) {
        result_ = Error(st->String());
      }
      exited_ = true;
    });
    if (result_) return Fail(*result_);
    return {};
  }

  Result<void> Kill() override {
    if (exited_) return {};
    if (::kill(-child_->pgid(), SIGKILL) == 0) return {};
    const int err = errno;
    // Already finished (ESRCH) or not ours to signal (EPERM): nothing to end.
    if (err == ESRCH || err == EPERM || exited_) return {};
    return Fail(ErrnoError("kill process group " + std::to_string(child_->pgid()), err));
  }

 private:
  void copy() {
    const int fd = child_->stdout_fd();
    if (fd < 0) return;
    char buf[16384];
    for (;;) {
      std::optional<Clock::time_point> until;
      {
        std::lock_guard lock(mu_);
        until = copyUntil_;
      }
      if (until && Clock::now() >= *until) return;  // something the server started keeps the pipe open
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, 100);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) continue;
      auto n = child_->ReadStdout(std::span<char>(buf, sizeof buf));
      if (!n || *n == 0) return;
      if (out_) out_(std::string_view(buf, *n));
    }
  }

  std::unique_ptr<platform::process::Child> child_;
  Writer out_;
  std::thread copier_;
  std::once_flag waited_;
  std::optional<Error> result_;
  std::atomic<bool> exited_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Clock::time_point> copyUntil_;
};

}  // namespace

Result<std::shared_ptr<Process>> defaultLaunch(const LaunchSpec& spec) {
  platform::process::Command cmd;
  cmd.path = spec.Exe;
  cmd.args = spec.Args;
  cmd.env = lastEntryWins(spec.Env);
  cmd.dir = spec.Dir;
  platform::process::StartOptions so;
  so.stdout_to = platform::process::Stdio::Pipe();
  so.stderr_to = platform::process::Stdio::Stdout();
  auto child = platform::process::Child::Start(cmd, so);
  if (!child) {
    // The group and the death signal are set up in the child before exec; a
    // failure there means the server never ran, and never runs unprotected.
    if (HasPrefix(child.error().message(), "process: start ")) {
      return Fail(Errorf("cannot create a job object, refusing to start without exit protection: %w", child.error()));
    }
    return Fail(child.error());
  }
  return std::shared_ptr<Process>(std::make_shared<execProc>(std::move(*child), spec.Out));
}

const std::vector<std::string_view>& envAllowList() {
  static const std::vector<std::string_view> names = {
      "PATH",         "SYSTEMROOT", "WINDIR",   "SYSTEMDRIVE", "TEMP", "TMP",    "LOCALAPPDATA", "APPDATA", "USERPROFILE",
      "PROGRAMDATA", "HOMEDRIVE",  "HOMEPATH", "USERNAME",    "HOME", "TMPDIR", "LANG",         "LC_ALL",
  };
  return names;
}

std::vector<std::string> buildEnv(const std::vector<std::string>& parent,
                                  const std::map<std::string, std::string>& additions,
                                  const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  const auto& allowed = envAllowList();
  for (const auto& entry : parent) {
    const std::string name = ToUpperASCII(envName(entry));
    if (std::find(allowed.begin(), allowed.end(), name) != allowed.end()) out.push_back(entry);
  }
  out.emplace_back("RUST_LOG=info");
  for (const auto& [name, value] : additions) out.push_back(name + "=" + value);  // a map is in name order
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// ---- the redacting writer ----

redactor::redactor(Writer target, std::vector<std::string> secrets) : target_(std::move(target)) {
  for (auto& s : secrets) {
    if (s.size() < 8) continue;  // too short to mask without mangling ordinary text
    longest_ = std::max(longest_, s.size());
    secrets_.push_back(std::move(s));
  }
}

std::shared_ptr<redactor> newRedactor(Writer target, std::vector<std::string> secrets) {
  return std::make_shared<redactor>(std::move(target), std::move(secrets));
}

std::string redactor::String(std::string_view text) const {
  std::string out(text);
  for (const auto& s : secrets_) out = ReplaceAll(out, s, "***");
  return out;
}

void redactor::emit(std::string_view piece) {
  if (!piece.empty() && target_) target_(String(piece));
}

size_t redactor::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  pending_.append(data);
  size_t start = 0;
  for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
    emit(std::string_view(pending_).substr(start, nl + 1 - start));
  }
  pending_.erase(0, start);
  if (pending_.size() > kRedactorLineLimit) {
    // A long line without a line feed: let it out, keeping back enough that
    // a secret cut at the boundary is still masked once the rest arrives.
    std::string masked = String(pending_);
    const size_t keep = std::min(longest_ > 0 ? longest_ - 1 : 0, masked.size());
    emit(std::string_view(masked).substr(0, masked.size() - keep));
    pending_ = masked.substr(masked.size() - keep);
  }
  if (pending_.empty()) std::string().swap(pending_);
  return data.size();
}

void redactor::Flush() {
  std::lock_guard lock(mu_);
  emit(pending_);
  std::string().swap(pending_);
}

Result<void> redactor::Close() {
  Flush();
  return {};
}

size_t redactor::pendingForTest() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

}  // namespace deck::recallo::sidecar
