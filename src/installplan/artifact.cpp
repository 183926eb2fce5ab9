#include "installplan/artifact.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "installplan/errors.h"

namespace deck::installplan {

std::pair<std::string, bool> NormalizeSHA256(std::string_view text) {
  std::string s = ToLowerASCII(TrimSpace(text));
  if (HasPrefix(s, "sha256:")) s.erase(0, 7);
  const bool ok = RE2::FullMatch(s, sha256Pattern());
  return {s, ok};
}

deck::Result<std::string> sha256File(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  Sha256Hasher h;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return Fail(ErrnoError("read " + path, code));
    }
    if (n == 0) break;
    h.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  const auto digest = h.Finish();
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::optional<Error> verifyFile(const std::string& path, const std::string& expected, const std::string& name,
                                bool hard_stop) {
  auto got = sha256File(path);
  if (!got) {
    return Error{.Class = std::string(ClassBlocked),
                 .Title = {"下载的文件打不开", "The downloaded file cannot be read"},
                 .Reason = {"文件可能被杀毒软件删除或隔离了", "An antivirus may have removed or quarantined it"},
                 .Err = got.error()};
  }
  if (*got == expected) return std::nullopt;
  ::unlink(path.c_str());
  return Error{.Class = std::string(ClassIntegrity),
               .Title = {"下载的文件校验没通过", "The downloaded file failed its check"},
               .Reason = {name + " 和官方公布的校验值对不上，已丢弃，没有运行",
                          name + " does not match the official checksum; it was discarded and not run"},
               .Detail = "expected " + expected + ", got " + *got,
               .HardStop = hard_stop};
}

deck::Result<Artifact> validateArtifact(Artifact a) {
  auto unavailable = [](Text title, Text reason) {
    return Fail(Error{.Class = std::string(ClassUnavailable), .Title = std::move(title), .Reason = std::move(reason)}
                    .ToError());
  };
  auto [sum, ok] = NormalizeSHA256(a.SHA256);
  if (!ok) {
    return unavailable({"拿不到官方校验值", "No official checksum"},
                       {"官方没有给出可核对的校验值，Deck 不运行没法校验的文件",
                        "The vendor published no checksum; Deck does not run a file it cannot check"});
  }
  if (!HasPrefix(ToLowerASCII(a.URL), "https://")) {
    return unavailable({"下载地址不安全", "Insecure download address"},
                       {"只允许 https 地址", "Only https addresses are allowed"});
  }
  // The download must stay inside its run folder.
  const std::string& n = a.Name;
  if (n.empty() || n == "." || n == ".." || n.find_first_of("/\\:") != std::string::npos) {
    return unavailable({"安装文件名无效", "Invalid installer name"}, {"文件名里含有路径", "The file name contains a path"});
  }
  a.SHA256 = std::move(sum);
  return a;
}

namespace {

// A member name as compared: one leading "./" dropped, then cleaned.
std::string MemberKey(std::string_view name) {
  if (HasPrefix(name, "./")) name.remove_prefix(2);
  return CleanPath(name);
}

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

}  // namespace

deck::Result<void> extractTgzMember(const std::string& archive_path, const std::string& member, const std::string& dest,
                              int64_t limit) {
  // Opened by us first so a missing archive gives the plain open error.
  const int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open " + archive_path, errno));
  std::unique_ptr<archive, ArchiveCloser> ar(archive_read_new());
  archive_read_support_filter_gzip(ar.get());
  archive_read_support_format_tar(ar.get());
  if (archive_read_open_fd(ar.get(), fd, 64 * 1024) != ARCHIVE_OK) {
    const std::string why = archive_error_string(ar.get()) ? archive_error_string(ar.get()) : "bad header";
    ::close(fd);
    return Fail(Errorf("not a gzip file: %w", deck::Error(why)));
  }
  // Only gzip-compressed input counts: an uncompressed tar is refused too.
  if (archive_filter_code(ar.get(), 0) != ARCHIVE_FILTER_GZIP) {
    ar.reset();
    ::close(fd);
    return Fail(Errorf("not a gzip file: %w", deck::Error("gzip: invalid header")));
  }
  archive_entry* entry = nullptr;
  int rc = archive_read_next_header(ar.get(), &entry);
  auto finish = [&](deck::Result<void> r) {
    ar.reset();
    ::close(fd);
    return r;
  };
  const std::string want = MemberKey(member);
  for (;; rc = archive_read_next_header(ar.get(), &entry)) {
    if (rc == ARCHIVE_EOF) return finish(Fail(Errorf("%s not found in archive", member)));
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      return finish(Fail(Errorf("read archive: %w", deck::Error(archive_error_string(ar.get())))));
    }
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    const char* name = archive_entry_pathname(entry);
    if (name == nullptr || MemberKey(name) != want) continue;
    break;
  }
  const int64_t size = archive_entry_size(entry);
  if (size > limit) return finish(Fail(Errorf("%s is larger than allowed (%d > %d)", member, size, limit)));

