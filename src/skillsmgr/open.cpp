#include "skillsmgr/open.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "base/files.h"
#include "platform/process/process.h"
#include "skillsmgr/skillsmgr.h"

namespace deck::skillsmgr {

Result<void> OpenDir(const std::string& path) {
  auto st = Stat(path);
  if (!st) return Fail(newErr(kErrNotFound, "这个路径已经不存在了,重新扫描一下看看", st.error()));
  std::string dir = st->IsDir() ? path : ParentDir(path);
  // Always a full path, so a folder named like an option ("-x") is never
  // read as one by the opener.
  if (!dir.starts_with('/')) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      return Fail(newErr(kErrFailed, "无法打开目录 " + dir, ErrnoError("getwd", errno)));
    }
    dir = JoinPath(cwd, dir);
  }
  dir = CleanPath(dir);
  platform::process::Command cmd;
  cmd.path = "xdg-open";
  cmd.args = {dir};
  // Detached: the file manager window a desktop's opener leaves running
  // stays open when this program quits.
  auto started = platform::process::StartDetached(cmd);
  if (!started) return Fail(newErr(kErrFailed, "无法打开目录 " + dir, started.error()));
  return {};
}

}  // namespace deck::skillsmgr
