// The program's one kill-on-close job: every child put into it ends when the
// program ends, also when the program is killed or crashes.
//
// On Linux a child belongs to its job from the first instruction: it is
// started with platform::process StartOptions::job, whose watchdog kills the
// child's process group and every descendant when the program goes away.
// What is left to this package is the program-wide record that the job could
// be made, so that a failure is reported to every caller in the same words.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error.h"
#include "platform/process/process.h"

namespace deck::process {

// The job record: made at most once, its failure remembered.
class windowsJob {
 public:
  using Creator = std::function<Result<uintptr_t>()>;
  explicit windowsJob(Creator create);

  // The handle and the creation error; the first call creates, concurrent
  // first callers wait for that one run, and a failure is never retried.
  std::pair<uintptr_t, std::optional<Error>> ensure();

 private:
  Creator create_;
  std::once_flag once_;
  uintptr_t handle_ = 0;
  std::optional<Error> err_;
};

// Makes the job on this system. On Linux: checks that the kernel gives what
// the watchdog of every member needs (a child subreaper and the children
// lists of /proc).
Result<uintptr_t> createKillOnCloseJob();

// The program-wide job.
windowsJob& programJob();

// Puts a started child into the program's job. A null child or one without a
// process does nothing; a child started as a job member is in it already.
Result<void> assignToJob(platform::process::Child* child);
Result<void> assignToJob(windowsJob& job, platform::process::Child* child);

}  // namespace deck::process
