#include "installer/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <vector>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"

namespace deck::installer {

namespace {

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

Error archiveError(archive* a) {
  const char* why = archive_error_string(a);
  return Error(why ? why : "archive error");
}

enum class Kind { kZip, kTarGz };

// The opened archive, or the error with the format's own wording.
Result<ArchivePtr> openArchive(const std::string& path, Kind kind, std::string_view open_fmt,
                               std::string_view gzip_fmt) {
  if (::access(path.c_str(), R_OK) != 0) return Fail(Errorf(open_fmt, ErrnoError(path, errno)));
  ArchivePtr a(archive_read_new());
  if (kind == Kind::kZip) {
    archive_read_support_format_zip_seekable(a.get());
  } else {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  }
  if (archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return Fail(Errorf(kind == Kind::kZip ? open_fmt : gzip_fmt, archiveError(a.get())));
  }
  if (kind == Kind::kTarGz && archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
    return Fail(Errorf(gzip_fmt, Error("gzip: invalid header")));
  }
  return a;
}

ByteReader entryReader(archive* a) {
  return [a](char* buf, size_t n) -> Result<size_t> {
    const la_ssize_t got = archive_read_data(a, buf, n);
    if (got < 0) return Fail(archiveError(a));
    return static_cast<size_t>(got);
  };
}

// Makes every folder from dest down to rel (relative, cleaned), refusing a
// step that is a symbolic link or not a folder.
Result<void> mkdirBeneath(const std::string& dest, std::string_view rel) {
  if (auto r = MkdirAll(dest, 0755); !r) return Fail(Errorf("create dir %s: %w", dest, r.error()));
  std::string cur = dest;
  for (const auto& part : Split(rel, "/")) {
    if (part.empty() || part == ".") continue;
    cur = JoinPath(cur, part);
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0) {
      if (errno != ENOENT) return Fail(Errorf("create dir %s: %w", cur, ErrnoError(cur, errno)));
      if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
        return Fail(Errorf("create dir %s: %w", cur, ErrnoError(cur, errno)));
      }
      if (::lstat(cur.c_str(), &st) != 0) return Fail(Errorf("create dir %s: %w", cur, ErrnoError(cur, errno)));
    }
    if (S_ISLNK(st.st_mode)) return Fail(Errorf("unsafe path in archive: %s is a symbolic link", cur));
    if (!S_ISDIR(st.st_mode)) return Fail(Errorf("create dir %s: not a directory", cur));
  }
  return {};
}

std::string relTo(std::string_view dest, std::string_view full) {
  if (full.size() <= dest.size()) return "";
  return std::string(full.substr(dest.size() + 1));
}

// The parent's path relative to dest.
std::string parentRel(std::string_view dest, const std::string& target) {
  const std::string parent = ParentDir(target);
  return parent.size() <= dest.size() ? "" : relTo(dest, parent);
}

uint32_t permOf(archive_entry* e) {
  const uint32_t perm = static_cast<uint32_t>(archive_entry_perm(e)) & 0777;
  return perm == 0 ? 0644 : perm;
}

std::atomic<int64_t> g_max_entries{kMaxArchiveEntries};
std::atomic<int64_t> g_max_bytes{kMaxArchiveBytes};

struct Budget {
  int64_t entries = 0;
  int64_t bytes = 0;
  const int64_t max_entries = g_max_entries.load();
  const int64_t max_bytes = g_max_bytes.load();
};

Result<void> countEntry(Budget& b) {
  if (++b.entries > b.max_entries) return Fail(Errorf("archive holds more than %d entries, refused", b.max_entries));
  return {};
}

// Counts bytes against the total cap while passing them on.
ByteReader capped(ByteReader inner, Budget& b) {
  return [inner = std::move(inner), &b](char* buf, size_t n) -> Result<size_t> {
    auto got = inner(buf, n);
    if (!got) return got;
    b.bytes += static_cast<int64_t>(*got);
    if (b.bytes > b.max_bytes) return Fail(Errorf("archive unpacks to more than %d bytes, refused", b.max_bytes));
    return got;
  };
}

