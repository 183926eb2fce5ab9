#include "plugins/runner.h"

#include <algorithm>

#include "base/strings.h"
#include "platform/process/process.h"

extern char** environ;

namespace deck::plugins {

namespace proc = platform::process;

const Error& ErrWaitDelay() {
  static const Error& e = *new Error("exec: WaitDelay expired before I/O complete");
  return e;
}

std::vector<std::string> runnerEnv(std::vector<std::string> env) {
  // Dropped rather than shadowed: a child reading the first entry of a name
  // would otherwise still see the inherited value.
  std::erase_if(env, [](const std::string& kv) { return HasPrefix(kv, "NO_COLOR=") || HasPrefix(kv, "FORCE_COLOR="); });
  env.emplace_back("NO_COLOR=1");
  env.emplace_back("FORCE_COLOR=0");
  return env;
}

namespace {

std::vector<std::string> inheritedEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// The context's end as a run result: a passed deadline is a time-out.
RunResult contextEnded(const Context& ctx, RunResult r) {
  const bool canceled = ctx.token().stop_requested();
  r.Err = canceled ? ErrContextCanceled() : ErrContextDeadlineExceeded();
  r.TimedOut = !canceled;
  r.ExitCode = -1;
  return r;
}

}  // namespace

RunResult ExecRunner(const Context& ctx, const std::string& name, const std::vector<std::string>& args,
                     const std::string& dir) {
  RunResult r;
  if (ctx.Done()) return contextEnded(ctx, std::move(r));
  proc::Command cmd;
  cmd.path = name;
  cmd.args = args;
  cmd.dir = dir;
  cmd.env = runnerEnv(inheritedEnv());
  cmd.max_output = kRunBufferSize;
  cmd.wait_delay = kRunWaitDelay;
  cmd.cancel = ctx.token();
  if (auto left = ctx.Remaining()) cmd.timeout = std::max(*left, std::chrono::milliseconds(1));
  // The whole process group goes at once when the context ends: the agent and
  // whatever it started (git, npm, a marketplace's own command).
  cmd.kill_grace = std::chrono::milliseconds(0);

  auto out = proc::Run(cmd);
  if (!out) {
    if (ctx.Done()) return contextEnded(ctx, std::move(r));
    r.Err = out.error();
    return r;
  }
  r.Stdout = std::move(out->stdout_data);
  r.Stderr = std::move(out->stderr_data);
  // The context is asked first: a deadline that passed just after a clean
  // exit still counts as a time-out.
  if (ctx.Done() || out->timed_out || out->canceled) return contextEnded(ctx, std::move(r));
  if (out->exit_code != 0 || out->signal != 0) {
    // An exit status beats a cut-short wait; a signal leaves no exit code.
    r.ExitCode = out->signal != 0 ? -1 : out->exit_code;
    return r;
  }
  if (out->io_cut_short) {
    r.Err = ErrWaitDelay();
    r.ExitCode = -1;
    return r;
  }
  r.ExitCode = 0;
  return r;
}

}  // namespace deck::plugins
