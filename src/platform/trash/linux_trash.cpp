#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "base/fmt.h"
#include "base/strings.h"
#include "platform/trash/trash.h"

namespace deck::platform::trash {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

Result<void> writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("trash: write info", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Across file systems a rename cannot move it: copy, links as links, then
// remove the original.
Result<void> copyThenRemove(const std::string& from, const std::string& to) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove_all(to, ignored);
    return Fail(ErrnoError("trash: copy " + from, ec.value()));
  }
  fs::remove_all(from, ec);
  if (ec) return Fail(ErrnoError("trash: remove " + from, ec.value()));
  return {};
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The mount point holding dir: the last folder upwards on the same device.
std::string topDirOf(const std::string& dir, dev_t dev) {
  std::string cur = dir;
  while (cur != "/") {
    const std::string parent = ParentDir(cur);
    struct stat st {};
    if (::stat(parent.c_str(), &st) != 0 || st.st_dev != dev) break;
    cur = parent;
  }
  return cur;
}

bool sameDevice(const std::string& path, dev_t dev) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_dev == dev;
}

// The Trash on the item's own file system and the Path= value it records.
Result<std::pair<std::string, std::string>> trashFor(const std::string& real, dev_t dev, const EnvLookup& lookup) {
  if (auto home = HomeTrash(lookup)) {
    std::string probe = *home;
    while (!Exists(probe) && probe != "/") probe = ParentDir(probe);
    if (sameDevice(probe, dev)) return std::pair{*home, real};
  }
  const std::string top = topDirOf(ParentDir(real), dev);
  const std::string uid = std::to_string(::getuid());
  const std::string shared = JoinPath(top, ".Trash");
  std::string dir;
  struct stat st {};
  if (::lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) {
    dir = JoinPath(shared, uid);
  } else {
    dir = JoinPath(top, ".Trash-" + uid);
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(ErrnoError("trash: create " + dir, errno));
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(Error("trash: " + dir + " is not a folder"));
  std::string rel = real.substr(top == "/" ? 1 : top.size() + 1);
  return std::pair{dir, rel};
}

}  // namespace

Result<std::string> HomeTrash(const EnvLookup& lookup) {
  if (lookup) {
    if (auto xdg = lookup("XDG_DATA_HOME")) {
      const std::string_view dir = TrimSpace(*xdg);
      if (dir.starts_with('/')) return JoinPath(dir, "Trash");
    }
  }
  auto home = HomeDir();
  if (!home || home->empty()) return Fail(Error("trash: home directory unknown"));
  return JoinPath(*home, ".local/share/Trash");
}

std::string EncodePath(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    if (unreserved(c) || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out += Sprintf("%%%02X", static_cast<unsigned>(c));
    }
  }
  return out;
}

