// Running the agent's command line: one seam (`Runner`) so the driver can be
// given a fake, and the real runner over platform/process. It knows nothing
// of plugins; classifying what a run means is the driver's job.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace deck::plugins {

// What the driver shows of one stream; the runner keeps one byte more so the
// driver can tell that the cap was passed.
inline constexpr std::size_t kOutputCap = 262144;
inline constexpr std::size_t kRunBufferSize = kOutputCap + 1;
// How long a run waits for the pipes to close after the child ended or was
// killed, before it gives up on what descendants still hold.
inline constexpr auto kRunWaitDelay = std::chrono::seconds(3);

struct RunResult {
  std::string Stdout;  // at most kRunBufferSize bytes, kept on failure too
  std::string Stderr;
  // 0 after a clean exit; -1 when the child did not end by itself (start
  // failure, cancel, time-out, cut-short wait) or left no exit state.
  int ExitCode = -1;
  // None after any exit of the child, whatever its code; the context's error
  // after a cancel or time-out; the start or wait error otherwise.
  std::optional<Error> Err;
  bool TimedOut = false;  // only when the context's deadline passed
};

// (context, executable, arguments, working folder; empty keeps ours).
using Runner = std::function<RunResult(const Context& ctx, const std::string& name,
                                       const std::vector<std::string>& args, const std::string& dir)>;

// The wait error of a run whose descendants kept its output open past kRunWaitDelay.
const Error& ErrWaitDelay();

// The real runner: stdin from the null device, NO_COLOR=1 and FORCE_COLOR=0
// over the inherited environment, each stream captured up to
// kRunBufferSize bytes, and the child's whole process group killed when the
// context ends.
RunResult ExecRunner(const Context& ctx, const std::string& name, const std::vector<std::string>& args,
                     const std::string& dir);

// The environment ExecRunner gives its child: env without NO_COLOR and
// FORCE_COLOR, then the two appended.
std::vector<std::string> runnerEnv(std::vector<std::string> env);

}  // namespace deck::plugins
