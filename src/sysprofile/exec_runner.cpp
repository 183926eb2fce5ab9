// The real runner and file system of the profile.
#include <unistd.h>

#include <cerrno>

#include "base/strings.h"
#include "platform/process/process.h"
#include "sysprofile/readers.h"

namespace deck::sysprofile {

namespace {

namespace process = platform::process;

class ExecRunner final : public Runner {
 public:
  // Runner
  RunOutput Run(const Context& ctx, const std::string& program, const std::vector<std::string>& args) override {
    RunOutput out;
    if (auto done = ctx.Err()) {
      out.Err = *done;
      return out;
    }
    process::Command cmd;
    cmd.path = program;
    cmd.args = args;
    cmd.max_output = kCapBufBytes;
    // A grandchild that keeps our pipes open must not hold the probe up.
    cmd.wait_delay = std::chrono::milliseconds(300);
    cmd.new_session = true;
    cmd.cancel = ctx.token();
    if (auto left = ctx.Remaining()) cmd.timeout = std::max(*left, std::chrono::milliseconds(1));
    auto r = process::Run(cmd);
    if (!r) {
      out.Err = r.error();
      return out;
    }
    out.Stdout = std::move(r->stdout_data);
    out.Stderr = std::move(r->stderr_data);
    // The time limit is the context's deadline: a run it cut short reports the context's end.
    if (r->timed_out) {
      out.Err = ErrContextDeadlineExceeded();
    } else if (r->canceled) {
      out.Err = ErrContextCanceled();
    } else if (r->exit_code != 0) {
      out.Err = Error(process::ExitStatus{r->exit_code, r->signal}.String());
    }
    return out;
  }
};

class OSFS final : public FileSystem {
 public:
  explicit OSFS(std::string root) : root_(std::move(root)) {}

  // FileSystem
  Result<std::vector<std::string>> ReadDirNames(const std::string& path) override {
    auto entries = ListDir(at(path));
    if (!entries) return Fail(entries.error());
    std::vector<std::string> names;
    names.reserve(entries->size());
    for (auto& e : *entries) names.push_back(std::move(e.name));
    return names;
  }
  Result<std::string> ReadFile(const std::string& path) override { return deck::ReadFile(at(path)); }
  Result<FileInfo> Stat(const std::string& path) override { return deck::Stat(at(path)); }
  Result<std::string> ReadLink(const std::string& path) override {
    const std::string p = at(path);
    std::string buf(4096, '\0');
    const ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0) return Fail(ErrnoError("readlink " + p, errno));
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

 private:
  std::string at(const std::string& path) const {
    if (root_.empty() || path.empty() || path.front() != '/') return path;
    return root_ + path;
  }
  std::string root_;
};

}  // namespace

std::shared_ptr<Runner> execRunner() { return std::make_shared<ExecRunner>(); }

std::shared_ptr<FileSystem> osFS(std::string root) { return std::make_shared<OSFS>(std::move(root)); }

}  // namespace deck::sysprofile
