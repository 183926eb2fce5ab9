#include "recallo/sidecar/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <thread>

#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/url.h"
#include "platform/http/client.h"
#include "recallo/sidecar/files.h"
#include "updater/checker.h"
#include "updater/selfupdater.h"

namespace deck::recallo::sidecar {

namespace http = platform::http;

namespace {

constexpr auto kArtifactTimeLimit = std::chrono::minutes(30);
constexpr auto kChecksumTimeLimit = std::chrono::seconds(60);
constexpr auto kSignatureTimeLimit = std::chrono::seconds(60);
constexpr size_t kChecksumReadLimit = 4096;
constexpr int kInstallTries = 5;
constexpr auto kInstallPause = std::chrono::milliseconds(200);
constexpr auto kProgressEvery = std::chrono::milliseconds(500);

std::string managedName(std::string_view os) { return os == "windows" ? "recallo-server.exe" : "recallo-server"; }

// The caller's deadline and cancellation, and a limit of the request's own.
void bound(http::ClientRequest& req, const Context& ctx, std::chrono::milliseconds limit) {
  if (auto left = ctx.Remaining(); left && *left < limit) limit = std::max(*left, std::chrono::milliseconds(1));
  req.timeout = limit;
  req.cancel = ctx.token();
}

// The transport of the configured client with a limit and the caller's
// cancellation on every request, for the signature fetch that takes only a
// transport.
class boundedTransport final : public http::Transport {
 public:
  boundedTransport(std::shared_ptr<http::Transport> inner, Context ctx, std::chrono::milliseconds limit)
      : inner_(std::move(inner)), ctx_(std::move(ctx)), limit_(limit) {}
  Result<std::unique_ptr<http::ClientResponse>> RoundTrip(const http::ClientRequest& in) override {
    http::ClientRequest req = in;
    bound(req, ctx_, limit_);
    return (inner_ ? inner_ : http::DefaultTransport())->RoundTrip(req);
  }

 private:
  std::shared_ptr<http::Transport> inner_;
  Context ctx_;
  std::chrono::milliseconds limit_;
};

int64_t declaredLength(const http::ClientResponse& r) {
  const std::string v = r.header.Get("Content-Length");
  int64_t n = -1;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n < 0) return -1;
  return n;
}

void removeQuietly(const std::string& path) { (void)::unlink(path.c_str()); }

}  // namespace

const Error& ErrIntegrity() {
  static const Error& e = *new Error("recallo-server artifact failed integrity verification");
  return e;
}
const Error& ErrNotPublished() {
  static const Error& e = *new Error("recallo-server artifact is not published at any source");
  return e;
}
const Error& ErrNoPlatformBuild() {
  static const Error& e = *new Error("no recallo-server build for this platform");
  return e;
}
const Error& ErrArtifactNotFound() {
  static const Error& e = *new Error("artifact not found (HTTP 404)");
  return e;
}

std::string ReleaseHost() { return DECK_RECALLO_RELEASE_HOST; }

std::string DefaultSource() { return "https://" + ReleaseHost() + "/recallo-server/" + std::string(kPinnedVersion); }

Result<std::string> artifactName(std::string_view os, std::string_view arch) {
  std::string cpu(arch);
  if (cpu == "amd64") cpu = "x64";
  const std::string pair = std::string(os) + "-" + cpu;
  if (pair != "windows-x64" && pair != "linux-x64" && pair != "darwin-x64" && pair != "darwin-arm64") {
    return Fail(Errorf("%w: %s/%s", ErrNoPlatformBuild(), os, arch));
  }
  return "recallo-server-" + pair + (os == "windows" ? ".exe" : "");
}

bool versionLike(std::string_view name) {
  if (!HasPrefix(name, "server-v")) return false;
  name.remove_prefix(8);
  // digits . digits . digits - digits
  const char seps[] = {'.', '.', '-', '\0'};
  for (char sep : seps) {
    size_t n = 0;
    while (n < name.size() && name[n] >= '0' && name[n] <= '9') ++n;
    if (n == 0) return false;
    name.remove_prefix(n);
    if (sep == '\0') return name.empty();
    if (name.empty() || name[0] != sep) return false;
    name.remove_prefix(1);
  }
  return false;
}

