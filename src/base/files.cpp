#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "base/fmt.h"

namespace deck {

namespace {

FileInfo InfoFrom(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode))
    info.type = FileType::kFile;
  else if (S_ISDIR(st.st_mode))
    info.type = FileType::kDir;
  else if (S_ISLNK(st.st_mode))
    info.type = FileType::kSymlink;
  else
    info.type = FileType::kOther;
  info.size = static_cast<int64_t>(st.st_size);
  info.mode = static_cast<uint32_t>(st.st_mode & 07777);
  info.mtime = Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).Local();
  return info;
}

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::mutex& EnvMu() {
  static std::mutex mu;
  return mu;
}

// nullptr means the real environment.
std::shared_ptr<const EnvLookup>& EnvCurrent() {
  static std::shared_ptr<const EnvLookup> current;
  return current;
}

}  // namespace

// Sentinel errors are never destroyed: a worker thread still running when the program exits may
// copy one after the static destructors have run.
const Error& ErrNotExist() {
  static const Error& err = *new Error("file does not exist");
  return err;
}

const Error& ErrExist() {
  static const Error& err = *new Error("file already exists");
  return err;
}

const Error& ErrPermission() {
  static const Error& err = *new Error("permission denied");
  return err;
}

std::string Errno::Error() const { return ErrnoText(code); }

std::string ErrnoText(int code) {
  std::string text = std::generic_category().message(code);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] + 32);  // keep acronyms such as "I/O error"
  }
  return text;
}

Error ErrnoError(std::string message, int code) {
  std::vector<Error> causes{Error::Typed(Errno{code})};
  switch (code) {
    case ENOENT: causes.push_back(ErrNotExist()); break;
    case EEXIST:
    case ENOTEMPTY: causes.push_back(ErrExist()); break;
    case EACCES:
    case EPERM: causes.push_back(ErrPermission()); break;
    default: break;
  }
  message += ": ";
  message += ErrnoText(code);
  return Error(std::move(message), std::move(causes));
}

Result<std::string> ReadFile(std::string_view path) {
  const std::string p(path);
  auto fail = [&](int code) { return Fail(ErrnoError(Sprintf("files: read %q", path), code)); };
  if (HasNul(path)) return fail(EINVAL);
  int fd;
  do {
    fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(errno);

  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return fail(code);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool Exists(std::string_view path) {
  if (HasNul(path)) return false;
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0;
}

Result<FileInfo> Stat(std::string_view path) {
  if (HasNul(path)) return Fail(ErrnoError(Sprintf("files: stat %q", path), EINVAL));
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0)
    return Fail(ErrnoError(Sprintf("files: stat %q", path), errno));
  return InfoFrom(st);
}

Result<FileInfo> Lstat(std::string_view path) {
  if (HasNul(path)) return Fail(ErrnoError(Sprintf("files: lstat %q", path), EINVAL));
  struct stat st {};
  if (::lstat(std::string(path).c_str(), &st) != 0) {
    return Fail(ErrnoError(Sprintf("files: lstat %q", path), errno));
  }
  return InfoFrom(st);
}

Result<std::string> ResolveLinks(std::string_view path) {
  if (HasNul(path)) return Fail(ErrnoError(Sprintf("files: resolve %q", path), EINVAL));
  char* resolved = ::realpath(std::string(path).c_str(), nullptr);
  if (resolved == nullptr) return Fail(ErrnoError(Sprintf("files: resolve %q", path), errno));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

Result<std::vector<DirEntry>> ListDir(std::string_view path) {
  auto fail = [&](int code) { return Fail(ErrnoError(Sprintf("files: list %q", path), code)); };
  if (HasNul(path)) return fail(EINVAL);
  DIR* dir = ::opendir(std::string(path).c_str());
  if (dir == nullptr) return fail(errno);
  const int dfd = ::dirfd(dir);
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      if (errno != 0) {
        int code = errno;
        ::closedir(dir);
        return fail(code);
      }
      break;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed while listing
      int code = errno;
      ::closedir(dir);
      return fail(code);
    }
    DirEntry e;
    e.name = std::string(name);
    e.is_dir = S_ISDIR(st.st_mode);
    e.is_symlink = S_ISLNK(st.st_mode);
    e.size = static_cast<int64_t>(st.st_size);
    e.mtime = Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).Local();
    entries.push_back(std::move(e));
  }
  ::closedir(dir);
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

