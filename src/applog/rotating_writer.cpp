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
  if (auto r = w->file_.Open(); !r) return Fail(r.error());
  return w;
}

RotatingWriter::~RotatingWriter() = default;

Result<void> RotatingWriter::RotateLocked() {
  (void)file_.Close();
  file_.ShiftBackups(max_files_);
  if (Exists(file_.path())) {
    const std::string first = file_.Backup(1);
    if (::rename(file_.path().c_str(), first.c_str()) != 0) {
      Error err = ErrnoError(Sprintf("rename %q -> %q", file_.path(), first), errno);
      // Keep appending to the full file; the next write tries the rotation again.
      (void)file_.Open();
      return Fail(err);
    }
  }
  return file_.Open();
}

Result<std::size_t> RotatingWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  return WriteLocked(data);
}

std::string RotatingWriter::WriteLines(std::string_view lines) {
  std::lock_guard lock(mu_);
  if (file_.is_open() && file_.size() + static_cast<int64_t>(lines.size()) <= max_size_) {
    return WriteLocked(lines) ? std::string(lines) : std::string();
  }
  std::string written;
  while (!lines.empty()) {
    std::size_t end = lines.find('\n');
    end = end == std::string_view::npos ? lines.size() : end + 1;
    std::string_view line = lines.substr(0, end);
    if (WriteLocked(line)) written += line;
    lines.remove_prefix(end);
  }
  return written;
}

Result<std::size_t> RotatingWriter::WriteLocked(std::string_view data) {
  if (!file_.is_open()) {
    if (auto r = file_.Open(); !r) return Fail(r.error());
  }
  if (file_.size() + static_cast<int64_t>(data.size()) > max_size_) {
    if (auto r = RotateLocked(); !r) return Fail(r.error());
  }
  return file_.Append(data);
}

Result<void> RotatingWriter::Close() {
  std::lock_guard lock(mu_);
  return file_.Close();
}

}  // namespace deck::applog