struct PendingLink {
  std::string path;
  std::string target;
};

// Makes the links gathered from a tar archive, after all its files.
Result<void> makeLinks(const std::string& dest, const std::vector<PendingLink>& links) {
  for (const auto& l : links) {
    if (auto r = mkdirBeneath(dest, parentRel(dest, l.path)); !r) {
      return Fail(Errorf("create parent of %s: %w", l.path, r.error()));
    }
    if (auto r = validateSymlinkTarget(dest, l.path, l.target); !r) return r;
    struct stat st {};
    if (::lstat(l.path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return Fail(Errorf("create symlink %s: %w", l.path, Error("a folder is in the way")));
      (void)::unlink(l.path.c_str());
    }
    if (::symlink(l.target.c_str(), l.path.c_str()) != 0) {
      return Fail(Errorf("create symlink %s: %w", l.path, ErrnoError(l.path, errno)));
    }
  }
  // A target may pass through another link of the archive; every step of
  // its way but the last must be a real folder, or it could lead outside.
  for (const auto& l : links) {
    std::string cur = ParentDir(l.path);
    const auto parts = Split(l.target, "/");
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      if (parts[i].empty() || parts[i] == ".") continue;
      if (parts[i] == "..") {
        cur = ParentDir(cur);
        continue;
      }
      cur = JoinPath(cur, parts[i]);
      struct stat st {};
      if (::lstat(cur.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        return Fail(Errorf("unsafe symlink target escapes archive root: %q", l.target));
      }
    }
  }
  return {};
}

bool absoluteName(std::string_view name) { return !name.empty() && (name[0] == '/' || name[0] == '\\'); }

}  // namespace

void SetArchiveLimitsForTest(int64_t entries, int64_t bytes) {
  g_max_entries = entries > 0 ? entries : kMaxArchiveEntries;
  g_max_bytes = bytes > 0 ? bytes : kMaxArchiveBytes;
}

Result<std::string> safeExtractPath(std::string_view dest, std::string_view name) {
  if (absoluteName(name)) return Fail(Errorf("unsafe absolute path in archive entry %q", name));
  const std::string root = CleanPath(dest);
  const std::string joined = CleanPath(JoinPath(root, name));
  if (joined != root && !HasPrefix(joined, root == "/" ? root : root + "/")) {
    return Fail(Errorf("unsafe path traversal in archive entry %q", name));
  }
  return joined;
}

Result<void> validateSymlinkTarget(std::string_view dest, std::string_view link_path, std::string_view target) {
  if (absoluteName(target)) return Fail(Errorf("unsafe absolute symlink target %q", target));
  const std::string root = CleanPath(dest);
  const std::string joined = CleanPath(JoinPath(ParentDir(link_path), target));
  if (joined != root && !HasPrefix(joined, root + "/")) {
    return Fail(Errorf("unsafe symlink target escapes archive root: %q", target));
  }
  return {};
}

Result<void> writeFileFromReader(const ByteReader& reader, const std::string& path, uint32_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Errorf("create %s: %w", path, ErrnoError(path, errno)));
  if (auto r = copyToFd(reader, fd, path); !r) {
    ::close(fd);
    return Fail(Errorf("write %s: %w", path, r.error()));
  }
  // The mode asked for, not the umask's view of it.
  (void)::fchmod(fd, mode);
  if (::close(fd) != 0) return Fail(Errorf("close %s: %w", path, ErrnoError(path, errno)));
  return {};
}

