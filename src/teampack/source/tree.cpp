// Reading a pack folder: depth first, entries in lexical order, every entry
// judged without following links. Folders and files are opened relative to
// their parent with O_NOFOLLOW and checked again with fstat, so a link or a
// mount swapped in after the listing is never followed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "teampack/source/archive.h"
#include "teampack/source/fetch.h"

namespace deck::teampack::source {

Limits norm(Limits l) {
  if (l.MaxFiles < 1) l.MaxFiles = kDefaultMaxFiles;
  if (l.MaxFileBytes < 1) l.MaxFileBytes = kDefaultMaxFileBytes;
  if (l.MaxTotalBytes < 1) l.MaxTotalBytes = kDefaultMaxTotalBytes;
  return l;
}

std::string nowRFC3339(const std::function<Time()>& clock) { return FormatRFC3339(clock ? clock() : Now()); }

std::string treeRev(const FileMap& files) {
  Sha256Hasher h;
  for (const auto& [name, bytes] : files) {  // a std::map walks in byte order
    h.Update(name);
    h.Update(std::string_view("\0", 1));
    h.Update(DigestBytes(Sha256(bytes ? std::string_view(*bytes) : std::string_view())));
    h.Update("\n");
  }
  return DigestHex(h.Finish());
}

namespace {

class fd {
 public:
  explicit fd(int v = -1) : v_(v) {}
  fd(const fd&) = delete;
  fd& operator=(const fd&) = delete;
  ~fd() {
    if (v_ >= 0) ::close(v_);
  }
  int get() const { return v_; }

 private:
  int v_;
};

Error sysErr(std::string_view what, std::string_view name, int err) {
  return Errorf("%s %s: %s", what, name, std::strerror(err));
}

bool isGitName(std::string_view name) { return ToLowerASCII(name) == ".git"; }

struct walker {
  Limits limits;
  bool skip_git;
  FileMap out;
  int64_t total = 0;

  // At most MaxFileBytes + 1 bytes, closed in every case by `file`.
  Result<std::string> readBounded(int dirfd, const std::string& base, const struct stat& listed) {
    fd file(::openat(dirfd, base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) return Fail(sysErr("open", base, errno));
    struct stat st{};
    if (::fstat(file.get(), &st) != 0) return Fail(sysErr("stat", base, errno));
    if (!S_ISREG(st.st_mode) || st.st_ino != listed.st_ino || st.st_dev != listed.st_dev) {
      return Fail(Errorf("%w: 文件在读取时被替换", ErrUnsafeEntry()));
    }
    std::string data;
    char buf[65536];
    while (static_cast<int64_t>(data.size()) <= limits.MaxFileBytes) {
      const ssize_t n = ::read(file.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(sysErr("read", base, errno));
      }
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    if (static_cast<int64_t>(data.size()) > limits.MaxFileBytes) {
      return Fail(Errorf("%w: 单文件超过 %d 字节上限", ErrLimit(), limits.MaxFileBytes));
    }
    return data;
  }

  std::optional<Error> walk(int dirfd, const struct stat& dir_st, const std::string& prefix) {
    const int dup = ::dup(dirfd);
    if (dup < 0) return sysErr("open", prefix.empty() ? "." : prefix, errno);
    DIR* d = ::fdopendir(dup);
    if (!d) {
      const int err = errno;
      ::close(dup);
      return sysErr("open", prefix.empty() ? "." : prefix, err);
    }
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    const int read_err = errno;
    ::closedir(d);
    if (read_err) return sysErr("read", prefix.empty() ? "." : prefix, read_err);
    std::sort(names.begin(), names.end());
    for (const auto& base : names) {
      const std::string name = prefix.empty() ? base : prefix + "/" + base;
      struct stat st{};
      if (::fstatat(dirfd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return sysErr("stat", name, errno);
      if (S_ISLNK(st.st_mode) || (S_ISDIR(st.st_mode) && st.st_dev != dir_st.st_dev)) {
        return Errorf("%w: %s 是符号链接或重解析点", ErrUnsafeEntry(), name);
      }
      if (S_ISDIR(st.st_mode)) {
        if (isGitName(base)) {
          if (skip_git) continue;
          return Errorf("%w: 不允许包含 .git 目录(%s)", ErrUnsafeEntry(), name);
        }
        fd sub(::openat(dirfd, base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.get() < 0) return sysErr("open", name, errno);
        struct stat sub_st{};
        if (::fstat(sub.get(), &sub_st) != 0) return sysErr("stat", name, errno);
        if (sub_st.st_ino != st.st_ino || sub_st.st_dev != st.st_dev) {
          return Errorf("%w: %s 是符号链接或重解析点", ErrUnsafeEntry(), name);
        }
        if (auto e = walk(sub.get(), sub_st, name)) return e;
        continue;
      }
      if (!S_ISREG(st.st_mode)) return Errorf("%w: %s 不是普通文件", ErrUnsafeEntry(), name);
      if (isGitName(base)) {
        if (skip_git) continue;
        return Errorf("%w: 不允许包含 .git 文件(%s)", ErrUnsafeEntry(), name);
      }
      if (out.size() >= static_cast<size_t>(limits.MaxFiles)) {
        return Errorf("%w: 文件数超过 %d", ErrLimit(), limits.MaxFiles);
      }
      if (st.st_size > limits.MaxFileBytes) {
        return Errorf("%w: %s 超过单文件 %d 字节上限", ErrLimit(), name, limits.MaxFileBytes);
      }
      auto data = readBounded(dirfd, base, st);
      if (!data) return Errorf("%s: %w", name, data.error());
      total += static_cast<int64_t>(data->size());
      if (total > limits.MaxTotalBytes) return Errorf("%w: 总体积超过 %d 字节", ErrLimit(), limits.MaxTotalBytes);
      out.emplace(name, std::make_shared<const std::string>(std::move(*data)));
    }
    return std::nullopt;
  }
};

}  // namespace

Result<FileMap> readTree(const std::string& root, Limits limits, bool skip_git) {
  limits = norm(limits);
  struct stat st{};
  if (::lstat(root.c_str(), &st) != 0) return Fail(sysErr("lstat", root, errno));
  struct stat parent{};
  const std::string up = ParentDir(root);
  const bool mount = S_ISDIR(st.st_mode) && up != root && ::stat(up.c_str(), &parent) == 0 && parent.st_dev != st.st_dev;
  if (S_ISLNK(st.st_mode) || mount) return Fail(Errorf("%w: 根目录是符号链接或重解析点", ErrUnsafeEntry()));
  if (!S_ISDIR(st.st_mode)) {
    const size_t slash = root.find_last_of('/');
    return Fail(Errorf("%w: %s 不是目录", ErrInvalidSource(), slash == std::string::npos ? root : root.substr(slash + 1)));
  }
  fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return Fail(sysErr("open", root, errno));
  struct stat opened{};
  if (::fstat(dir.get(), &opened) != 0) return Fail(sysErr("stat", root, errno));
  if (opened.st_ino != st.st_ino || opened.st_dev != st.st_dev) {
    return Fail(Errorf("%w: 根目录是符号链接或重解析点", ErrUnsafeEntry()));
  }
  walker w{limits, skip_git, {}, 0};
  if (auto e = w.walk(dir.get(), opened, "")) return Fail(*e);
  return std::move(w.out);
}

Result<FileMap> ReadTree(const std::string& folder) { return readTree(folder, Limits{}, false); }

}  // namespace deck::teampack::source
