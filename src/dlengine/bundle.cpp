#include "dlengine/bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "dlengine/errors.h"

namespace deck::dlengine {

namespace {

namespace fs = std::filesystem;

// One unpacking at a time within the process: the start sequence and the
// relay-path lookup may both ask for the programs.
std::mutex g_extract_mu;

constexpr int kRenameAttempts = 6;

Error ExtractErr(std::string message, std::optional<deck::Error> cause = std::nullopt) {
  return NewError(kKindExtract, std::move(message), std::move(cause));
}


std::string RandomTmpName() {
  static std::mutex mu;
  static std::mt19937 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return Sprintf(".tmp-%08x", static_cast<uint32_t>(gen()));
}

std::string_view LastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

nlohmann::ordered_json ManifestJSON(const Manifest& m) {
  nlohmann::ordered_json j;
  j["schema"] = m.Schema;
  j["upstream"] = {{"repo", m.Upstream.Repo}, {"commit", m.Upstream.Commit}, {"license", m.Upstream.License}};
  j["patchset"] = {{"files", m.Patchset.Files}, {"sha256", m.Patchset.SHA256}};
  j["engineVersion"] = m.EngineVersion;
  j["protocolVersion"] = m.ProtocolVersion;
  j["target"] = m.Target;
  auto files = nlohmann::ordered_json::array();
  for (const auto& f : m.Files) {
    files.push_back({{"role", f.Role},
                     {"name", f.Name},
                     {"blob", f.Blob},
                     {"size", f.Size},
                     {"sha256", f.SHA256},
                     {"blobSha256", f.BlobSHA256}});
  }
  j["files"] = std::move(files);
  return j;
}

template <class T>
void Take(const nlohmann::json& j, const char* key, T& out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<T>();
}

}  // namespace

const ManifestFile* Manifest::FileByRole(std::string_view role) const {
  for (const auto& f : Files) {
    if (f.Role == role) return &f;
  }
  return nullptr;
}

Result<Manifest> ParseManifest(std::string_view json) {
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded()) return Fail(deck::Error("invalid JSON"));
  if (!j.is_object()) return Fail(deck::Error("manifest is not a JSON object"));
  Manifest m;
  try {
    Take(j, "schema", m.Schema);
    if (auto it = j.find("upstream"); it != j.end() && it->is_object()) {
      Take(*it, "repo", m.Upstream.Repo);
      Take(*it, "commit", m.Upstream.Commit);
      Take(*it, "license", m.Upstream.License);
    }
    if (auto it = j.find("patchset"); it != j.end() && it->is_object()) {
      Take(*it, "files", m.Patchset.Files);
      Take(*it, "sha256", m.Patchset.SHA256);
    }
    Take(j, "engineVersion", m.EngineVersion);
    Take(j, "protocolVersion", m.ProtocolVersion);
    Take(j, "target", m.Target);
    if (auto it = j.find("files"); it != j.end() && !it->is_null()) {
      for (const auto& fj : *it) {
        ManifestFile f;
        Take(fj, "role", f.Role);
        Take(fj, "name", f.Name);
        Take(fj, "blob", f.Blob);
        Take(fj, "size", f.Size);
        Take(fj, "sha256", f.SHA256);
        Take(fj, "blobSha256", f.BlobSHA256);
        m.Files.push_back(std::move(f));
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(deck::Error(e.what()));
  }
  return m;
}

std::string EncodeManifest(const Manifest& m) {
  return ManifestJSON(m).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<dlengine::Manifest> MemoryBundle::Manifest() const {
  auto data = files_("assets/manifest.json");
  if (!data) return Fail(Errorf("dlengine: read embedded manifest: %w", ErrnoError("open assets/manifest.json", ENOENT)));
  auto m = ParseManifest(*data);
  if (!m) return Fail(Errorf("dlengine: parse embedded manifest: %w", m.error()));
  return m;
}

Result<std::unique_ptr<std::istream>> MemoryBundle::Open(std::string_view name) const {
  std::string path = "assets/" + std::string(name);
  auto data = files_(path);
  if (!data) return Fail(Errorf("dlengine: open embedded blob %q: %w", name, ErrnoError("open " + path, ENOENT)));
  return std::unique_ptr<std::istream>(std::make_unique<std::istringstream>(std::string(*data)));
}

std::string Paths::VersionDir(std::string_view version) const { return JoinPath(BinRoot, version); }

Paths NewPaths(std::string_view roaming_base, std::string_view local_base) {
  Paths p;
  p.DataDir = JoinPath(JoinPath(roaming_base, "kavra-deck"), "download-engine");
  p.AgentDataDir = JoinPath(p.DataDir, "agent");
  p.EngineDataDir = JoinPath(p.DataDir, "engine");
  p.LogsDir = JoinPath(p.DataDir, "logs");
  p.StateFile = JoinPath(p.DataDir, "state.json");
  p.SeedFile = JoinPath(p.DataDir, "seed.json");
  p.PrefsFile = JoinPath(p.DataDir, "prefs.json");
  p.PidFile = JoinPath(p.DataDir, "agent.pid");
  p.NmhDir = JoinPath(p.DataDir, "nmh");
  p.NmhBackupFile = JoinPath(p.DataDir, "nmh-backup.json");
  p.BinRoot = JoinPath(JoinPath(JoinPath(JoinPath(local_base, "kavra-deck"), "download-engine"), "bin"), "");
  p.BinRoot = CleanPath(p.BinRoot);
  return p;
}

namespace {
Result<std::string> BaseFrom(const char* primary, const char* xdg, const char* fallback) {
  if (auto v = Getenv(primary); v && !v->empty()) return *v;
  if (auto v = Getenv(xdg); v && !v->empty()) return *v;
  auto home = HomeDir();
  if (!home) return Fail(home.error());
  return JoinPath(*home, fallback);
}
}  // namespace

Result<std::string> roamingBase() { return BaseFrom("APPDATA", "XDG_CONFIG_HOME", ".config"); }
Result<std::string> localBase() { return BaseFrom("LOCALAPPDATA", "XDG_DATA_HOME", ".local/share"); }

Result<Paths> DefaultPaths() {
  auto roaming = roamingBase();
  if (!roaming) return Fail(roaming.error());
  auto local = localBase();
  if (!local) return Fail(local.error());
  return NewPaths(*roaming, *local);
}

Result<std::string> manifestDigest(const Manifest& m) {
  try {
    return Sha256Hex(ManifestJSON(m).dump());
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("dlengine: encode manifest: %s", e.what()));
  }
}

Result<void> verifyFileSHA256(const std::string& path, std::string_view want_digest, int64_t want_size) {
  auto st = Stat(path);
  if (!st) return Fail(st.error());
  if (want_size > 0 && st->size != want_size) return Fail(Errorf("size mismatch: have %d want %d", st->size, want_size));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  Sha256Hasher h;
  std::string buf(1 << 16, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(ErrnoError("read " + path, e));
    }
    if (n == 0) break;
    h.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  std::string have = DigestHex(h.Finish());
  if (!want_digest.empty() && have != want_digest) return Fail(Errorf("sha256 mismatch: have %s want %s", have, want_digest));
  return {};
}

Result<void> verifyExtracted(const std::string& dir, const Manifest& m) {
  for (const auto& f : m.Files) {
    if (auto r = verifyFileSHA256(JoinPath(dir, f.Name), f.SHA256, f.Size); !r)
      return Fail(Errorf("dlengine: %s: %w", f.Name, r.error()));
  }
  return {};
}

Result<void> assertNoPortableMarker(const std::string& dir) {
  struct stat st;
  if (::lstat(JoinPath(dir, "portable").c_str(), &st) == 0)
    return Fail(Errorf("dlengine: bundle contains a %q entry, which the upstream binary treats as a portable-mode marker",
                       "portable"));
  return {};
}

Result<void> decompressBlobTo(const Bundle& bundle, const std::string& dest, const ManifestFile& file) {
  auto in = bundle.Open(file.Blob);
  if (!in) return Fail(in.error());
  std::unique_ptr<ZSTD_DStream, size_t (*)(ZSTD_DStream*)> ds(ZSTD_createDStream(), ZSTD_freeDStream);
  if (!ds || ZSTD_isError(ZSTD_initDStream(ds.get())))
    return Fail(Errorf("dlengine: zstd reader for %s: %w", file.Blob, deck::Error("cannot create decoder")));
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return Fail(Errorf("dlengine: create %s: %w", dest, ErrnoError("open", errno)));
  // Permission bits of a created file are masked by the umask; programs need their x bits.
  ::fchmod(fd, 0755);

  Sha256Hasher h;
  std::optional<deck::Error> copy_err;
  std::string inbuf(ZSTD_DStreamInSize(), '\0');
  std::string outbuf(ZSTD_DStreamOutSize(), '\0');
  size_t last = 0;
  bool any_input = false;
  auto write_all = [&](const char* p, size_t n) -> bool {
    while (n > 0) {
      ssize_t w = ::write(fd, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        copy_err = ErrnoError("write", errno);
        return false;
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  };
  while (!copy_err) {
    (*in)->read(inbuf.data(), static_cast<std::streamsize>(inbuf.size()));
    size_t got = static_cast<size_t>((*in)->gcount());
    if (got == 0) break;
    any_input = true;
    ZSTD_inBuffer ib{inbuf.data(), got, 0};
    while (ib.pos < ib.size && !copy_err) {
      ZSTD_outBuffer ob{outbuf.data(), outbuf.size(), 0};
      last = ZSTD_decompressStream(ds.get(), &ob, &ib);
      if (ZSTD_isError(last)) {
        copy_err = deck::Error(ZSTD_getErrorName(last));
        break;
      }
      h.Update(std::string_view(outbuf.data(), ob.pos));
      if (!write_all(outbuf.data(), ob.pos)) break;
    }
  }
  // Flush what the decoder still holds once the input is spent.
  while (!copy_err && any_input && last != 0) {
    ZSTD_inBuffer ib{nullptr, 0, 0};
    ZSTD_outBuffer ob{outbuf.data(), outbuf.size(), 0};
    last = ZSTD_decompressStream(ds.get(), &ob, &ib);
    if (ZSTD_isError(last)) {
      copy_err = deck::Error(ZSTD_getErrorName(last));
      break;
    }
    if (ob.pos == 0) {
      copy_err = deck::Error("unexpected end of compressed data");
      break;
    }
    h.Update(std::string_view(outbuf.data(), ob.pos));
    write_all(outbuf.data(), ob.pos);
  }
  if (!copy_err && !any_input) copy_err = deck::Error("unexpected end of compressed data");
  std::optional<deck::Error> sync_err;
  if (::fsync(fd) != 0) sync_err = ErrnoError("fsync", errno);
  std::optional<deck::Error> close_err;
  if (::close(fd) != 0) close_err = ErrnoError("close " + dest, errno);
  if (copy_err) return Fail(Errorf("dlengine: decompress %s: %w", file.Blob, *copy_err));
  if (sync_err) return Fail(Errorf("dlengine: sync %s: %w", dest, *sync_err));
  if (close_err) return Fail(*close_err);
  std::string have = DigestHex(h.Finish());
  if (!file.SHA256.empty() && have != file.SHA256)
    return Fail(Errorf("dlengine: %s sha256 mismatch after decompress: have %s want %s", file.Name, have, file.SHA256));
  return {};
}

bool isLockedErr(const deck::Error& err) {
  const Errno* e = err.As<Errno>();
  return e != nullptr && (e->code == EACCES || e->code == EPERM || e->code == ETXTBSY);
}

void pruneOtherVersions(const std::string& root, const std::string& keep) {
  auto entries = ListDir(root);
  if (!entries) return;
  const std::string_view keep_name = LastElement(keep);
  for (const auto& e : *entries) {
    if (!e.is_dir || e.name == keep_name || e.name.starts_with(".tmp-")) continue;
    std::error_code ec;
    fs::remove_all(JoinPath(root, e.name), ec);
  }
}

Result<std::string> extractOnce(const Bundle& bundle, const Manifest& m, const ExtractProgress& progress,
                                const Paths& paths) {
  int64_t total = 0;
  for (const auto& f : m.Files) total += f.Size;
  const std::string target = paths.VersionDir(m.EngineVersion);

  auto digest = manifestDigest(m);
  if (!digest) return Fail(ExtractErr("无法计算 manifest 摘要", digest.error()).ToError());

  if (auto marker = ReadFile(JoinPath(target, ".complete"));
      marker && *marker == *digest && verifyExtracted(target, m) && assertNoPortableMarker(target)) {
    return target;
  }

  if (auto r = MkdirAll(paths.BinRoot, 0755); !r) return Fail(ExtractErr("无法创建引擎目录", r.error()).ToError());
  std::string tmp;
  for (int i = 0;; ++i) {
    tmp = JoinPath(paths.BinRoot, RandomTmpName());
    if (::mkdir(tmp.c_str(), 0755) == 0) break;
    int e = errno;
    if (e != EEXIST || i >= 8)
      return Fail(ExtractErr("无法创建临时解压目录", ErrnoError("mkdir " + tmp, e)).ToError());
  }
  struct RemoveTmp {
    std::string dir;
    ~RemoveTmp() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{tmp};

  int64_t done = 0;
  for (const auto& f : m.Files) {
    if (auto r = decompressBlobTo(bundle, JoinPath(tmp, f.Name), f); !r)
      return Fail(ExtractErr("解压 " + f.Name + " 失败", r.error()).ToError());
    done += f.Size;
    if (progress) progress(done, total);
  }
  if (auto r = assertNoPortableMarker(tmp); !r) return Fail(ExtractErr("引擎包内容异常", r.error()).ToError());
  if (auto r = verifyExtracted(tmp, m); !r) return Fail(ExtractErr("解压后校验失败", r.error()).ToError());
  {
    std::string marker = JoinPath(tmp, ".complete");
    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && ::write(fd, digest->data(), digest->size()) == static_cast<ssize_t>(digest->size());
    int e = errno;
    if (fd >= 0 && ::close(fd) != 0 && ok) {
      ok = false;
      e = errno;
    }
    if (!ok) return Fail(ExtractErr("无法写入校验标记", ErrnoError("write " + marker, e)).ToError());
  }
  {
    std::error_code ec;
    fs::remove_all(target, ec);
  }
  int delay_ms = 200;
  for (int attempt = 1;; ++attempt) {
    if (::rename(tmp.c_str(), target.c_str()) == 0) break;
    deck::Error err = ErrnoError("rename " + tmp + " " + target, errno);
    if (attempt >= kRenameAttempts) {
      if (isLockedErr(err)) return Fail(ExtractErr("引擎文件被占用,可能被安全软件拦截", err).ToError());
      return Fail(ExtractErr("引擎文件落盘失败", err).ToError());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    delay_ms *= 2;
  }
  return target;
}

Result<Extracted> ensureExtracted(const Bundle& bundle, const ExtractProgress& progress, const Paths& paths) {
  if (!bundle.Available())
    return Fail(MakeError(kKindUnbundled, "此构建未包含下载引擎", deck::Error("dlengine: build has no embedded engine")));
  std::lock_guard lock(g_extract_mu);
  auto m = bundle.Manifest();
  if (!m) return Fail(MakeError(kKindUnbundled, "引擎 manifest 不可读", m.error()));
  auto dir = extractOnce(bundle, *m, progress, paths);
  if (!dir) return Fail(dir.error());
  pruneOtherVersions(paths.BinRoot, *dir);
  return Extracted{*dir, std::move(*m)};
}

}  // namespace deck::dlengine
