#include "app/system/open_directory.h"

#include "base/files.h"
#include "platform/process/process.h"

namespace deck::app {

Result<void> OpenDirectory(const std::string& path) {
  if (auto r = MkdirAll(path, 0755); !r) return r;
  platform::process::Command cmd;
  cmd.path = "xdg-open";
  cmd.args = {path};
  auto pid = platform::process::StartDetached(cmd);
  if (!pid) return Fail(pid.error());
  return {};
}

}  // namespace deck::app