// ---- progress ----

throttle::throttle(int64_t total, ProgressFunc emit, std::function<Clock::time_point()> now)
    : total_(total), emit_(std::move(emit)), now_(now ? std::move(now) : [] { return Clock::now(); }) {}

void throttle::report(int64_t done, int64_t total) {
  last_ = now_();
  if (done == lastDone_ && total == lastTotal_) return;
  lastDone_ = done;
  lastTotal_ = total;
  if (emit_) emit_(done, total);
}

void throttle::add(int64_t n) {
  done_ += n;
  if (done_ <= lastDone_) return;
  bool due = now_() - last_ >= kProgressEvery;
  if (!due && total_ > 0) due = done_ - lastDone_ >= std::max<int64_t>(1, total_ / 100);
  if (due) report(done_, total_ > 0 ? total_ : 0);
}

// ---- the downloader ----

Downloader::Downloader(DownloadOptions o) : opts_(std::move(o)) {
  arch = std::string(updater::HostArch());
  if (opts_.BinRoot.empty()) {
    if (auto root = DefaultBinRoot()) opts_.BinRoot = *root;
  }
  if (opts_.Bases.empty()) {
    // Tests serve the release from a loopback host.
    auto over = Getenv("KAVRA_RECALLO_RELEASE_URL");
    opts_.Bases = {over && !TrimSpace(*over).empty() ? std::string(TrimSpace(*over)) : DefaultSource()};
  }
}

std::shared_ptr<Downloader> NewDownloader(DownloadOptions o) { return std::make_shared<Downloader>(std::move(o)); }

std::string Downloader::ManagedPath() const {
  if (opts_.BinRoot.empty()) return "";
  return JoinPath(JoinPath(opts_.BinRoot, kPinnedVersion), managedName(os));
}

bool Downloader::Installed() const {
  const std::string p = ManagedPath();
  return !p.empty() && isFile(p);
}

Result<std::string> Downloader::publicKey() const {
  if (!opts_.PublicKey.empty()) return opts_.PublicKey;
  // A key for this download only, as a loopback release host signs with.
  if (auto hex = Getenv("KAVRA_RECALLO_PUBKEY"); hex && !TrimSpace(*hex).empty()) {
    auto raw = HexDecode(TrimSpace(*hex));
    if (!raw) return Fail(Errorf("%w: KAVRA_RECALLO_PUBKEY: %v", ErrIntegrity(), raw.error()));
    if (raw->size() != 32) {
      return Fail(Errorf("%w: KAVRA_RECALLO_PUBKEY is %d bytes (want 32)", ErrIntegrity(), int64_t(raw->size())));
    }
    return *raw;
  }
  auto key = updater::signingPublicKey();
  if (!key) return Fail(Errorf("%w: %v", ErrIntegrity(), key.error()));
  if (key->empty()) return Fail(Errorf("%w: this build carries no release signing key", ErrIntegrity()));
  return *key;
}

