/*
 * Gets one executable from a release asset into the managed bin folder. downloadAndInstallBinary
 * settles the address and the expected digest first, from the override or from the latest release,
 * then downloads into the tool's cache folder, checks the file, unpacks or copies it, and finally
 * registers the folder on the user PATH. Each step depends on the one before, so a failed digest
 * check ends the run before the bin folder is touched. Errors from the helpers become result
 * messages with a next step for the user. Two mutex-guarded globals, the manifest-only flag and
 * the PATH hook, are shared by the whole process.
 */
#include "installer/binary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <shared_mutex>
#include <thread>

#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "datadir/datadir.h"
#include "downloader/downloader.h"
#include "installer/manager.h"
#include "installer/release.h"
#include "platform/process/process.h"
#include "sysenv/sysenv.h"

namespace deck::installer {

namespace {

// Shared so that concurrent installs can read the flag together; SetManifestOnly takes it
// exclusively.
std::shared_mutex g_manifest_only_mu;
bool g_manifest_only = false;

std::mutex g_path_hook_mu;
std::function<std::string(const std::string&)> g_path_hook;

std::string registerPath(const std::string& dir) {
  // The hook is copied under the lock and called after its release, so a slow hook holds up nobody
  // and one that replaces the hook cannot deadlock.
  std::function<std::string(const std::string&)> hook;
  {
    std::lock_guard lock(g_path_hook_mu);
    hook = g_path_hook;
  }
  return hook ? hook(dir) : addBinToPath(dir);
}

// The host's processor as release assets name it: "amd64", "arm64".
std::string hostArch() { return PlatformKey().substr(std::string_view("linux/").size()); }

std::string baseName(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::string sha256MismatchError::Error() const {
  return Sprintf("SHA256 mismatch: expected %s, got %s", expected, actual);
}

void SetManifestOnly(bool on) {
  std::unique_lock lock(g_manifest_only_mu);
  g_manifest_only = on;
}

bool ManifestOnly() {
  std::shared_lock lock(g_manifest_only_mu);
  return g_manifest_only;
}

void SetRegisterPathHookForTest(std::function<std::string(const std::string&)> hook) {
  std::lock_guard lock(g_path_hook_mu);
  g_path_hook = std::move(hook);
}

// Text of up to n bytes is returned unmarked. Otherwise the cut may fall inside a UTF-8 character,
// so leading continuation bytes (10xxxxxx) are dropped, leaving at most n bytes behind the marker.
// The marker itself is not counted in n.
std::string tailString(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  std::string_view tail = text.substr(text.size() - n);
  while (!tail.empty() && (static_cast<unsigned char>(tail.front()) & 0xC0) == 0x80) tail.remove_prefix(1);
  return "...(已截断)" + std::string(tail);
}

// Builds summary, reason, next step and detail in that order; an empty reason or detail leaves out
// its whole bracket. The detail keeps its last 300 bytes, so long output cannot swamp the message.
InstallResult installFailDetail(std::string_view tool, std::string_view summary, std::string_view reason,
                                std::string_view next, std::string_view detail) {
  std::string msg(summary);
  if (!reason.empty()) msg += "（原因：" + std::string(reason) + "）";
  msg += "。下一步：" + std::string(next);
  if (!detail.empty()) msg += "（详情：" + tailString(detail, 300) + "）";
  InstallResult r;
  r.Tool = std::string(tool);
  r.Success = false;
  r.Message = std::move(msg);
  return r;
}

// Hashes in 64 KiB pieces, so memory use does not grow with the file. A read interrupted by a
// signal is repeated, and a short read is hashed for exactly the bytes it gave.
Result<std::string> fileSHA256(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("open for SHA256 check: %w", ErrnoError(path, errno)));
  Sha256Hasher h;
  std::string buf(size_t{64} << 10, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the read's error is saved first.
      const int e = errno;
      ::close(fd);
      return Fail(Errorf("read for SHA256 check: %w", ErrnoError(path, e)));
    }
    if (n == 0) break;
    h.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return DigestHex(h.Finish());
}

// The blank check comes before the file is opened. Surrounding blanks and letter case in the
// expected digest do not matter. A difference gives the typed sha256MismatchError, which lets the
// installer tell a wrong file from one it could not read.
Result<void> verifySHA256(const std::string& path, std::string_view expected) {
  if (TrimSpace(expected).empty()) return Fail(Error("no official SHA-256 to check the file against"));
  auto actual = fileSHA256(path);
  if (!actual) return Fail(actual.error());
  if (!EqualFold(*actual, TrimSpace(expected))) {
    return Fail(Error::Typed(sha256MismatchError{ToLowerASCII(TrimSpace(expected)), *actual}));
  }
  return {};
}

// Leaves fd open in every outcome; closing it is the caller's job.
Result<void> copyToFd(const ByteReader& reader, int fd, const std::string& path) {
  std::string buf(size_t{64} << 10, '\0');
  for (;;) {
    auto n = reader(buf.data(), buf.size());
    if (!n) return Fail(n.error());
    if (*n == 0) return {};
    size_t off = 0;
    // write may take less than it was offered: if 4096 of 65536 bytes go out, the next call starts
    // at offset 4096 with 61440 left. A result of 0 counts as failure, so the loop cannot spin
    // without progress.
    while (off < *n) {
      const ssize_t w = ::write(fd, buf.data() + off, *n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return Fail(ErrnoError(path, errno));
      off += static_cast<size_t>(w);
    }
  }
}

// Until the rename, dest keeps its old content, so a failed read, a full disk or a crash midway
// never leaves a half-written executable under the final name.
Result<void> writeBinaryAtomic(const ByteReader& reader, const std::string& dest) {
  const std::string dir = ParentDir(dest);
  if (auto r = MkdirAll(dir, 0755); !r) return Fail(Errorf("无法创建程序文件夹：%w", r.error()));
  // The temporary file sits in dest's own folder because rename cannot cross file systems. mkstemp
  // writes the generated name back into tmpl, which is then the name that drop unlinks.
  std::string tmpl = JoinPath(dir, ".tmp-install-XXXXXX");
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Fail(Errorf("无法在程序文件夹里创建临时文件：%w", ErrnoError(dir, errno)));
  auto drop = [&](Error err) {
    ::unlink(tmpl.c_str());
    return Fail(std::move(err));
  };
  if (auto r = copyToFd(reader, fd, tmpl); !r) {
    ::close(fd);
    return drop(Errorf("写入程序文件失败（磁盘可能已满）：%w", r.error()));
  }
  // mkstemp creates the file with mode 0600, and fchmod sets 0755 regardless of the umask. fsync
  // comes before the rename so that the new name does not reach the disk ahead of the bytes it
  // stands for.
  if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return drop(Errorf("写入程序文件失败（磁盘可能已满）：%w", ErrnoError(tmpl, e)));
  }
  // Some file systems report a failed write only at close, so this result counts too.
  if (::close(fd) != 0) return drop(Errorf("写入程序文件失败：%w", ErrnoError(tmpl, errno)));
  int last = 0;
  // A failed rename is tried up to three times, with pauses of 200, 400 and 600 ms after the
  // failures. errno is kept in last because the sleep may change it.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (::rename(tmpl.c_str(), dest.c_str()) == 0) return {};
    last = errno;
    std::this_thread::sleep_for(std::chrono::milliseconds(200 * attempt));
  }
  std::string name = baseName(dest);
  return drop(Errorf("无法替换旧的程序文件（它可能正在运行，或被杀毒软件占用）。下一步：请先关闭正在运行的 %s，然后再点「更新」或「重试」（%v）",
                     name, ErrnoError("rename " + dest, last)));
}

// Owns the source descriptor: the reader borrows it, and it is closed once writeBinaryAtomic has
// returned, whatever the outcome.
Result<void> copyBinaryFile(const std::string& src, const std::string& dest) {
  const int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("读不到刚下载的程序文件：%w", ErrnoError(src, errno)));
  auto r = writeBinaryAtomic(
      [fd, &src](char* buf, size_t n) -> Result<size_t> {
        // Retries interrupted reads here, since copyToFd treats an error from the reader as final.
        for (;;) {
          const ssize_t got = ::read(fd, buf, n);
          if (got >= 0) return static_cast<size_t>(got);
          if (errno != EINTR) return Fail(ErrnoError(src, errno));
        }
      },
      dest);
  ::close(fd);
  if (!r) return Fail(Errorf("复制程序文件失败：%w", r.error()));
  return {};
}