  const std::string part = dest + ".part";
  const int out = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
  if (out < 0) return finish(Fail(ErrnoError("open " + part, errno)));
  auto drop = [&](deck::Error err) {
    ::close(out);
    ::unlink(part.c_str());
    return finish(Fail(std::move(err)));
  };
  std::array<char, 64 * 1024> buf;
  int64_t copied = 0;
  // At most limit + 1 bytes: enough to know the member is too large.
  while (copied <= limit) {
    const size_t want_now = static_cast<size_t>(std::min<int64_t>(buf.size(), limit + 1 - copied));
    const la_ssize_t n = archive_read_data(ar.get(), buf.data(), want_now);
    if (n < 0) return drop(Errorf("read archive: %w", deck::Error(archive_error_string(ar.get()))));
    if (n == 0) break;
    for (la_ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return drop(ErrnoError("write " + part, errno));
      }
      off += w;
    }
    copied += n;
  }
  if (::close(out) != 0) {
    const int code = errno;
    ::unlink(part.c_str());
    return finish(Fail(ErrnoError("close " + part, code)));
  }
  if (copied > limit) {
    ::unlink(part.c_str());
    return finish(Fail(Errorf("%s is larger than allowed", member)));
  }
  if (::rename(part.c_str(), dest.c_str()) != 0) return finish(Fail(ErrnoError("rename " + part, errno)));
  return finish({});
}

namespace {

bool IsSep(char c) { return c == '/' || c == '\\'; }

bool IsDriveLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A path spelt for Windows: a drive ("C:") or a network share ("\\server").
bool WindowsStyle(std::string_view p) {
  return (p.size() >= 2 && IsDriveLetter(p[0]) && p[1] == ':') || (p.size() >= 2 && IsSep(p[0]) && IsSep(p[1]));
}

// A Windows path taken apart: its volume, whether it is absolute, and its
// cleaned parts ("." dropped, ".." taking one part back, never above the root).
struct WinPath {
  std::string volume;
  bool absolute = false;
  std::vector<std::string> parts;
};

std::vector<std::string> SplitParts(std::string_view rest) {
  std::vector<std::string> parts;
  std::string cur;
  auto push = [&] {
    if (cur.empty() || cur == ".") {
    } else if (cur == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(cur);
    }
    cur.clear();
  };
  for (char c : rest) {
    if (IsSep(c)) {
      push();
    } else {
      cur.push_back(c);
    }
  }
  push();
  return parts;
}

WinPath ParseWindows(std::string_view p) {
  WinPath w;
  std::string_view rest;
  if (IsSep(p[0])) {
    // \\server\share: the volume is both names; anything short of that is no
    // usable volume and stays relative.
    std::string_view body = p.substr(2);
    const size_t a = body.find_first_of("/\\");
    if (a == std::string_view::npos || a == 0) return w;
    const size_t b = body.find_first_of("/\\", a + 1);
    const std::string_view share = body.substr(a + 1, b == std::string_view::npos ? std::string_view::npos : b - a - 1);
    if (share.empty()) return w;
    w.volume = "\\\\" + std::string(body.substr(0, a)) + "\\" + std::string(share);
    w.absolute = true;
    rest = b == std::string_view::npos ? std::string_view() : body.substr(b);
  } else {
    w.volume = std::string(p.substr(0, 2));
    rest = p.substr(2);
    w.absolute = !rest.empty() && IsSep(rest[0]);
  }
  w.parts = SplitParts(rest);
  return w;
}

bool SafeToRemoveWindows(std::string_view path, std::string_view home) {
  const WinPath w = ParseWindows(path);
  if (!w.absolute) return false;
  if (!home.empty() && WindowsStyle(home)) {
    const WinPath h = ParseWindows(home);
    if (EqualFold(w.volume, h.volume) && w.parts.size() == h.parts.size() &&
        EqualFold(Join(w.parts, "\\"), Join(h.parts, "\\"))) {
      return false;
    }
  }
  return w.parts.size() >= 3;
}

// Folders a user keeps their own things in, below the home folder.
constexpr std::array<std::string_view, 14> kHomeKnown = {
    ".config", ".local", ".local/share", ".local/bin", ".local/state", ".cache", "Desktop",
    "Documents", "Downloads", "Music", "Pictures", "Videos", "Public", "Templates"};

constexpr std::array<std::string_view, 10> kSystemDirs = {"/usr", "/usr/local", "/usr/local/bin", "/usr/bin",
                                                          "/opt", "/etc",       "/var",           "/var/tmp",
                                                          "/tmp", "/home"};

bool SafeToRemovePosix(std::string_view path, std::string_view home) {
  if (path.empty() || path[0] != '/') return false;
  const std::string p = CleanPath(path);
  if (p == "/") return false;
  for (auto dir : kSystemDirs) {
    if (p == dir) return false;
  }
  if (auto tmp = Getenv("TMPDIR"); tmp && !tmp->empty() && (*tmp)[0] == '/' && p == CleanPath(*tmp)) return false;
  if (!home.empty() && home[0] == '/') {
    const std::string h = CleanPath(home);
    // The home folder and every folder above it.
    if (p == h || (h.size() > p.size() && HasPrefix(h, p) && h[p.size()] == '/')) return false;
    for (auto known : kHomeKnown) {
      if (p == JoinPath(h, known)) return false;
    }
  }
  return SplitParts(p).size() >= 3;
}

}  // namespace

bool SafeToRemove(std::string_view path, std::string_view home) {
  if (path.empty()) return false;
  if (WindowsStyle(path)) return SafeToRemoveWindows(path, home);
  return SafeToRemovePosix(path, home);
}

}  // namespace deck::installplan