namespace {

Result<void> extractTo(const std::string& archive_path, const std::string& dest_in, Kind kind) {
  auto a = kind == Kind::kZip ? openArchive(archive_path, kind, "open zip: %w", "open zip: %w")
                              : openArchive(archive_path, kind, "open tar.gz: %w", "gzip reader: %w");
  if (!a) return Fail(a.error());
  const std::string dest = CleanPath(dest_in);
  if (auto r = MkdirAll(dest, 0755); !r) return Fail(Errorf("create dir %s: %w", dest, r.error()));
  Budget budget;
  std::vector<PendingLink> links;
  archive_entry* e = nullptr;
  for (;;) {
    const int rc = archive_read_next_header(a->get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) {
      if (kind == Kind::kZip) return Fail(Errorf("open zip entry: %w", archiveError(a->get())));
      return Fail(Errorf("read tar entry: %w", archiveError(a->get())));
    }
    if (auto r = countEntry(budget); !r) return r;
    const char* raw = archive_entry_pathname(e);
    const std::string name = raw ? raw : "";
    auto target = safeExtractPath(dest, name);
    if (!target) return Fail(target.error());
    const auto type = archive_entry_filetype(e);
    if (type == AE_IFDIR) {
      if (auto r = mkdirBeneath(dest, relTo(dest, *target)); !r) return r;
      continue;
    }
    if (kind == Kind::kTarGz && type == AE_IFLNK) {
      const char* link = archive_entry_symlink(e);
      if (auto r = mkdirBeneath(dest, parentRel(dest, *target)); !r) {
        return Fail(Errorf("create parent of %s: %w", *target, r.error()));
      }
      if (auto r = validateSymlinkTarget(dest, *target, link ? link : ""); !r) return r;
      links.push_back({*target, link ? link : ""});
      continue;
    }
    if (kind == Kind::kTarGz && type != AE_IFREG) continue;  // hard links, devices: nothing
    if (auto r = mkdirBeneath(dest, parentRel(dest, *target)); !r) {
      return Fail(Errorf("create parent of %s: %w", *target, r.error()));
    }
    ByteReader reader = entryReader(a->get());
    if (kind == Kind::kZip && type == AE_IFLNK) {
      // A zip link becomes a plain file holding its target's text.
      std::string text = archive_entry_symlink(e) ? archive_entry_symlink(e) : "";
      reader = [text, done = false](char* buf, size_t n) mutable -> Result<size_t> {
        if (done) return size_t{0};
        done = true;
        const size_t k = std::min(n, text.size());
        std::copy_n(text.data(), k, buf);
        return k;
      };
    }
    if (auto r = writeFileFromReader(capped(std::move(reader), budget), *target, permOf(e)); !r) return r;
  }
  return makeLinks(dest, links);
}

Result<void> extractMember(const std::string& archive_path, std::string_view member, const std::string& dest,
                           Kind kind) {
  constexpr std::string_view kOpen = "下载的压缩包打不开（可能没下载完整）：%w";
  auto a = openArchive(archive_path, kind, kOpen, kOpen);
  if (!a) return Fail(a.error());
  archive_entry* e = nullptr;
  for (;;) {
    const int rc = archive_read_next_header(a->get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return Fail(Errorf("压缩包里的程序文件读不出来：%w", archiveError(a->get())));
    if (archive_entry_filetype(e) != AE_IFREG) continue;
    const char* raw = archive_entry_pathname(e);
    std::string name = ReplaceAll(raw ? raw : "", "\\", "/");
    if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
    if (!EqualFold(name, member)) continue;
    if (auto r = writeBinaryAtomic(entryReader(a->get()), dest); !r) {
      return Fail(Errorf("写出程序文件失败：%w", r.error()));
    }
    return {};
  }
  return Fail(Errorf("压缩包中未找到可执行文件 %s（binary not found in archive）", member));
}

}  // namespace

Result<void> extractZipToDir(const std::string& archive, const std::string& dest) {
  return extractTo(archive, dest, Kind::kZip);
}

Result<void> extractTarGzToDir(const std::string& archive, const std::string& dest) {
  return extractTo(archive, dest, Kind::kTarGz);
}

Result<void> extractFromZip(const std::string& archive, std::string_view member, const std::string& dest) {
  return extractMember(archive, member, dest, Kind::kZip);
}

Result<void> extractFromTarGz(const std::string& archive, std::string_view member, const std::string& dest) {
  return extractMember(archive, member, dest, Kind::kTarGz);
}

}  // namespace deck::installer
