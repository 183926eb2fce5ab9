#include "process/job.h"

#include <sys/prctl.h>
#include <unistd.h>

#include "base/files.h"
#include "base/fmt.h"

namespace deck::process {

windowsJob::windowsJob(Creator create) : create_(std::move(create)) {}

std::pair<uintptr_t, std::optional<Error>> windowsJob::ensure() {
  std::call_once(once_, [this] {
    auto made = create_ ? create_() : Result<uintptr_t>(Fail(Error("process: no job creator")));
    if (made) {
      handle_ = *made;
    } else {
      err_ = made.error();
    }
  });
  return {handle_, err_};
}

Result<uintptr_t> createKillOnCloseJob() {
  int current = 0;
  if (prctl(PR_GET_CHILD_SUBREAPER, &current) < 0) {
    return Fail(Errorf("process: kill-on-close job: %w", Error::Typed(Errno{errno})));
  }
  if (::access("/proc/thread-self/children", R_OK) != 0) {
    return Fail(Errorf("process: kill-on-close job: /proc/thread-self/children: %w", Error::Typed(Errno{errno})));
  }
  return uintptr_t{1};
}

windowsJob& programJob() {
  static windowsJob* job = new windowsJob(createKillOnCloseJob);
  return *job;
}

Result<void> assignToJob(windowsJob& job, platform::process::Child* child) {
  if (child == nullptr || child->pid() <= 0) return {};
  auto [handle, err] = job.ensure();
  if (err) return Fail(*err);
  (void)handle;
  return {};
}

Result<void> assignToJob(platform::process::Child* child) { return assignToJob(programJob(), child); }

}  // namespace deck::process
