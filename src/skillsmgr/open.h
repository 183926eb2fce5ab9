// Showing an item's folder in the desktop's file manager.
#pragma once

#include <string>

#include "base/error.h"

namespace deck::skillsmgr {

// A folder is shown as it is, a file through its parent folder, always as a
// full path. The opener (xdg-open) is started on its own, not waited for, and
// outlives this program. "not-found" when the path is gone, "failed" when the
// opener cannot be started.
Result<void> OpenDir(const std::string& path);

}  // namespace deck::skillsmgr
