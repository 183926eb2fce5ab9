#include "base/appendlog.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/files.h"
#include "base/fmt.h"

namespace deck {

AppendLog::~AppendLog() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> AppendLog::Open() {
  auto opened = OpenAppend(path_, 0600);
  if (!opened) return Fail(opened.error());
  fd_ = opened->fd;
  size_ = opened->size;
  return {};
}

Result<std::size_t> AppendLog::Append(std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      const int code = n < 0 ? errno : EIO;
      size_ += static_cast<int64_t>(done);
      return Fail(ErrnoError(Sprintf("write %q", path_), code));
    }
    done += static_cast<std::size_t>(n);
  }
  size_ += static_cast<int64_t>(done);
  return done;
}

Result<void> AppendLog::Close() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return Fail(ErrnoError(Sprintf("close %q", path_), errno));
  return {};
}

std::string AppendLog::Backup(int n) const { return Sprintf("%s.%d", path_, n); }

void AppendLog::ShiftBackups(int count) const {
  if (count <= 0) return;
  ::unlink(Backup(count).c_str());
  for (int n = count - 1; n >= 1; --n) {
    const std::string from = Backup(n);
    if (Exists(from)) ::rename(from.c_str(), Backup(n + 1).c_str());
  }
}

}  // namespace deck
