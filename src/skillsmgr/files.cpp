// Walking, fingerprinting and copying items. One walker serves all three so
// a copy, its fingerprint and an export agree on which files an item holds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/encoding.h"
#include "base/fmt.h"
#include "skillsmgr/internal.h"

namespace deck::skillsmgr {

namespace {

Result<void> walkItem(const std::string& root, const std::string& real_root, const std::string& rel,
                      std::vector<ItemFile>& out) {
  const std::string dir = rel.empty() ? root : JoinPath(root, rel);
  auto entries = ListDir(dir);
  if (!entries) return Fail(entries.error());
  for (const DirEntry& e : *entries) {
    const std::string child = rel.empty() ? e.name : rel + "/" + e.name;
    const std::string path = JoinPath(root, child);
    if (e.is_dir && !e.is_symlink) {
      out.push_back(ItemFile{child, path, true, 0755});
      if (auto r = walkItem(root, real_root, child, out); !r) return r;
      continue;
    }
    if (e.is_symlink) {
      auto real = ResolveLinks(path);
      if (!real || !underRoot(real_root, *real)) continue;
    }
    auto st = Stat(path);
    if (!st) {
      if (e.is_symlink) continue;
      return Fail(st.error());
    }
    // Folders reached through a link, pipes and devices hold nothing to copy.
    if (!st->IsRegular()) continue;
    out.push_back(ItemFile{child, path, false, st->mode & 0777});
  }
  return {};
}

Result<void> hashFile(Sha256Hasher& h, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  char buf[1 << 15];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(ErrnoError("read " + path, err));
    }
    if (n == 0) break;
    h.Update(std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(fd);
  return {};
}

Result<void> copyFile(const std::string& src, const std::string& dst, uint32_t mode) {
  if (auto r = MkdirAll(ParentDir(dst), 0755); !r) return r;
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(ErrnoError("open " + src, errno));
  // Never written through a link that happens to stand at the destination.
  const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode & 0777);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return Fail(ErrnoError("open " + dst, err));
  }
  char buf[1 << 15];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(in);
      ::close(out);
      return Fail(ErrnoError("read " + src, err));
    }
    if (n == 0) break;
    if (auto w = writeAll(out, std::string_view(buf, static_cast<size_t>(n)), dst); !w) {
      ::close(in);
      ::close(out);
      return w;
    }
  }
  ::close(in);
  if (::close(out) != 0) return Fail(ErrnoError("close " + dst, errno));
  return {};
}

}  // namespace

Result<void> writeAll(int fd, std::string_view data, const std::string& what) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write " + what, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::vector<ItemFile>> itemFiles(const std::string& root) {
  auto real_root = ResolveLinks(root);
  if (!real_root) return Fail(real_root.error());
  std::vector<ItemFile> out;
  if (auto r = walkItem(root, *real_root, "", out); !r) return Fail(r.error());
  return out;
}

Result<std::string> hashPath(const std::string& path) {
  auto st = Stat(path);
  if (!st) return Fail(st.error());
  Sha256Hasher h;
  if (!st->IsDir()) {
    if (auto r = hashFile(h, path); !r) return Fail(r.error());
    return DigestHex(h.Finish());
  }
  auto files = itemFiles(path);
  if (!files) return Fail(files.error());
  std::vector<const ItemFile*> sorted;
  for (const auto& f : *files) {
    if (!f.dir) sorted.push_back(&f);
  }
  std::sort(sorted.begin(), sorted.end(), [](const ItemFile* a, const ItemFile* b) { return a->rel < b->rel; });
  for (const ItemFile* f : sorted) {
    h.Update(std::string_view("\0", 1));
    h.Update(f->rel);
    h.Update(std::string_view("\0", 1));
    if (auto r = hashFile(h, f->path); !r) return Fail(r.error());
  }
  return DigestHex(h.Finish());
}

Result<void> copyAny(const std::string& src, const std::string& dst) {
  auto st = Stat(src);
  if (!st) return Fail(st.error());
  if (!st->IsDir()) return copyFile(src, dst, st->mode);
  auto files = itemFiles(src);
  if (!files) return Fail(files.error());
  if (auto r = MkdirAll(dst, 0755); !r) return r;
  for (const auto& f : *files) {
    const std::string to = JoinPath(dst, f.rel);
    if (f.dir) {
      if (auto r = MkdirAll(to, 0755); !r) return r;
      continue;
    }
    if (auto r = copyFile(f.path, to, f.mode); !r) return r;
  }
  return {};
}

}  // namespace deck::skillsmgr
