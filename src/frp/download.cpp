#include "frp/download.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include <openssl/evp.h>

#include "applog/applog.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "frp/config.h"
#include "frp/manager.h"

namespace deck::frp {

namespace {

std::atomic<int64_t> g_maxDownload{0};
std::atomic<int64_t> g_maxMember{0};

PinTable builtinFRPPins() {
  // The digests published with the release are not filled in yet: until they
  // are, every archive is refused as unpinned rather than run unchecked.
  return {
      {"frp_0.61.1_darwin_amd64.tar.gz", ""}, {"frp_0.61.1_darwin_arm64.tar.gz", ""},
      {"frp_0.61.1_freebsd_amd64.tar.gz", ""}, {"frp_0.61.1_linux_amd64.tar.gz", ""},
      {"frp_0.61.1_linux_arm.tar.gz", ""},    {"frp_0.61.1_linux_arm64.tar.gz", ""},
      {"frp_0.61.1_windows_amd64.zip", ""},   {"frp_0.61.1_windows_arm64.zip", ""},
  };
}

PinTable builtinCaddyPins() { return {{"amd64", ""}, {"arm64", ""}}; }

struct runPins {
  PinTable frp;
  PinTable caddy;
};

const runPins& pinsOfRun() {
  static const runPins pins = [] {
    runPins out{builtinFRPPins(), builtinCaddyPins()};
    auto path = Getenv("KAVRA_TUNNEL_PINS");
    if (!path || path->empty()) return out;
    auto file = readPinFile(*path);
    if (!file) {
      applog::Printf("tunnel: pins file %s not used, the built-in pins stay: %v", *path, file.error());
      return out;
    }
    if (file->frp) out.frp = *file->frp;
    if (file->caddy) out.caddy = *file->caddy;
    return out;
  }();
  return pins;
}

Error unsafe(std::string_view format, const std::string& arg) { return Errorf(format, ErrUnsafeArchive(), arg); }

std::string entryName(archive_entry* e) {
  if (const char* n = archive_entry_pathname_utf8(e)) return n;
  if (const char* n = archive_entry_pathname(e)) return n;
  return "";
}

std::string archiveText(archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown error";
}

struct archiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using archivePtr = std::unique_ptr<archive, archiveCloser>;

// A regular file and nothing else: hard links, folders, links and devices are
// not a program.
bool regularEntry(archive_entry* e) {
  return archive_entry_filetype(e) == AE_IFREG && archive_entry_hardlink(e) == nullptr &&
         archive_entry_symlink(e) == nullptr;
}

ByteSource archiveSource(archive* a) {
  return [a](char* buf, size_t n) -> Result<size_t> {
    const la_ssize_t got = archive_read_data(a, buf, n);
    if (got < 0) return Fail(Error(archiveText(a)));
    return static_cast<size_t>(got);
  };
}

archivePtr openZip(const std::string& path, std::string* why) {
  archivePtr a(archive_read_new());
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    *why = archiveText(a.get());
    return nullptr;
  }
  return a;
}

}  // namespace

Result<void> writeAll(int fd, std::string_view data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write " + Quote(path), errno));
    }
    off += static_cast<size_t>(w);
  }
  return {};
}

void SetArchiveLimitsForTest(int64_t download, int64_t member) {
  g_maxDownload.store(download);
  g_maxMember.store(member);
}
int64_t maxDownloadBytes() {
  const int64_t v = g_maxDownload.load();
  return v > 0 ? v : kMaxDownloadBytes;
}
int64_t maxMemberBytes() {
  const int64_t v = g_maxMember.load();
  return v > 0 ? v : kMaxMemberBytes;
}

const PinTable& frpPins() { return pinsOfRun().frp; }
const PinTable& caddyPins() { return pinsOfRun().caddy; }

Result<PinFile> readPinFile(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  auto doc = json::Unmarshal(*text);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(Error("pins file: not a JSON object"));
  auto table = [&](std::string_view key) -> Result<std::optional<PinTable>> {
    auto it = doc->find(std::string(key));
    if (it == doc->end() || it->is_null()) return std::optional<PinTable>();
    if (!it->is_object()) return Fail(Errorf("pins file: %q is not an object", key));
    PinTable out;
    for (auto row = it->begin(); row != it->end(); ++row) {
      if (!row.value().is_string()) return Fail(Errorf("pins file: %q of %q is not a text", row.key(), key));
      out[row.key()] = row.value().get<std::string>();
    }
    return std::optional<PinTable>(std::move(out));
  };
  PinFile out;
  auto frp = table("frp");
  if (!frp) return Fail(frp.error());
  auto caddy = table("caddy");
  if (!caddy) return Fail(caddy.error());
  out.frp = std::move(*frp);
  out.caddy = std::move(*caddy);
  return out;
}