Result<std::string> Downloader::fetchTo(const Context& ctx, const std::string& url, const std::string& tmp,
                                        const Hooks& hooks) const {
  http::ClientRequest req;
  req.url = url;
  bound(req, ctx, kArtifactTimeLimit);
  auto resp = http::Client(opts_.HTTP).Do(req);
  if (!resp) return Fail(resp.error());
  auto& r = **resp;
  if (r.status == 404 || r.status == 410) return Fail(ErrArtifactNotFound());
  if (r.status != 200) return Fail(Error(Sprintf("HTTP %d from %s", r.status, url)));
  const int64_t declared = declaredLength(r);
  if (declared > kArtifactLimit) {
    return Fail(Errorf("%w: artifact too large (%d bytes, limit %d)", ErrIntegrity(), declared, kArtifactLimit));
  }
  removeQuietly(tmp);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  if (fd < 0) return Fail(Errorf("create %s: %w", tmp, ErrnoError("open " + tmp, errno)));
  ::fchmod(fd, 0755);  // the installed server must be executable whatever the umask
  throttle t(declared, [&](int64_t done, int64_t total) {
    if (opts_.OnProgress) opts_.OnProgress(done, total);
    if (hooks.OnProgress) hooks.OnProgress(done, total);
  });
  t.report(0, declared > 0 ? declared : 0);
  Sha256Hasher hash;
  std::optional<Error> failure;
  int64_t got = 0;
  for (;;) {
    auto chunk = r.ReadChunk();
    if (!chunk) {
      failure = Errorf("read %s: %w", url, chunk.error());
      break;
    }
    if (!*chunk) break;
    std::string_view piece = **chunk;
    if (got + static_cast<int64_t>(piece.size()) > kArtifactLimit) {
      failure = Errorf("%w: artifact exceeds %d bytes", ErrIntegrity(), kArtifactLimit);
      break;
    }
    got += static_cast<int64_t>(piece.size());
    hash.Update(piece);
    for (std::string_view left = piece; !left.empty();) {
      ssize_t n = ::write(fd, left.data(), left.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failure = Errorf("write %s: %w", tmp, ErrnoError("write " + tmp, errno));
        break;
      }
      left.remove_prefix(static_cast<size_t>(n));
    }
    if (failure) break;
    t.add(static_cast<int64_t>(piece.size()));
  }
  r.Close();
  if (::close(fd) != 0 && !failure) failure = Errorf("write %s: %w", tmp, ErrnoError("close " + tmp, errno));
  if (failure) return Fail(*failure);
  if (got == 0) return Fail(Error(Sprintf("empty artifact from %s", url)));
  if (declared >= 0 && got != declared) {
    return Fail(Error(Sprintf("short body from %s (%d of %d bytes)", url, got, declared)));
  }
  t.report(got, got);
  return DigestHex(hash.Finish());
}

Result<std::string> Downloader::fetchSHA256(const Context& ctx, const std::string& url) const {
  http::ClientRequest req;
  req.url = url;
  bound(req, ctx, kChecksumTimeLimit);
  auto resp = http::Client(opts_.HTTP).Do(req);
  if (!resp) return Fail(Errorf("fetch checksum: %w", resp.error()));
  auto& r = **resp;
  if (r.status == 404 || r.status == 410) {
    return Fail(Errorf("%w: checksum file is missing (HTTP %d)", ErrIntegrity(), r.status));
  }
  if (r.status != 200) return Fail(Error(Sprintf("checksum file unavailable (HTTP %d)", r.status)));
  std::string body;
  char buf[1024];
  while (body.size() < kChecksumReadLimit) {
    auto n = r.Read(buf, std::min(sizeof buf, kChecksumReadLimit - body.size()));
    if (!n) return Fail(Errorf("read checksum: %w", n.error()));
    if (*n == 0) break;
    body.append(buf, *n);
  }
  r.Close();
  auto fields = Fields(body);
  if (fields.empty()) return Fail(Errorf("%w: checksum file is empty", ErrIntegrity()));
  std::string_view digest = fields[0];
  if (HasPrefix(digest, "\\")) digest.remove_prefix(1);  // checksum tools mark an escaped file name so
  bool hex = digest.size() == 64;
  for (char c : digest) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
  if (!hex) return Fail(Errorf("%w: checksum file is malformed", ErrIntegrity()));
  return std::string(digest);
}

Result<void> Downloader::verify(const Context& ctx, const std::string& url, const std::string& tmp,
                                const std::string& digest, const std::string& key) const {
  auto published = fetchSHA256(ctx, url + ".sha256");
  if (!published) return Fail(published.error());
  if (!EqualFold(*published, digest)) {
    return Fail(Errorf("%w: sha256 mismatch (published %s, downloaded %s)", ErrIntegrity(), *published, digest));
  }
  auto transport = std::make_shared<boundedTransport>(opts_.HTTP, ctx, kSignatureTimeLimit);
  if (auto sig = updater::VerifySignature(transport, url, tmp, key); !sig) {
    if (auto err = ctx.Err()) return Fail(*err);
    return Fail(Errorf("%w: signature: %v", ErrIntegrity(), sig.error()));
  }
  return {};
}