// A relative base is refused, as the folder would otherwise change with the working directory.
Result<std::string> managedBinDir() {
  const std::string base = datadir::AppDataBaseDir();
  if (base.empty() || base[0] != '/') return Fail(Error("the data folder cannot be determined"));
  return JoinPath(base, "bin");
}

std::string toolCacheDir(std::string_view tool_id) {
  // A variable that is set but empty counts as unset, so the next choice is tried.
  std::string base = Getenv("LOCALAPPDATA").value_or("");
  if (base.empty()) base = Getenv("XDG_DATA_HOME").value_or("");
  if (base.empty()) {
    auto home = HomeDir();
    base = JoinPath(home ? *home : std::string(), ".local/share");
  }
  return JoinPath(JoinPath(JoinPath(base, "kavra-deck"), "cache"), tool_id);
}

bool samePathEntry(std::string_view a, std::string_view b) {
  // " /a/b// " becomes "/a/b", while the root "/" survives because the last remaining character is
  // never stripped.
  auto norm = [](std::string_view s) {
    s = TrimSpace(s);
    while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
    return s;
  };
  return norm(a) == norm(b);
}

// Makes one pass from left to right. Inserted values are not scanned again, so a value that
// contains "$" cannot trigger further expansion.
std::string expandVars(std::string_view text, const VarLookup& lookup) {
  auto name_char = [](char c, bool first) {
    return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (!first && c >= '0' && c <= '9');
  };
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '$' || i + 1 >= text.size()) {
      out.push_back(text[i++]);
      continue;
    }
    // name_end stays 0 until a valid name is found. For "${XDG}x" at i = 0 the name spans 2 to 5
    // and after is 6, so copying resumes at "x".
    size_t name_start = i + 1, name_end = 0, after = 0;
    if (text[i + 1] == '{') {
      const size_t close = text.find('}', i + 2);
      // "${}" and an unclosed "${" fail this test, leaving name_end at 0, so the "$" is copied as
      // plain text.
      if (close != std::string_view::npos && close > i + 2) {
        name_start = i + 2;
        name_end = close;
        after = close + 1;
      }
    } else if (name_char(text[i + 1], true)) {
      name_end = i + 2;
      while (name_end < text.size() && name_char(text[name_end], false)) ++name_end;
      after = name_end;
    }
    if (name_end == 0) {
      out.push_back(text[i++]);
      continue;
    }
    // A missing lookup behaves like an unset variable: the reference is kept as written, braces
    // included.
    const std::string value = lookup ? lookup(text.substr(name_start, name_end - name_start)) : "";
    if (value.empty()) {
      out.append(text.substr(i, after - i));
    } else {
      out += value;
    }
    i = after;
  }
  return out;
}