const Error& ErrUnsafeArchive() {
  static const Error& e = *new Error("unsafe archive");
  return e;
}

Error newIntegrityError(const Error& err) { return Error::Typed(integrityError{err.message()}, err); }

Result<std::pair<std::string, std::string>> frpArchive(std::string_view goos, std::string_view goarch,
                                                       const PinTable& pins) {
  const std::string folder = Sprintf("frp_%s_%s_%s", kFRPVersion, goos, goarch);
  const std::string name = folder + (goos == "windows" ? ".zip" : ".tar.gz");
  if (pins.find(name) == pins.end()) return Fail(Errorf("当前系统(%s/%s)没有可用的 frpc 安装包", goos, goarch));
  return std::pair{name, folder};
}

std::map<std::string, std::string> frpServerSHA256(const PinTable& pins) {
  std::map<std::string, std::string> out;
  for (const char* arch : {"amd64", "arm64", "arm"}) {
    auto it = pins.find(Sprintf("frp_%s_linux_%s.tar.gz", kFRPVersion, arch));
    if (it != pins.end()) out[arch] = it->second;
  }
  return out;
}

Result<std::string> fileSHA256(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open " + Quote(path), errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(ErrnoError("read " + Quote(path), err));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf, static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), out, &len);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(out), len));
}

Result<void> verifyArchive(const std::string& path, std::string_view name, const PinTable& pins) {
  auto it = pins.find(name);
  if (it == pins.end() || it->second.empty()) return Fail(Errorf("没有 %s 的校验值", name));
  auto sum = fileSHA256(path);
  if (!sum) return Fail(sum.error());
  if (!EqualFoldASCII(*sum, it->second)) return Fail(Errorf("%s 的 sha256 与官方发布值不一致", name));
  return {};
}

bool safeMemberName(std::string_view name) {
  if (name.empty() || Contains(name, "\\") || name.find('\0') != std::string_view::npos) return false;
  if (name.front() == '/') return false;
  if (name.size() >= 2 && name[1] == ':') return false;
  for (const auto& seg : Split(name, "/")) {
    if (seg == "..") return false;
  }
  return CleanPath(name) != "..";
}

Result<void> writeLimited(const ByteSource& src, const std::string& dest) {
  const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return Fail(ErrnoError("open " + Quote(dest), errno));
  // The mode asked for, whatever the umask.
  ::fchmod(fd, 0755);
  const int64_t limit = maxMemberBytes();
  int64_t total = 0;
  std::optional<Error> copyErr;
  char buf[64 * 1024];
  while (total <= limit) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buf, limit + 1 - total));
    auto n = src(buf, want);
    if (!n) {
      copyErr = n.error();
      break;
    }
    if (*n == 0) break;
    if (auto w = writeAll(fd, std::string_view(buf, *n), dest); !w) {
      copyErr = w.error();
      break;
    }
    total += static_cast<int64_t>(*n);
  }
  std::optional<Error> closeErr;
  if (::close(fd) != 0) closeErr = ErrnoError("close " + Quote(dest), errno);
  std::optional<Error> failure = copyErr;
  if (!failure && total > limit) failure = Errorf("%w: 解出的文件超过上限", ErrUnsafeArchive());
  if (!failure) failure = closeErr;
  if (failure) {
    ::unlink(dest.c_str());
    return Fail(*failure);
  }
  return {};
}

