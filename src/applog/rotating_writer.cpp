#include "applog/rotating_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/fmt.h"

namespace deck::applog {

Result<std::shared_ptr<RotatingWriter>> RotatingWriter::Open(std::string path, int64_t max_size,
                                                             int max_files) {
  std::shared_ptr<RotatingWriter> w(new RotatingWriter(std::move(path), max_size, max_files));
  std::lock_guard lock(w->mu_);
  if (auto r = w->OpenLocked(); !r) return Fail(r.error());
  return w;
}

RotatingWriter::~RotatingWriter() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RotatingWriter::Backup(int n) const { return Sprintf("%s.%d", path_, n); }

Result<void> RotatingWriter::OpenLocked() {
  auto opened = OpenAppend(path_, 0644);
  if (!opened) return Fail(opened.error());
  fd_ = opened->fd;
  size_ = opened->size;
  return {};
}

Result<void> RotatingWriter::RotateLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  ::unlink(Backup(max_files_).c_str());
  for (int n = max_files_ - 1; n >= 1; --n) {
    const std::string from = Backup(n);
    if (Exists(from)) ::rename(from.c_str(), Backup(n + 1).c_str());
  }
  if (Exists(path_)) {
    const std::string first = Backup(1);
    if (::rename(path_.c_str(), first.c_str()) != 0) {
      Error err = ErrnoError(Sprintf("rename %q -> %q", path_, first), errno);
      // Keep appending to the full file; the next write tries the rotation again.
      (void)OpenLocked();
      return Fail(err);
    }
  }
  return OpenLocked();
}

Result<std::size_t> RotatingWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) {
    if (auto r = OpenLocked(); !r) return Fail(r.error());
  }
  if (size_ + static_cast<int64_t>(data.size()) > max_size_) {
    if (auto r = RotateLocked(); !r) return Fail(r.error());
  }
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

Result<void> RotatingWriter::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return {};
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return Fail(ErrnoError(Sprintf("close %q", path_), errno));
  return {};
}

}  // namespace deck::applog