// When the list cannot be read, nothing is appended, since the folder might already be there.
// Failures come back as a note for the user and not as an error.
std::string registerBinDir(const std::string& dir, const PathLister& list, const PathAppender& append,
                           const VarLookup& lookup) {
  static constexpr std::string_view kFailed =
      "没能自动设置好命令入口，所以现在只能从 Deck 里启动它。下一步：到 Deck 的环境检查页点「一键修复」，或重新打开 Deck 后重试。";
  auto entries = list();
  if (!entries) return std::string(kFailed);
  for (const auto& e : *entries) {
    // The entry is compared both as written and expanded, so "$HOME/x" matches its full path and a
    // folder name containing a literal "$" is still recognised.
    if (samePathEntry(e, dir) || samePathEntry(expandVars(e, lookup), dir)) return "";
  }
  if (!append(dir)) return std::string(kFailed);
  return "已设置好：新打开的终端窗口里可以直接使用，已经打开的窗口需要关掉重开。";
}

std::string addBinToPath(const std::string& dir) {
  return registerBinDir(
      dir,
      []() -> Result<std::vector<std::string>> {
        auto entries = sysenv::GetUserPath();
        if (!entries) return Fail(entries.error());
        std::vector<std::string> out;
        for (auto& e : *entries) out.push_back(std::move(e.Dir));
        return out;
      },
      [](const std::string& d) { return sysenv::AddToUserPath(d); },
      [](std::string_view name) { return Getenv(name).value_or(""); });
}

