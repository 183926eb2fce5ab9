// Ending a process and everything it started.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace deck::process {

// Windows: taskkill /PID <pid> /T /F through the query runner, 10 s at most.
Result<void> taskkillTree(const Context& ctx, int pid);
// Linux: the process and every descendant found through the parent links of
// proc_root ("/proc"), stopped so that none can start more, then killed from
// the leaves up (through pidfds where the kernel has them).
Result<void> killTree(int pid, const std::string& proc_root = "/proc");
// The one of the two this system uses.
Result<void> defaultKillTree(const Context& ctx, int pid);

}  // namespace deck::process
