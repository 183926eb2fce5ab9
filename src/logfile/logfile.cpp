#include "logfile/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"

namespace deck::logfile {
namespace {

constexpr std::size_t kMaxLine = 64 * 1024;

// A decimal integer with an optional sign that fits 64 bits.
bool IsInteger(std::string_view s) {
  const bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  const uint64_t limit = (uint64_t{1} << 63) - (negative ? 0 : 1);
  return ec == std::errc() && end == s.data() + s.size() && v <= limit;
}

// "session-x.log.2" -> "session-x.log"; names without a numeric suffix are
// their own family.
std::string_view FamilyOf(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return IsInteger(name.substr(dot + 1)) ? name.substr(0, dot) : name;
}

}  // namespace

Result<std::unique_ptr<Rotating>> NewRotating(std::string path, int64_t max_size, int max_backups) {
  if (auto r = MkdirAll(ParentDir(path), 0700); !r) return Fail(r.error());
  std::unique_ptr<Rotating> w(new Rotating(std::move(path), max_size, max_backups));
  std::lock_guard lock(w->mu_);
  if (auto r = w->file_.Open(); !r) return Fail(r.error());
  return w;
}

Rotating::~Rotating() = default;

Result<void> Rotating::RotateLocked() {
  (void)file_.Close();
  file_.ShiftBackups(max_backups_);
  if (max_backups_ <= 0) {
    ::unlink(file_.path().c_str());
  } else {
    ::rename(file_.path().c_str(), file_.Backup(1).c_str());
  }
  if (auto r = file_.Open(); !r) return r;
  // Counted from zero even when the move failed and the old content is still
  // there: the next attempt comes after another max_size bytes.
  file_.reset_size();
  return {};
}

Result<std::size_t> Rotating::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (!file_.is_open()) {
    if (auto r = file_.Open(); !r) return Fail(r.error());
  }
  if (file_.size() > 0 && file_.size() + static_cast<int64_t>(data.size()) > max_size_) {
    if (auto r = RotateLocked(); !r) return Fail(r.error());
  }
  return file_.Append(data);
}

Result<void> Rotating::Close() {
  std::lock_guard lock(mu_);
  return file_.Close();
}

Result<std::string> Tail(std::string_view path, int64_t budget) {
  const std::string p(path);
  int fd;
  do {
    fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(ErrnoError(Sprintf("open %q", path), errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    ::close(fd);
    return Fail(ErrnoError(Sprintf("stat %q", path), code));
  }
  const int64_t size = static_cast<int64_t>(st.st_size);
  const int64_t start = budget < size ? std::min(size, size - budget) : 0;

  std::string out;
  char buf[64 * 1024];
  for (off_t at = static_cast<off_t>(start);;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return Fail(ErrnoError(Sprintf("read %q", path), code));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  ::close(fd);
  if (start > 0) {
    if (auto nl = out.find('\n'); nl != std::string::npos) out.erase(0, nl + 1);
  }
  return out;
}

std::vector<std::string> SplitLines(std::string_view data) {
  std::vector<std::string> lines;
  while (!data.empty()) {
    std::string_view line = data;
    if (auto nl = data.find('\n'); nl != std::string_view::npos) {
      line = data.substr(0, nl);
      data.remove_prefix(nl + 1);
    } else {
      data = {};
    }
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLine) line = TruncateUTF8(line, kMaxLine);
    lines.emplace_back(line);
  }
  return lines;
}

Result<std::vector<std::string>> LastLines(std::string_view path, int n, int64_t budget) {
  auto tail = Tail(path, budget);
  if (!tail) {
    if (tail.error().Is(ErrNotExist())) return std::vector<std::string>{};
    return Fail(tail.error());
  }
  std::vector<std::string> lines = SplitLines(*tail);
  if (n > 0 && static_cast<std::size_t>(n) < lines.size()) {
    lines.erase(lines.begin(), lines.end() - n);
  }
  return lines;
}

void Prune(std::string_view dir, std::string_view prefix, int keep,
           const std::set<std::string, std::less<>>& protected_paths) {
  auto entries = ListDir(dir);
  if (!entries || keep < 0) return;
  std::map<std::string, std::vector<std::string>, std::greater<>> families;  // newest first
  for (const DirEntry& e : *entries) {
    if (e.is_dir || !HasPrefix(e.name, prefix)) continue;
    const std::string family(FamilyOf(e.name));
    if (protected_paths.contains(JoinPath(dir, family))) continue;
    families[family].push_back(e.name);
  }
  int kept = 0;
  for (const auto& [family, names] : families) {
    if (kept++ < keep) continue;
    for (const std::string& name : names) ::unlink(JoinPath(dir, name).c_str());
  }
}

}  // namespace deck::logfile