Result<void> MkdirAll(std::string_view path, uint32_t mode) {
  auto fail = [](std::string_view at, int code) {
    return Fail(ErrnoError(Sprintf("files: mkdir %q", at), code));
  };
  if (path.empty()) return fail(path, ENOENT);
  if (HasNul(path)) return fail(path, EINVAL);
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);

  struct stat st {};
  const std::string full(path);
  if (::stat(full.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(path, ENOTDIR);
  }
  // Each prefix ending before a separator, then the whole path.
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && !(path[i] == '/' && path[i - 1] != '/')) continue;
    const std::string prefix(path.substr(0, i));
    if (::mkdir(prefix.c_str(), static_cast<mode_t>(mode)) == 0) continue;
    int code = errno;
    if (code == EEXIST) {
      if (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return fail(prefix, ENOTDIR);
    }
    return fail(prefix, code);
  }
  return {};
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

Result<std::string> JoinInside(std::string_view base, std::string_view rel) {
  if (base.empty()) return Fail(Errorf("files: join %q: empty base folder", rel));
  if (HasNul(base) || HasNul(rel)) return Fail(Errorf("files: join %q: path contains a NUL byte", rel));
  if (!rel.empty() && rel[0] == '/') return Fail(Errorf("files: join %q: path is absolute", rel));
  std::string cleaned = CleanPath(rel);
  if (cleaned == ".." || cleaned.starts_with("../")) {
    return Fail(Errorf("files: join %q: path leaves %q", rel, base));
  }
  if (cleaned == ".") return CleanPath(base);
  std::string joined(base);
  joined.push_back('/');
  joined += cleaned;
  return CleanPath(joined);
}

EnvLookupRestore::EnvLookupRestore(EnvLookupRestore&& other) noexcept
    : previous_(std::move(other.previous_)), active_(other.active_) {
  other.active_ = false;
}

EnvLookupRestore::~EnvLookupRestore() {
  if (!active_) return;
  std::lock_guard lock(EnvMu());
  EnvCurrent() = std::move(previous_);
}

EnvLookupRestore SetEnvLookupForTest(EnvLookup fn) {
  auto next = fn ? std::make_shared<const EnvLookup>(std::move(fn)) : nullptr;
  std::lock_guard lock(EnvMu());
  auto previous = std::exchange(EnvCurrent(), std::move(next));
  return EnvLookupRestore(std::move(previous));
}

EnvLookup EnvFromMap(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::optional<std::string> Getenv(std::string_view name) {
  std::shared_ptr<const EnvLookup> lookup;
  {
    std::lock_guard lock(EnvMu());
    lookup = EnvCurrent();
  }
  if (lookup) return (*lookup)(name);
  if (HasNul(name)) return std::nullopt;
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Result<std::string> HomeDir() {
  if (auto home = Getenv("HOME"); home && !home->empty()) return *home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
  if (rc == 0 && found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return std::string(found->pw_dir);
  }
  return Fail("files: home folder unknown: $HOME is not set and the user has no password entry");
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string joined(dir);
  joined += '/';
  joined += name;
  return CleanPath(joined);
}

std::string ParentDir(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

Result<AppendFile> OpenAppend(const std::string& path, uint32_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(ErrnoError(Sprintf("open %q", path), errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    ::close(fd);
    return Fail(ErrnoError(Sprintf("stat %q", path), code));
  }
  return AppendFile{fd, static_cast<int64_t>(st.st_size)};
}

}  // namespace deck
