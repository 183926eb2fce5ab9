// The launch of a managed client: its own job, so that the client and every
// process it starts end when it is stopped or when this program ends.
#include <cerrno>
#include <future>
#include <mutex>

#include "base/fmt.h"
#include "platform/process/process.h"
#include "process/job.h"
#include "proxycore/supervisor.h"

namespace deck::proxycore {

namespace {

namespace pp = platform::process;

constexpr auto kDrainWait = std::chrono::seconds(2);

class jobProc final : public managedProc {
 public:
  jobProc(std::shared_ptr<pp::Child> child, std::shared_future<void> drained)
      : child_(std::move(child)), pid_(child_->pid()), drained_(std::move(drained)) {}

  Result<void> Kill() override {
    // The job's watchdog kills every process of it; one already gone is done.
    if (auto c = child()) c->KillTree();
    return {};
  }
  int PID() const override { return pid_; }
  // Drops the handle, which reaps the ended client and closes its job.
  void Release() override {
    std::lock_guard lock(mu_);
    child_.reset();
  }
  std::pair<int, std::optional<Error>> Wait() override {
    auto c = child();
    if (!c) return {0, std::nullopt};
    auto st = c->Wait();
    drained_.wait_for(kDrainWait);
    if (!st) return {0, st.error()};
    if (st->success()) return {0, std::nullopt};
    return {st->exit_code, Error(st->String())};
  }

 private:
  std::shared_ptr<pp::Child> child() {
    std::lock_guard lock(mu_);
    return child_;
  }
  std::mutex mu_;
  std::shared_ptr<pp::Child> child_;
  const int pid_;
  std::shared_future<void> drained_;
};

}  // namespace

Result<std::unique_ptr<managedProc>> platformLaunch(const std::string& program, const std::vector<std::string>& args,
                                                    const std::string& dir, std::shared_ptr<logfile::Rotating> out) {
  if (auto [handle, err] = process::programJob().ensure(); err) {
    return Fail(Errorf("无法创建 Job Object,拒绝在没有「随 Deck 退出」保护时启动: %w", *err));
  }
  pp::Command cmd;
  cmd.path = program;
  cmd.args = args;
  cmd.dir = dir;
  cmd.new_session = true;
  pp::StartOptions opts;
  opts.stdout_to = pp::Stdio::Pipe();
  opts.stderr_to = pp::Stdio::Stdout();
  opts.job = true;
  auto started = pp::Child::Start(cmd, opts);
  if (!started) return Fail(started.error());
  std::shared_ptr<pp::Child> child(std::move(*started));
  // Copies the merged output into the session log until the pipe closes; it
  // may outlive a short drain wait when a grandchild keeps the pipe open.
  auto drained = std::make_shared<std::promise<void>>();
  std::shared_future<void> fut = drained->get_future().share();
  std::thread([child, out, drained] {
    char buf[8192];
    for (;;) {
      auto n = child->ReadStdout(std::span<char>(buf, sizeof buf));
      if (!n || *n == 0) break;
      (void)out->Write(std::string_view(buf, *n));
    }
    drained->set_value();
  }).detach();
  return std::unique_ptr<managedProc>(new jobProc(child, fut));
}

}  // namespace deck::proxycore