Result<void> extractFromZip(const std::string& path, std::string_view member, const std::string& dest) {
  std::string why;
  archivePtr a = openZip(path, &why);
  if (!a) return Fail(unsafe("%w: 打不开 zip: %v", why));
  // The whole directory is read first: a bad name anywhere refuses the archive.
  int entries = 0;
  int target = -1;
  int64_t targetSize = 0;
  bool targetRegular = false;
  for (;;) {
    archive_entry* e = nullptr;
    const int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return Fail(unsafe("%w: 打不开 zip: %v", archiveText(a.get())));
    if (++entries > kMaxArchiveEntries) return Fail(Errorf("%w: 条目过多", ErrUnsafeArchive()));
    const std::string name = entryName(e);
    if (!safeMemberName(name)) return Fail(Errorf("%w: 条目路径不安全 %q", ErrUnsafeArchive(), name));
    if (name == member) {
      target = entries - 1;
      targetSize = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
      targetRegular = regularEntry(e);
    }
  }
  if (target < 0) return Fail(Errorf("%w: 归档里没有 %s", ErrUnsafeArchive(), member));
  if (!targetRegular || targetSize > maxMemberBytes()) {
    return Fail(Errorf("%w: %s 大小或类型异常", ErrUnsafeArchive(), member));
  }
  a = openZip(path, &why);
  if (!a) return Fail(Error(why));
  for (int i = 0;; ++i) {
    archive_entry* e = nullptr;
    const int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) return Fail(Errorf("%w: 归档里没有 %s", ErrUnsafeArchive(), member));
    if (r < ARCHIVE_WARN) return Fail(Error(archiveText(a.get())));
    if (i == target) return writeLimited(archiveSource(a.get()), dest);
  }
}

Result<void> extractFromTarGz(const std::string& path, std::string_view member, const std::string& dest) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open " + Quote(path), errno));
  unsigned char magic[3] = {};
  const ssize_t got = ::pread(fd, magic, sizeof magic, 0);
  if (got != 3 || magic[0] != 0x1f || magic[1] != 0x8b || magic[2] != 8) {
    ::close(fd);
    return Fail(unsafe("%w: 打不开 tar.gz: %v", "gzip: invalid header"));
  }
  archivePtr a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_fd(a.get(), fd, 64 * 1024) != ARCHIVE_OK) {
    const std::string why = archiveText(a.get());
    a.reset();
    ::close(fd);
    return Fail(unsafe("%w: 打不开 tar.gz: %v", why));
  }
  auto done = [&](Result<void> r) {
    a.reset();
    ::close(fd);
    return r;
  };
  int headers = 0;
  bool written = false;
  for (;;) {
    if (headers >= kMaxArchiveEntries) return done(Fail(Errorf("%w: 条目过多", ErrUnsafeArchive())));
    archive_entry* e = nullptr;
    const int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) {
      if (written) return done({});
      return done(Fail(Errorf("%w: 归档里没有 %s", ErrUnsafeArchive(), member)));
    }
    if (r < ARCHIVE_WARN) return done(Fail(unsafe("%w: 读 tar 失败: %v", archiveText(a.get()))));
    ++headers;
    const std::string name = entryName(e);
    if (!safeMemberName(name)) return done(Fail(Errorf("%w: 条目路径不安全 %q", ErrUnsafeArchive(), name)));
    if (name != member || written) continue;
    const int64_t size = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
    if (!regularEntry(e) || size > maxMemberBytes()) {
      return done(Fail(Errorf("%w: %s 大小或类型异常", ErrUnsafeArchive(), member)));
    }
    if (auto w = writeLimited(archiveSource(a.get()), dest); !w) return done(w);
    written = true;
  }
}

Result<void> extractMember(const std::string& archive, std::string_view member, const std::string& dest) {
  if (HasSuffix(archive, ".zip")) return extractFromZip(archive, member, dest);
  return extractFromTarGz(archive, member, dest);
}

std::string releaseOrigin(std::string_view env, std::string fallback) {
  auto v = Getenv(env);
  std::string base = v && !TrimSpace(*v).empty() ? std::string(TrimSpace(*v)) : std::move(fallback);
  while (HasSuffix(base, "/")) base.pop_back();
  return base;
}

std::vector<std::string> defaultDownloadBases() {
  const auto& origin = releaseOrigin;
  const std::string tag = "v" + std::string(kFRPVersion);
  return {
      origin("KAVRA_RELEASE_MIRROR_URL", DECK_RELEASE_MIRROR_URL) + "/frp/" + tag,
      origin("KAVRA_GITHUB_DOWNLOAD_URL", "https://github.com") + "/fatedier/frp/releases/download/" + tag,
  };
}

std::pair<std::string, std::string> splitUserError(const std::optional<Error>& err) {
  if (!err) return {"", ""};
  if (const UserError* u = err->As<UserError>()) return {u->Msg, u->Hint};
  return {"隧道出错:" + err->message(), "稍后重试;若反复出现,打开隧道日志查看原因"};
}

}  // namespace deck::frp
