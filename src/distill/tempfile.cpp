#include "distill/tempfile.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/files.h"

namespace deck::distill {

deck::Result<std::string> writeTemp(const std::string& dir, std::string_view prefix, std::string_view suffix,
                              std::string_view text, bool sync) {
  std::string path = JoinPath(dir, std::string(prefix) + "XXXXXX" + std::string(suffix));
  int fd = ::mkstemps(path.data(), static_cast<int>(suffix.size()));
  if (fd < 0) return Fail(ErrnoError("create " + path, errno));
  auto fail = [&](const char* what, int code) -> deck::Result<std::string> {
    if (fd >= 0) ::close(fd);
    ::unlink(path.c_str());
    return Fail(ErrnoError(what, code));
  };
  for (size_t off = 0; off < text.size();) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  if (sync && ::fsync(fd) != 0) return fail("sync", errno);
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail("close", errno);
  return path;
}

deck::Result<void> replaceViaTemp(const std::string& dir, std::string_view prefix, std::string_view suffix,
                            std::string_view text, const std::string& final_path) {
  auto tmp = writeTemp(dir, prefix, suffix, text, true);
  if (!tmp) return Fail(tmp.error());
  if (::rename(tmp->c_str(), final_path.c_str()) != 0) {
    Error err = ErrnoError("rename", errno);
    ::unlink(tmp->c_str());
    return Fail(err);
  }
  return {};
}

}  // namespace deck::distill