std::string InfoText(std::string_view path, const Time& deleted_at) {
  const CivilTime c = deleted_at.Local().Civil();
  return "[Trash Info]\nPath=" + EncodePath(path) +
         Sprintf("\nDeletionDate=%04d-%02d-%02dT%02d:%02d:%02d\n", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

Result<Trashed> MoveToTrash(std::string_view path, std::string_view trash_dir, const Time& deleted_at) {
  if (!path.starts_with('/')) return Fail(Errorf("trash: path %q is not absolute", path));
  const std::string p = CleanPath(path);
  if (p == "/") return Fail(Error("trash: refusing to trash the root folder"));
  if (auto st = Lstat(p); !st) return Fail(st.error());
  const std::string files = JoinPath(trash_dir, "files");
  const std::string info = JoinPath(trash_dir, "info");
  if (auto r = MkdirAll(files, 0700); !r) return Fail(r.error());
  if (auto r = MkdirAll(info, 0700); !r) return Fail(r.error());
  const std::string base = p.substr(p.find_last_of('/') + 1);
  // The info file is claimed first with O_EXCL, so two programs trashing
  // the same name at once never share one.
  Trashed t;
  for (int n = 1;; ++n) {
    t.name = n == 1 ? base : base + "." + std::to_string(n);
    t.file_path = JoinPath(files, t.name);
    t.info_path = JoinPath(info, t.name + ".trashinfo");
    if (Lstat(t.file_path)) continue;
    const int fd = ::open(t.info_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST && n < 100000) continue;
      return Fail(ErrnoError("trash: create " + t.info_path, errno));
    }
    auto wrote = writeAll(fd, InfoText(p, deleted_at));
    if (::close(fd) != 0 && wrote) wrote = Fail(ErrnoError("trash: close info", errno));
    if (!wrote) {
      ::unlink(t.info_path.c_str());
      return Fail(wrote.error());
    }
    break;
  }
  if (std::rename(p.c_str(), t.file_path.c_str()) == 0) return t;
  const int err = errno;
  if (err == EXDEV) {
    if (auto r = copyThenRemove(p, t.file_path); r) return t;
    else {
      ::unlink(t.info_path.c_str());
      return Fail(r.error());
    }
  }
  ::unlink(t.info_path.c_str());
  return Fail(ErrnoError("trash: move " + p, err));
}

Result<Trashed> MoveBelow(std::string_view base, std::string_view rel, const EnvLookup& lookup, const Time& deleted_at) {
  if (!base.starts_with('/')) return Fail(Errorf("trash: path %q is not absolute", base));
  const std::string r = CleanPath(rel);
  if (r.empty() || r == "." || r.starts_with('/')) return Fail(Errorf("trash: %q is not below the folder", rel));
  auto parts = Split(r, "/");
  for (const auto& p : parts) {
    if (p == "..") return Fail(Errorf("trash: %q leaves the folder", rel));
  }
  auto realBase = ResolveLinks(base);
  if (!realBase) return Fail(realBase.error());
  Fd dir(::open(realBase->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return Fail(ErrnoError("trash: open " + *realBase, errno));
  std::string walked = *realBase;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    walked = JoinPath(walked, parts[i]);
    Fd next(::openat(dir.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) return Fail(ErrnoError("trash: open " + walked, errno));
    dir = std::move(next);
  }
  const std::string& name = parts.back();
  const std::string real = JoinPath(walked, name);
  struct stat st {};
  if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(ErrnoError("trash: " + real, errno));
  auto where = trashFor(real, st.st_dev, lookup);
  if (!where) return Fail(where.error());
  const auto& [trash_dir, recorded] = *where;
  const std::string files = JoinPath(trash_dir, "files");
  const std::string info = JoinPath(trash_dir, "info");
  if (auto m = MkdirAll(files, 0700); !m) return Fail(m.error());
  if (auto m = MkdirAll(info, 0700); !m) return Fail(m.error());
  Fd filesFd(::open(files.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (filesFd.fd < 0) return Fail(ErrnoError("trash: open " + files, errno));
  const std::string info_text = InfoText(recorded, deleted_at);
  Trashed t;
  for (int n = 1; n < 100000; ++n) {
    t.name = n == 1 ? name : name + "." + std::to_string(n);
    t.file_path = JoinPath(files, t.name);
    t.info_path = JoinPath(info, t.name + ".trashinfo");
    const int fd = ::open(t.info_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Fail(ErrnoError("trash: create " + t.info_path, errno));
    }
    auto wrote = writeAll(fd, info_text);
    if (::close(fd) != 0 && wrote) wrote = Fail(ErrnoError("trash: close info", errno));
    if (!wrote) {
      ::unlink(t.info_path.c_str());
      return Fail(wrote.error());
    }
    // RENAME_NOREPLACE: a name taken in files/ without its info is never overwritten.
    if (::renameat2(dir.fd, name.c_str(), filesFd.fd, t.name.c_str(), RENAME_NOREPLACE) == 0) return t;
    const int err = errno;
    ::unlink(t.info_path.c_str());
    if (err == EEXIST) continue;
    return Fail(ErrnoError("trash: move " + real, err));
  }
  return Fail(Error("trash: no free name for " + name));
}

}  // namespace deck::platform::trash
