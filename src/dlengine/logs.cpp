#include "dlengine/logs.h"

#include <unistd.h>

#include "base/files.h"
#include "base/time.h"

namespace deck::dlengine {

Result<std::unique_ptr<rotatingFile>> newRotatingFile(std::string path, int64_t maxSize, int maxBackups) {
  auto f = logfile::NewRotating(std::move(path), maxSize, maxBackups);
  if (!f) return Fail(f.error());
  return std::unique_ptr<rotatingFile>(new rotatingFile(std::move(*f)));
}

Result<std::size_t> rotatingFile::Write(std::string_view data) { return file_->Write(data); }

Result<void> rotatingFile::Close() {
  return file_->Close();
}

Result<std::unique_ptr<managerLog>> newManagerLog(std::string path) {
  if (auto r = MkdirAll(ParentDir(path), 0755); !r) return Fail(r.error());
  auto f = OpenAppend(path, 0600);
  if (!f) return Fail(f.error());
  auto log = std::make_unique<managerLog>();
  log->path_ = std::move(path);
  log->fd_ = f->fd;
  return log;
}

void managerLog::Line(std::string_view message) {
  std::string line = FormatRFC3339(Now().Local());
  line += ' ';
  line += message;
  line += '\n';
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

Result<void> managerLog::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return Fail(ErrnoError("close " + path_, errno));
  return {};
}

}  // namespace deck::dlengine
