#include "process/platform.h"

#include <sys/stat.h>

#include "base/files.h"
#include "platform/process/process.h"

namespace deck::process {

namespace proc = deck::platform::process;

Platform defaultHooks() {
  Platform p;
  p.os = [] { return std::string("linux"); };
  p.getenv = [](std::string_view name) { return Getenv(name); };
  p.fileExists = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  p.run = [](const Context& ctx, const QueryCommand& c, bool combine) {
    proc::Command cmd;
    cmd.path = c.program;
    cmd.args = c.args;
    if (!c.env.empty()) cmd.env = c.env;
    cmd.merge_stderr = combine;
    cmd.wait_delay = c.waitDelay;
    cmd.new_session = c.hidden;  // no terminal of its own to show
    cmd.cancel = ctx.token();
    if (auto left = ctx.Remaining()) cmd.timeout = std::max(*left, std::chrono::milliseconds(1));
    QueryOutput out;
    auto r = proc::Run(cmd);
    if (!r) {
      out.runErr = r.error();
      return out;
    }
    out.out = std::move(r->stdout_data);
    out.err = std::move(r->stderr_data);
    if (r->exit_code != 0) out.runErr = Error(proc::ExitStatus{r->exit_code, r->signal}.String());
    return out;
  };
  return p;
}

Platform& hooks() {
  static Platform* p = new Platform(defaultHooks());
  return *p;
}

}  // namespace deck::process