Result<void> Downloader::installFile(const std::string& tmp, const std::string& managed) const {
  std::optional<Error> last;
  for (int i = 0; i < kInstallTries; ++i) {
    if (::rename(tmp.c_str(), managed.c_str()) == 0) return {};
    last = ErrnoError("rename " + tmp + " " + managed, errno);
    std::this_thread::sleep_for(kInstallPause);
  }
  removeQuietly(tmp);
  return Fail(Errorf("install %s: %w (make sure it is not running and not held by security software)", managed,
                     *last));
}

Result<void> Downloader::DownloadWith(const Context& ctx, const Hooks& hooks) {
  auto artifact = artifactName(os, arch);
  if (!artifact) return Fail(artifact.error());
  const std::string managed = ManagedPath();
  if (managed.empty()) return Fail(Error("memory sidecar: bin root is not set"));
  if (auto err = ctx.Err()) return Fail(*err);
  auto key = publicKey();
  if (!key) return Fail(key.error());
  const std::string versionDir = ParentDir(managed);
  if (auto r = MkdirAll(versionDir, 0755); !r) return Fail(Errorf("create %s: %w", versionDir, r.error()));
  const std::string tmp = managed + ".download";
  // Every way out that installed nothing leaves neither the partial file nor an empty folder.
  bool installed = false;
  struct Tidy {
    const std::string& tmp;
    const std::string& dir;
    const bool& installed;
    ~Tidy() {
      if (installed) return;
      removeQuietly(tmp);
      (void)::rmdir(dir.c_str());  // only when empty
    }
  } tidy{tmp, versionDir, installed};

  int tried = 0, notFound = 0;
  std::optional<Error> last;
  for (const auto& base : opts_.Bases) {
    if (ctx.Done()) break;
    const std::string url = std::string(TrimRight(base, "/")) + "/" + *artifact;
    ++tried;
    auto attempt = [&]() -> Result<void> {
      auto digest = fetchTo(ctx, url, tmp, hooks);
      if (!digest) return Fail(digest.error());
      if (hooks.OnVerifying) hooks.OnVerifying();
      return verify(ctx, url, tmp, *digest, *key);
    }();
    if (attempt) {
      if (auto r = installFile(tmp, managed); !r) return r;
      installed = true;
      return {};
    }
    if (attempt.error().Is(ErrIntegrity())) return Fail(attempt.error());
    if (attempt.error().Is(ErrArtifactNotFound())) ++notFound;
    last = attempt.error();
    removeQuietly(tmp);
  }
  if (auto err = ctx.Err()) return Fail(Errorf("download cancelled: %w", *err));
  if (tried > 0 && notFound == tried) return Fail(Errorf("%w (%s)", ErrNotPublished(), *artifact));
  if (!last) return Fail(Error("no download source configured"));
  return Fail(Errorf("download %s: %w", *artifact, *last));
}

Result<void> Downloader::PruneOldVersions() const {
  if (opts_.BinRoot.empty()) return {};
  auto entries = ListDir(opts_.BinRoot);
  if (!entries) {
    if (entries.error().Is(ErrNotExist())) return {};
    return Fail(entries.error());
  }
  for (const auto& e : *entries) {
    if (!e.is_dir || e.name == kPinnedVersion || !versionLike(e.name)) continue;
    std::error_code ec;
    std::filesystem::remove_all(JoinPath(opts_.BinRoot, e.name), ec);  // a failure is left for next time
  }
  return {};
}

Result<void> Downloader::SelfCheck() const {
  if (!versionLike(kPinnedVersion)) {
    return Fail(Error(Sprintf("pinned version %q does not match %s", kPinnedVersion, kVersionPattern)));
  }
  if (auto a = artifactName(os, arch); !a) return Fail(a.error());
  for (const std::string& source : {DefaultSource()}) {
    auto u = ParseURL(source);
    if (!u || ToLowerASCII(u->scheme) != "https" || !EqualFold(u->Hostname(), ReleaseHost())) {
      return Fail(Error(Sprintf("download base %q is not an https://%s address", source, ReleaseHost())));
    }
  }
  auto key = updater::signingPublicKey();
  if (!key) return Fail(key.error());
  if (key->empty()) return Fail(Error("no release signing key baked into this build"));
  return {};
}

}  // namespace deck::recallo::sidecar
