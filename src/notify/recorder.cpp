/*
 * Keeps each notice in memory and, when a path was given, appends it as one JSON line to that
 * file, opened and closed afresh for every delivery. One mutex covers both, so lines from one
 * recorder follow the order of its memory.
 */
#include "notify/recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fmt.h"

namespace deck::notify {

Result<void> RecorderTransport::Deliver(const Context&, const Event& e) {
  std::lock_guard lock(mu_);
  events_.push_back(e);
  if (path_.empty()) return {};
  // One whole line per write, private to the user: notices name projects and sessions.
  std::string line = EventJSON(e).dump() + "\n";
  // The mode counts only when this call creates the file; O_NOFOLLOW refuses a symlink as the last
  // path component.
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(Errorf("notify: recorder: open: %s", std::strerror(errno)));
  ssize_t n = ::write(fd, line.data(), line.size());
  // Taken before close, which may change errno.
  int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size())) return Fail(Errorf("notify: recorder: write: %s", std::strerror(err)));
  return {};
}

std::vector<Event> RecorderTransport::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

}  // namespace deck::notify