// The process PATH is searched first, so a copy installed elsewhere wins over the managed one. The
// managed folder is the fallback for when this process's PATH does not include it.
Result<std::string> findBinaryExecutable(std::string_view name) {
  if (auto p = platform::process::LookPath(name)) return *p;
  if (auto bin = managedBinDir()) {
    const std::string path = JoinPath(*bin, name);
    if (auto st = Stat(path); st && !st->IsDir()) return path;
  }
  return Fail(Errorf("%s executable not found", name));
}

// A file that is already gone counts as removed, so the call can be repeated. The cached download
// and the PATH entry stay.
Result<void> removeManagedBinary(std::string_view name) {
  auto bin = managedBinDir();
  if (!bin) return Fail(bin.error());
  const std::string path = JoinPath(*bin, name);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(Errorf("failed to remove binary: %w", ErrnoError(path, errno)));
  }
  return {};
}

InstallResult downloadAndInstallBinary(const Context& ctx, const std::string& override_url,
                                       const std::string& expected_sha256, const ProgressFn& progress,
                                       const binaryToolSpec& spec) {
  const std::string& id = spec.ToolID;
  auto fail = [&](std::string message) {
    InstallResult r;
    r.Tool = id;
    r.Message = std::move(message);
    return r;
  };
  // Without the official digest nothing proves the file is the tool's own,
  // so nothing is installed.
  auto no_digest = [&](std::string_view reason) {
    return installFailDetail(id, "没有拿到官方校验值，为安全起见没有安装", reason,
                             "稍后点「重试」，或到该工具官网手动下载", "");
  };
  std::string url, file_name, digest, note;
  // An override bypasses the release lookup entirely, so its digest has to come from the caller.
  if (!override_url.empty()) {
    if (!HasPrefix(ToLowerASCII(override_url), "https://")) {
      return no_digest("工具清单给的下载地址不是 https 地址");
    }
    url = override_url;
    file_name = baseName(url);
    if (file_name.empty()) file_name = id + "-download";
    digest = expected_sha256;
    if (TrimSpace(digest).empty()) return no_digest("工具清单没有给出这个下载的 SHA-256");
  } else {
    // Tested before the first request, and only without an override: manifest addresses keep
    // working while the flag is on.
    if (ManifestOnly()) {
      return fail(Sprintf("%s 不在工具清单中，且当前启用了「仅从工具清单安装」，因此不会访问 GitHub。请让管理员在清单中为本平台补上 %s 的下载地址（tool not in manifest; GitHub fallback disabled）",
                          id, id));
    }
    auto rel = fetchLatestRelease(ctx, spec.Owner, spec.Repo);
    if (!rel) return fail(rel.error().message());
    auto choice = findPlatformAssetFor("linux", hostArch(), rel->Assets);
    // An empty url is how the asset search reports that nothing fits this platform.
    if (choice.url.empty()) {
      return fail(Sprintf("Release %s 中没有适合这台电脑（%s/%s）的安装包，已避免下载错误架构的文件。请到工具官网手动下载，或稍后重试（no compatible binary asset found）",
                          rel->TagName, "linux", hostArch()));
    }
    url = choice.url;
    file_name = choice.name;
    // The release names its own addresses: only the web, and a plain file name.
    if (!HasPrefix(ToLowerASCII(url), "http://") && !HasPrefix(ToLowerASCII(url), "https://")) {
      return fail(Sprintf("Release %s 给出的下载地址不是网址，已停止安装（unsafe asset address）", rel->TagName));
    }

    // A digest from the caller takes precedence over the release's list. note then stays empty,
    // and the final message says nothing of a checksum list.
    if (!TrimSpace(expected_sha256).empty()) {
      digest = expected_sha256;
    } else {
      auto sum = officialChecksumFor(ctx, rel->Assets, file_name);
      if (!sum) return fail(sum.error().message());
      // A failed lookup has already returned with its own message; an empty digest means the
      // lookup worked but found no checksum to use.
      if (sum->digest.empty()) return no_digest("这个版本没有发布官方 SHA-256 校验清单");
      digest = sum->digest;
      note = sum->note;
    }
  }

  // The file name comes from outside: it must stay a plain name in the cache folder.
  if (file_name.find('/') != std::string::npos || file_name == "." || file_name == "..") {
    return fail(Sprintf("安装包名称 %q 不安全，已停止安装（unsafe asset name）", file_name));
  }
  const std::string cache = toolCacheDir(id);
  if (auto r = MkdirAll(cache, 0755); !r) {
    return fail(Sprintf("无法创建下载缓存文件夹：%v。下一步：确认系统盘还有剩余空间，然后点「重试」", r.error()));
  }
  const std::string archive = JoinPath(cache, file_name);
  downloader::Options opts;
  if (progress) opts.ProgressFn = progress;
  if (auto r = downloader::DownloadFile(ctx, url, archive, opts); !r) {
    const std::string text = r.error().message();
    return installFailDetail(id, "没能下载 " + id, networkReason(r.error()), networkNextStep(text), text);
  }
  // The file is deleted on a mismatch and also when it could not be read, so unverified content is
  // not left in the cache. Only the summary differs between the two cases.
  if (auto r = verifySHA256(archive, digest); !r) {
    ::unlink(archive.c_str());
    const bool mismatch = r.error().As<sha256MismatchError>() != nullptr;
    return installFailDetail(id,
                             mismatch ? "下载的文件和官方指纹对不上，已丢弃，没有安装"
                                      : "没能检查下载的文件是否完整，已丢弃，没有安装",
                             "", "点「重试」重新下载", r.error().message());
  }
  auto bin = managedBinDir();
  if (!bin) return fail(Sprintf("找不到 Deck 的程序存放文件夹：%v。下一步：重新打开 Deck 后点「重试」", bin.error()));
  if (auto r = MkdirAll(*bin, 0755); !r) {
    return fail(Sprintf("无法创建 Deck 的程序存放文件夹：%v。下一步：确认系统盘还有剩余空间，然后点「重试」", r.error()));
  }
  // The target name comes from the spec, so an asset called "tool_Linux_x86_64.tar.gz" still lands
  // as "tool".
  const std::string dest = JoinPath(*bin, spec.BinaryName);
  const std::string lower = ToLowerASCII(file_name);
  Result<void> placed;
  bool copying = false;
  // The lower-cased name picks the method, so "TOOL.ZIP" is unpacked as well. Any other ending is
  // taken to be the bare executable and copied.
  if (HasSuffix(lower, ".zip")) {
    placed = extractFromZip(archive, spec.BinaryName, dest);
  } else if (HasSuffix(lower, ".tar.gz") || HasSuffix(lower, ".tgz")) {
    placed = extractFromTarGz(archive, spec.BinaryName, dest);
  } else {
    copying = true;
    placed = copyBinaryFile(archive, dest);
  }
  if (!placed) {
    return fail(Sprintf(copying ? "复制程序文件失败：%v。下一步：先关闭正在运行的 %s，然后点「重试」"
                                : "解压失败：%v。下一步：先关闭正在运行的 %s，然后点「重试」",
                        placed.error(), id));
  }
  // Runs once the executable is in place. A PATH failure only changes the note: the install still
  // succeeds, because the tool can be started from its full path.
  const std::string path_note = registerPath(*bin);
  InstallResult ok;
  ok.Tool = id;
  ok.Success = true;
  ok.Message = Sprintf("已安装到 %s。%s%s", dest, note, path_note.empty() ? "" : " " + path_note);
  return ok;
}

}  // namespace deck::installer
